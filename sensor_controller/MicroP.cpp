#include "sensor_controller/MicroP.h"

#include "protocol/BoardFrame.h"
#include "platform/Clock.h"
#include "platform/ComPort.h"
#include "platform/PathMap.h"
#include "sensor_controller/Scanner.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/StatusReporter.h"
#include "utils/MessageSink.h"
#include "utils/TimeTag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace {

// Each read of a reply asks for at most this many bytes; two reads make one reply.
constexpr uint32_t kReadChunk = 256;
// The port's read total time-out: a read waits at most this long for a first byte.
constexpr uint32_t kReadWaitMs = 500;
constexpr double kLaserStatusPeriodSec = 30.0;
constexpr const char* kLaserLogPattern = "D://KVD//LOG//LaserLog_%04d.txt";
constexpr const char* kLaserLogLast = "D://KVD//LOG//LaserLog_ffff.txt";

// The seven set-up texts of the laser, the echo each must produce, and the message of a text
// that failed three times.
struct LaserSetup {
    const char* text;
    const char* expected;
    const char* error;
};
constexpr LaserSetup kLaserSetup[] = {
    {"SEXT_1>\r\n", "SEXT 1", "Laser command SEXT_1 error: %d"},
    {"SSSD_0>", "SSSD 0", "Laser command SSSD_0 error: %d"},
    {"GSER>", "GSER", "Laser command GSER> error: %d"},
    {"GTCO>", "GTCO", "Laser command GTCO> error: %d"},
    {"GFVE>", "GFVE", "Laser command GFVE> error: %d"},
    {"GSEN>", "GSEN", "Laser command GSEN> error: %d"},
    {"GEMT>", "GEMT", "Laser command GEMT> error: %d"},
};

// Decimal value of `count` characters at `text` (leading blanks and a sign allowed, as the
// laser pads its numbers).
long DecimalAt(std::string_view text, std::size_t position, std::size_t count)
{
    const std::string field(text.substr(position, count));
    return std::strtol(field.c_str(), nullptr, 10);
}

platform::Parity ParityFromCode(uint8_t code)
{
    return code == 1 ? platform::Parity::Odd : code == 2 ? platform::Parity::Even : platform::Parity::None;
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
// Link layer

uint8_t MicroP::FrameChecksum(std::span<const uint8_t> bytes)
{
    return boardframe::Checksum(bytes);
}

std::string MicroP::BuildFrame(uint8_t code, std::span<const uint8_t> data)
{
    return boardframe::Build(code, data);
}

bool MicroP::OpenPort()
{
    const std::string device = platform::MapComPort(portName_);
    if (!port_.Open(device)) {
        Log(logger_, kLevelError, "ERROR: opening Optics Electronics port: %s (%s): %s", portName_.c_str(), device.c_str(),
            std::strerror(port_.LastError()));
        return false;
    }
    platform::LineSettings settings;
    if (!port_.GetSettings(settings)) {
        const int error = errno;
        Log(logger_, kLevelError, "Optics Electronics: GetCommState error %d (%s: %s)", error, device.c_str(), std::strerror(error));
        port_.Close();
        return false;
    }
    std::string cfg;
    factory_.GetString("OCB_COMM_CFG", cfg);
    uint32_t baud = 115200, readTimeout = 0;
    uint8_t parity = 0, byteSize = 8, stopBits = 0;
    if (!FactoryParams::ParseCommCfg(cfg, baud, parity, byteSize, stopBits, readTimeout)) {
        // An unreadable settings string would configure the line with half-parsed values; the
        // board's own settings are the safer guess.
        Log(logger_, kLevelError, "Optics Electronics: bad OCB_COMM_CFG \"%s\", using 115200,N,8,1", cfg.c_str());
        baud = 115200;
        parity = 0;
        byteSize = 8;
        stopBits = 0;
    }
    settings.baudRate = baud;
    settings.parity = ParityFromCode(parity);
    settings.dataBits = byteSize;
    settings.stopBits = stopBits == 2 ? 2 : 1;
    if (!port_.Configure(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: SetCommState error %d (%s: %s)", port_.LastError(), device.c_str(),
            std::strerror(port_.LastError()));
        port_.Close();
        return false;
    }
    // Return at once with what has arrived, else wait at most 500 ms for a first byte.
    port_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, kReadWaitMs});
    // The first status poll also reads the laser status.
    laserStatusDue_.store(true);
    return true;
}

bool MicroP::SendFrame(uint8_t code, std::span<const uint8_t> data)
{
    if (data.size() + 4 > kTransmitSize)
        return false;
    const std::string frame = BuildFrame(code, data);
    size_t written = 0;
    port_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), &written);
    return written == frame.size();
}

bool MicroP::SendCommand(uint8_t code)
{
    return SendFrame(code, {});
}

bool MicroP::SendCommandByte(uint8_t code, uint8_t value)
{
    return SendFrame(code, std::span<const uint8_t>(&value, 1));
}

bool MicroP::SendLaserText(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length > kMaxLaserText)
        return false;
    return SendFrame(kCmdLaserText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length));
}

bool MicroP::ReadMicroPFrame(uint32_t& length, uint8_t* data)
{
    std::size_t received = 0;
    for (int read = 0; read < 2; ++read) {
        if (read == 1 && !Pause(250))
            return false;
        size_t got = 0;
        const auto room = std::span<uint8_t>(receive_).subspan(received, kReadChunk);
        if (!port_.Read(room, got) || got == 0)
            return false;
        received += got;

        const auto scan = boardframe::Find(std::span<const uint8_t>(receive_).first(received));
        using State = boardframe::Scan::State;
        if (scan.state == State::Incomplete)
            continue;
        // No start byte, no frame header behind it, or a checksum that does not match. Bytes
        // in front of the start byte belong to no frame; whatever follows the frame is not part
        // of this reply.
        if (scan.state != State::Complete)
            return false;
        length = static_cast<uint32_t>(scan.dataLength);
        std::memcpy(data, receive_.data() + scan.dataOffset, length);
        boardAnswered_.store(true);
        return true;
    }
    return false;
}

int MicroP::Exchange(uint8_t code, const uint8_t* value, const LaserOffOverride::Ticket* ticket)
{
    int result = kNoExchange;
    for (int attempt = 0; attempt < 2 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        bool sent = false;
        if (ticket && value) {
            // Only a laser on's emission command carries a ticket: each try, the retry's too,
            // goes out only while no laser off has come since the laser on was asked for.
            const std::optional<bool> done = laserOffOverride_.SendUnlessOverruled(*ticket, [&] {
                emissionSinceOff_.store(true);
                return SendCommandByte(code, *value);
            });
            if (!done)
                return kOverruled;
            sent = *done;
        } else {
            sent = value ? SendCommandByte(code, *value) : SendCommand(code);
        }
        if (!sent) {
            result = kNotSent;
            continue;
        }
        if (!Pause(100))
            break;
        reply_[0] = 0;
        uint32_t length = 0;
        if (!ReadMicroPFrame(length, reply_.data())) {
            result = kNoReply;
            continue;
        }
        reply_[length] = 0;
        if (length < 1) {
            result = kNoData;
            continue;
        }
        replyLength_ = length;
        return kOk;
    }
    return result;
}

int MicroP::CommandReply(uint8_t code)
{
    return Exchange(code, nullptr);
}

int MicroP::CommandByteReply(uint8_t code, uint8_t value)
{
    return Exchange(code, &value);
}

std::string MicroP::ReplyText() const
{
    const char* text = reinterpret_cast<const char*>(reply_.data());
    return std::string(text, strnlen(text, reply_.size()));
}

bool MicroP::CheckLaserOutput(const char* expected)
{
    if (!portOpen_.load())
        return false;
    for (int attempt = 0; attempt < 2 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        SendCommand(kCmdLaserOutput);
        if (!Pause(100))
            break;
        reply_[0] = 0;
        uint32_t length = 0;
        if (ReadMicroPFrame(length, reply_.data())) {
            reply_[length] = 0;
            replyLength_ = length;
            const std::string_view output(reinterpret_cast<const char*>(reply_.data()), length);
            if (output.find(expected) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

int MicroP::LaserCommand(const char* text, const char* expected, bool logIt)
{
    int result = kNoExchange;
    if (logIt)
        LaserLog(text);
    reply_[0] = 0;
    for (int attempt = 0; attempt < 3 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        if (!SendLaserText(text)) {
            result = kNotSent;
            if (logIt)
                LaserLog("   failed, -1");
            continue;
        }
        if (!Pause(250))
            break;
        uint32_t length = 0;
        if (ReadMicroPFrame(length, reply_.data())) {
            reply_[length] = 0;
            result = kOk;
            replyLength_ = length;
            if (logIt)
                LaserLog(ReplyText().c_str());
            break;
        }
        result = kNoReply;
        if (logIt)
            LaserLog("   failed, -2");
    }
    Pause(250);
    const bool found = CheckLaserOutput(expected);
    if (result == kOk && !found)
        result = kNoExchange;
    if (logIt)
        LaserLog(ReplyText().c_str());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Laser log

void MicroP::OpenLaserLog()
{
    laserLogPath_.clear();
    char name[128];
    for (int n = 0; n <= 999; ++n) {
        std::snprintf(name, sizeof name, kLaserLogPattern, n);
        const auto path = platform::MapPath(name);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            laserLogPath_ = path.string();
            break;
        }
    }
    if (laserLogPath_.empty())
        laserLogPath_ = platform::MapPath(kLaserLogLast).string();
    // A new sensor disk has no log folder yet.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(laserLogPath_).parent_path(), ec);
    LaserLog("Laser Log File: Timestamp to be provided later, after GUI connection");
}

bool MicroP::LaserLog(const char* text)
{
    std::ofstream out(laserLogPath_, std::ios::app);
    if (!out) {
        std::cout << "LaserLog: " << text << std::endl;
        return false;
    }
    out << text << '\n';
    return static_cast<bool>(out);
}

void MicroP::LaserLogTimeStamp()
{
    TimeTag now;
    char text[64];
    std::snprintf(text, sizeof text, "DATE TIME:%02d%02d%04d_%02d%02d%02d\n", now.GetMonth(), now.GetDay(),
                  now.GetYear(), now.GetHour(), now.GetMinute(), now.GetSecond());
    LaserLog(text);
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool MicroP::Initialize()
{
    LaserLog("Initializing MicroP Electronics...");
    if (logger_)
        logger_->LogMessage("Initializing the Optics Electronics ...");
    if (data_)
        data_->SetLaserOn(0);

    auto fail = [this] {
        LaserLog("ERROR: Optics Electronics Initialization Failed");
        Log(logger_, kLevelError, "ERROR: Optics Electronics Initialization Failed!");
        return false;
    };

    factory_.SetLogger(logger_);
    factory_.Read(false);
    std::string cfg;
    const bool haveAll = factory_.FileRead() && factory_.GetString("OCB_COMM_PORT", portName_) &&
                         factory_.GetString("OCB_COMM_CFG", cfg) && factory_.GetDouble("ROLL_SLOPE_CAL", rollSlope_) &&
                         factory_.GetDouble("ROLL_OFFSET_CAL", rollOffset_) &&
                         factory_.GetDouble("PITCH_SLOPE_CAL", pitchSlope_) &&
                         factory_.GetDouble("PITCH_OFFSET_CAL", pitchOffset_) &&
                         factory_.GetDouble("LASER_START_TIME_SEC", laserStartTime_);
    if (!haveAll)
        return fail();
    if (!(laserStartTime_ >= kMinLaserStartSec && laserStartTime_ <= kMaxLaserStartSec)) {
        Log(logger_, kLevelError, "WARNING: LASER_START_TIME_SEC = %g in factory_ec.cfg is outside %g to %g s; 3.0 s used",
            laserStartTime_, kMinLaserStartSec, kMaxLaserStartSec);
        laserStartTime_ = 3.0;
    }
    if (!OpenPort())
        return fail();

    portOpen_.store(true);
    boardAnswered_.store(false);
    // A start-up cancelled by a console event ends at the next step, quietly: the board was
    // not asked enough to say anything about it.
    auto cancelled = [this] {
        portOpen_.store(false);
        LaserLog("Optics Electronics start-up cancelled");
        return false;
    };
    DoSetDevicePower(kStartupPowerPattern);
    Pause(4000);  // the laser runs its own start-up after its power comes on
    if (Aborting())
        return cancelled();
    VerifyLaserStartup();
    if (Aborting())
        return cancelled();
    if (!boardAnswered_.load()) {
        // Not one good frame came back: there is no board to run (the rest of the sequence
        // would only wait out its retries against silence).
        portOpen_.store(false);
        Log(logger_, kLevelError, "ERROR: Optics Electronics board does not answer on %s", portName_.c_str());
        return fail();
    }
    DoLaserState(0);
    InitLaser();
    DoSetGain(1);
    GetFirmwareVersion();
    if (Aborting())
        return cancelled();
    if (data_)
        data_->SetOpticsFirmware(firmwareMajor_.load(), firmwareMinor_.load());

    requestSignal_.Wait(0);  // taken, so the first release wakes the thread
    if (!thread_.Start(&MicroP::ThreadEntry, this)) {
        Log(logger_, kLevelError, "ERROR: unable to start the QX2 MicroP Thread");
        return fail();
    }
    RequestAutoLaserOff(1);
    if (data_)
        data_->SetMicroPState(33);

    char message[1024];
    std::snprintf(message, sizeof message, "Optics Electronics Initializing Complete, firmware: %s.%02d",
                  firmwareMajor_.load() == 4 ? "D" : "C", firmwareMinor_.load());
    LaserLog(message);
    if (logger_)
        logger_->LogMessage("%s", message);
    return true;
}

void MicroP::VerifyLaserStartup()
{
    LaserLog("VerifyLaserStartup...");
    // The laser's start-up text comes in pieces; read until the board has nothing more.
    constexpr int kMaxReads = 64;
    for (int i = 0; i < kMaxReads && !Aborting(); ++i) {
        SendCommand(kCmdLaserOutput);
        if (!Pause(200))
            break;
        uint32_t length = 0;
        if (!ReadMicroPFrame(length, reply_.data()) || length == 0)
            break;
        reply_[length] = 0;
        LaserLog(ReplyText().c_str());
    }
    LaserLog("VerifyLaserStartup Complete");
}

void MicroP::InitLaser()
{
    LaserLog("InitLaser...");
    for (const LaserSetup& setup : kLaserSetup) {
        int result = kNoExchange;
        for (int attempt = 0; attempt < 3 && !Aborting(); ++attempt) {
            result = LaserCommand(setup.text, setup.expected, true);
            if (result == kOk)
                break;
        }
        if (result != kOk && !Aborting()) {
            Log(logger_, kLevelError, setup.error, result);
            Log(logger_, kLevelError, "      laser reply: %s", ReplyText().c_str());
        }
    }
    LaserLog("InitLaser Complete");
    laserInitialised_.store(true);
}

void MicroP::GetFirmwareVersion()
{
    replyLength_ = 0;
    const int result = CommandReply(kCmdFirmware);
    if (result == kOk && replyLength_ == 2) {
        firmwareMajor_.store(reply_[0]);
        firmwareMinor_.store(reply_[1]);
    } else {
        firmwareMajor_.store(3);
        firmwareMinor_.store(0);
    }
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
    const std::pair<uint8_t, const char*> faults[] = {
        {record.ScannerAzFault, "ERROR: Scanner AZ Fault"},
        {record.ScannerElFault, "ERROR: Scanner EL Fault"},
        {record.LaserFilterFault, "ERROR: Laser Filter Fault"},
        {record.Solenoid1Fault, "ERROR: Solenoid Fault"},
    };
    bool any = false;
    for (const auto& [flag, text] : faults) {
        if (flag == 0)
            continue;
        any = true;
        if (report)
            Log(logger_, kLevelError, "%s", text);
    }
    if (any)
        RequestClearFaults();
    ++statusPolls_;
}

void MicroP::CheckGainSolenoids(const OpticsStatusRecord& record)
{
    const uint8_t g = gainLastSet_.load();
    bool mismatch;
    if (g >= 9)
        mismatch = record.Solenoid1 != 0 || record.Solenoid2 != 0;
    else if (g >= 5)
        mismatch = record.Solenoid1 != 0 || record.Solenoid2 == 0;
    else
        mismatch = record.Solenoid1 == 0;
    if (mismatch)
        ++solenoidMismatches_;
    if (solenoidMismatches_ > 15) {
        Log(logger_, kLevelError, "ERROR: Gain / Solenoid Fault");
        solenoidMismatches_ = 0;
    }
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

// ---------------------------------------------------------------------------------------------
// Handlers

void MicroP::SwitchSensor1(bool on)
{
    if (sensor1Switch_) {
        sensor1Switch_(on);
        return;
    }
    if (Scanner* scanner = data_ ? data_->GetScanner() : nullptr)
        scanner->EnableSensor1(static_cast<uint8_t>(on ? 1 : 0));
}

bool MicroP::DoLaserState(uint8_t on, LaserOffOverride::Ticket ticket)
{
    int result = kNoExchange;
    bool ok = false;
    bool confirm = true;  // the laser's own word is asked for
    if (on) {
        SwitchSensor1(true);
        if (data_)
            data_->SetAuxPowerState(41);
        // The laser's supply settles before it takes the command. A laser off asked for since
        // this laser on ends the pause at once, and no emission command goes out for it.
        const bool settled = laserOffOverride_.Settle(ticket, 3000);
        const uint8_t emissionOn = 1;
        for (int attempt = 0; attempt < 2 && settled && !ok && !Aborting(); ++attempt) {
            if (attempt > 0)
                Pause(250);
            result = Exchange(kCmdLaserEmission, &emissionOn, &ticket);
            ok = result == kOk;
            if (result == kOverruled)
                break;
        }
        if (laserOffOverride_.Overruled(ticket) && !ok) {
            // The laser off owed comes next; the supply is its to switch off.
            LaserLog("Laser on overridden by a laser off");
            return false;
        }
        if (ok) {
            laserOn_.store(1);
            if (data_)
                data_->SetLaserOn(1);
        } else {
            Log(logger_, kLevelError, "ERROR: switching Laser ON!, error: %d", result);
        }
        if (ok) {
            // The laser's start time runs from the accepted emission command.
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();
        }
    } else {
        // The wind-down before the supply goes is owed only when the emission may have been on:
        // a laser on was tried since the last confirmed off. A second off (the link restart's,
        // then the teardown's) has nothing to wind down and does not cost its 2.25 s again.
        const bool windDown = emissionSinceOff_.load() || laserOn_.load() != 0;
        // Nor has the laser anything to confirm then: it is off since the last confirmed off,
        // and its supply may be down already (a laser on overridden in its settling pause, the
        // teardown's off after the scan's), so it would not answer at all.
        confirm = windDown;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            if (attempt > 0)
                Pause(250);
            result = CommandByteReply(kCmdLaserEmission, 0);
            ok = result == kOk;
        }
        if (ok) {
            laserOn_.store(0);
            if (data_)
                data_->SetLaserOn(0);
        } else if (!Aborting()) {
            Log(logger_, kLevelError, "ERROR: switching Laser OFF!, error: %d", result);
        }
        if (windDown) {
            Pause(250);
            Pause(2000);
        }
        SwitchSensor1(false);
        if (ok)
            emissionSinceOff_.store(false);
        if (data_)
            data_->SetAuxPowerState(40);
    }
    // The emission is on, but a laser off came meanwhile: it follows at once, unchecked.
    if (on && laserOffOverride_.Overruled(ticket))
        return ok;
    if (!confirm) {
        std::lock_guard lock(queueLock_);
        if (!laserOffPending_)
            laserOffOwed_.store(false);
        return ok;
    }
    Pause(500);
    // At teardown with nothing owed the checks are cut short: that is no bad response.
    const bool echoed = CheckLaserOutput(on ? "SSSD 1" : "SSSD 0");
    if (!echoed && !Aborting())
        Log(logger_, kLevelError, on ? "ERROR: bad response issuing laser command ON" : "ERROR: bad response issuing laser command OFF");
    if (on) {
        // Confirmed on: the board took the command and the laser said so. A laser off that came
        // in meanwhile has already released the waiters.
        {
            std::lock_guard lock(laserOnTimerLock_);
            if (laserStart_ == LaserStart::Pending)
                laserStart_ = ok && echoed ? LaserStart::Confirmed : LaserStart::Failed;
        }
        laserStartWake_.notify_all();
    }
    if (!on) {
        // Another laser off asked for while this one ran is still owed: the teardown waits for
        // it, and its waits must not be cut short.
        std::lock_guard lock(queueLock_);
        if (!laserOffPending_)
            laserOffOwed_.store(false);
    }
    return ok;
}

bool MicroP::SwitchSolenoid(uint8_t number, uint8_t state)
{
    const int result = CommandByteReply(number == 1 ? kCmdSolenoid1 : kCmdSolenoid2, state);
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: engaging Solenoid%d, state: %d, error %d", number, state, result);
        return false;
    }
    return true;
}

bool MicroP::DoSetGain(uint8_t gain)
{
    gain = std::clamp<uint8_t>(gain, 1, 12);
    int level;
    bool switched;
    if (gain <= 4) {
        level = gain - 1;
        switched = SwitchSolenoid(1, 1) && SwitchSolenoid(2, 0);
    } else if (gain <= 8) {
        level = gain - 5;
        switched = SwitchSolenoid(2, 1) && SwitchSolenoid(1, 0);
    } else {
        level = gain - 9;
        switched = SwitchSolenoid(1, 0) && SwitchSolenoid(2, 0);
    }
    if (!switched)
        return false;
    const int result = CommandByteReply(kCmdGainLevel, static_cast<uint8_t>(std::min(level, 3)));
    if (result != kOk) {
        if (!Aborting())
            Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
        return false;
    }
    gainLastSet_.store(gain);
    return true;
}

bool MicroP::DoSolenoids(uint8_t s1, uint8_t s2)
{
    if (!SwitchSolenoid(1, s1) || !SwitchSolenoid(2, s2))
        return false;
    // The solenoids choose the receiver's gain band (1-4, 5-8 or 9-12) and the level sent last
    // the gain within it. Moved on their own (the topside's start-up bytes), they make another
    // gain: the gain last set follows them, so the status reports the gain the receiver has and
    // the gain check does not report the solenoids the topside asked for as a fault. Both on is
    // no band: the gain stays, and the check reports the mismatch.
    const uint8_t gain = gainLastSet_.load();
    if (gain == 0 || (s1 != 0 && s2 != 0))
        return true;
    const int level = gain >= 9 ? gain - 9 : gain >= 5 ? gain - 5 : gain - 1;
    const int band = s1 != 0 ? 1 : s2 != 0 ? 5 : 9;
    gainLastSet_.store(static_cast<uint8_t>(band + std::min(level, 3)));
    return true;
}

bool MicroP::DoAutoLaserOff(uint8_t on)
{
    const int result = CommandByteReply(kCmdAutoLaserOff, on ? 1 : 0);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: setting Auto Laer Off, state: %d, error %d", on ? 1 : 0, result);
    return result == kOk;
}

bool MicroP::DoClearFaults()
{
    std::cout << "Clearing MicroP Faults" << std::endl;
    const int result = CommandReply(kCmdClearFaults);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: clearing MicroP faults, error %d", result);
    return result == kOk;
}

bool MicroP::DoSetDevicePower(uint8_t pattern)
{
    const int result = CommandByteReply(kCmdDevicePower, pattern);
    if (result != kOk && !Aborting())
        Log(logger_, kLevelError, "ERROR: setting Device Power: %d, error %d", pattern, result);
    return result == kOk;
}

bool MicroP::DoStartPitchRollAve()
{
    std::cout << "DoStartPitchRollAve" << std::endl;
    const int result = CommandReply(kCmdStartAverage);
    if (result != kOk)
        Log(logger_, kLevelError, "ERROR: Starting MicroP Pitch Roll Averaging, error %d", result);
    return result == kOk;
}

bool MicroP::DoGetPitchRollAve()
{
    const int result = CommandReply(kCmdAverage);
    bool good = false;
    if (result == kOk && replyLength_ >= 8) {
        float pitch, roll;
        std::memcpy(&pitch, reply_.data(), sizeof pitch);
        std::memcpy(&roll, reply_.data() + 4, sizeof roll);
        std::lock_guard lock(statusLock_);
        average_ = PitchRollBlock{pitch, roll, 0.0};
        averageGood_ = true;
        good = true;
    } else {
        Log(logger_, kLevelError, "ERROR: Getting PR Average, error %d", result);
        std::lock_guard lock(statusLock_);
        averageGood_ = false;
    }
    averageReady_.store(true);
    return good;
}

// ---------------------------------------------------------------------------------------------
// Scan support

void MicroP::EnablePolling(uint8_t on)
{
    std::lock_guard lock(pollLock_);
    pollingOn_ = pollingOverride_ != 0 ? true : on != 0;
}

bool MicroP::WaitLaserStart(const std::function<bool()>& keepWaiting)
{
    // The laser-on sequence itself (requests queued ahead of it, the supply's settling time, two
    // tries of the emission command and the echo check) ends well within this.
    constexpr double kLaserOnSequenceSec = 15.0;
    const platform::SteadyTime begin = platform::Now();
    std::unique_lock lock(laserOnTimerLock_);
    for (;;) {
        if (stopping_.load() || (keepWaiting && !keepWaiting()))
            return false;
        if (laserStart_ == LaserStart::Idle || laserStart_ == LaserStart::Failed)
            return false;
        if (laserStart_ == LaserStart::Confirmed && laserOnTimer_.GetElapsedSeconds() >= laserStartTime_)
            return true;
        if (laserStart_ == LaserStart::Pending &&
            std::chrono::duration<double>(platform::Now() - begin).count() > kLaserOnSequenceSec) {
            lock.unlock();
            Log(logger_, kLevelError, "ERROR: the laser did not confirm its emission within %.0f s", kLaserOnSequenceSec);
            return false;
        }
        // Woken at once by a confirmation, a failure or a laser off; the caller's stop is seen
        // within one step.
        laserStartWake_.wait_for(lock, platform::RealWaitFor(200));
    }
}

bool MicroP::StartPitchRollAverage()
{
    if (firmwareMajor_.load() < 4) {
        std::lock_guard lock(statusLock_);
        startSnapshot_ = PitchRollBlock{record_.Pitch, record_.Roll, 0.0};
        averageReady_.store(false);
        return true;
    }
    averageReady_.store(false);
    {
        std::lock_guard lock(queueLock_);
        if (queued_ < kQueueEntries) {
            queue_[(readIndex_ + queued_) % kQueueEntries] = Request{kReqStartAverage, 0, 0};
            ++queued_;
        }
    }
    requestSignal_.Release();
    return true;
}

bool MicroP::GetPitchRollAverage(PitchRollBlock* block)
{
    if (!block)
        return false;
    if (firmwareMajor_.load() < 4) {
        for (int i = 0; i < 40; ++i) {
            if (!noStatusYet_.load()) {
                std::lock_guard lock(statusLock_);
                endSnapshot_ = PitchRollBlock{record_.Pitch, record_.Roll, 0.0};
                *block = PitchRollBlock{(startSnapshot_.Pitch + endSnapshot_.Pitch) / 2.0,
                                        (startSnapshot_.Roll + endSnapshot_.Roll) / 2.0, 0.0};
                return true;
            }
            platform::Sleep(100);
        }
    } else {
        averageReady_.store(false);
        {
            std::lock_guard lock(queueLock_);
            if (queued_ < kQueueEntries) {
                queue_[(readIndex_ + queued_) % kQueueEntries] = Request{kReqGetAverage, 0, 0};
                ++queued_;
            }
        }
        requestSignal_.Release();
        for (int i = 0; i < 40; ++i) {
            if (averageReady_.load()) {
                std::lock_guard lock(statusLock_);
                if (averageGood_) {
                    // The board averages raw readings; calibrate once, here.
                    average_.Pitch = average_.Pitch * pitchSlope_ + pitchOffset_;
                    average_.Roll = average_.Roll * rollSlope_ + rollOffset_;
                    averageGood_ = false;
                    *block = average_;
                    return true;
                }
                break;  // the board's answer failed: do not hand out a stale pair
            }
            platform::Sleep(100);
        }
    }
    *block = PitchRollBlock{};
    Log(logger_, kLevelError, "ERROR Retrieving Pitch Roll Average");
    return false;
}

OpticsStatusRecord MicroP::StatusRecord()
{
    std::lock_guard lock(statusLock_);
    return record_;
}
