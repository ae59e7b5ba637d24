// MicroP's construction, its waits, the request queue and the QX2 MicroP Thread that polls the board's status.

#include "sensor_controller/optics/MicroP.h"

#include "platform/Clock.h"
#include "protocol/OpticsBoardLaser.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr double kLaserStatusPeriodSec = 30.0;

// Decimal value of `count` characters at `text` (leading blanks and a sign allowed, as the
// laser pads its numbers).
long DecimalAt(std::string_view text, std::size_t position, std::size_t count)
{
    const std::string field(text.substr(position, count));
    return std::strtol(field.c_str(), nullptr, 10);
}

}  // namespace

MicroP::MicroP()
{
    OpenLaserLog();
    laserStatusTimer_.Start();
}

MicroP::~MicroP()
{
    // A laser off that was asked for is still carried out (its waits are not cut short);
    // everything else ends at the next wait.
    {
        std::lock_guard lock(waitLock_);
        stopping_.store(true);
    }
    waitWake_.notify_all();
    laserOffOverride_.Close();
    {
        std::lock_guard lock(laserOnTimerLock_);  // a waiter between its check and its wait
    }
    laserStartWake_.notify_all();
    requestSignal_.Release();
    if (thread_.IsStarted()) {
        // The loop returns by itself once nothing is owed. A board that never answers costs
        // the laser off its own tries and waits (about 6 s), so the bound is generous.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (laserOffOwed_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.RequestStop();
    requestSignal_.Close();
    thread_.Join();
    port_.Close();
}

void MicroP::SetHub(SensorData* data)
{
    data_ = data;
    if (data_ && data_->GetStatus())
        logger_ = data_->GetStatus();
    factory_.SetLogger(logger_);
    if (factory_.Read(false) || factory_.FileRead()) {
        int32_t diff = 0;
        if (factory_.GetInt("OCB_DIFF_COMMS", diff))
            pollingOverride_ = static_cast<uint32_t>(diff);
    }
}

// ---------------------------------------------------------------------------------------------
// Waits

bool MicroP::Aborting() const
{
    return stopping_.load() && !laserOffOwed_.load();
}

void MicroP::CancelStartup()
{
    {
        std::lock_guard lock(waitLock_);
        stopping_.store(true);
    }
    waitWake_.notify_all();
    requestSignal_.Release();
}

bool MicroP::Pause(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds), [this] { return Aborting(); });
}

// ---------------------------------------------------------------------------------------------
// Requests

bool MicroP::Queue(const Request& request)
{
    if (!portOpen_.load()) {
        if (data_ && data_->GetStatus())
            logger_ = data_->GetStatus();
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
        return false;
    }
    {
        std::lock_guard lock(queueLock_);
        if (request.kind == kReqLaserState && request.arg1 == 0) {
            // A laser off overrides every laser on still waiting, and needs no room in the
            // ring: it is a flag the thread looks at before anything else.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < queued_; ++i) {
                const Request& r = queue_[(readIndex_ + i) % kQueueEntries];
                if (r.kind == kReqLaserState && r.arg1 != 0)
                    continue;
                queue_[(readIndex_ + kept) % kQueueEntries] = r;
                ++kept;
            }
            queued_ = kept;
            laserOffPending_ = true;
            laserOffOwed_.store(true);
        } else if (request.kind == kReqLaserState && laserOffOverride_.Overruled(request.ticket)) {
            // Looked at under the queue's lock: a laser off that voids the ticket after this look
            // queues after it and takes this request out again, so none is left behind the off
            // to switch the supply on with no emission to follow.
            return false;
        } else {
            if (queued_ >= kQueueEntries) {
                Log(logger_, kLevelError, "ERROR: Optics Electronics request queue full, request %d dropped", request.kind);
                return false;
            }
            queue_[(readIndex_ + queued_) % kQueueEntries] = request;
            ++queued_;
        }
    }
    requestSignal_.Release();
    return true;
}

bool MicroP::TakeRequest(Request& request)
{
    std::lock_guard lock(queueLock_);
    if (laserOffPending_) {
        laserOffPending_ = false;
        request = Request{kReqLaserState, 0, 0};
        return true;
    }
    if (queued_ == 0)
        return false;
    request = queue_[readIndex_];
    readIndex_ = (readIndex_ + 1) % kQueueEntries;
    --queued_;
    return true;
}

std::size_t MicroP::QueuedRequests()
{
    std::lock_guard lock(queueLock_);
    return queued_ + (laserOffPending_ ? 1 : 0);
}

bool MicroP::RequestLaserState(uint8_t on)
{
    if (on == 0) {
        RequestLaserOff();
        return IsPortOpen();
    }
    return RequestLaserOn(laserOffOverride_.Take());
}

bool MicroP::RequestLaserOn(LaserOffOverride::Ticket ticket)
{
    // Pending before the queue looks at the ticket: a laser off that voids it after the look
    // sets the waiters idle after this, and one before it is seen by the look.
    SetLaserStart(LaserStart::Pending);
    Request request{kReqLaserState, 1, 0};
    request.ticket = ticket;
    const bool queued = Queue(request);
    if (!queued)
        SetLaserStart(LaserStart::Idle);
    return queued;
}

LaserOffOverride::Ticket MicroP::RequestLaserOff()
{
    // First of all, before the queue is even looked at: a laser on under way on the thread
    // sends no emission command from here on.
    const LaserOffOverride::Ticket next = laserOffOverride_.Overrule();
    Queue(Request{kReqLaserState, 0, 0});
    // A laser off overrides every laser on still waiting: nobody waits for those any more.
    SetLaserStart(LaserStart::Idle);
    return next;
}

void MicroP::SetLaserStart(LaserStart state)
{
    {
        std::lock_guard lock(laserOnTimerLock_);
        laserStart_ = state;
    }
    laserStartWake_.notify_all();
}

bool MicroP::RequestGain(uint8_t gain)
{
    gain = std::clamp<uint8_t>(gain, 1, 12);
    return Queue(Request{kReqGain, gain, 0});
}

bool MicroP::RequestAutoLaserOff(uint8_t on)
{
    return Queue(Request{kReqAutoLaserOff, static_cast<uint8_t>(on > 0 ? 1 : 0), 0});
}

bool MicroP::RequestClearFaults()
{
    return Queue(Request{kReqClearFaults, 0, 0});
}

bool MicroP::RequestSolenoids(uint8_t s1, uint8_t s2)
{
    return Queue(Request{kReqSolenoids, static_cast<uint8_t>(s1 > 0 ? 1 : 0), static_cast<uint8_t>(s2 > 0 ? 1 : 0)});
}

// ---------------------------------------------------------------------------------------------
// The thread

void MicroP::ThreadEntry(void* self)
{
    static_cast<MicroP*>(self)->RequestLoop();
}

void MicroP::RequestLoop()
{
    while (!(portOpen_.load() && laserInitialised_.load())) {
        if (Aborting() || !Pause(500))
            return;
    }
    for (;;) {
        if (Aborting())
            return;
        requestSignal_.Wait(500);
        if (Aborting())
            return;
        Request request;
        if (TakeRequest(request))
            HandleRequest(request);
        if (stopping_.load())
            continue;  // at teardown only the owed laser off is worked off
        PollStatus();
    }
}

void MicroP::HandleRequest(const Request& request)
{
    switch (request.kind) {
    case kReqLaserState:
        DoLaserState(request.arg1, request.ticket);
        break;
    case kReqGain:
        DoSetGain(request.arg1);
        break;
    case kReqAutoLaserOff:
        DoAutoLaserOff(request.arg1);
        break;
    case kReqClearFaults:
        DoClearFaults();
        break;
    case kReqSolenoids:
        DoSolenoids(request.arg1, request.arg2);
        break;
    case kReqStartAverage:
        DoStartPitchRollAve();
        break;
    case kReqGetAverage:
        DoGetPitchRollAve();
        break;
    default:
        break;
    }
}

void MicroP::PollStatus()
{
    {
        std::lock_guard lock(pollLock_);
        if (!pollingOn_) {
            noStatusYet_.store(true);
            return;
        }
    }
    const int result = CommandReply(kCmdStatus);
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: reading MicroP status, error %d", result);
    } else if (replyLength_ >= sizeof(OpticsStatusRecord)) {
        OpticsStatusRecord record;
        std::memcpy(&record, reply_.data(), sizeof record);
        {
            std::lock_guard lock(statusLock_);
            // Single precision, as the board's floats are.
            const float roll = static_cast<float>(rollSlope_) * record.Roll + static_cast<float>(rollOffset_);
            const float pitch = static_cast<float>(pitchSlope_) * record.Pitch + static_cast<float>(pitchOffset_);
            record.Roll = roll;
            record.Pitch = pitch;
            record.Gain = gainLastSet_.load();
            record_ = record;
            if (data_) {
                uint8_t bytes[sizeof record];
                std::memcpy(bytes, &record, sizeof record);
                data_->SetMicroPReadings(bytes, sizeof bytes);
            }
            CheckGainSolenoids(record);
            CheckFaults(record);
        }
        noStatusYet_.store(false);
    }
    if (laserStatusDue_.exchange(false) || laserStatusTimer_.GetElapsedSeconds() > kLaserStatusPeriodSec) {
        laserStatusTimer_.Start();
        ReadLaserStatus();
    }
}

void MicroP::CheckFaults(const OpticsStatusRecord& record)
{
    const bool report = statusPolls_ > 15;
    const bool any = opticsboard::SayFaults(
        {record.ScannerAzFault, record.ScannerElFault, record.LaserFilterFault, record.Solenoid1Fault}, logger_, report);
    if (any)
        RequestClearFaults();
    ++statusPolls_;
}

void MicroP::CheckGainSolenoids(const OpticsStatusRecord& record)
{
    gainSolenoids_.Check(gainLastSet_.load(), record.Solenoid1, record.Solenoid2, logger_);
}

void MicroP::ReadLaserStatus()
{
    const int result = LaserCommand("GMTE>", "GMTE", false);
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: reading Laser Status, error: %d", result);
        return;
    }
    const std::string_view output(reinterpret_cast<const char*>(reply_.data()), replyLength_);
    const auto p = output.find("GMTE");
    // "GMTE dddd dddd dd dd": the last field ends 20 characters behind the name.
    if (p == std::string_view::npos || output.size() < p + 20) {
        Log(logger_, kLevelError, "ERROR: reading Laser Status");
        return;
    }
    const float diode = static_cast<float>(DecimalAt(output, p + 5, 4)) * 0.01f;
    const float crystal = static_cast<float>(DecimalAt(output, p + 10, 4)) * 0.01f;
    const float heatSink = static_cast<float>(DecimalAt(output, p + 15, 2));
    const float lhs = static_cast<float>(DecimalAt(output, p + 18, 2));
    if (data_)
        data_->SetMicroPTemps(diode, crystal, heatSink, lhs);
}
