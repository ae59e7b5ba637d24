#pragma once
// The optics electronics board ("Micro Processor Object") and the laser behind it.
//
// Link: one serial port to the board, binary frames AA, command, length (data + 3), data,
// 8-bit sum of command, length and data. Text commands for the laser ride in command 12; what
// the laser says back is fetched with command 2 and checked for the expected echo.
//
// Control: after Initialize only the "QX2 MicroP Thread" touches the port. Other threads queue
// requests; between requests the thread polls the board's status (temperatures, humidity,
// pitch and roll, laser state, faults) into the data object, and every 30 s reads the laser's
// temperatures. Lock order: the status data lock before the data object's lock. A laser off
// asked for on any thread overrides the laser ons asked for before it at once, also the one the
// thread is carrying out (LaserOffOverride).
#include "platform/SerialDevice.h"
#include "processing/ConfigBlocks.h"
#include "protocol/OpticsBoardLaser.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/optics/LaserOffOverride.h"
#include "utils/HiResTimer.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

class SensorData;
class MessageSink;

#pragma pack(push, 1)
// The 31 data bytes of the board's status reply (command 1).
struct OpticsStatusRecord {
    uint8_t Solenoid1 = 0;
    uint8_t Solenoid2 = 0;
    uint8_t Solenoid3 = 0;
    uint8_t Solenoid1Sensor = 0;
    uint8_t ScannerAzFault = 0;
    uint8_t ScannerElFault = 0;
    uint8_t Gain = 0;
    uint8_t BoardTemperature = 0;  // degrees C
    uint8_t Humidity = 0;
    uint8_t LaserState = 0;
    uint8_t AutoLaserOffState = 0;
    uint8_t Solenoid1Fault = 0;
    uint8_t LaserFilterFault = 0;
    uint8_t AdcNumber = 0;
    uint8_t Unused[5] = {};
    float Roll = 0.0f;
    float Pitch = 0.0f;
    float Third = 0.0f;
};
#pragma pack(pop)
static_assert(sizeof(OpticsStatusRecord) == 31);

class MicroP {
public:
    // Exchange results.
    static constexpr int kOk = 1;
    static constexpr int kNotSent = -1;
    static constexpr int kNoReply = -2;
    static constexpr int kNoData = -3;
    static constexpr int kNoExchange = -4;  // also: the laser did not echo the expected text
    static constexpr int kOverruled = -5;   // a laser on's emission command not sent: a laser off came first

    // Board command codes.
    enum Command : uint8_t {
        kCmdStatus = 1,
        kCmdLaserOutput = 2,
        kCmdLaserEmission = 3,
        kCmdGainLevel = 4,
        kCmdSolenoid1 = 5,
        kCmdSolenoid2 = 6,
        kCmdAutoLaserOff = 8,
        kCmdClearFaults = 9,
        kCmdLaserText = 12,
        kCmdDevicePower = 14,
        kCmdStartAverage = 15,
        kCmdAverage = 16,
        kCmdFirmware = 17,
    };

    // Request kinds of the queue.
    enum RequestKind : uint8_t {
        kReqLaserState = 0,
        kReqGain = 1,
        kReqAutoLaserOff = 2,
        kReqClearFaults = 3,
        kReqSolenoids = 4,
        kReqStartAverage = 6,
        kReqGetAverage = 7,
    };

    static constexpr std::size_t kQueueEntries = 20;
    static constexpr std::size_t kTransmitSize = 32;
    static constexpr std::size_t kMaxLaserText = kTransmitSize - 4;
    static constexpr uint8_t kStartupPowerPattern = 51;

    MicroP();
    ~MicroP();
    MicroP(const MicroP&) = delete;
    MicroP& operator=(const MicroP&) = delete;

    void SetHub(SensorData* data);
    bool Initialize();
    // Ends the waits of a start-up in progress (Initialize and the thread's first steps) at once:
    // the sensor is being stopped before it was ever ready. Not for a started sensor, whose
    // laser off at teardown needs the thread.
    void CancelStartup();

    // Requests: queued for the thread; false (logged) while the port is not open or, for any
    // request but laser off, when the queue is full. A laser off is never refused for room, and
    // it overrides every laser on asked for before it (LaserOffOverride): from the moment it is
    // asked for, none of them sends the emission command, and a settling pause ends at once.
    bool RequestLaserState(uint8_t on);
    // The ticket of a laser on asked for now but queued later (a scan takes it when its start
    // is read): any laser off asked for between the two voids it.
    LaserOffOverride::Ticket TakeLaserTicket() const { return laserOffOverride_.Take(); }
    bool LaserTicketVoid(LaserOffOverride::Ticket ticket) const { return laserOffOverride_.Overruled(ticket); }
    // A laser on under a ticket taken earlier: refused (false, nothing queued, nothing switched)
    // when a laser off has voided it already.
    bool RequestLaserOn(LaserOffOverride::Ticket ticket);
    // A laser off; returns the ticket good from it on (a laser on asked for just after it).
    LaserOffOverride::Ticket RequestLaserOff();
    bool RequestGain(uint8_t gain);
    // Laser-off requests since start (any caller): an acquisition cut short after one was
    // stopped on purpose. The same count a ticket holds.
    uint64_t LaserOffRequests() const { return laserOffOverride_.Take(); }
    bool RequestAutoLaserOff(uint8_t on);
    bool RequestClearFaults();
    bool RequestSolenoids(uint8_t s1, uint8_t s2);

    // Scan support.
    void EnablePolling(uint8_t on);
    // Waits until the laser is ready to fire: the last laser-on request has been carried out,
    // the board confirmed the emission, and the laser start time (LASER_START_TIME_SEC) has
    // passed since then. True when it is; false at once when the laser-on failed or was
    // overridden by a laser off, when `keepWaiting` (asked every 200 ms) turns false, at
    // teardown, or when no confirmation came within the laser-on sequence's own bound.
    bool WaitLaserStart(const std::function<bool()>& keepWaiting = {});
    // Allowed range of LASER_START_TIME_SEC, seconds.
    static constexpr double kMinLaserStartSec = 0.0;
    static constexpr double kMaxLaserStartSec = 600.0;
    double LaserStartTime() const { return laserStartTime_; }
    bool StartPitchRollAverage();
    bool GetPitchRollAverage(PitchRollBlock* block);

    // The laser log.
    bool LaserLog(const char* text);
    void LaserLogTimeStamp();
    const std::string& LaserLogPath() const { return laserLogPath_; }

    // Frames and the checksum, as sent on the line.
    static uint8_t FrameChecksum(std::span<const uint8_t> bytes);
    static std::string BuildFrame(uint8_t code, std::span<const uint8_t> data);

    // What the board reported; for the start-up and the tests.
    uint8_t FirmwareMajor() const { return firmwareMajor_.load(); }
    uint8_t FirmwareMinor() const { return firmwareMinor_.load(); }
    uint8_t GainLastSet() const { return gainLastSet_.load(); }
    uint8_t LaserOn() const { return laserOn_.load(); }
    bool IsPortOpen() const { return portOpen_.load(); }
    // A laser on is in the supply's settling pause before its emission command.
    bool LaserOnSettling() const { return laserOffOverride_.Settling(); }
    OpticsStatusRecord StatusRecord();
    std::size_t QueuedRequests();

    // Tests: where messages go (normally the data object's status reporter), and what switches
    // the laser's "Enable Sensor 1" supply line (normally the data object's scanner).
    void SetLoggerForTesting(MessageSink* logger) { logger_ = logger; }
    void SetSensor1SwitchForTesting(std::function<void(bool)> sw) { sensor1Switch_ = std::move(sw); }

private:
    struct Request {
        uint8_t kind = 0;
        uint8_t arg1 = 0;
        uint8_t arg2 = 0;
        LaserOffOverride::Ticket ticket = 0;  // a laser on's, taken when it was asked for
    };

    // Link layer.
    bool OpenPort();
    bool SendFrame(uint8_t code, std::span<const uint8_t> data);
    bool SendCommand(uint8_t code);
    bool SendCommandByte(uint8_t code, uint8_t value);
    bool SendLaserText(const char* text);
    bool ReadMicroPFrame(uint32_t& length, uint8_t* data);
    int CommandReply(uint8_t code);
    int CommandByteReply(uint8_t code, uint8_t value);
    // With `ticket` (the emission-on of a laser on) the command is sent only while no laser off
    // has overruled it; kOverruled when one has.
    int Exchange(uint8_t code, const uint8_t* value, const LaserOffOverride::Ticket* ticket = nullptr);
    int LaserCommand(const char* text, const char* expected, bool logIt);
    bool CheckLaserOutput(const char* expected);
    std::string ReplyText() const;
    void OpenLaserLog();

    // Control layer.
    bool Queue(const Request& request);
    bool TakeRequest(Request& request);
    static void ThreadEntry(void* self);
    void RequestLoop();
    void HandleRequest(const Request& request);
    void PollStatus();
    void CheckFaults(const OpticsStatusRecord& record);
    void CheckGainSolenoids(const OpticsStatusRecord& record);
    void ReadLaserStatus();
    bool DoLaserState(uint8_t on, LaserOffOverride::Ticket ticket = 0);
    bool DoSetGain(uint8_t gain);
    bool DoSolenoids(uint8_t s1, uint8_t s2);
    bool SwitchSolenoid(uint8_t number, uint8_t state);
    bool DoAutoLaserOff(uint8_t on);
    bool DoClearFaults();
    bool DoSetDevicePower(uint8_t pattern);
    bool DoStartPitchRollAve();
    bool DoGetPitchRollAve();
    void VerifyLaserStartup();
    void InitLaser();
    void GetFirmwareVersion();
    void SwitchSensor1(bool on);
    // Waits of the link and the handlers; cut short at teardown unless a laser off is owed.
    bool Pause(uint32_t milliseconds);
    bool Aborting() const;

    Thread thread_{"QX2 MicroP Thread", 0, Thread::kDefaultStackSize};
    Semaphore requestSignal_;
    std::mutex pollLock_;
    bool pollingOn_ = true;

    // The request ring. Several threads queue, so it is guarded; a laser off is kept apart in
    // its own flag so neither a full ring nor a racing writer can lose it.
    std::mutex queueLock_;
    std::array<Request, kQueueEntries> queue_{};
    std::size_t readIndex_ = 0;
    std::size_t queued_ = 0;
    bool laserOffPending_ = false;
    std::atomic<bool> laserOffOwed_{false};
    LaserOffOverride laserOffOverride_;

    FactoryParams factory_;
    MessageSink* logger_ = nullptr;
    SensorData* data_ = nullptr;
    std::function<void(bool)> sensor1Switch_;
    std::atomic<bool> laserInitialised_{false};
    HiResTimer laserStatusTimer_;
    std::atomic<bool> laserStatusDue_{false};
    std::atomic<bool> boardAnswered_{false};
    // Where the last laser-on request stands, for WaitLaserStart; guarded by laserOnTimerLock_.
    enum class LaserStart : uint8_t { Idle, Pending, Confirmed, Failed };
    void SetLaserStart(LaserStart state);
    std::mutex laserOnTimerLock_;
    std::condition_variable laserStartWake_;
    LaserStart laserStart_ = LaserStart::Idle;
    HiResTimer laserOnTimer_;  // started when the board confirmed the emission
    std::atomic<uint8_t> laserOn_{0};
    // A laser on was tried since the last confirmed laser off (true until the first one).
    std::atomic<bool> emissionSinceOff_{true};
    std::atomic<uint8_t> gainLastSet_{0};
    opticsboard::GainSolenoidWatch gainSolenoids_;  // under statusLock_
    uint32_t statusPolls_ = 0;
    std::atomic<uint8_t> firmwareMajor_{3};
    std::atomic<uint8_t> firmwareMinor_{0};

    // Guarded by the status data lock.
    std::mutex statusLock_;
    OpticsStatusRecord record_{};
    PitchRollBlock average_{};
    PitchRollBlock startSnapshot_{};
    PitchRollBlock endSnapshot_{};
    bool averageGood_ = false;
    std::atomic<bool> averageReady_{false};
    std::atomic<bool> noStatusYet_{true};

    double rollSlope_ = 1.0, rollOffset_ = 0.0, pitchSlope_ = 1.0, pitchOffset_ = 0.0;
    double laserStartTime_ = 3.0;  // seconds
    uint32_t pollingOverride_ = 0;

    // Link fields.
    std::string portName_ = "COM7:";
    platform::SerialDevice port_;
    std::atomic<bool> portOpen_{false};
    std::array<uint8_t, 1024> receive_{};
    std::array<uint8_t, 1025> reply_{};  // one byte more for the terminator of a text
    uint32_t replyLength_ = 0;
    std::string laserLogPath_;

    // Teardown.
    std::mutex waitLock_;
    std::condition_variable waitWake_;
    std::atomic<bool> stopping_{false};
};
