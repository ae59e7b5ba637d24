// OpticsElectronics's construction and teardown, its waits, the laser log, the start-up and the thread.
#include "twohead_controller/OpticsElectronics.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "protocol/NXStatusBlock.h"
#include "protocol/OpticsBoardLaser.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/OpticsBoardAnswer.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

using optics_detail::Answer;

namespace {

// "D://KVD//LOG//LaserLog_head_%04d.txt", else "D://KVD//LOG//LaserLog_ffff.txt".
constexpr const char* kLaserLogPattern = "LaserLog_head_%04d.txt";
constexpr const char* kLaserLogLast = "LaserLog_ffff.txt";
constexpr const char* kLaserLogFolderFile = "D://KVD//LOG//LaserLog_ffff.txt";
// The cut leaves out the time stamp, which LaserLog puts in front of the text afterwards.
constexpr std::size_t kLaserLogChars = 127;
// A laser that keeps talking must not hold the start-up for ever.
constexpr int kMaxStartupReplies = 200;
constexpr double kMaxWarmUpSec = 600.0;

}  // namespace

// The log is opened first because Init and the laser commands write to it from their first line
// on.
OpticsElectronics::OpticsElectronics(MessageSink* logger, HeadStatus& status) : logger_(logger), status_(status)
{
    OpenLaserLog();
    laserOnTimer_.Start();
    laserStatusTimer_.Start();
}

// The order matters: the stop flag goes up first, then each place the thread or a caller may sleep
// in is woken, then the thread is joined. The port closes last, since the thread may still send an
// owed laser off on its way out.
OpticsElectronics::~OpticsElectronics()
{
    {
        // The flag is atomic, yet it is set under the wait lock: a waiter that has just tested it
        // and is about to sleep would otherwise miss the notify and sleep its full time.
        std::lock_guard lock(waitLock_);
        stopping_.store(true);
    }
    waitWake_.notify_all();
    {
        // Nothing is changed under this lock. Taking it makes sure a waiter that tested its
        // condition before the stop is really asleep, so the notify reaches it.
        std::lock_guard lock(eyeSafeLock_);
    }
    eyeSafeWake_.notify_all();
    queueSignal_.Release();
    thread_.RequestStop();
    thread_.Join();
    queueSignal_.Close();
    port_.Close();
}

// True when the full time has passed, false at teardown. An owed laser off does not end it, unlike
// Step, so it suits the waits that keep a request and its answer together.
bool OpticsElectronics::Pause(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    return !waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds), [this] { return stopping_.load(); });
}

void OpticsElectronics::PauseUnlessCheckWaits(uint32_t milliseconds)
{
    std::unique_lock lock(waitLock_);
    waitWake_.wait_for(lock, platform::RealWaitFor(milliseconds), [this] { return stopping_.load() || CheckWaits(); });
}

// The condition is looked at before sleeping, so Step(250) with a laser off already owed returns
// false without any wait.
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
    // The names run from 0000 to 0999. A name whose existence cannot be determined counts as free,
    // because exists gives false on an error. Nothing is created here; the file appears with the
    // first line written.
    for (int i = 0; i <= 999; ++i) {
        std::snprintf(name, sizeof name, kLaserLogPattern, i);
        const auto path = std::filesystem::path(folder) / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            return path.string();
    }
    return (std::filesystem::path(folder) / kLaserLogLast).string();
}

// A folder that cannot be made is not reported: LaserLog then fails to open its file and drops
// each line, and the head runs on without a laser log.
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
    // The cuts come before the test for empty text, so "\r\nOK" leaves nothing and writes no line,
    // while "OK\r\n" is logged as "OK".
    text = text.substr(0, text.find_first_of("\r\n"));
    text = text.substr(0, kLaserLogChars);
    if (text.empty() || text == " ")
        return;
    const platform::LocalTime t = platform::LocalNow();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d::%02d%02d%02d.%03d: ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    // The lock keeps lines from several threads whole. The stamp is taken before it, so two lines
    // written at the same moment may stand slightly out of time order.
    std::lock_guard lock(logLock_);
    std::ofstream out(laserLogPath_, std::ios::app | std::ios::binary);
    if (!out)
        return;
    out << stamp << text << '\n';
}

// ---------------------------------------------------------------------------------------------
// Start-up

bool OpticsElectronics::DevicePower(uint8_t mask)
{
    // The mask names every supply that is to be on, not just the one to add. Results are codes,
    // not truth values: a failure such as 254 is nonzero too, so they must be compared with
    // kAnswered.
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
    // Only an answer of exactly two bytes is taken as a version. Anything else stores 3 and 0, so
    // the status block and the start-up text have numbers to show; neither caller treats it as a
    // failure.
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
    // Each pass fetches one waiting reply, and a missing or empty one ends the loop. At 200 ms a
    // pass, the cap of 200 lets a talkative laser hold the start-up for at least 40 s.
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
    // A setup text that fails does not stop the ones after it. LaserCommand itself sends up to
    // three times when no answer comes, so with the three attempts here one text can go out nine
    // times before it is reported.
    for (const opticsboard::LaserSetup& setup : opticsboard::kLaserSetup) {
        int result = kNoAnswer;
        for (int attempt = 0; attempt < 3 && !Stopping(); ++attempt) {
            if (attempt > 0 && setup.text == opticsboard::kLaserSetup[0].text)
                std::cout << "retry laser cmd: " << "SEXT_1" << std::endl;
            result = LaserCommand(setup.text, setup.reply);
            if (result == kAnswered)
                break;
        }
        if (result != kAnswered) {
            ok = false;
            // The table's error text is the format string itself, so it has to match the one int
            // passed here.
            Log(logger_, kLevelError, setup.error, result);
            Log(logger_, kLevelError, "      laser reply: %s", ReplyText().c_str());
        }
    }
    laserStatusTimer_.Start();
    LaserLog("InitLaser Complete");
    // Set even when a setup text failed: ThreadLoop waits for this flag, and without it no
    // request, not even a laser off, would be carried out.
    laserInitialised_.store(true);
    return ok;
}

bool OpticsElectronics::Init(const HeadParameters& params)
{
    params_ = params;
    LaserLog("Initializing MicroP Electronics...");
    Log(logger_, kLevelInfo, "Initializing Optics Electronics ...");
    const double warmUp = params.laserStartTimeSec;
    // The finite test comes first because clamp cannot order a NaN. So -5 becomes 0, 900 becomes
    // 600, and NaN or infinity becomes 3.
    warmUpSeconds_.store(std::isfinite(warmUp) ? std::clamp(warmUp, 0.0, kMaxWarmUpSec) : 3.0);

    if (!OpenPort(params)) {
        LaserLog("ERROR: Optics Electronics Initialization Failed, head");
        Log(logger_, kLevelError, "   ERROR: Optics Electronics Initialization Failed");
        return false;
    }
    portOpen_.store(true);
    // OpenPort also returns true after it closed the port over a failed line setting, so the port
    // is asked again and the start-up then ends as failed.
    bool ok = port_.IsOpen();

    // The &= calls each step whatever came before; && would skip the rest after the first failure.
    // The supplies add up step by step: 1, then 3, then 51 (1 + 2 + 48).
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
    // BoardWords sends the low byte first, so 40 and 531 go out as the bytes 40, 0, 19, 2.
    ok &= SetStatusLed(40, 531);

    ReadFirmware();
    status_.Update([&](HeadStatus::Block& block) {
        block[nxstatus::kOpticsFirmwareMajor] = firmwareMajor_.load();
        block[nxstatus::kOpticsFirmwareMinor] = firmwareMinor_.load();
    });
    Pause(5000);

    // The laser's own start-up lines are fetched first. They come by the same reply command that
    // LaserCommand checks for its pattern, so leftovers could be taken for the answer to a setup
    // text.
    VerifyLaserStartup();
    ok &= InitLaser();
    ok &= LaserSwitchOff();
    ok &= AutoLaserOff(1);

    // A new object starts with gain code 1 and no passed check, so the check runs here. The gain
    // level is set only after it has passed.
    if (gainCode_.load() > 4 || !eyeSafe_.load()) {
        if (EyeSafeCheckNow()) {
            const int result = BoardByte(kBoardGainLevel, 0);
            // Level 0 on the board is gain code 1. After a failed request the level is -1, as the
            // board may or may not have taken it.
            boardLevel_ = result == kAnswered ? 0 : -1;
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
    // From here on the port and the reply buffers belong to the thread, so nothing below may talk
    // to the board.
    if (!thread_.Start(&OpticsElectronics::ThreadEntry, this)) {
        Log(logger_, kLevelError, "ERROR: Optics Electronics thread could not be started");
        ok = false;
    }
    status_.Update([](HeadStatus::Block& block) {
        block[nxstatus::kLaserState] = 0;
        block[nxstatus::kOpticsInitialised] = 1;
    });

    char text[96];
    // The major number is shown as a letter only: 5 and 7 give "E.07", 3 and 0 give "D.00".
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
        bool waiting = false;
        {
            // With nothing waiting, the pass sleeps for at most 500 ms and then goes on to the
            // status poll, so the readings stay fresh on an idle head.
            std::lock_guard lock(queueLock_);
            waiting = laserOffOwed_ || queued_ > 0;
        }
        // The signal counts one request; several queued at once are taken without waiting.
        if (!waiting)
            queueSignal_.Wait(500);
        Entry entry;
        bool eyeSafe = false;
        if (Take(entry)) {
            eyeSafe = entry.command == kQueueEyeSafe;
            const bool ok = Handle(entry);
            // A laser off that failed keeps itself owed: that is its failure, not a cut.
            const bool laserOff = entry.command == kQueueLaser && entry.arg1 == 0;
            // Looked at right after Handle, so that a laser off asked later is less likely to pass
            // a real failure off as a cut.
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
            // The first pass after the stop may go round once more for an owed laser off; the next
            // one returns whether it worked or not, so a silent board cannot hold the destructor's
            // Join for ever.
            if (!laserOffOwed_ || lastTry)
                return;
            lastTry = true;
            continue;
        }
        if (CutShort())
            continue;  // the laser off first; the status poll follows it
        if (CheckWaits())
            continue;  // the check behind reads the status itself
        PollStatus(eyeSafe);
    }
}

// Runs without the queue lock: SendFrame takes that lock for a laser-on frame and would deadlock,
// and other threads could not ask for a laser off meanwhile.
bool OpticsElectronics::Handle(const Entry& entry)
{
    switch (entry.command) {
    case kQueueLaser:
        // A laser on or off ends the wait of a passed check for its laser on.
        passedCheckAwaitsLaser_ = false;
        return entry.arg1 ? LaserSwitchOn() : LaserSwitchOff();
    case kQueueGain:
        return SetGain(entry.arg1);
    case kQueueAutoLaserOff:
        return AutoLaserOff(entry.arg1);
    case kQueueClearFaults:
        clearFaultsQueued_ = false;
        return ClearFaults();
    case kQueueSolenoids:
        // Any nonzero argument means 1. If the first solenoid fails, the second is not moved.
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
        passedCheckAwaitsLaser_ = passed;
        if (passed)
            passedCheckAt_.Start();
        // The ticket travels as two 16-bit halves, low half first: 70000 arrives as 4464 and 1,
        // and 4464 + 1 * 65536 gives it back.
        const uint64_t ticket = entry.value1 | static_cast<uint64_t>(entry.value2) << 16;
        {
            std::lock_guard lock(eyeSafeLock_);
            // A later check dropped by a laser off meanwhile has the last word.
            if (ticket >= eyeSafeDone_) {
                // Result, filter count and ticket change under one lock, so a waiter that sees its
                // ticket done also sees the result that belongs with it.
                eyeSafeResult_ = passed;
                filterMovesAtCheck_ = filterMoves_.load();
                eyeSafeDone_ = ticket;
            }
        }
        eyeSafeWake_.notify_all();
        return passed;
    }
    default:
        Log(logger_, kLevelError, "Laser, Invalid Command: %d", entry.command);
        // True, because the message above has already reported it and ThreadLoop would log a
        // second failure for a low command number.
        return true;
    }
}
