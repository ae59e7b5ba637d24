#pragma once
// The optics electronics board in the sensor head and the laser behind it, as a serial device
// model. The board speaks binary frames (AA, command, length = data + 3, data, 8-bit sum of
// command, length and data) and relays text commands to the laser; what the laser says back is
// kept in the board's laser-output buffer until the controller fetches it with command 2.
//
// The board answers only while its supply ("Enable OCB") is on: that is the simulator's power
// gate. The laser needs its own supply ("Enable Laser" and "Enable Sensor 1"): without it the
// board still answers, but the laser neither echoes its texts nor switches on.
//
// The laser takes its time, on the platform clock: after the device power pattern it boots
// (it takes no texts and prints its start-up text only at the end), and after the emission
// command it warms up before the first pulse. Both fit the controller's defaults: the optics
// start-up waits 4 s after the power pattern, a scan waits LASER_START_TIME_SEC (3 s) after the
// emission is confirmed.
//
// The two-head lidar's board is a variant of the same unit (Variant::TwoHead): its status
// record has 32 bytes (byte 14 the power board's temperature, no attitude), it takes the T0
// amplifier / laser LED word (command 22) and the status LED pair (command 23), its device power
// mask switches the laser's supply (bit 0), the laser reports its error registers in its "GSER"
// reply, and byte 3 of the status is the eye-safe filter's sensor: 0 while the filter is in
// place, non-zero once solenoid 1 has moved it out. The filter takes its time (real time, as a
// mechanism does): it leaves when the delay has passed and at least two status reads have
// seen it in place, and at the latest by the tenth status read, so a controller polling fast
// sees both positions. A stuck filter never moves.
#include "devices/InheritingMutex.h"
#include "devices/RecordRing.h"
#include "protocol/BoardFrame.h"
#include "devices/serial/SerialDeviceModel.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devices {

class OpticsBoardUnit final : public SerialDeviceModel {
public:
    // Board command codes.
    static constexpr uint8_t kStatus = 1;
    static constexpr uint8_t kLaserOutput = 2;
    static constexpr uint8_t kLaserEmission = 3;
    static constexpr uint8_t kGainLevel = 4;
    static constexpr uint8_t kSolenoid1 = 5;
    static constexpr uint8_t kSolenoid2 = 6;
    static constexpr uint8_t kAutoLaserOff = 8;
    static constexpr uint8_t kClearFaults = 9;
    static constexpr uint8_t kLaserText = 12;
    static constexpr uint8_t kDevicePower = 14;
    static constexpr uint8_t kStartAverage = 15;
    static constexpr uint8_t kAverage = 16;
    static constexpr uint8_t kFirmware = 17;
    static constexpr uint8_t kT0Amps = 22;
    static constexpr uint8_t kStatusLed = 23;

    enum class Variant { SingleSensor, TwoHead };

    static constexpr std::size_t kStatusRecordSize = 31;
    static constexpr std::size_t kTwoHeadStatusSize = 32;
    static constexpr std::chrono::milliseconds kDefaultFilterDelay{15};
    // The laser output handed over per command-2 read; the rest waits for the next read.
    static constexpr std::size_t kLaserOutputChunk = 128;
    static constexpr std::chrono::milliseconds kDefaultBootTime{2500};
    static constexpr std::chrono::milliseconds kDefaultWarmupTime{2000};

    struct Faults {
        uint8_t scannerAz = 0;
        uint8_t scannerEl = 0;
        uint8_t solenoid1 = 0;
        uint8_t laserFilter = 0;
    };

    explicit OpticsBoardUnit(Variant variant = Variant::SingleSensor);

    std::optional<std::string> TakeCommand(std::string& pending) override;
    std::string Respond(const std::string& command) override;
    std::string Unsolicited() override;
    void PowerChanged(bool powered) override;

    // A frame as the board builds it.
    static std::string Frame(uint8_t code, std::string_view data);

    // The laser's supply. Without a source the flag decides (on by default).
    void SetLaserPowered(bool powered);
    void SetLaserPowerSource(std::function<bool()> source);

    // The laser's boot after the power pattern and its warm-up from the emission command to
    // the first pulse (platform clock).
    void SetLaserTiming(std::chrono::milliseconds boot, std::chrono::milliseconds warmup);

    // Readings the board reports.
    void SetFirmware(uint8_t major, uint8_t minor);
    // The firmware answer carries only its first byte (an older board).
    void SetShortFirmwareAnswer(bool shortAnswer);
    void SetAttitude(float pitch, float roll, float third = 0.0f);  // raw, uncalibrated
    void SetAverage(float pitch, float roll);                       // the board's averaged pair
    void SetBoardReadings(uint8_t temperature, uint8_t humidity);
    void SetSolenoidSensor(uint8_t value);
    // Laser temperatures in hundredths of a degree (diode, crystal) and whole degrees (HS, LHS).
    void SetLaserTemperatures(int diodeCenti, int crystalCenti, int heatSink, int lhs);
    void SetFaults(const Faults& faults);
    // Two-head variant: the power board's temperature (status byte 14), the laser's error
    // registers EREG1..EREG6 of its "GSER" reply, the filter's delay and a stuck filter.
    void SetPowerBoardTemperature(uint8_t celsius);
    void SetLaserRegisters(const std::array<uint8_t, 6>& registers);
    void SetFilterDelay(std::chrono::milliseconds delay);
    void SetFilterStuck(bool stuck);
    // Solenoid states reported regardless of the commands (a stuck solenoid).
    void ForceSolenoids(std::optional<uint8_t> solenoid1, std::optional<uint8_t> solenoid2);

    // Misbehaviour. `replies` counts the affected answers; -1 lasts until cleared with 0.
    void CorruptChecksums(int replies);   // checksum byte off by one
    void SendDatalessReplies(int replies);  // four-byte frames without data
    // The next answer leaves in two pieces: `firstBytes` at once, the rest after `restAfter`
    // (real time; nothing at all when it is negative).
    void SplitNextReply(std::size_t firstBytes, std::chrono::milliseconds restAfter);
    // The laser answers its texts with something that does not echo them.
    void SetWrongEcho(bool wrong);
    // Frames of these commands are neither carried out nor answered (a hung handler).
    void SetUnansweredCommands(std::vector<uint8_t> codes);
    // The laser reports a fault and refuses to switch its emission on.
    void SetLaserFault(bool fault);

    // What the controller made of the board.
    uint8_t Solenoid1() const;
    uint8_t Solenoid2() const;
    uint8_t GainLevel() const;
    // Pulses leave the laser: emission on, supply on, warm-up over.
    bool LaserEmitting() const;
    // Emission commanded on (what the status record reports), warmed up or not.
    bool LaserSwitchedOn() const;
    uint8_t AutoLaserOff() const;
    int DevicePowerPattern() const;  // -1 until set
    int ClearFaultCount() const;
    int AverageStarts() const;
    std::vector<std::string> LaserTexts() const;
    // Board command codes in the order received (bad frames not included).
    std::vector<uint8_t> Commands() const;
    // Two-head variant: the last T0 amplifier word and status LED pair (-1 until set), and the
    // filter's sensor as the status reports it now.
    int T0Amps() const;
    std::pair<int, int> StatusLed() const;
    uint8_t FilterSensor() const;

private:
    struct Split {
        std::string rest;
        std::chrono::steady_clock::time_point due;
        bool never = false;
    };

    std::string Handle(uint8_t code, std::string_view data);  // lock held
    std::string StatusRecord() const;                        // lock held
    void LaserSays(const std::string& line);                 // lock held
    std::string LaserAnswer(std::string_view text);          // lock held
    bool LaserPoweredNow() const;                            // lock held
    bool LaserBooting();                                     // lock held; ends the boot when due
    std::string TwoHeadStatusRecord();                       // lock held
    void MoveFilter(uint8_t solenoid1);                      // lock held
    bool TwoHead() const { return variant_ == Variant::TwoHead; }

    const Variant variant_;

    mutable InheritingMutex mutex_;
    std::function<bool()> laserPowerSource_;
    bool laserPowered_ = true;

    uint8_t firmwareMajor_ = 4;
    uint8_t firmwareMinor_ = 7;
    float pitch_ = -1.2f;
    float roll_ = 0.5f;
    float third_ = 0.0f;
    float averagePitch_ = -1.2f;
    float averageRoll_ = 0.5f;
    uint8_t temperature_ = 30;
    uint8_t humidity_ = 25;
    uint8_t solenoidSensor_ = 0;
    int diodeCenti_ = 2531;
    int crystalCenti_ = 2498;
    int heatSink_ = 35;
    int lhs_ = 31;
    Faults faults_{};
    std::optional<uint8_t> forcedSolenoid1_;
    std::optional<uint8_t> forcedSolenoid2_;

    int badChecksums_ = 0;
    int dataless_ = 0;
    std::optional<std::pair<std::size_t, std::chrono::milliseconds>> splitNext_;
    std::optional<Split> pendingSplit_;
    bool wrongEcho_ = false;
    bool laserFault_ = false;
    std::vector<uint8_t> unanswered_;
    bool shortFirmware_ = false;

    uint8_t solenoid1_ = 0;
    uint8_t solenoid2_ = 0;
    uint8_t gainLevel_ = 0;
    bool laserOn_ = false;
    std::chrono::milliseconds bootTime_ = kDefaultBootTime;
    std::chrono::milliseconds warmupTime_ = kDefaultWarmupTime;
    std::optional<platform::SteadyTime> bootDone_;  // set while the laser boots
    platform::SteadyTime firstPulse_{};            // when the emission's warm-up ends
    uint8_t autoLaserOff_ = 0;
    int devicePower_ = -1;
    int clearFaults_ = 0;
    int averageStarts_ = 0;
    int t0Amps_ = -1;
    std::pair<int, int> statusLed_{-1, -1};
    uint8_t powerBoardTemperature_ = 28;
    std::array<uint8_t, 6> laserRegisters_{0, 0, 0, 0, 1, 0};  // EREG5 bit 0: diode on
    // The eye-safe filter (two-head variant).
    std::chrono::milliseconds filterDelay_ = kDefaultFilterDelay;
    bool filterStuck_ = false;
    bool filterOut_ = false;
    bool filterMoving_ = false;
    std::chrono::steady_clock::time_point filterMoveStart_{};
    int filterReads_ = 0;
    std::string laserOutput_;
    RecordRing<std::string> laserTexts_;  // newest only: the unit runs for days
    RecordRing<uint8_t> commands_;
};

}  // namespace devices
