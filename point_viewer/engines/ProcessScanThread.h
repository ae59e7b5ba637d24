#pragma once
// A single-scan processor on a worker thread of its own ("Process Scan Thread"): the caller
// configures it once (the 32-byte settings record and the recording's three blocks), starts it,
// and hands it one waveform at a time; the worker processes it into a range, position,
// amplitude, saturated and valid flag written through the caller's pointers, then raises the
// done flag. The caller must keep the samples and the result variables until IsDone, and must
// not hand over the next waveform before that.
//
// The hand-over holds one request: Request while the last one still waits for the worker
// replaces it (the waiting request runs with the new values) and returns false, so the caller
// knows one was not processed as asked.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "point_viewer/engines/ScanProcessor.h"

class MessageSink;

namespace pollenar {

// The caller's 32-byte settings record; the processing start and end (metres, 32-bit floats)
// are its bytes 18 and 22.
struct ScanSettingsRecord {
    std::array<uint8_t, 32> bytes{};
    float ProcessingStart() const;
    float ProcessingEnd() const;
    void SetProcessingRange(float start, float end);
};

class ProcessScanThread {
public:
    static constexpr const char* kThreadName = "Process Scan Thread";

    // The processor has no outside message hook: `messages` is where its own messages go (may
    // be null); the template comes from `pulseFile`.
    explicit ProcessScanThread(MessageSink* messages = nullptr,
                               const std::filesystem::path& pulseFile = ::ScanProcessor::DefaultPulseFile());
    ~ProcessScanThread();
    ProcessScanThread(const ProcessScanThread&) = delete;
    ProcessScanThread& operator=(const ProcessScanThread&) = delete;

    // Starts the worker; false when it runs already or no thread could be had.
    bool Start();

    // Keeps the record and configures the processor with the three blocks, the processing
    // window being the record's (bytes 18 and 22). False when the buffers cannot be had. Not
    // while a request is pending.
    bool Configure(const ScanSettingsRecord& record, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                   const CalibrationCFG& calibration);
    const ScanSettingsRecord& Record() const { return record_; }

    // One waveform with its time offset (seconds) and the recording's start and end
    // temperatures; clears the done flag. True when the worker was idle, false when a request
    // was still waiting (then replaced by this one).
    bool Request(std::span<const int16_t> samples, float* range, float* position, double timeOffset, double ta,
                 double tb, uint16_t* amplitude, uint8_t* saturated, uint8_t* valid);
    // The last request's results are written.
    bool IsDone() const { return done_.load(std::memory_order_acquire); }

    ScanProcessor& Processor() { return processor_; }

private:
    struct Job {
        std::span<const int16_t> samples;
        float* range = nullptr;
        float* position = nullptr;
        double timeOffset = 0.0, ta = 0.0, tb = 0.0;
        uint16_t* amplitude = nullptr;
        uint8_t* saturated = nullptr;
        uint8_t* valid = nullptr;
    };
    void Run();

    ScanProcessor processor_;
    ScanSettingsRecord record_;
    std::mutex lock_;
    std::condition_variable signal_;
    bool waiting_ = false;  // a request waits for the worker (the signal is released)
    bool running_ = true;
    bool processing_ = false;  // the worker has the processor
    Job job_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace pollenar
