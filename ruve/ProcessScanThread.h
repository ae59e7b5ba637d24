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
// writing the results beside it); the release store and acquire load of each number order the
// request and results between the threads.
//
// Each side first spins a bounded time (`kSpin`, measured on the steady clock) with the
// processor's pause hint, since the other side usually answers within that: the caller's spin
// covers a waveform's processing, the worker's the gap between two requests. For the first
// `kSpinQuiet` it keeps its core; only past that, when the other side is late (on a loaded
// machine, most likely waiting for a core), does it offer the core between rounds of pauses: a
// kernel entry costs microseconds on a virtual machine, and a yield on a busy one can give the
// core away for a whole time slice. It offers its core at once when the other side last ran on
// the same core (each side publishes its core): then the other side can only go on when this
// one steps aside, which on a loaded machine is common, a woken thread being queued on its
// waker's core. After `kSpin` it blocks: the worker on `posted_` (C++20 atomic wait), the
// caller on a condition variable. Each announces its sleep in a flag the other side looks at
// after its own store, so while both spin no side makes a system call, and an idle worker keeps
// no core busy. Stop raises a stop bit in `posted_`, which wakes the worker.
//
// A hand-over costs a few transfers of cache lines between the two cores, each a good part of a
// microsecond on a virtual machine, so their number is kept low: the request and its number
// travel on one line, the results and theirs on another, and the caller copies the results
// into its own variables (the worker never writes the caller's memory). What each side writes
// lies on lines of its own, apart from the processor, the caller's lock and other workers. The
// waveform is handed over as a view, never copied: the caller's samples must stay valid until
// the worker is done, its result variables until the results are handed over. The worker works
// out the signal-to-noise ratio of a return itself, beside the results: from the caller's side
// it would pull the processor's buffers over from the worker's core for every waveform.
//
// ProcessOnWorkers drives several workers as the builder does, each given the next waveform as
// soon as it finished its last.
#include "ruve/LaserScanCfg.h"
#include "ruve/ScanProcessor.h"
#include "utils/Thread.h"

#include <algorithm>
#include <array>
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
    // Ends the worker after the waveform in hand (if any), joins it and hands that waveform's
    // results over; later Submits fail. The destructor ends it the same way but hands nothing
    // over.
    void Stop();

    // Keeps the settings record, takes the processing range from its bytes 18 and 22, then the
    // three blocks. False (nothing changed) while a waveform is being processed.
    bool SetConfig(const LaserScanCfg& settings, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                   const CalibrationCFG& calibration);
    const LaserScanCfg& Config() const { return settings_; }

    // Hands one waveform (S samples) over with its time offset (seconds) and the two
    // temperatures; the results go to the caller's variables (each may be null), written on
    // the caller's side as it sees the request done (IsDone, WaitDone), at the latest by the
    // next Submit or Stop. False when the worker still has an unfinished request, is not
    // running or was stopped.
    bool Submit(std::span<const int16_t> samples, float* range, float* position, double timeOffset,
                double temperatureA, double temperatureB, uint16_t* amplitude, uint8_t* saturated, uint8_t* found);
    // True once the last submitted waveform is finished, its results then in the caller's
    // variables; false before the first request.
    bool IsDone() const;
    // Waits up to `timeoutMs` for IsDone; its value. Returns at once when no request is
    // unfinished.
    bool WaitDone(uint32_t timeoutMs);
    // The signal-to-noise ratio of the waveform processed last; 0 while the worker is busy or
    // never processed one. A return's was worked out by the worker with the results.
    double GetSNR();
    // Waveforms processed since construction.
    uint64_t Processed() const { return processed_.load(std::memory_order_acquire); }

    ScanProcessor& Processor() { return processor_; }
    const ScanProcessor& Processor() const { return processor_; }

private:
    // What the worker needs: the waveform and the values to process it with.
    struct Request {
        std::span<const int16_t> samples;
        double timeOffset = 0.0;
        double temperatureA = 0.0;
        double temperatureB = 0.0;
    };
    // Where the results go: the caller's variables, written on the caller's side only.
    struct Outputs {
        float* range = nullptr;
        float* position = nullptr;
        uint16_t* amplitude = nullptr;
        uint8_t* saturated = nullptr;
        uint8_t* found = nullptr;
    };

    // `posted_`: the last request's number (1 and up, 0 before the first) and the stop bit.
    static constexpr uint32_t kStopBit = 0x8000'0000u;
    static constexpr uint32_t kNumberMask = ~kStopBit;

    static void Entry(void* self);
    void Run();
    // Raises the stop bit, wakes the worker and joins it (with `mutex_` held).
    void Halt();
    // The caller's side: the number of the last request handed over, and whether it is
    // unfinished (both read on the caller's thread).
    uint32_t LastPosted() const { return posted_.load(std::memory_order_relaxed) & kNumberMask; }
    bool Pending() const { return finished_.load(std::memory_order_acquire) != LastPosted(); }
    // Copies the last request's results into its variables once it is finished, once (the
    // caller's side, with `mutex_` held).
    void Deliver() const;

    // Two 64-byte lines: the processor's neighbour-line prefetch moves lines in pairs.
    static constexpr std::size_t kLine = 128;

    // The worker's while a request is in hand (its buffers and result fields are written then).
    ScanProcessor processor_;
    // The caller's own: its operations against each other (uncontended), the settings, where
    // the last request's results go and the number of the last request they went there for.
    alignas(kLine) mutable std::mutex mutex_;
    bool running_ = false;
    LaserScanCfg settings_{};
    Outputs outputs_;
    mutable std::atomic<uint32_t> delivered_{0};
    // A caller that stopped spinning sleeps here; the worker wakes it only when one sleeps.
    std::mutex sleepMutex_;
    std::condition_variable sleep_;
    // Written by the caller: the request's number, its announcement that it sleeps and the
    // request (only while no request is unfinished), on one line, so that the worker that sees
    // the number has the request at hand.
    alignas(kLine) std::atomic<uint32_t> posted_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<int32_t> callerCore_{-1};  // the core the caller last waited on
    Request request_;
    // Written by the worker: the number finished and, on the same line, the results and the
    // return's signal-to-noise ratio (written before the number, together, with no look at
    // another line between), its announcement that it blocks and its count.
    alignas(kLine) std::atomic<uint32_t> finished_{0};
    std::atomic<uint32_t> workerBlocked_{0};
    std::atomic<uint64_t> processed_{0};
    std::atomic<int32_t> workerCore_{-1};  // the core the worker last took a request on
    PulseResult result_;
    double snr_ = 0.0;  // for a found return only
    // Last: started after every member above exists, joined first.
    alignas(kLine) Thread thread_;
};

namespace detail {

// The driver's looks at its workers that found none finished: a pause hint each; after
// `kSpinQuiet` of them in a row the caller waits on the worker that has had its waveform longest
// (WaitDone spins, then blocks for a millisecond at most, after which all are looked at again),
// so a caller whose workers are held up keeps next to no core busy.
class IdleLooks {
public:
    void Reset() { looks_ = 0; start_ = {}; }
    void Wait(ProcessScanThread& oldest);

private:
    uint32_t looks_ = 0;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace detail

// The most workers ProcessOnWorkers drives at once.
inline constexpr std::size_t kMaxDriven = 16;

// Processes waveforms 0 to count - 1 on `workers` (at most kMaxDriven), each waveform once, with
// every worker given the next waveform as soon as it finished its last, not after a whole round:
// a waveform that takes longer holds up only its own worker. `give(k, t)` hands waveform k to
// worker t (its Submit, the results going to variables of that worker's own; Submit's answer);
// `take(k, t)` runs on the caller's thread once worker t finished waveform k, with the results
// in those variables and GetSNR answering for it, before the worker is given anything else. A
// worker that refuses a waveform is given none after it; a waveform no worker takes gets no
// `take`. Returns the number of waveforms taken.
template <typename Give, typename Take>
uint32_t ProcessOnWorkers(std::span<ProcessScanThread* const> workers, uint32_t count, Give&& give, Take&& take)
{
    constexpr uint32_t kNone = ~uint32_t{0};
    const std::size_t n = std::min(workers.size(), kMaxDriven);
    std::array<uint32_t, kMaxDriven> held;  // the waveform each worker has, or kNone
    held.fill(kNone);
    std::array<bool, kMaxDriven> refuses{};
    uint32_t next = 0, busy = 0, taken = 0;
    const auto handOut = [&](std::size_t t) {
        if (next >= count || refuses[t])
            return;
        if (give(next, t)) {
            held[t] = next++;
            ++busy;
        } else {
            refuses[t] = true;
        }
    };
    for (std::size_t t = 0; t < n; ++t)
        handOut(t);
    detail::IdleLooks idle;
    while (busy > 0) {
        bool any = false;
        for (std::size_t t = 0; t < n; ++t) {
            if (held[t] == kNone || !workers[t]->IsDone())
                continue;
            const uint32_t k = held[t];
            held[t] = kNone;
            --busy;
            ++taken;
            any = true;
            take(k, t);
            handOut(t);
        }
        if (any) {
            idle.Reset();
            continue;
        }
        std::size_t oldest = 0;
        for (std::size_t t = 1; t < n; ++t)
            if (held[t] < held[oldest])
                oldest = t;
        idle.Wait(*workers[oldest]);
    }
    return taken;
}

}  // namespace ruve
