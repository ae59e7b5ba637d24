#pragma once
// In-process simulator of the multifunction I/O device "Dev1" (see DaqDriver.h) together with
// what hangs on it: the two galvanometer mirrors and the power board. The same device serves
// each head of the two-head lidar as "DAQ1" (options: device name, mirrors without an enable
// line): its azimuth mirror on ao1/ai4, a regenerated two-sweep drive and a feedback sample
// per shot on the shot clock, the power board on ai14, ai3, ai5 and ai13.
//
// - Digital lines keep their level and a history of every write with its (platform clock) time,
//   so tests can check the order and spacing of the enable lines. Nothing here acts on the host:
//   the power board's disable line and the emergency line are only recorded.
// - The version probe's lines are looped back (port0/line5 -> port0/line1) on a "D" board.
// - Mirrors: ao1 drives azimuth, ao0 elevation. The optical angle is drive volts x the output
//   scale (degrees per volt); the feedback inputs ai4 (azimuth) and ai1 (elevation) read
//   angle / input scale (separate scales below and above 0 V) plus noise. Static writes settle at
//   once; a sweep clocked by the external clock (one edge per laser shot, ClockEdge) moves the
//   mirror one drive sample per edge with a first-order lag. The mirrors only move while the
//   scanner's enable line (port2/line5) is high; unpowered they rest at 0.
// - Power board: ai11 is a square wave whose period encodes the board temperature
//   (640 us per kelvin above -273.25 C); ai14 and ai3 are pulse trains whose duty cycle encodes
//   the second temperature (duty x 175.72 - 46.85 C) and the humidity (duty x 125 - 6 %); ai5 and
//   ai13 carry the 5 V and 3.3 V rails.
//
// Thread-safe; deterministic for a given seed and call sequence.
#include "devices/BeamSteering.h"
#include "devices/DaqDriver.h"
#include "devices/InheritingMutex.h"
#include "devices/RecordRing.h"
#include "platform/Clock.h"

#include "devices/SimRandom.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devices {

// The device's line names, as the history reports them.
namespace daqline {
inline constexpr const char* kEnableRotator = "port2/line6";
inline constexpr const char* kEnableSensor1 = "port1/line6";
inline constexpr const char* kEnableSensor2 = "port2/line7";
inline constexpr const char* kEnableScanner = "port2/line5";
inline constexpr const char* kEnableLaser = "port2/line2";
inline constexpr const char* kEnableOcb = "port1/line0";
inline constexpr const char* kDisablePowerBoard = "port2/line0";
inline constexpr const char* kAssert = "port1/line5";
inline constexpr const char* kProbeOut = "port0/line5";
inline constexpr const char* kProbeIn = "port0/line1";
}  // namespace daqline

// Degrees per volt of one mirror axis, as fitted in the sensor.
struct MirrorScales {
    double output = 2.2;         // drive: degrees per volt
    double inputNegative = 4.0;  // feedback below 0 V: degrees per volt
    double inputPositive = 4.0;  // feedback at or above 0 V
};

// A two-level signal: high for duty x period from each rising edge. firstRiseSeconds is the
// first rising edge after the start of a read (negative: a random phase for every read).
struct PulseTrain {
    double periodSeconds = 0.2;
    double duty = 0.5;
    double firstRiseSeconds = -1.0;
    double lowVolts = 0.0;
    double highVolts = 5.0;
};

struct SimDaqOptions {
    uint64_t seed = 1;
    MirrorScales azimuth;
    MirrorScales elevation;
    double feedbackNoiseVolts = 0.001;      // RMS, per feedback sample
    double mirrorTimeConstantSeconds = 40e-6;
    double clockPeriodSeconds = 25e-6;      // spacing of the external clock's edges (laser rate)
    bool powerBoardD = true;                // loop-back fitted
    double boardTemperature = 25.0;         // degrees C
    double boardTemperature2 = 27.0;        // degrees C
    double boardHumidity = 30.0;            // percent
    double supply5 = 5.02;                  // volts
    double supply3 = 3.31;                  // volts
    bool realTime = false;                  // reads and clocked writes take as long as their samples
    std::string device = "Dev1";            // "DAQ1" in a head of the two-head lidar
    bool mirrorsNeedEnable = true;          // false: the mirrors are powered with the device
};

struct LineEvent {
    platform::SteadyTime time;
    uint64_t sequence = 0;
    std::string task;
    std::string line;  // "port2/line5"
    uint8_t level = 0;
};

struct DaqCall {
    std::string task;  // task name ("" for calls without one)
    std::string name;  // method name of DaqDriver
    std::string arguments;
    std::string Text() const;
};

struct SimDaqTaskInfo {
    std::string name;
    std::string kind;                   // "DO", "DI", "AO", "AI" or "" before a channel
    std::vector<std::string> channels;  // "ao1", "ai4", "port2/line5"
    int32_t terminal = 0;
    bool lowpassEnabled = false;
    double lowpassCutoff = 0.0;
    bool started = false;
    std::string clockSource;  // "" until configured
    double rate = 0.0;
    uint64_t samplesPerChannel = 0;
    bool continuous = false;
    std::string startTrigger;  // "" when none
};

class SimDaq final : public DaqDriver, public BeamSteering {
public:
    explicit SimDaq(SimDaqOptions options = {});
    ~SimDaq() override;

    // Observation.
    std::vector<LineEvent> LineHistory() const;
    void ClearLineHistory();
    int LineLevel(std::string_view line) const;  // -1 when never written
    bool PowerBoardDisabled() const;
    std::vector<DaqCall> Calls() const;
    std::vector<std::string> CallTexts() const;
    void ClearCalls();
    // The line history and the call records keep the newest `capacity` entries each.
    void SetRecordCapacity(std::size_t capacity);
    std::optional<SimDaqTaskInfo> Task(std::string_view name) const;
    double OutputVolts(int analogOutput) const;  // ao0 / ao1
    // The samples of the last analog write to the task of that name (first channel), and the
    // drive volts the shot clock stepped ao0 / ao1 through (newest `capacity` entries).
    std::vector<double> WrittenSamples(std::string_view taskName) const;
    std::vector<double> ClockedDrive(int analogOutput) const;
    // Clock edges seen since the simulator was made.
    uint64_t ClockEdges() const;

    // Power board.
    void SetPowerBoardD(bool boardD);
    void SetBoardTemperature(double celsius);
    void SetBoardTemperature2(double celsius);
    void SetBoardHumidity(double percent);
    void SetSupplies(double volts5, double volts3);
    // Replaces what an analog input (ai number) carries.
    void SetInputSignal(int analogInput, const PulseTrain& signal);
    void SetInputConstant(int analogInput, double volts);

    // Mirror feedback disturbances: RMS noise of an axis' feedback; and offsets added to every
    // sample of the next reads of an axis' feedback, one offset per read (jitter, drift).
    void SetFeedbackNoise(double azimuthVolts, double elevationVolts);
    void QueueFeedbackOffsets(bool azimuth, const std::vector<double>& offsets);

    // The next call of that name on the task of that name ("" for any task) fails with status
    // and text (or warns when status is positive, carrying the call out).
    void InjectError(const std::string& task, const std::string& call, int32_t status,
                     const std::string& text = "Simulated device failure");

    // BeamSteering
    MirrorAngles ClockEdge() override;
    MirrorAngles CurrentAngles() const override;

    // DaqDriver
    int32_t CreateTask(std::string_view name, DaqTask* task) override;
    int32_t CreateDigitalOutputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                       int32_t lineGrouping) override;
    int32_t CreateDigitalInputChannel(DaqTask task, std::string_view lines, std::string_view channelName,
                                      int32_t lineGrouping) override;
    int32_t CreateAnalogOutputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                             std::string_view channelName, double minimum, double maximum,
                                             int32_t units) override;
    int32_t CreateAnalogInputVoltageChannel(DaqTask task, std::string_view physicalChannel,
                                            std::string_view channelName, int32_t terminalConfiguration,
                                            double minimum, double maximum, int32_t units) override;
    int32_t SetAnalogInputLowpassEnable(DaqTask task, std::string_view channel, bool enable) override;
    int32_t SetAnalogInputLowpassCutoff(DaqTask task, std::string_view channel, double hertz) override;
    int32_t StartTask(DaqTask task) override;
    int32_t StopTask(DaqTask task) override;
    int32_t ClearTask(DaqTask task) override;
    int32_t ControlTask(DaqTask task, int32_t action) override;
    int32_t DisableStartTrigger(DaqTask task) override;
    int32_t ConfigureDigitalEdgeStartTrigger(DaqTask task, std::string_view source, int32_t edge) override;
    int32_t GetAnalogInputLowpassEnable(DaqTask task, std::string_view channel, bool* enabled) override;
    int32_t ConfigureSampleClock(DaqTask task, std::string_view source, double rate, int32_t activeEdge,
                                 int32_t sampleMode, uint64_t samplesPerChannel) override;
    int32_t WriteDigitalLines(DaqTask task, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                              int32_t layout, std::span<const uint8_t> data, int32_t* samplesWritten) override;
    int32_t ReadDigitalLines(DaqTask task, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                             std::span<uint8_t> buffer, int32_t* samplesRead, int32_t* bytesPerSample) override;
    int32_t WriteAnalog(DaqTask task, int32_t samplesPerChannel, bool autoStart, double timeoutSeconds,
                        int32_t layout, std::span<const double> data, int32_t* samplesWritten) override;
    int32_t ReadAnalog(DaqTask task, int32_t samplesPerChannel, double timeoutSeconds, int32_t layout,
                       std::span<double> buffer, int32_t* samplesRead) override;
    std::string ExtendedErrorInfo() override;

private:
    enum class Kind { None, DigitalOut, DigitalIn, AnalogOut, AnalogIn };
    struct Channel {
        std::string name;  // canonical: "ao1", "ai4", "port2/line5"
        int number = -1;   // ao / ai number
        double minimum = -10.0;
        double maximum = 10.0;
    };
    struct TaskState {
        std::string name;
        Kind kind = Kind::None;
        std::vector<Channel> channels;
        int32_t terminal = 0;
        bool lowpassEnabled = false;
        double lowpassCutoff = 0.0;
        bool started = false;
        bool clockConfigured = false;
        bool external = false;
        std::string clockSource;
        double rate = 0.0;
        uint64_t finiteSamples = 0;
        bool continuous = false;
        std::string startTrigger;
        std::vector<double> lastWrite;
        std::vector<std::vector<double>> outputBuffer;  // per channel, clocked analog output
        size_t outputIndex = 0;
        std::vector<std::vector<double>> acquired;      // per channel, clocked analog input
        uint64_t acquiredTotal = 0;
    };
    struct Mirror {
        MirrorScales scales;
        double driveVolts = 0.0;
        double angle = 0.0;  // optical degrees
        double noise = 0.001;
        std::deque<double> offsets;
    };
    struct InputOverride {
        bool constant = false;
        double volts = 0.0;
        PulseTrain train;
    };
    struct Injection {
        std::string task;
        std::string call;
        int32_t status;
        std::string text;
    };

    // Call helpers (mutex held).
    int32_t Enter(const char* call, DaqTask handle, std::string arguments, TaskState** task);
    int32_t Fail(int32_t status, const std::string& text);
    // Stops a task and drops what it acquired and, for a clocked output, its buffer.
    static void Halt(TaskState& task);
    int32_t CreateChannel(const char* call, DaqTask handle, std::string_view physical, Kind kind,
                          std::string arguments, double minimum, double maximum, int32_t terminal);

    void SetLine(const std::string& task, const std::string& line, uint8_t level);
    void SetDrive(int analogOutput, double volts);
    void SettleMirrors();
    void StepMirrors(double dt);
    bool ScannerPowered() const;
    Mirror* MirrorOf(int analogOutput);
    double FeedbackVolts(const Mirror& mirror, double offset);
    double InputVolts(int analogInput, double timeSeconds, double phaseRise, double offsetAz, double offsetEl);
    void ApplyStaticOutput(TaskState& task);
    PulseTrain DefaultSignal(int analogInput) const;

    mutable InheritingMutex mutex_;
    SimDaqOptions options_;
    SimRandom random_;
    std::map<DaqTask, TaskState> tasks_;
    DaqTask nextHandle_ = 1;
    std::map<std::string, uint8_t, std::less<>> lines_;
    RecordRing<LineEvent> history_;
    uint64_t sequence_ = 0;
    RecordRing<DaqCall> calls_;
    std::vector<Injection> injections_;
    std::map<int, InputOverride> inputs_;
    double outputs_[2] = {0.0, 0.0};
    RecordRing<double> clocked_[2];
    uint64_t clockEdges_ = 0;
    Mirror azimuth_;
    Mirror elevation_;
};

}  // namespace devices
