#pragma once
// The head's optics control board on its serial line, and the laser behind it.
//
// Link: binary frames (protocol/BoardFrame.h); the board answers each request with the request's
// command plus 0x20. Text commands for the laser ride in board command 12; what the laser says
// back is fetched with command 2 and checked for the command's own pattern. Every laser text
// and reply goes to the laser log, "LaserLog_head_%04d.txt" in the log folder.
//
// Threads: Init runs alone (it brings up board and laser), then only the "QX2 MicroP Thread"
// talks to the port. Other threads queue requests: the queue is a locked ring of 20 entries; a
// full ring refuses the request and says so, and a laser off is kept apart in its own flag, so
// neither a full ring nor two producers at once can lose it; it drops a laser on still queued, and
// a laser on already being carried out does not switch the emission on once a laser off is owed.
// After each request the thread polls the board's status into the status block (offsets 0, 167
// to 181). The eye-safe check hands its result back to the thread that asked for it.
//
// A laser off that the board does not take is not left at that: the laser controller's supply
// is switched off (device power without its bit), and while neither worked the laser off stays
// owed and is tried again on every pass of the thread.
//
// A laser off goes ahead of whatever the thread is doing: every wait of a request (the laser-on's
// settle time, the gaps between attempts, a laser text's answer time, the eye-safe check's
// filter wait) ends when one is owed, the rest of that request is dropped and the status poll is
// left out, so the laser-off frame leaves within one board exchange (about 0.1 s). The laser-on frame
// itself is written only while no laser off is owed, decided under the queue lock through the
// write, so no laser-on frame reaches the board once RequestLaser(false) has returned. Only the wait
// for the answer of a frame already sent runs to its end, so the answers stay paired with their
// requests.
//
// Right before the emission is switched on, the board's status is read into the status block
// and the laser-on check (installed by the head: the emergency limits) is asked; it can refuse.
// The laser-on gate is asked once more as each laser-on frame is written (the GUI's signs of
// life): a frame it closes on is not written, and a laser off is owed in its place.
#include "twohead_controller/HeadParameters.h"
#include "platform/SerialDevice.h"
#include "protocol/OpticsBoardLaser.h"
#include "utils/HiResTimer.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

class HeadStatus;
class MessageSink;

class OpticsElectronics {
public:
    // Results of a board request.
    static constexpr int kAnswered = 1;
    static constexpr int kWriteFailed = 255;
    static constexpr int kNoAnswer = 254;
    static constexpr int kNoData = 253;
    static constexpr int kNoPattern = 252;  // sent, but the laser's reply lacks the pattern

    // Board commands.
    enum BoardCommand : uint8_t {
        kBoardStatus = 1,
        kBoardLaserReply = 2,
        kBoardLaserEmission = 3,
        kBoardGainLevel = 4,
        kBoardSolenoid1 = 5,
        kBoardSolenoid2 = 6,
        kBoardAutoLaserOff = 8,
        kBoardClearFaults = 9,
        kBoardLaserText = 12,
        kBoardDevicePower = 14,
        kBoardFirmware = 17,
        kBoardT0Amps = 22,
        kBoardStatusLed = 23,
    };

    // Queue commands.
    enum QueueCommand : uint8_t {
        kQueueLaser = 0,
        kQueueGain = 1,
        kQueueAutoLaserOff = 2,
        kQueueClearFaults = 3,
        kQueueSolenoids = 4,
        kQueueDevicePower = 5,
        kQueueFirmware = 8,
        kQueueStatusLed = 12,
        kQueuePowerDown = 14,
        kQueueLaserStatus = 17,
        kQueueEyeSafe = 18,
    };

    static constexpr std::size_t kQueueEntries = 20;
    static constexpr std::size_t kStatusBytes = 32;
    // Device power bits: laser controller 1, scanner controller 2, optical sensors 48.
    static constexpr uint8_t kPowerLaser = 1;
    static constexpr uint8_t kPowerLaserScanner = 3;
    static constexpr uint8_t kPowerAll = 51;

    // Opens the laser log (the first free "LaserLog_head_%04d.txt"). `logger` may be null.
    OpticsElectronics(MessageSink* logger, HeadStatus& status);
    ~OpticsElectronics();
    OpticsElectronics(const OpticsElectronics&) = delete;
    OpticsElectronics& operator=(const OpticsElectronics&) = delete;

    // Start-up: port, power, LEDs, firmware, laser start, laser off, automatic laser off,
    // eye-safe check, gain 1; then the thread. False when the port could not be opened, a laser
    // command failed three times, the laser off or the eye-safe check failed; the thread runs
    // whenever the port is open.
    bool Init(const HeadParameters& params);

    // Requests for the thread. False (logged) while the port is not open, and when the queue is
    // full ("Optics Electronics: command queue full, command %d refused"); a laser off is never
    // refused for room.
    bool RequestLaser(bool on);
    bool RequestGain(int code);  // 0 becomes 1, above 12 becomes 12
    bool RequestClearFaults();
    bool RequestStatusLed();     // 40, 3960: start-up complete
    bool RequestLaserStatus();
    bool RequestAutoLaserOff(bool on);
    bool RequestSolenoids(uint8_t solenoid1, uint8_t solenoid2);
    bool RequestPowerDown();
    // Runs the eye-safe check on the thread and waits for it (at most 8 s). False when it failed,
    // timed out or the port is not open ("Not initialized").
    bool EyeSafeCheck();
    // The same in two halves, so a START that waits for a stop has its check queued right behind
    // the stop's laser off and gain: Ask queues it (0 when it could not be queued), Await waits
    // for that check (at most 8 s from the call) and gives its result.
    //
    // While a check waits in the queue, what comes before it leaves out what the check does again
    // or what only holds the board idle: the laser off's pauses after its frames (the next laser
    // on comes no earlier than the check and the laser on's own 3 s settle time after them), a
    // gain request's filter moves and its own check (the level goes to 0, the code to 1; the
    // START that asked for the check sets its gain after its laser on), and the status poll and
    // the 10 s laser status read between passes (the check reads the status itself).
    uint64_t AskEyeSafeCheck();
    bool AwaitEyeSafeCheck(uint64_t ticket);
    // Asked on the thread right before every laser-on frame, with the board's fresh readings in
    // the status block: false refuses the emission (the check says why and stops the scan).
    // Empty: no check. Set and cleared while the thread may run; a call in progress ends first.
    void SetLaserOnCheck(std::function<bool()> check);
    // Asked under the queue lock as every laser-on frame is about to be written (each attempt):
    // false keeps that frame from the board and owes a laser off instead. It must take no lock of
    // this class and be quick (the head: whether the GUI still shows signs of life). Empty: open.
    void SetLaserOnGate(std::function<bool()> gate);
    // Waits (at most `milliseconds`) until the thread has carried out every request queued so
    // far, so a request queued next is taken up at once. False on the time-out or at teardown.
    bool WaitIdle(uint32_t milliseconds);
    // Prints the warm-up on the console until LASER_START_TIME_SEC have passed since the laser
    // last went on (or, for a laser on that was refused or dropped, since it was asked for) and
    // no laser on waits or is being carried out. False at once when `keepWaiting` (asked every
    // 200 ms) turns false or at teardown.
    bool WaitWarmUp(const std::function<bool()>& keepWaiting = {});

    // What the laser and the board reported.
    float CrystalTemperature() const { return crystalTemperature_.load(); }
    uint8_t LaserRegister(int number) const;  // EREG1 .. EREG6
    bool LaserOn() const { return laserOn_.load(); }
    uint8_t GainCode() const { return gainCode_.load(); }
    bool EyeSafeResult() const { return eyeSafe_.load(); }
    bool PortOpen() const { return portOpen_.load(); }
    bool LaserInitialised() const { return laserInitialised_.load(); }
    // True from a laser off the board did not take until one that worked.
    bool LaserOffFailed() const { return laserOffFailed_.load(); }
    uint8_t FirmwareMajor() const { return firmwareMajor_.load(); }
    uint8_t FirmwareMinor() const { return firmwareMinor_.load(); }
    std::size_t QueuedRequests();
    uint64_t RefusedRequests() const { return refused_.load(); }
    // Status polls whose readings went into the status block (temperature, humidity, laser state).
    uint64_t StatusPolls() const { return statusPolls_.load(); }

    // The laser log: a stamped line per text (cut at its first line end and to 127
    // characters; empty texts and a single blank are not written).
    void LaserLog(std::string_view text);
    const std::string& LaserLogPath() const { return laserLogPath_; }
    // The name the log takes in `folder` (a mapped path): the first of LaserLog_head_0000.txt ..
    // LaserLog_head_0999.txt that does not exist, else LaserLog_ffff.txt.
    static std::string LaserLogName(const std::string& folder);

private:
    struct Entry {
        uint8_t command = 0;
        uint8_t arg1 = 0;
        uint8_t arg2 = 0;
        uint16_t value1 = 0;
        uint16_t value2 = 0;
    };

    // Link.
    bool OpenPort(const HeadParameters& params);
    bool SendFrame(uint8_t command, std::span<const uint8_t> data);
    // Reads one answer frame into reply_; with expectAnswer, the frame of command
    // expectedAnswer_ is looked for (another one is taken when none comes).
    bool ReadAnswer(bool expectAnswer);
    int BoardRequest(uint8_t command, std::span<const uint8_t> data);
    int BoardByte(uint8_t command, uint8_t value);
    int BoardWord(uint8_t command, uint16_t value);
    int BoardWords(uint8_t command, uint16_t value1, uint16_t value2);
    void Drain();
    int LaserCommand(const char* text, const char* pattern);
    bool ReplyCheck(const char* pattern);
    std::string ReplyText() const;

    // Queue and thread.
    bool Queue(const Entry& entry);
    // A laser on waits in the queue or is being carried out.
    bool LaserOnUnderWay();
    bool Take(Entry& entry);
    static void ThreadEntry(void* self);
    void ThreadLoop();
    bool Handle(const Entry& entry);
    // The status poll after every pass: the board's readings, then the laser's every 10 s.
    void PollStatus(bool afterEyeSafe = false);
    // The board's status into the status block; false when it could not be read.
    bool PollBoardStatus();
    void CheckGainSolenoids();
    void CheckFaults();

    // Handlers.
    bool DevicePower(uint8_t mask);
    bool SetT0Amps(uint16_t value);
    bool SetStatusLed(uint16_t value1, uint16_t value2);
    bool ReadFirmware();
    bool ReadStatus();
    bool EscalateLaserOff();
    // Asks the laser-on check (true without one).
    bool LaserOnAllowed();
    void VerifyLaserStartup();
    bool InitLaser();
    bool LaserSwitchOn();
    bool LaserSwitchOff();
    bool SetGain(uint8_t code);
    bool Solenoid(uint8_t number, uint8_t state);
    bool AutoLaserOff(uint8_t on);
    bool ClearFaults();
    bool PowerDown();
    bool ReadLaserStatus();
    bool EyeSafeCheckNow();

    bool Pause(uint32_t milliseconds);
    // A pause that ends early when an eye-safe check waits in the queue.
    void PauseUnlessCheckWaits(uint32_t milliseconds);
    bool CheckWaits() const { return eyeSafeQueued_.load() > 0; }
    // A wait of the thread's work: false (at once) at teardown and when a laser off is owed,
    // unless the laser off is what the thread is carrying out.
    bool Step(uint32_t milliseconds);
    // A laser off is owed and the thread is not carrying one out: drop the rest of the request.
    bool CutShort() const { return laserOffOwed_.load() && !inLaserOff_; }
    bool Stopping() const { return stopping_.load(); }
    void OpenLaserLog();

    MessageSink* logger_;
    HeadStatus& status_;
    HeadParameters params_{};
    Thread thread_{"QX2 MicroP Thread", 1, 0x40000};

    platform::SerialDevice port_;
    std::string portName_;
    std::atomic<bool> portOpen_{false};
    std::atomic<bool> laserInitialised_{false};
    std::atomic<bool> laserOn_{false};
    std::atomic<bool> laserOffFailed_{false};

    // The queue (guarded by queueLock_); a laser off lives in its own flag.
    std::mutex queueLock_;
    std::array<Entry, kQueueEntries> queue_{};
    std::size_t readIndex_ = 0;
    std::size_t queued_ = 0;
    std::atomic<bool> laserOffOwed_{false};  // written under the queue lock
    std::atomic<int> eyeSafeQueued_{0};      // eye-safe checks in the ring (written under the queue lock)
    bool inLaserOff_ = false;  // the thread is carrying out a laser off (the thread's)
    bool handling_ = false;  // the thread carries out a request it took (under the queue lock)
    bool handlingLaserOn_ = false;  // ... and that request is a laser on (under the queue lock)
    Semaphore queueSignal_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> statusPolls_{0};

    // The eye-safe waiter.
    std::mutex eyeSafeLock_;
    std::condition_variable eyeSafeWake_;
    uint64_t eyeSafeAsked_ = 0;
    uint64_t eyeSafeDone_ = 0;
    uint64_t filterMovesAtCheck_ = 0;           // filterMoves_ when the last check ended
    std::atomic<uint64_t> filterMoves_{0};      // gain requests that took the filter out of place
    bool eyeSafeResult_ = false;

    // Thread-owned after Init.
    std::array<uint8_t, kStatusBytes> statusCopy_{};
    std::array<uint8_t, 1024> receive_{};
    std::array<uint8_t, 1025> reply_{};
    std::size_t replyLength_ = 0;
    uint8_t expectedAnswer_ = 0;
    opticsboard::GainSolenoidWatch gainSolenoids_;
    int boardLevel_ = -1;  // the gain level the board last took from the thread (-1: not known)
    int faultPolls_ = 0;
    bool clearFaultsQueued_ = false;

    std::atomic<uint8_t> gainCode_{1};
    std::atomic<bool> eyeSafe_{false};
    std::atomic<uint8_t> firmwareMajor_{3};
    std::atomic<uint8_t> firmwareMinor_{0};
    std::array<std::atomic<uint8_t>, 6> registers_{};
    std::atomic<float> crystalTemperature_{0.0f};

    std::atomic<double> warmUpSeconds_{3.0};
    std::mutex laserOnTimerLock_;
    HiResTimer laserOnTimer_;
    HiResTimer laserStatusTimer_;
    // A passed eye-safe check waits for its laser on (the thread's): the laser status read waits
    // for it, at most this long.
    static constexpr double kLaserOnAfterCheckSec = 5.0;
    bool passedCheckAwaitsLaser_ = false;
    HiResTimer passedCheckAt_;

    std::mutex logLock_;
    std::string laserLogPath_;

    std::mutex laserOnCheckLock_;
    std::function<bool()> laserOnCheck_;  // under its lock
    std::mutex laserOnGateLock_;          // taken inside the queue lock, never around it
    std::function<bool()> laserOnGate_;   // under its lock
    bool laserOnWithheld_ = false;        // the gate kept a laser-on frame back (the thread's)

    std::mutex waitLock_;
    std::condition_variable waitWake_;
    std::atomic<bool> stopping_{false};
};
