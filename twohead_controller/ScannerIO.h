#pragma once
// The head's azimuth mirror and power board on the data-acquisition device "DAQ1".
//
// The mirror is driven by an analogue output ("DAQ1/ao1") and reports its position on an
// analogue input ("DAQ1/ai4"); during a scan both run on the laser's shot clock ("/DAQ1/PFI7"):
// one drive sample and one feedback sample per shot, so every line of sight gets its own
// angle. Volts on the drive are degrees in air divided by k = AZ_AO_DEG_TO_VOLT, always within
// +-9 V. The output regenerates two sweeps (forward, then backward), so the mirror sweeps -W to
// +W on one line and back on the next.
//
// Threads: the acquisition thread calls Prepare, Arm and ReadLine; the "Scanner Thread"
// measures the power board (temperature, humidity, 5 V and 3 V rails) at once after Init and
// then once a minute, whenever no scan is armed, into status offsets 40 to 52. The two keep
// apart through atomic flags: no measurement starts while a scan is armed, and Prepare waits
// (at most 10 s) for a running one before it arms. Status writes take the status lock.
#include "devices/DaqDriver.h"
#include "protocol/NXPacket.h"
#include "twohead_controller/HeadHardware.h"
#include "twohead_controller/HeadParameters.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class HeadStatus;
class MessageSink;

class ScannerIO {
public:
    static constexpr uint32_t kMaxLinesOfSight = 2500;
    // Fewer lines of sight leave the sweep without acceleration samples (or without samples at
    // all): such a scan is refused before the mirror moves.
    static constexpr uint32_t kMinLinesOfSight = 103;
    static constexpr double kMaxDriveVolts = 9.0;
    static constexpr std::size_t kParkSamples = 1000;
    static constexpr std::size_t kPowerBoardSamples = 800;
    static constexpr std::size_t kRailSamples = 50;

    // The DAQ's task names.
    static constexpr const char* kTaskAzOut = "Sc_AZOut1";
    static constexpr const char* kTaskAzIn = "Sc_AZIN1";
    static constexpr const char* kTask5V = "5VIN";
    static constexpr const char* kTask3V = "3VIN";
    static constexpr const char* kTaskTemperature = "PowerBrd Temp2";
    static constexpr const char* kTaskHumidity = "PowerBrd Humid";

    ScannerIO(devices::DaqDriver& daq, MessageSink* logger, HeadStatus& status);
    ~ScannerIO();
    ScannerIO(const ScannerIO&) = delete;
    ScannerIO& operator=(const ScannerIO&) = delete;

    // Creates the six tasks and starts the power-board thread. False (logged) when a task could
    // not be made; the thread then never runs, the scans' arming and reading fail.
    bool Init(const HeadParameters& params);
    // Scan start: takes the configuration and parameters, waits for a running measurement,
    // parks the mirror at -W and builds the sweep. False, without touching the mirror, for a
    // configuration the sweep cannot be built for (lines of sight outside 103..2500, a width
    // that is not a number).
    bool Prepare(const NXGuiConfig& config, const HeadParameters& params);
    // The scan goes: output and input clocked by the shot clock. True when every step worked.
    bool Arm();
    // One line: `angles` gets the line's N mirror angles in degrees (N = the configuration's
    // lines of sight; a smaller span is refused: Failed). After a stop request the tasks are
    // disarmed; the line's angles are still taken when the input already holds all of them
    // (Read), else the read is Stopped and `angles` are left as they are. A line is never given
    // the angles of an earlier one: the two sweep in opposite directions.
    AngleRead ReadLine(std::span<float> angles);
    void RequestStop() { stopRequest_.store(true); }
    // True: a Prepare under way (or to come) leaves its waits and the mirror's park at once,
    // the mirror where it is, and fails (the scan it was for is given up); false before the
    // next Prepare.
    void CancelPrepare(bool cancel);

    bool ScanArmed() const { return scanArmed_.load(); }
    bool MeasurementRunning() const { return measuring_.load(); }
    uint64_t Measurements() const { return measurements_.load(); }
    // The power-board thread runs (Init made every task): its first measurement comes at once.
    bool Measuring() const { return run_.load(); }
    // The sweep of the last Prepare (volts, N samples).
    std::vector<float> Sweep() const;

    // The waveform rule: a move from `start` to `end` volts over out.size() samples, with the
    // acceleration share that N lines of sight call for; clamped to +-9 V. False (out left
    // unchanged) when the count leaves no room for the acceleration (M <= 100 or off < 1).
    static bool BuildRamp(double start, double end, uint32_t linesOfSight, std::span<float> out);
    static bool BuildRamp(double start, double end, uint32_t linesOfSight, std::span<double> out);
    // Samples of acceleration of a move over `count` samples for N lines of sight.
    static int AccelerationSamples(uint32_t linesOfSight, std::size_t count);
    // Mirror angle (degrees) of a feedback voltage through the scanner polynomials.
    static double FeedbackAngle(double volts, const HeadParameters& params);
    // Moves the angles towards later samples by the fractional count `shift` (0 < shift <= 4).
    static void ApplyShift(std::span<float> angles, double shift);
    // Duty cycle of a pulse-width signal sampled in `samples`, with the power board's edge rules;
    // negative when the period is too short to tell (the reading then is 10).
    static double PulseDuty(std::span<const double> samples, double threshold);
    static float TemperatureOfDuty(double duty);  // degrees C
    static float HumidityOfDuty(double duty);     // percent
    // Drive volts of a beam angle in the water (degrees), refracted at index n, for gain k.
    static double DriveVolts(double waterDegrees, double index, double k);

private:
    bool Check(int32_t status, const char* label = nullptr);
    bool CreateTasks();
    bool Park();
    bool Disarm();
    // The feedback samples of a line (input_) into its angles.
    void ConvertLine(std::span<float> angles) const;
    void ThreadLoop();
    static void ThreadEntry(void* self);
    void Measure();
    double MeasureDuty(devices::DaqTask task, double threshold);
    double MeasureRail(devices::DaqTask task);
    // A wait of the preparation: false at once when it is cancelled or the object goes.
    bool PrepareStep(uint32_t milliseconds);
    bool Pause(uint32_t milliseconds);

    devices::DaqDriver& daq_;
    MessageSink* logger_;
    HeadStatus& status_;
    Thread thread_{"Scanner Thread", 6, 0x40000};

    NXGuiConfig config_{};
    HeadParameters params_{};
    float k_ = 1.0f;
    float scaleNegative_ = 1.0f;
    float scalePositive_ = 1.0f;
    uint32_t linesOfSight_ = 0;

    devices::DaqTask azOut_ = devices::kNoDaqTask;
    devices::DaqTask azIn_ = devices::kNoDaqTask;
    devices::DaqTask rail5_ = devices::kNoDaqTask;
    devices::DaqTask rail3_ = devices::kNoDaqTask;
    devices::DaqTask temperature_ = devices::kNoDaqTask;
    devices::DaqTask humidity_ = devices::kNoDaqTask;

    mutable std::mutex sweepLock_;  // the sweep is read by tests while the acquisition builds it
    std::array<float, kMaxLinesOfSight> sweep_{};
    std::vector<double> output_ = std::vector<double>(2 * kMaxLinesOfSight);
    std::vector<double> input_ = std::vector<double>(kMaxLinesOfSight);
    std::vector<double> boardSamples_ = std::vector<double>(kPowerBoardSamples);

    HiResTimer measureTimer_;
    HiResTimer spareTimer_;

    std::atomic<bool> run_{false};
    std::atomic<bool> stopping_{false};  // the object goes: waits end at once
    std::atomic<bool> prepareCancelled_{false};  // the preparation's waits end at once
    std::atomic<bool> reading_{false};
    std::atomic<bool> stopRequest_{false};
    std::atomic<bool> measuring_{false};
    std::atomic<bool> measureRequest_{true};
    std::atomic<bool> scanArmed_{false};
    std::atomic<bool> readSuccess_{false};
    std::atomic<uint64_t> measurements_{0};

    std::mutex waitLock_;
    std::condition_variable waitWake_;
};
