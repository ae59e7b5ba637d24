#include "sensor_controller/pantilt/PanTiltDriver.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {
constexpr uint32_t kWaitSliceMs = 25;  // how often a long wait looks at its flags
}

PanTiltDriver::PanTiltDriver(const char* threadName) : thread_(threadName, 0, Thread::kDefaultStackSize) {}

PanTiltDriver::~PanTiltDriver()
{
    // The cores call ShutDown in their own destructors; this only covers a core that failed
    // to start its thread.
    quit_ = true;
    thread_.RequestStop();
    thread_.Join();
}

void PanTiltDriver::StartThread(ThreadEntry entry)
{
    if (!thread_.Start(entry, this))
        Console("ERROR: could not start %s", thread_.GetName());
}

void PanTiltDriver::ShutDown()
{
    // Order: wind the thread's waits down first, then stop the motors (the line lock keeps the
    // stop out of a command being written), then join, then close and switch off.
    quit_ = true;
    thread_.RequestStop();
    StopMotion();
    Hold(250);
    thread_.Join();
    port_.Close();
    SetRotator(false);
}

void PanTiltDriver::OnAttach()
{
    params_.SetLogger(logger_);
    factory_.SetLogger(logger_);
}

bool PanTiltDriver::Queue(uint8_t code, float pan, float tilt)
{
    std::lock_guard guard(ringLock_);
    if (count_ == kRingSize) {
        const bool urgent = code == REQ_STOP || code == REQ_POWER_OFF;
        std::size_t victim = kRingSize;
        for (std::size_t i = count_; urgent && i-- > 0;) {
            const uint8_t queued = ring_[(head_ + i) % kRingSize].code;
            if (queued != REQ_STOP && queued != REQ_POWER_OFF) {
                victim = i;
                break;
            }
        }
        if (victim == kRingSize) {
            LogLevel(kLevelError, "Pan Tilt request queue full, request %d dropped", code);
            return false;
        }
        const PanTiltRequest dropped = ring_[(head_ + victim) % kRingSize];
        for (std::size_t i = victim; i + 1 < count_; ++i)
            ring_[(head_ + i) % kRingSize] = ring_[(head_ + i + 1) % kRingSize];
        --count_;
        LogLevel(kLevelError, "Pan Tilt request queue full, request %d dropped", dropped.code);
    }
    ring_[(head_ + count_) % kRingSize] = PanTiltRequest{code, pan, tilt};
    ++count_;
    if (code == REQ_POWER_ON || code == REQ_POWER_OFF)
        powerOnAsked_ = code == REQ_POWER_ON;
    return true;
}

bool PanTiltDriver::TakeRequest(PanTiltRequest& request)
{
    std::lock_guard guard(ringLock_);
    // The driver thread comes back for the next request only once the last one has run.
    running_ = count_ > 0;
    if (count_ == 0)
        return false;
    request = ring_[head_];
    head_ = (head_ + 1) % kRingSize;
    --count_;
    return true;
}

void PanTiltDriver::ClearOwnEStop()
{
    // The held stop is set before the driver's stop: one set after the first look is seen by
    // the second, or sets the driver's stop itself after this clears it.
    if (eStopHeld_) {
        eStop_ = true;
        return;
    }
    eStop_ = false;
    if (eStopHeld_)
        eStop_ = true;
}

bool PanTiltDriver::RequestsDone()
{
    std::lock_guard guard(ringLock_);
    return count_ == 0 && !running_;
}

bool PanTiltDriver::RefuseMotion(Motion motion)
{
    if (powered_ && initialised_)
        return false;
    static constexpr const char* kWhat[] = {"Pan Tilt move", "Home", "Pan Tilt zero"};
    static constexpr const char* kAgain[] = {"move", "home", "zero"};
    const auto at = static_cast<std::size_t>(motion);
    if (powered_)
        LogLevel(kLevelError, "%s refused: the unit's initialisation did not complete. Power it off and on, then %s again.",
                 kWhat[at], kAgain[at]);
    else
        LogLevel(kLevelError, "%s refused: the unit is not powered. Power it on and %s again.", kWhat[at], kAgain[at]);
    // A GUI waiting for the home to end is told, as for a home refused under the emergency
    // stop; an unpowered unit shows nothing but off.
    if (motion != Motion::Move && powered_)
        Publish(PT_EVENT_MOVE_END);
    return true;
}

bool PanTiltDriver::RingEmpty()
{
    std::lock_guard guard(ringLock_);
    return count_ == 0;
}

std::size_t PanTiltDriver::PendingRequests()
{
    std::lock_guard guard(ringLock_);
    return count_;
}

void PanTiltDriver::Hold(uint32_t ms)
{
    platform::Sleep(ms);
}

bool PanTiltDriver::Pause(uint32_t ms)
{
    while (ms > 0 && !Quit()) {
        const uint32_t step = std::min(ms, kWaitSliceMs);
        platform::Sleep(step);
        ms -= step;
    }
    return !Quit();
}

bool PanTiltDriver::PauseUnless(uint32_t ms, const std::atomic<bool>& a, const std::atomic<bool>& b)
{
    while (ms > 0 && !Quit() && !a.load() && !b.load()) {
        const uint32_t step = std::min(ms, kWaitSliceMs);
        platform::Sleep(step);
        ms -= step;
    }
    return !Quit() && !a.load() && !b.load();
}

bool PanTiltDriver::Exchange(std::string_view command, bool paced, uint32_t waitMs, std::size_t maxRead,
                             std::string& reply)
{
    reply.clear();
    auto line = port_.Lock();
    const bool wrote = port_.Write(command, paced);
    const auto waitStart = std::chrono::steady_clock::now();
    const uint32_t replyWaitMs = waitMs;
    // The reply is only waited for while no stop wants the line.
    while (waitMs > 0 && !port_.StopWaiting() && !Quit()) {
        const uint32_t step = std::min(waitMs, kWaitSliceMs);
        platform::Sleep(step);
        waitMs -= step;
    }
    if (wrote && !Quit())
        port_.AwaitReply(waitStart, replyWaitMs);
    const bool read = port_.Read(reply, maxRead);
    return wrote && read;
}

bool PanTiltDriver::ReadPortParameters()
{
    params_.Read(false);
    factory_.Read(false);
    if (!params_.FileRead() || !factory_.FileRead())
        return false;
    std::string name;
    if (!factory_.GetString("PANTILT_COMM_PORT", name) || !factory_.GetString("PANTILT_COMM_CFG", portSettings_))
        return false;
    if (name.size() > 63)
        name.resize(63);
    portName_ = name;
    return true;
}

void PanTiltDriver::SetRotator(bool on)
{
    if (data_ && data_->GetScannerControl())
        data_->GetScannerControl()->EnableRotator(on);
}

void PanTiltDriver::Log(const char* format, ...)
{
    if (!logger_)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger_->LogMessage("%s", text);
}

void PanTiltDriver::LogLevel(uint8_t level, const char* format, ...)
{
    if (!logger_)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger_->LogMessageLevel(level, "%s", text);
}

void PanTiltDriver::Console(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

void PanTiltDriver::Stop()
{
    abort_ = true;
    Queue(REQ_STOP);
}

void PanTiltDriver::HoldEStop(bool on)
{
    eStopHeld_ = on;
    if (!on) {
        eStop_ = false;
        return;
    }
    // A unit already stopped (emergency-stopped, or powered down) is not written to again.
    if (!eStop_.exchange(true))
        StopMotion();
}

void PanTiltDriver::QueueMove(float pan, float tilt)
{
    abort_ = false;
    if (eStop_)
        return;
    Queue(REQ_MOVE, pan, tilt);
}

void PanTiltDriver::QueueHome()
{
    if (eStop_) {
        // Nothing moves, but the GUI waiting for the home to end and the operator are told.
        LogLevel(kLevelError, "%s", "Home refused: the emergency stop is set. Reset the E_STOP and home again.");
        Publish(PT_EVENT_MOVE_END);
        return;
    }
    abort_ = false;
    Queue(REQ_HOME);
}

void PanTiltDriver::PowerUpAndInitialize()
{
    Publish(PT_EVENT_POWER_ON);
    SetRotator(true);
    powered_ = true;
    Pause(500);
    Publish(PT_EVENT_INIT_START);
    Initialize();
}

void PanTiltDriver::ClosePortForPowerDown(const char* message, uint32_t settleMs)
{
    Log("%s", message);
    initialised_ = false;
    if (port_.IsOpen()) {
        port_.Close();
        Pause(settleMs);
    }
    Publish(PT_EVENT_POWER_OFF);
    if (data_)
        data_->SetPanTiltAngles(0.0f, 0.0f);
}

void PanTiltDriver::FinishPowerDown(uint32_t pauseMs)
{
    SetRotator(false);
    powered_ = false;
    if (pauseMs > 0)
        Pause(pauseMs);
    Log("     Complete");
}

bool PanTiltDriver::ToggleEStopFlag(const char* resetMessage, const char* stopMessage)
{
    if (eStop_) {
        eStop_ = false;
        Log("%s", resetMessage);
        return false;
    }
    LogLevel(kLevelError, "%s", stopMessage);
    eStop_ = true;
    return true;
}
