#pragma once
// The waveform digitizer ("Electronics Object"): opens the card at start-up, configures it from
// the digitizer block when a scan or a manual acquisition begins, arms it for one segment per
// laser pulse, waits for the triggers, reads the segments into its own buffers (samples in
// converter units, horizontal positions, time stamps in microseconds) and reads the card's
// temperatures.
//
// One driver lock serialises every call on the card: the Status Thread reads its temperature
// while a scan or the manual mode acquires on another thread.
//
// The digitizer block comes from the topside GUI: its S (samples per segment) and W (segments
// per line) are checked against the read buffers before the card or a read uses them, so a
// block that does not fit is refused instead of overrunning a buffer.
#include "devices/DigitizerDriver.h"
#include "processing/ConfigBlocks.h"
#include "processing/LidarPhysics.h"
#include "sensor_controller/core/ScanControls.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

class SensorData;
class MessageSink;

class Electronics final : public DigitizerControl {
public:
    // Read buffers, allocated once by Init.
    static constexpr std::size_t kSampleBufferBytes = 200'000'000;
    static constexpr std::size_t kMaxSegments = 12'000;
    // What one read may put into the sample buffer (the size handed to the driver).
    static constexpr int32_t kReadBytes = 100'000'000;
    static constexpr double kSamplingInterval = physics::kSamplePeriod;  // seconds, 4 GS/s
    // Card memory check of the configuration, bytes.
    static constexpr int64_t kCardMemoryBytes = 100'000'000;
    static constexpr int kSegmentWaitMisses = 12;
    static constexpr int32_t kWaitTimeoutMs = 1000;
    static constexpr int32_t kWaitSliceMs = 50;  // how often a wait for triggers looks for a stop

    explicit Electronics(devices::DigitizerDriver& driver);
    ~Electronics() override;
    Electronics(const Electronics&) = delete;
    Electronics& operator=(const Electronics&) = delete;

    // Takes the data object and its logger.
    void SetHub(SensorData* data);
    // Another logger than the data object's (tests, tools).
    void SetLogger(MessageSink* logger) { logger_ = logger; }

    // calibrate: the card's self-calibration at open (the NODIGCAL start-up switch clears it).
    bool Init(bool calibrate);
    void SetCFG(const DigitizerCFG& cfg) override;
    DigitizerCFG GetCFG() const;
    // The factory trigger test's level; the card takes it at the next Configure.
    void SetTriggerLevel(float level);

    bool Configure();
    // Card memory for a frame of n + 1 segments.
    bool ConfigureFrame(uint32_t n);
    bool Acquire();
    bool StopAcquisition();
    bool WaitForEnd();
    bool WaitForSegments(uint32_t n);
    // Segments 0 .. W - 1 of the last acquisition.
    bool ReadData();
    // Segments first .. first + count - 1, into buffer positions 0 .. count - 1.
    bool ReadSegments(uint32_t first, uint32_t count);
    bool AcquireAndRead();
    // Degrees Celsius of "Temperature 0"; 0.0 when the card does not answer.
    double ReadTemperature() override;

    uint16_t GetSamplesPerSegment() const;
    uint16_t GetSegmentsPerLine() const;
    uint8_t GetGainCode() const;
    // The buffers as the last read left them (whole capacity; the last read filled
    // SegmentsRead() segments of S samples each from the start).
    std::span<const int16_t> GetSamples() const;
    std::span<const double> GetPositions() const;
    std::span<const uint32_t> GetTimeStamps() const;
    uint32_t SegmentsRead() const { return segmentsRead_; }
    bool IsConfigured() const { return configured_.load(); }
    float LastTemperature() const { return temperature_.load(); }
    float LastTemperatureCos() const { return temperatureCos_.load(); }

    // The read conversions: card value / 32 rounded toward zero; picoseconds to microseconds,
    // low 32 bits kept.
    static int16_t ConvertSample(int16_t cardValue) { return static_cast<int16_t>(cardValue / 32); }
    static uint32_t ConvertTimeStamp(uint32_t low, uint32_t high)
    {
        const uint64_t picoseconds = (static_cast<uint64_t>(high) << 32) | low;
        return static_cast<uint32_t>(picoseconds / 1'000'000u);
    }
    // True when a read of count segments of samples each fits the read buffers.
    static bool ReadFits(uint32_t samples, uint32_t count);
    // The most segments of `samples` samples one read may take (0 when not even one fits).
    static uint32_t MaxSegmentsPerRead(uint32_t samples);
    // How long a temperature read waits for the card while another thread's acquisition holds
    // it; after that the last temperature is returned without touching the card.
    static constexpr uint32_t kTemperatureWaitMs = 250;

private:
    // A scan stopped on purpose (its acquisitions then end without triggers).
    bool StopAsked() const;
    bool IsError(int32_t status) const;
    void printAcqError(const char* function, int32_t status);
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Level(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool ReadRange(uint32_t first, uint32_t count);

    devices::DigitizerDriver& driver_;
    // Held for each operation's driver calls (recursive: Configure reads the temperature).
    mutable std::recursive_timed_mutex driverLock_;
    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;

    mutable std::mutex cfgLock_;  // the block arrives on the command thread while a scan reads it
    DigitizerCFG cfg_{};
    std::atomic<bool> configured_{false};
    std::atomic<bool> readRefusalSaid_{false};  // the block in force had a read refused
    bool open_ = false;
    uint32_t instrument_ = 0;

    std::unique_ptr<int16_t[]> samples_;
    std::unique_ptr<devices::SegmentDescriptor[]> descriptors_;
    std::unique_ptr<double[]> positions_;
    std::unique_ptr<uint32_t[]> timeStamps_;
    uint32_t segmentsRead_ = 0;
    uint16_t samplesRead_ = 0;

    std::atomic<float> temperature_{0.0f};
    std::atomic<float> temperatureCos_{0.0f};
};
