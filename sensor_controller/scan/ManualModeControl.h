#pragma once
// Manual mode ("Manual Mode Object"): the topside GUI's factory manual mode points the mirrors at
// a fixed azimuth and elevation, acquires digitizer waveforms continuously and gets, for every
// result, the range of the return, its spread over 100 acquisitions, its SNR and amplitude, the
// raw waveform and its correlation in one manual-mode data packet on the data link. The factory
// tests (external-trigger sweep, vibration measurement) and the scanner's stability test are
// started from here too.
//
// Two threads: the link server's command thread only switches modes and queues requests; the
// "Manual Mode Thread" does all device work. The gate semaphore holds the thread while manual
// mode is off. The request ring is guarded by a lock (the optics board, the link restart and the
// tests may queue as well as the command thread) and refuses a request when full instead of
// silently dropping the whole queue.
#include "protocol/ManModeAcqPacket.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class TopsideLink;
class Electronics;
class MessageSink;
class MicroP;
class Scanner;
class SensorData;
class SensorProcessing;

// One queued request of the manual mode.
struct ManualCommand {
    uint8_t kind = 0;
    uint8_t flag = 0;         // on/off of the test requests
    float azimuth = 0.0f;     // degrees
    float elevation = 0.0f;   // degrees
};

class ManualModeControl {
public:
    enum CommandKind : uint8_t {
        kAzimuth = 0,
        kElevation = 1,
        kConfigure = 2,
        kNothing = 3,
        kVibration = 4,
        kContinuousOn = 7,
        kTriggerTestRequest = 8,
        kStabilityTestRequest = 9,
    };

    static constexpr std::size_t kRingEntries = 20;
    static constexpr uint32_t kAveragingCount = 100;  // digitizer acquisitions per averaged result
    static constexpr uint32_t kPassMs = 100;          // one pass of the thread loop
    static constexpr uint32_t kPassesPerResult = 5;   // idle passes between two results
    static constexpr uint32_t kSwitchOffPollMs = 50;

    // External-trigger test: levels in millivolts, segments per digitizer acquisition.
    static constexpr int kTriggerFirstMv = 200;
    static constexpr int kTriggerLastMv = 1000;
    static constexpr int kTriggerStepMv = 25;
    static constexpr uint16_t kTriggerSegments = 100;

    // Vibration measurement: one frame of 350 x 350 pulses, read and processed 1000 at a time,
    // gated to 3 m .. 10 m.
    static constexpr uint16_t kVibrationPoints = 350;
    static constexpr uint16_t kVibrationLines = 350;
    static constexpr uint16_t kVibrationConstVelocity = 95;  // percent of the line
    static constexpr uint32_t kVibrationBlock = 1000;
    static constexpr double kVibrationStart = 3.0;  // metres
    static constexpr double kVibrationEnd = 10.0;   // metres

    // What the trigger test reads back after each acquisition.
    struct Results {
        float stdDev = 0.0f;     // metres
        float amplitude = 0.0f;  // counts
        float saturated = 0.0f;  // 0 or 1
        float range = 0.0f;      // metres
    };

    ManualModeControl();
    ~ManualModeControl();
    ManualModeControl(const ManualModeControl&) = delete;
    ManualModeControl& operator=(const ManualModeControl&) = delete;

    void SetDataObject(SensorData* data) { data_ = data; }
    void SetHub(SensorData* data) { SetDataObject(data); }
    // Another logger than the data object's status reporter (tests, tools); set before Init.
    void SetLogger(MessageSink* logger) { logger_ = logger; }
    // Takes the components from the data object, allocates the range buffer and starts the
    // Manual Mode Thread; false when the thread could not be started.
    bool Init();

    // Requests of the command dispatch.
    void SetManualMode(uint8_t on);
    void SetContinuous(uint8_t on);
    void SetAveraging(uint8_t on) { averaging_ = on; }
    bool QueueAzimuth(float degrees);
    bool QueueElevation(float degrees);
    bool QueueNothing();
    bool QueueVibration();
    bool QueueTriggerTest(uint8_t on);
    bool QueueStabilityTest(uint8_t on);

    // The work of the Manual Mode Thread; public so the factory tests can be driven directly.
    // completed (when given) tells whether the acquisition ran to its statistics and packet.
    bool Acquire(bool* completed = nullptr);
    void TriggerTest();
    void VibrationMeasurement();

    // State, for the status and the tests.
    bool IsManualMode() const { return manualMode_.load() != 0; }
    bool IsContinuous() const { return continuous_.load() != 0; }
    // Continuous acquisition asked for (also before the thread takes it up) or an acquisition
    // still running: the digitizer and mirrors are then the manual mode's.
    bool IsAcquiringContinuously() const
    {
        return continuousRequested_.load() || continuous_.load() != 0 || busy_.load() != 0;
    }
    bool IsBusy() const { return busy_.load() != 0; }
    bool IsAveraging() const { return averaging_.load() != 0; }
    bool TriggerTestRequested() const { return triggerTest_.load() != 0; }
    bool StabilityTestRequested() const { return stabilityTest_.load() != 0; }
    float LastAzimuth() const { return lastAzimuth_.load(); }
    float LastElevation() const { return lastElevation_.load(); }
    Results LastResults() const;
    // Results sent (or offered to the data link) since construction.
    uint32_t ResultCount() const { return results_.load(); }
    // The files the last tests wrote (mapped paths), empty before the first.
    std::string LastTriggerTestFile() const;
    std::string LastVibrationFile() const;

private:
    static void ThreadEntry(void* self);
    void ThreadLoop();
    bool Queue(const ManualCommand& command);
    // Carries out one queued request; false when the ring was empty.
    bool ProcessQueuedCommand();
    void ConfigureForManual();
    void RereadCalibration();
    bool Stopping() const;

    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;
    Scanner* scanner_ = nullptr;
    TopsideLink* comm_ = nullptr;
    Electronics* electronics_ = nullptr;
    SensorProcessing* processing_ = nullptr;
    MicroP* microP_ = nullptr;

    std::atomic<uint8_t> manualMode_{0};
    std::mutex ringLock_;
    std::array<ManualCommand, kRingEntries> ring_{};
    std::size_t writeIndex_ = 0;
    std::size_t queued_ = 0;

    Semaphore gate_;
    std::atomic<uint32_t> passCounter_{0};
    std::atomic<uint8_t> continuous_{0};
    std::atomic<bool> continuousRequested_{false};
    std::atomic<uint8_t> busy_{0};
    std::atomic<uint8_t> stop_{0};
    std::atomic<uint8_t> averaging_{1};
    std::atomic<float> lastAzimuth_{0.0f};
    std::atomic<float> lastElevation_{0.0f};
    std::atomic<uint8_t> triggerTest_{0};
    std::atomic<uint8_t> stabilityTest_{0};
    std::atomic<uint8_t> parametersChanged_{0};
    std::atomic<uint32_t> results_{0};

    std::vector<float> rangeBuffer_;  // one range per digitizer acquisition of a result
    // The last waveform of the last pass and its correlation, for the packet.
    std::vector<int16_t> lastSamples_;
    std::vector<float> lastCorrelation_;
    // Send buffer of the data link: a packet is too big for the thread's stack.
    std::unique_ptr<ManModeAcqPacket> sendPacket_;

    mutable std::mutex resultsLock_;
    Results kept_{};
    std::string triggerTestFile_;
    std::string vibrationFile_;

    // Last member: stopped and joined first by the destructor, before anything it uses goes.
    Thread thread_{"Manual Mode Thread"};
};
