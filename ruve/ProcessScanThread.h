#pragma once
// One single-scan worker: a thread with a processor of its own that processes one waveform per
// request, so a caller keeps several waveforms in flight (the builder drives four). The caller
// configures it (settings record and the recording's blocks), hands it a waveform with Submit,
// waits for IsDone (or WaitDone), then reads its results and, if wanted, GetSNR.
//
// A worker holds at most one request. Submit while the last request is still unfinished is
// refused (false) rather than overwriting it, so no request is lost or replaced without the
// caller knowing; so is SetConfig while a waveform is processed. A worker that never got a
// request stays not done. The destructor (or Stop) ends the thread cooperatively and joins it.
//
// Hand-over: a waveform takes a few microseconds, so the hand-over must cost far less. Two
// sequence numbers carry it: the caller publishes a request by raising `posted_` (after writing
// the request), the worker reports it finished by setting `finished_` to the same number (after
// writing the results); the release store and acquire load of each number order the request
// and results between the threads. Each side first spins a bounded time (`kSpin`, measured on
// the steady clock) with the processor's pause hint, since the other side usually answers
// within that: the caller's spin covers a waveform's processing, the worker's the gap between
// two requests. For the first `kSpinQuiet` it keeps its core; only past that, when the other
// side is late (on a loaded machine, most likely waiting for a core), does it offer the core
// between rounds of pauses: a kernel entry costs microseconds on a virtual machine, and a
// yield on a busy one can give the core away for a whole time slice. After `kSpin` it blocks:
// the worker on `posted_` (C++20 atomic wait), the caller on a condition variable. Each
// announces its sleep in a flag the other side looks at after its own store, so while both
// spin no side makes a system call, and an idle worker keeps no core busy.
// What each side writes lies on cache lines of its own, apart from the processor and from
// other workers, so neither side's spin reads a line the other is writing for another reason.
// The waveform is handed over as a view, never copied. Stop raises a stop bit in `posted_`,
// which wakes the worker. The caller's samples and result variables must stay valid until the
// worker is done.
#include "ruve/LaserScanCfg.h"
#include "ruve/ScanProcessor.h"
#include "utils/Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

class MessageSink;

namespace ruve {

class ProcessScanThread {
public:
    static constexpr const char* kThreadName = "Process Scan Thread";
    // How long each side spins for the other before it blocks (several waveforms' time), and
    // how long of that it keeps its core (a waveform's time, with room).
    static constexpr std::chrono::microseconds kSpin{50};
    static constexpr std::chrono::microseconds kSpinQuiet{20};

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
    bool IsDone() const;
    // Waits up to `timeoutMs` for IsDone; its value. Returns at once when no request is
    // unfinished.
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

    // `posted_`: the last request's number (1 and up, 0 before the first) and the stop bit.
    static constexpr uint32_t kStopBit = 0x8000'0000u;
    static constexpr uint32_t kNumberMask = ~kStopBit;

    static void Entry(void* self);
    void Run();
    // The caller's side: the number of the last request handed over, and whether it is
    // unfinished (both read on the caller's thread).
    uint32_t LastPosted() const { return posted_.load(std::memory_order_relaxed) & kNumberMask; }
    bool Pending() const { return finished_.load(std::memory_order_acquire) != LastPosted(); }

    // Two 64-byte lines: the processor's neighbour-line prefetch moves lines in pairs.
    static constexpr std::size_t kLine = 128;

    // The worker's while a request is in hand (its buffers and result fields are written then).
    ScanProcessor processor_;
    // The caller's own: its operations against each other (uncontended) and the settings.
    alignas(kLine) std::mutex mutex_;
    bool running_ = false;
    LaserScanCfg settings_{};
    // A caller that stopped spinning sleeps here; the worker wakes it only when one sleeps.
    std::mutex sleepMutex_;
    std::condition_variable sleep_;
    // Written by the caller: the request (only while no request is unfinished) ...
    alignas(kLine) Request request_;
    // ... its number, and the caller's announcement that it sleeps.
    alignas(kLine) std::atomic<uint32_t> posted_{0};
    std::atomic<uint32_t> sleepers_{0};
    // Written by the worker: the number finished, its announcement that it blocks, its count.
    alignas(kLine) std::atomic<uint32_t> finished_{0};
    std::atomic<uint32_t> workerBlocked_{0};
    std::atomic<uint64_t> processed_{0};
    // Last: started after every member above exists, joined first.
    alignas(kLine) Thread thread_;
};

}  // namespace ruve
