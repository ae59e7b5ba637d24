#pragma once
// One single-scan worker: a thread with a processor of its own that processes one waveform per
// request, so a caller keeps several waveforms in flight (the builder drives four). The caller
// configures it (settings record and the recording's blocks), hands it a waveform with Submit,
// waits for IsDone (or WaitDone), then reads its results and, if wanted, GetSNR.
//
// A worker holds at most one request. Submit while the last request is still unfinished is
// refused (false) rather than overwriting it, so no request is lost or replaced without the
// caller knowing; so is SetConfig while a waveform is processed. A worker that never got a
// request stays not done. The request and results are handed over under the worker's lock;
// the caller's samples and result variables must stay valid until the worker is done. The
// destructor (or Stop) ends the thread cooperatively and joins it.
#include "ruve/LaserScanCfg.h"
#include "ruve/ScanProcessor.h"
#include "utils/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

class MessageSink;

namespace ruve {

class ProcessScanThread {
public:
    static constexpr const char* kThreadName = "Process Scan Thread";
    // How long each side looks for the other before it sleeps.
    static constexpr std::chrono::microseconds kSpin{50};

    explicit ProcessScanThread(MessageSink* hook = nullptr,
                               const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile());
    ~ProcessScanThread();
    ProcessScanThread(const ProcessScanThread&) = delete;
    ProcessScanThread& operator=(const ProcessScanThread&) = delete;

    // Starts the worker; false when the thread could not be created or already runs.
    bool Start();
    // Ends the worker after the waveform in hand (if any) and joins it; later Submits fail.
    void Stop();

    // Keeps the settings record, takes the processing range from its bytes 18 and 22, then the
    // three blocks. False (nothing changed) while a waveform is being processed.
    bool SetConfig(const LaserScanCfg& settings, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                   const CalibrationCFG& calibration);
    const LaserScanCfg& Config() const { return settings_; }

    // Hands one waveform (S samples) over with its time offset (seconds) and the two
    // temperatures; the results go to the caller's variables (each may be null). False when
    // the worker still has an unfinished request, is not running or was stopped.
    bool Submit(std::span<const int16_t> samples, float* range, float* position, double timeOffset,
                double temperatureA, double temperatureB, uint16_t* amplitude, uint8_t* saturated, uint8_t* found);
    // True once the last submitted waveform is finished; false before the first request.
    bool IsDone() const { return done_.load(std::memory_order_acquire); }
    // Waits up to `timeoutMs` for IsDone; its value.
    bool WaitDone(uint32_t timeoutMs);
    // The signal-to-noise ratio of the waveform processed last; 0 while the worker is busy or
    // never processed one.
    double GetSNR();
    // Waveforms processed since construction.
    uint64_t Processed() const { return processed_.load(std::memory_order_acquire); }

    ScanProcessor& Processor() { return processor_; }
    const ScanProcessor& Processor() const { return processor_; }

private:
    struct Request {
        std::span<const int16_t> samples;
        float* range = nullptr;
        float* position = nullptr;
        double timeOffset = 0.0;
        double temperatureA = 0.0;
        double temperatureB = 0.0;
        uint16_t* amplitude = nullptr;
        uint8_t* saturated = nullptr;
        uint8_t* found = nullptr;
    };

    static void Entry(void* self);
    void Run();

    ScanProcessor processor_;
    LaserScanCfg settings_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Request request_;
    std::atomic<bool> pending_{false};  // a request waits or is being processed (set under the lock)
    bool stopping_ = false;
    bool running_ = false;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> processed_{0};
    Thread thread_;           // last: started after every member above exists, joined first
};

}  // namespace ruve
