#include "twohead_controller/OpticsElectronics.h"

#include "platform/Clock.h"
#include "platform/ComPort.h"
#include "platform/PathMap.h"
#include "protocol/BoardFrame.h"
#include "protocol/NXStatusBlock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// "D://KVD//LOG//LaserLog_head_%04d.txt", else "D://KVD//LOG//LaserLog_ffff.txt".
constexpr const char* kLaserLogPattern = "LaserLog_head_%04d.txt";
constexpr const char* kLaserLogLast = "LaserLog_ffff.txt";
constexpr const char* kLaserLogFolderFile = "D://KVD//LOG//LaserLog_ffff.txt";
constexpr std::size_t kLaserLogChars = 127;

// The port returns at once with what has arrived, else the first bytes within 500 ms.
constexpr uint32_t kReadWaitMs = 500;
constexpr std::size_t kReadPiece = 255;
// An answer named by the caller is looked for in at most this many reads.
constexpr int kExpectedReads = 10;
constexpr uint32_t kEyeSafeWaitMs = 8000;
constexpr uint32_t kIdlePollMs = 50;
constexpr double kLaserStatusPeriodSec = 10.0;
// A laser that keeps talking must not hold the start-up for ever.
constexpr int kMaxStartupReplies = 200;
constexpr double kMaxWarmUpSec = 600.0;

constexpr uint8_t Answer(uint8_t command)
{
    return static_cast<uint8_t>(command + boardframe::kAnswerOffset);
}

// The laser's set-up texts, the pattern each reply must hold, and the message of one that
// failed three times.
struct LaserSetup {
    const char* text;
    const char* pattern;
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

// Decimal value of `count` characters at `position` (the laser pads with blanks); 0 when
// there is no number there.
int DecimalAt(std::string_view text, std::size_t position, std::size_t count)
{
    if (position >= text.size())
        return 0;
    std::string_view field = text.substr(position, count);
    while (!field.empty() && field.front() == ' ')
        field.remove_prefix(1);
    int value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

std::span<const uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

OpticsElectronics::OpticsElectronics(MessageSink* logger, HeadStatus& status) : logger_(logger), status_(status)
{
    OpenLaserLog();
    laserOnTimer_.Start();
    laserStatusTimer_.Start();
}

OpticsElectronics::~OpticsElectronics()
{
    {
        std::lock_guard lock(waitLock_);
        stopping_.store(true);
    }
    waitWake_.notify_all();
    {
        std::lock_guard lock(eyeSafeLock_);
    }
    eyeSafeWake_.notify_all();
    queueSignal_.Release();
    thread_.RequestStop();
    thread_.Join();
    queueSignal_.Close();
    port_.Close();
}

bool OpticsElectronics::Pause(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds), [this] { return stopping_.load(); });
}

bool OpticsElectronics::Step(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds),
                               [this] { return stopping_.load() || CutShort(); });
}

// ---------------------------------------------------------------------------------------------
// Laser log

std::string OpticsElectronics::LaserLogName(const std::string& folder)
{
    char name[64];
    for (int i = 0; i <= 999; ++i) {
        std::snprintf(name, sizeof name, kLaserLogPattern, i);
        const auto path = std::filesystem::path(folder) / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            return path.string();
    }
    return (std::filesystem::path(folder) / kLaserLogLast).string();
}

void OpticsElectronics::OpenLaserLog()
{
    const auto folder = platform::MapPath(kLaserLogFolderFile).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    laserLogPath_ = LaserLogName(folder.string());
    LaserLog("Laser Log File: Timestamp to be provided later, after GUI connection");
}

void OpticsElectronics::LaserLog(std::string_view text)
{
    text = text.substr(0, text.find_first_of("\r\n"));
    text = text.substr(0, kLaserLogChars);
    if (text.empty() || text == " ")
        return;
    const platform::LocalTime t = platform::LocalNow();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d::%02d%02d%02d.%03d: ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    std::lock_guard lock(logLock_);
    std::ofstream out(laserLogPath_, std::ios::app | std::ios::binary);
    if (!out)
        return;
    out << stamp << text << '\n';
}

// ---------------------------------------------------------------------------------------------
// Link

bool OpticsElectronics::OpenPort(const HeadParameters& params)
{
    portName_.assign(params.ocbCommPort, strnlen(params.ocbCommPort, sizeof params.ocbCommPort));
    const std::string device = platform::MapComPort(portName_);
    if (device.empty() || !port_.Open(device)) {
        Log(logger_, kLevelError, "ERROR: opening Optics Electronics port: %s", portName_.c_str());
        return false;
    }
    platform::LineSettings settings;
    if (!port_.GetSettings(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: GetCommState error %d", port_.LastError());
        port_.Close();
        return true;
    }
    // 115200 baud, 8 data bits, no parity, one stop bit; OCB_COMM_CFG is not applied.
    settings.baudRate = 115200;
    settings.dataBits = 8;
    settings.parity = platform::Parity::None;
    settings.stopBits = 1;
    if (!port_.Configure(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: SetCommState error %d", port_.LastError());
        port_.Close();
        return true;
    }
    port_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, kReadWaitMs});
    return true;
}

bool OpticsElectronics::SendFrame(uint8_t command, std::span<const uint8_t> data)
{
    if (!port_.IsOpen())
        return false;
    const std::string frame = boardframe::Build(command, data);
    std::size_t written = 0;
    if (command == kBoardLaserEmission && !data.empty() && data[0] != 0) {
        // The emission goes on only while no laser off is owed, looked at under the lock a laser
        // off is asked under and held through the write: a laser off asked before the write
        // began keeps the frame from the board, one asked after finds it written and follows it.
        // The frame left out counts as not sent; the laser on then gives way at its next look.
        std::lock_guard lock(queueLock_);
        if (laserOffOwed_.load())
            return false;
        return port_.Write(Bytes(frame), &written) && written == frame.size();
    }
    return port_.Write(Bytes(frame), &written) && written == frame.size();
}

void OpticsElectronics::Drain()
{
    if (port_.IsOpen())
        port_.Purge();
}

bool OpticsElectronics::ReadAnswer(bool expectAnswer)
{
    // The caller names the answer it expects through expectedAnswer_; without one the first
    // frame is the answer.
    const uint8_t expected = expectAnswer ? expectedAnswer_ : 0;
    using State = boardframe::Scan::State;
    std::size_t received = 0;
    std::optional<boardframe::Scan> other;  // a frame of another command: the answer if no better comes
    for (int reads = 1;; ++reads) {
        if (!port_.IsOpen())
            return false;
        const std::size_t room = std::min(kReadPiece, receive_.size() - received);
        std::size_t got = 0;
        if (room == 0 || !port_.Read(std::span<uint8_t>(receive_).subspan(received, room), got))
            break;
        if (got == 0 && (expected == 0 || Stopping()))
            break;  // the line went quiet (at teardown a named answer is not waited for either)
        received += got;
        bool incomplete = false;
        std::size_t at = 0;
        while (at < received) {
            const auto scan = boardframe::Find(std::span<const uint8_t>(receive_).subspan(at, received - at));
            if (scan.state == State::NoStart)
                break;
            if (scan.state == State::Incomplete) {
                incomplete = true;
                break;
            }
            if (scan.state == State::BadLength) {
                at += scan.start + 1;
                continue;
            }
            if (scan.state == State::BadChecksum)
                return false;
            boardframe::Scan found = scan;
            found.dataOffset += at;
            if (expected == 0 || scan.command == expected) {
                replyLength_ = found.dataLength;
                std::memcpy(reply_.data(), receive_.data() + found.dataOffset, replyLength_);
                reply_[replyLength_] = 0;
                return true;
            }
            if (!other)
                other = found;
            at += scan.end;
        }
        if (expected != 0 && reads >= kExpectedReads)
            break;
        if (incomplete)
            Pause(250);
    }
    if (other) {
        replyLength_ = other->dataLength;
        std::memcpy(reply_.data(), receive_.data() + other->dataOffset, replyLength_);
        reply_[replyLength_] = 0;
        return true;
    }
    return false;
}

int OpticsElectronics::BoardRequest(uint8_t command, std::span<const uint8_t> data)
{
    int result = kNoAnswer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt is left out when a laser off is owed; the wait for an answer to
        // a frame sent below is not cut, so the answers stay paired with their requests.
        if (attempt > 0 && !Step(250))
            return result;
        if (!SendFrame(command, data)) {
            result = kWriteFailed;
            continue;
        }
        Pause(100);
        expectedAnswer_ = 0;
        if (!ReadAnswer(false)) {
            result = kNoAnswer;
            continue;
        }
        if (replyLength_ == 0) {
            result = kNoData;
            continue;
        }
        return kAnswered;
    }
    return result;
}

int OpticsElectronics::BoardByte(uint8_t command, uint8_t value)
{
    return BoardRequest(command, std::span<const uint8_t>(&value, 1));
}

int OpticsElectronics::BoardWord(uint8_t command, uint16_t value)
{
    const uint8_t data[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    return BoardRequest(command, data);
}

int OpticsElectronics::BoardWords(uint8_t command, uint16_t value1, uint16_t value2)
{
    const uint8_t data[4] = {static_cast<uint8_t>(value1 & 0xFF), static_cast<uint8_t>(value1 >> 8),
                             static_cast<uint8_t>(value2 & 0xFF), static_cast<uint8_t>(value2 >> 8)};
    return BoardRequest(command, data);
}

std::string OpticsElectronics::ReplyText() const
{
    const char* text = reinterpret_cast<const char*>(reply_.data());
    return std::string(text, strnlen(text, replyLength_));
}

bool OpticsElectronics::ReplyCheck(const char* pattern)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((attempt > 0 && !Step(250)) || CutShort())
            return false;
        SendFrame(kBoardLaserReply, {});
        Pause(100);
        expectedAnswer_ = Answer(kBoardLaserReply);
        if (ReadAnswer(true) && ReplyText().find(pattern) != std::string::npos)
            return true;
    }
    return false;
}

int OpticsElectronics::LaserCommand(const char* text, const char* pattern)
{
    LaserLog(text);
    int result = kNoAnswer;
    // A laser off owed ends the command at its next wait (its answer, if it comes, is drained
    // before the laser off is sent).
    const auto cut = [&] {
        LaserLog("   cut short");
        return result == kAnswered ? kNoPattern : result;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CutShort())
            return cut();
        Drain();
        if (!SendFrame(kBoardLaserText, Bytes(text))) {
            result = kWriteFailed;
            LaserLog("   failed, -1");
            if (!Step(250))
                return cut();
            continue;
        }
        if (!Step(250))
            return cut();
        expectedAnswer_ = Answer(kBoardLaserText);
        if (ReadAnswer(true)) {
            result = kAnswered;
            LaserLog(ReplyText());
            break;
        }
        result = kNoAnswer;
        LaserLog("   failed, -2");
        if (!Step(250))
            return cut();
    }
    if (!Step(250))
        return cut();
    replyLength_ = 0;
    reply_[0] = 0;
    const bool found = ReplyCheck(pattern);
    if (result == kAnswered && !found)
        result = kNoPattern;
    LaserLog(ReplyText());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool OpticsElectronics::DevicePower(uint8_t mask)
{
    const int result = BoardByte(kBoardDevicePower, mask);
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: setting Device Power: %d, error %d", mask, result);
    return result == kAnswered;
}

bool OpticsElectronics::SetT0Amps(uint16_t value)
{
    const int result = BoardWord(kBoardT0Amps, value);
    if (result != kAnswered) {
        Log(logger_, kLevelError, value == 1 ? "ERROR: setting Laser LED, error %d" : "ERROR: setting T0 Amps, error %d",
            result);
    }
    return result == kAnswered;
}

bool OpticsElectronics::SetStatusLed(uint16_t value1, uint16_t value2)
{
    const int result = BoardWords(kBoardStatusLed, value1, value2);
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: setting status LED, error %d", result);
    return result == kAnswered;
}

bool OpticsElectronics::ReadFirmware()
{
    const int result = BoardRequest(kBoardFirmware, {});
    if (result == kAnswered && replyLength_ == 2) {
        firmwareMajor_.store(reply_[0]);
        firmwareMinor_.store(reply_[1]);
        return true;
    }
    firmwareMajor_.store(3);
    firmwareMinor_.store(0);
    return false;
}

void OpticsElectronics::VerifyLaserStartup()
{
    LaserLog("VerifyLaserStartup...");
    for (int i = 0; i < kMaxStartupReplies && !Stopping(); ++i) {
        SendFrame(kBoardLaserReply, {});
        Pause(200);
        expectedAnswer_ = Answer(kBoardLaserReply);
        if (!ReadAnswer(true) || replyLength_ == 0)
            break;
        LaserLog(ReplyText());
    }
    LaserLog("VerifyLaserStartup Complete");
}

bool OpticsElectronics::InitLaser()
{
    LaserLog("InitLaser...");
    bool ok = true;
    for (const auto& setup : kLaserSetup) {
        int result = kNoAnswer;
        for (int attempt = 0; attempt < 3 && !Stopping(); ++attempt) {
            if (attempt > 0 && setup.text == kLaserSetup[0].text)
                std::cout << "retry laser cmd: " << "SEXT_1" << std::endl;
            result = LaserCommand(setup.text, setup.pattern);
            if (result == kAnswered)
                break;
        }
        if (result != kAnswered) {
            ok = false;
            Log(logger_, kLevelError, setup.error, result);
            Log(logger_, kLevelError, "      laser reply: %s", ReplyText().c_str());
        }
    }
    laserStatusTimer_.Start();
    LaserLog("InitLaser Complete");
    laserInitialised_.store(true);
    return ok;
}

bool OpticsElectronics::Init(const HeadParameters& params)
{
    params_ = params;
    LaserLog("Initializing MicroP Electronics...");
    Log(logger_, kLevelInfo, "Initializing Optics Electronics ...");
    const double warmUp = params.laserStartTimeSec;
    warmUpSeconds_.store(std::isfinite(warmUp) ? std::clamp(warmUp, 0.0, kMaxWarmUpSec) : 3.0);

    if (!OpenPort(params)) {
        LaserLog("ERROR: Optics Electronics Initialization Failed, head");
        Log(logger_, kLevelError, "   ERROR: Optics Electronics Initialization Failed");
        return false;
    }
    portOpen_.store(true);
    bool ok = port_.IsOpen();

    ok &= DevicePower(kPowerLaser);
    Log(logger_, kLevelInfo, "Power Laser Controller");
    Pause(5000);
    ok &= DevicePower(kPowerLaserScanner);
    Log(logger_, kLevelInfo, "Power Scanner Controller");
    Pause(2000);
    ok &= DevicePower(kPowerAll);
    Log(logger_, kLevelInfo, "Power OPTO Sensor");
    Pause(500);

    ok &= SetT0Amps(256);
    ok &= SetT0Amps(1);
    ok &= SetStatusLed(40, 531);

    ReadFirmware();
    status_.Update([&](HeadStatus::Block& block) {
        block[nxstatus::kOpticsFirmwareMajor] = firmwareMajor_.load();
        block[nxstatus::kOpticsFirmwareMinor] = firmwareMinor_.load();
    });
    Pause(5000);

    VerifyLaserStartup();
    ok &= InitLaser();
    ok &= LaserSwitchOff();
    ok &= AutoLaserOff(1);

    if (gainCode_.load() > 4 || !eyeSafe_.load()) {
        if (EyeSafeCheckNow()) {
            const int result = BoardByte(kBoardGainLevel, 0);
            if (result == kAnswered)
                gainCode_.store(1);
            else
                Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
            ok &= result == kAnswered;
        } else {
            ok = false;
        }
    }

    queueSignal_.Wait(0);  // the thread waits for the first request
    if (!thread_.Start(&OpticsElectronics::ThreadEntry, this)) {
        Log(logger_, kLevelError, "ERROR: Optics Electronics thread could not be started");
        ok = false;
    }
    status_.Update([](HeadStatus::Block& block) {
        block[nxstatus::kLaserState] = 0;
        block[nxstatus::kOpticsInitialised] = 1;
    });

    char text[96];
    std::snprintf(text, sizeof text, "   Optics Electronics Initializing Complete, firmware: %s.%02d",
                  firmwareMajor_.load() == 5 ? "E" : "D", firmwareMinor_.load());
    LaserLog(text);
    Log(logger_, kLevelInfo, "%s", text);
    if (!ok) {
        // The start-up went through, but not everything in it worked: the head must not scan
        // on a laser or a filter it could not check.
        LaserLog("ERROR: Optics Electronics Initialization Failed, head");
        Log(logger_, kLevelError, "   ERROR: Optics Electronics Initialization Failed");
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Requests

bool OpticsElectronics::Queue(const Entry& entry)
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
        return false;
    }
    {
        std::lock_guard lock(queueLock_);
        if (queued_ >= kQueueEntries) {
            refused_.fetch_add(1);
        } else {
            queue_[(readIndex_ + queued_) % kQueueEntries] = entry;
            ++queued_;
            queueSignal_.Release();
            return true;
        }
    }
    Log(logger_, kLevelError, "Optics Electronics: command queue full, command %d refused", entry.command);
    return false;
}

bool OpticsElectronics::Take(Entry& entry)
{
    std::lock_guard lock(queueLock_);
    if (laserOffOwed_) {
        laserOffOwed_ = false;
        entry = Entry{kQueueLaser, 0};
        handling_ = true;
        handlingLaserOn_ = false;
        return true;
    }
    if (queued_ == 0)
        return false;
    entry = queue_[readIndex_];
    readIndex_ = (readIndex_ + 1) % kQueueEntries;
    --queued_;
    handling_ = true;
    handlingLaserOn_ = entry.command == kQueueLaser && entry.arg1 != 0;
    return true;
}

bool OpticsElectronics::LaserOnUnderWay()
{
    std::lock_guard lock(queueLock_);
    if (handling_ && handlingLaserOn_)
        return true;
    for (std::size_t i = 0; i < queued_; ++i) {
        const Entry& e = queue_[(readIndex_ + i) % kQueueEntries];
        if (e.command == kQueueLaser && e.arg1 != 0)
            return true;
    }
    return false;
}

bool OpticsElectronics::WaitIdle(uint32_t milliseconds)
{
    HiResTimer waited;
    waited.Start();
    for (;;) {
        {
            std::lock_guard lock(queueLock_);
            if (queued_ == 0 && !laserOffOwed_ && !handling_)
                return true;
        }
        if (waited.GetElapsedSeconds() * 1000.0 >= milliseconds || !Pause(kIdlePollMs))
            return false;
    }
}

std::size_t OpticsElectronics::QueuedRequests()
{
    std::lock_guard lock(queueLock_);
    return queued_ + (laserOffOwed_ ? 1 : 0);
}

bool OpticsElectronics::RequestLaser(bool on)
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
        return false;
    }
    if (on) {
        {
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();
        }
        return Queue(Entry{kQueueLaser, 1});
    }
    {
        // A laser off is never refused and never lost: it is kept apart from the ring and goes
        // first. A laser on still waiting would come after it, so it is dropped.
        std::lock_guard lock(queueLock_);
        std::array<Entry, kQueueEntries> kept{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < queued_; ++i) {
            const Entry& e = queue_[(readIndex_ + i) % kQueueEntries];
            if (!(e.command == kQueueLaser && e.arg1 != 0))
                kept[count++] = e;
        }
        queue_ = kept;
        readIndex_ = 0;
        queued_ = count;
        laserOffOwed_ = true;
    }
    // The thread's waits end on it (taking the wait lock orders this with their check).
    {
        std::lock_guard lock(waitLock_);
    }
    waitWake_.notify_all();
    queueSignal_.Release();
    return true;
}

void OpticsElectronics::SetLaserOnCheck(std::function<bool()> check)
{
    std::lock_guard lock(laserOnCheckLock_);
    laserOnCheck_ = std::move(check);
}

bool OpticsElectronics::LaserOnAllowed()
{
    std::lock_guard lock(laserOnCheckLock_);
    return !laserOnCheck_ || laserOnCheck_();
}

bool OpticsElectronics::RequestGain(int code)
{
    const int clamped = code > 12 ? 12 : code < 1 ? 1 : code;
    return Queue(Entry{kQueueGain, static_cast<uint8_t>(clamped)});
}

bool OpticsElectronics::RequestClearFaults()
{
    return Queue(Entry{kQueueClearFaults});
}

bool OpticsElectronics::RequestStatusLed()
{
    return Queue(Entry{kQueueStatusLed, 0, 0, 40, 3960});
}

bool OpticsElectronics::RequestLaserStatus()
{
    return Queue(Entry{kQueueLaserStatus});
}

bool OpticsElectronics::RequestAutoLaserOff(bool on)
{
    return Queue(Entry{kQueueAutoLaserOff, static_cast<uint8_t>(on ? 1 : 0)});
}

bool OpticsElectronics::RequestSolenoids(uint8_t solenoid1, uint8_t solenoid2)
{
    return Queue(Entry{kQueueSolenoids, solenoid1, solenoid2});
}

bool OpticsElectronics::RequestPowerDown()
{
    return Queue(Entry{kQueuePowerDown});
}

bool OpticsElectronics::EyeSafeCheck()
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Not initialized");
        return false;
    }
    eyeSafe_.store(false);
    uint64_t ticket = 0;
    {
        std::lock_guard lock(eyeSafeLock_);
        ticket = ++eyeSafeAsked_;
    }
    // The entry carries its ticket, so each waiter is answered by the check made for it.
    if (!Queue(Entry{kQueueEyeSafe, 0, 0, static_cast<uint16_t>(ticket & 0xFFFF), static_cast<uint16_t>(ticket >> 16)}))
        return false;
    // The check is some thirty exchanges with the board, each bounded by the port's read wait,
    // which runs on the wall clock: so does this wait for it, also when the head's clock runs
    // fast, or the check would be given up while the board is still answering.
    std::unique_lock lock(eyeSafeLock_);
    const bool done = eyeSafeWake_.wait_for(lock, std::chrono::milliseconds(kEyeSafeWaitMs),
                                            [&] { return eyeSafeDone_ >= ticket || stopping_.load(); });
    return done && eyeSafeDone_ >= ticket && eyeSafeResult_;
}

bool OpticsElectronics::WaitWarmUp(const std::function<bool()>& keepWaiting)
{
    const double warmUp = warmUpSeconds_.load();
    std::cout << warmUp << ":" << std::flush;
    for (;;) {
        // The laser on's own steps (its settle time, the queue before it) come before the
        // emission: a warm-up counted from the request alone could end before the laser emits,
        // and the digitizer would wait for shots that have not begun. Looked at before the
        // timer, which the laser on restarts before it ends.
        const bool underWay = LaserOnUnderWay();
        double elapsed = 0.0;
        {
            std::lock_guard lock(laserOnTimerLock_);
            elapsed = laserOnTimer_.GetElapsedSeconds();
        }
        if (!underWay && elapsed >= warmUp) {
            std::cout << std::endl;
            return true;
        }
        if (Stopping() || (keepWaiting && !keepWaiting())) {
            std::cout << std::endl;
            return false;
        }
        std::cout << "." << std::flush;
        if (!Pause(200))
            return false;
    }
}

uint8_t OpticsElectronics::LaserRegister(int number) const
{
    return number >= 1 && number <= 6 ? registers_[number - 1].load() : 0;
}

// ---------------------------------------------------------------------------------------------
// The thread

void OpticsElectronics::ThreadEntry(void* self)
{
    static_cast<OpticsElectronics*>(self)->ThreadLoop();
}

void OpticsElectronics::ThreadLoop()
{
    while (!(portOpen_.load() && laserInitialised_.load())) {
        if (!Pause(500))
            return;
    }
    bool lastTry = false;
    for (;;) {
        if (!laserOffOwed_.load())
            queueSignal_.Wait(500);
        Entry entry;
        if (Take(entry)) {
            const bool ok = Handle(entry);
            // A laser off that failed keeps itself owed: that is its failure, not a cut.
            const bool laserOff = entry.command == kQueueLaser && entry.arg1 == 0;
            const bool cut = !laserOff && CutShort();
            {
                std::lock_guard lock(queueLock_);
                handling_ = false;
            }
            if (!ok && cut)
                Log(logger_, kLevelInfo, "QXMicroP, command %d cut short: a laser off goes first", entry.command);
            else if (!ok && entry.command <= kQueuePowerDown)
                Log(logger_, kLevelError, "QXMircoP, Command Failed: %d", entry.command);
        }
        if (Stopping()) {
            // At teardown only an owed laser off is still carried out, one more time.
            std::lock_guard lock(queueLock_);
            if (!laserOffOwed_ || lastTry)
                return;
            lastTry = true;
            continue;
        }
        if (CutShort())
            continue;  // the laser off first; the status poll follows it
        PollStatus();
    }
}

bool OpticsElectronics::Handle(const Entry& entry)
{
    switch (entry.command) {
    case kQueueLaser:
        return entry.arg1 ? LaserSwitchOn() : LaserSwitchOff();
    case kQueueGain:
        return SetGain(entry.arg1);
    case kQueueAutoLaserOff:
        return AutoLaserOff(entry.arg1);
    case kQueueClearFaults:
        clearFaultsQueued_ = false;
        return ClearFaults();
    case kQueueSolenoids:
        return Solenoid(1, entry.arg1 ? 1 : 0) && Solenoid(2, entry.arg2 ? 1 : 0);
    case kQueueDevicePower:
        return DevicePower(entry.arg1);
    case kQueueFirmware:
        ReadFirmware();
        return true;
    case kQueueStatusLed:
        return SetStatusLed(entry.value1, entry.value2);
    case kQueuePowerDown:
        return PowerDown();
    case kQueueLaserStatus:
        return ReadLaserStatus();
    case kQueueEyeSafe: {
        const bool passed = EyeSafeCheckNow();
        const uint64_t ticket = entry.value1 | static_cast<uint64_t>(entry.value2) << 16;
        {
            std::lock_guard lock(eyeSafeLock_);
            eyeSafeResult_ = passed;
            eyeSafeDone_ = std::max(eyeSafeDone_, ticket);
        }
        eyeSafeWake_.notify_all();
        return passed;
    }
    default:
        Log(logger_, kLevelError, "Laser, Invalid Command: %d", entry.command);
        return true;
    }
}

bool OpticsElectronics::ReadStatus()
{
    const int result = BoardRequest(kBoardStatus, {});
    if (result != kAnswered || replyLength_ < kStatusBytes) {
        Log(logger_, kLevelError, "ERROR: reading MicroP status, error %d", result == kAnswered ? kNoData : result);
        return false;
    }
    std::memcpy(statusCopy_.data(), reply_.data(), kStatusBytes);
    return true;
}

void OpticsElectronics::PollStatus()
{
    PollBoardStatus();
    if (!CutShort() && laserStatusTimer_.GetElapsedSeconds() > kLaserStatusPeriodSec) {
        laserStatusTimer_.Start();
        ReadLaserStatus();
    }
}

bool OpticsElectronics::PollBoardStatus()
{
    if (ReadStatus()) {
        CheckGainSolenoids();
        CheckFaults();
        const auto& s = statusCopy_;
        const uint8_t gain = gainCode_.load();
        status_.Update([&](HeadStatus::Block& block) {
            block[nxstatus::kGainCode] = gain;
            block[nxstatus::kOpticsGain] = s[6];
            block[nxstatus::kOpticsBoardHumidity] = s[8];
            block[nxstatus::kOpticsBoardTemperature] = s[7];
            block[nxstatus::kScannerAzFault] = s[4];
            block[nxstatus::kSolenoid1] = s[0];
            block[nxstatus::kSolenoid2] = s[1];
            block[nxstatus::kSolenoid3] = s[2];
            block[nxstatus::kLaserState] = s[9];
            block[nxstatus::kOpticsPowerBoardTemperature] = s[14];
        });
        statusPolls_.fetch_add(1);
        return true;
    }
    return false;
}

bool OpticsElectronics::GainSolenoidMismatch(uint8_t g, uint8_t solenoid1, uint8_t solenoid2)
{
    if (g >= 9)
        return solenoid1 != 0 || solenoid2 != 0;
    if (g >= 5)
        return solenoid1 != 0 || solenoid2 == 0;
    return solenoid1 == 0;
}

void OpticsElectronics::CheckGainSolenoids()
{
    if (GainSolenoidMismatch(gainCode_.load(), statusCopy_[0], statusCopy_[1]))
        ++mismatches_;
    if (mismatches_ > 15) {
        Log(logger_, kLevelError, "ERROR: Gain / Solenoid Fault");
        mismatches_ = 0;
    }
}

void OpticsElectronics::CheckFaults()
{
    const bool report = faultPolls_ > 15;
    const std::pair<uint8_t, const char*> faults[] = {
        {statusCopy_[4], "ERROR: Scanner AZ Fault"},
        {statusCopy_[5], "ERROR: Scanner EL Fault"},
        {statusCopy_[12], "ERROR: Laser Filter Fault"},
        {statusCopy_[11], "ERROR: Solenoid Fault"},
    };
    bool any = false;
    for (const auto& [flag, text] : faults) {
        if (flag == 0)
            continue;
        any = true;
        if (report)
            Log(logger_, kLevelError, "%s", text);
    }
    // One clear-faults request at a time: a fault that stays must not fill the queue.
    if (any && !clearFaultsQueued_)
        clearFaultsQueued_ = Queue(Entry{kQueueClearFaults});
    ++faultPolls_;
}

// ---------------------------------------------------------------------------------------------
// Handlers

bool OpticsElectronics::LaserSwitchOn()
{
    // A laser off asked for since this laser on was queued (a stop of the scan it was for)
    // wins at any step: the emission is not switched on only to be switched off again.
    const auto dropped = [this] {
        Log(logger_, kLevelInfo, "Laser on dropped: a laser off came before it was carried out");
        return true;
    };
    SetStatusLed(0, 0);
    if (CutShort())
        return dropped();
    SetT0Amps(257);
    if (!Step(3000))
        return dropped();
    // The limits are checked on the readings as they stand now: a condition that arose after
    // the START was taken, or during the settle time, keeps the emission off. The laser off
    // that follows puts the T0 amplifiers and the LEDs back.
    PollBoardStatus();
    if (CutShort())
        return dropped();
    if (!LaserOnAllowed()) {
        {
            std::lock_guard lock(queueLock_);
            laserOffOwed_ = true;
        }
        return true;
    }
    int result = kNoAnswer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((attempt > 0 && !Step(250)) || CutShort())
            return dropped();
        result = BoardByte(kBoardLaserEmission, 1);
        if (result == kAnswered)
            break;
    }
    const bool on = result == kAnswered;
    if (on) {
        {
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();  // the warm-up counts from the emission
        }
        laserOn_.store(true);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 1; });
    } else {
        Log(logger_, kLevelError, "ERROR: switching Laser ON!, error: %d", result);
    }
    // A laser off owed now goes first: the echo is not waited for.
    if (!Step(500) || CutShort())
        return on;
    const bool echoed = ReplyCheck("SSSD 1");
    if (!echoed)
        Log(logger_, kLevelError, "ERROR: bad response issuing laser command ON");
    return on && echoed;
}

bool OpticsElectronics::LaserSwitchOff()
{
    // Its own waits are not cut by a laser off owed meanwhile (that one follows it).
    struct InLaserOff {
        bool& flag;
        bool was;
        explicit InLaserOff(bool& f) : flag(f), was(f) { flag = true; }
        ~InLaserOff() { flag = was; }
    } inLaserOff(inLaserOff_);
    // Answers of a request cut short for it may still be waiting: they are not this one's.
    Drain();
    int result = kNoAnswer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            Pause(250);
        result = BoardByte(kBoardLaserEmission, 0);
        if (result == kAnswered)
            break;
    }
    bool off = result == kAnswered;
    if (off) {
        laserOn_.store(false);
        laserOffFailed_.store(false);
        gainCode_.store(1);
        eyeSafe_.store(false);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 0; });
        SetT0Amps(1);
        SetStatusLed(40, 3960);
        Pause(2000);
    } else {
        Log(logger_, kLevelError, "ERROR: switching Laser OFF!, error: %d", result);
        off = EscalateLaserOff();
    }
    Pause(500);
    if (!ReplyCheck("SSSD 0"))
        Log(logger_, kLevelError, "ERROR: bad response issuing laser command OFF");
    return off;
}

bool OpticsElectronics::EscalateLaserOff()
{
    // The laser did not take the off: its controller loses its supply instead. The scanner and
    // the optical sensors keep theirs.
    laserOffFailed_.store(true);
    const int result = BoardByte(kBoardDevicePower, kPowerAll & ~kPowerLaser);
    if (result == kAnswered) {
        Log(logger_, kLevelError, "ERROR: laser off failed, laser controller powered down");
        laserOn_.store(false);
        gainCode_.store(1);
        eyeSafe_.store(false);
        status_.Update([](HeadStatus::Block& block) { block[nxstatus::kLaserState] = 0; });
        return true;
    }
    // Neither worked: the laser off stays owed and is tried again on the thread's next pass.
    Log(logger_, kLevelError, "ERROR: laser off failed, laser controller could not be powered down, error %d", result);
    std::lock_guard lock(queueLock_);
    laserOffOwed_ = true;
    return false;
}

bool OpticsElectronics::Solenoid(uint8_t number, uint8_t state)
{
    const int result = BoardByte(number == 1 ? kBoardSolenoid1 : kBoardSolenoid2, state);
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: engaging Solenoid%d, state: %d, error %d", number, state, result);
    return result == kAnswered;
}

bool OpticsElectronics::SetGain(uint8_t v)
{
    if (v > 12) {
        Log(logger_, kLevelError, "ERROR - Invalid Gain Value: %d", v);
        return false;
    }
    // Each board step is followed by a look for a laser off owed, which goes first.
    const auto step = [this](bool done) { return done && !CutShort(); };
    int level = 0;
    if (v >= 9) {
        if (!(step(Solenoid(1, 0)) && step(Solenoid(2, 0))))
            return false;
        level = v - 9;
    } else if (v >= 5) {
        if (!(step(Solenoid(2, 1)) && step(Solenoid(1, 0))))
            return false;
        level = v - 5;
    } else {
        if (!(gainCode_.load() <= 4 && eyeSafe_.load()) && !step(EyeSafeCheckNow()))
            return false;
        level = std::max(v - 1, 0);
    }
    const int result = BoardByte(kBoardGainLevel, static_cast<uint8_t>(std::min(level, 3)));
    if (result != kAnswered) {
        Log(logger_, kLevelError, "ERROR: setting gain, error %d", result);
        return false;
    }
    gainCode_.store(v);
    return true;
}

bool OpticsElectronics::AutoLaserOff(uint8_t on)
{
    const int state = on ? 1 : 0;
    const int result = BoardByte(kBoardAutoLaserOff, static_cast<uint8_t>(state));
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: setting Auto Laer Off, state: %d, error %d", state, result);
    return result == kAnswered;
}

bool OpticsElectronics::ClearFaults()
{
    const int result = BoardRequest(kBoardClearFaults, {});
    if (result != kAnswered)
        Log(logger_, kLevelError, "ERROR: clearing MicroP faults, error %d", result);
    return result == kAnswered;
}

bool OpticsElectronics::PowerDown()
{
    faultPolls_ = 0;
    bool ok = LaserSwitchOff();
    ok &= SetT0Amps(0);
    ok &= DevicePower(kPowerLaserScanner);
    Pause(50);
    ok &= DevicePower(0);
    Pause(50);
    return ok;
}

bool OpticsElectronics::ReadLaserStatus()
{
    if (LaserCommand("GSER>", "GSER") == kAnswered) {
        const std::string text = ReplyText();
        const auto p = text.find("GSER");
        if (p != std::string::npos && text.size() >= p + 22) {
            for (int i = 0; i < 6; ++i)
                registers_[i].store(static_cast<uint8_t>(DecimalAt(text, p + 5 + 3 * i, 2)));
            if (registers_[0].load() || registers_[1].load() || registers_[2].load()) {
                Log(logger_, kLevelError, "ERROR: Laser Status EREG1=%d, EREG2=%d, EREG3=%d", registers_[0].load(),
                    registers_[1].load(), registers_[2].load());
            }
        }
    }
    // A laser off asked for meanwhile goes first: the rest of the status can wait.
    if (CutShort())
        return false;
    LaserCommand("GMCD>", "GMCD");
    if (CutShort())
        return false;
    const int result = LaserCommand("GMTE>", "GMTE");
    if (result != kAnswered) {
        Log(logger_, kLevelError, "ERROR: reading Laser Status, error: %d", result);
        return false;
    }
    const std::string text = ReplyText();
    const auto p = text.find("GMTE");
    // "GMTE dddd dddd dd dd": the last field ends 20 characters behind the name.
    if (p == std::string::npos || text.size() < p + 20) {
        Log(logger_, kLevelError, "ERROR: reading Laser Status");
        return false;
    }
    const float diode = static_cast<float>(DecimalAt(text, p + 5, 4)) * 0.01f;
    const float crystal = static_cast<float>(DecimalAt(text, p + 10, 4)) * 0.01f;
    const float heatSink = static_cast<float>(DecimalAt(text, p + 15, 2));
    const float heatSinkHs = static_cast<float>(DecimalAt(text, p + 18, 2));
    crystalTemperature_.store(crystal);
    status_.Update([&](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kLaserDiodeTemperature, diode);
        HeadStatus::SetField(block, nxstatus::kLaserCrystalTemperature, crystal);
        HeadStatus::SetField(block, nxstatus::kLaserHeatSinkTemperature, heatSink);
        HeadStatus::SetField(block, nxstatus::kLaserHeatSinkHsTemperature, heatSinkHs);
    });
    return true;
}

bool OpticsElectronics::EyeSafeCheckNow()
{
    // A laser off owed ends the check between its board exchanges, failed (the filter's
    // position is then unknown, so the next gain or START checks again).
    const auto cut = [this] {
        Log(logger_, kLevelInfo, "Eye Safe Optical Filter check cut short: a laser off goes first");
        eyeSafe_.store(false);
        return false;
    };
    Solenoid(1, 0);
    if (CutShort())
        return cut();
    Solenoid(2, 1);
    for (int i = 0; i < 5 && statusCopy_[3] != 0 && !CutShort(); ++i)
        ReadStatus();
    statusCopy_[3] = 0;

    Drain();
    if (!Step(500) || CutShort())
        return cut();
    const uint8_t on = 1;
    SendFrame(kBoardSolenoid1, std::span<const uint8_t>(&on, 1));  // its answer is not awaited

    int there = 0, notThere = 0, transition = 0;
    for (int i = 0; i < 30; ++i) {
        if (CutShort())
            return cut();
        SendFrame(kBoardStatus, {});
        Pause(1);
        expectedAnswer_ = Answer(kBoardStatus);
        if (ReadAnswer(true) && replyLength_ == kStatusBytes)
            std::memcpy(statusCopy_.data(), reply_.data(), kStatusBytes);
        if (statusCopy_[3] == 0)
            ++there;
        else
            ++notThere;
        if (there >= 2 && notThere >= 2)
            transition = 1;
    }
    Log(logger_, kLevelInfo, "Eye Safe Optical Filter State there %d, not there %d, transition %d", there, notThere,
        transition);
    const bool passed = transition == 1;
    if (passed)
        Log(logger_, kLevelInfo, "Eye Safe Optical Filter check Passed");
    else
        Log(logger_, kLevelError, "Eye Safe Optical Filter check Failed");

    bool back = false;
    for (int attempt = 0; passed && attempt < 3 && !back; ++attempt) {
        if ((attempt > 0 && !Step(100)) || CutShort())
            return cut();
        back = Solenoid(1, 1) && Solenoid(2, 0);
    }
    if (!back)
        Log(logger_, kLevelError, "Placing system back into eyesafe mode failed, ");
    eyeSafe_.store(passed && back);
    return passed && back;
}
