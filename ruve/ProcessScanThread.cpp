#include "ruve/ProcessScanThread.h"

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace ruve {

namespace {

// Pause hints between two looks at the clock: a pause is some tens of nanoseconds, a look at
// the steady clock about as long, so the clock costs little and the limit is kept to within a
// microsecond.
constexpr uint32_t kPausesPerClockLook = 16;

// The processor's hint for a spin-wait: lets the sibling hyper-thread run and saves power,
// without giving the core away as a yield would.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The core this thread runs on; -1 where the system does not say.
inline int32_t CurrentCore()
{
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

// Waits for `ready` without blocking for up to `limit`; `ready`'s last answer. Pause hints only
// for the first `quiet` (the clock is first read after one round of them, so an answer that
// comes at once costs no clock reading): on a quiet machine the other side answers within
// that, and a system call there would cost more than the answer's wait. Past it the other side
// is late, most likely because it waits for a core, and the core is offered between rounds of
// pauses; at once when the other side last ran on this very core (`peerCore`), since then it
// can only go on when this thread steps aside (a woken thread is often queued on its waker's
// core). The caller blocks when this gives up.
template <typename Ready>
bool SpinFor(Ready ready, const std::atomic<int32_t>& peerCore, std::chrono::microseconds quiet,
             std::chrono::microseconds limit)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point start{};
    bool offer = false;
    for (uint32_t pass = 1;; ++pass) {
        if (ready())
            return true;
        CpuRelax();
        if (pass % kPausesPerClockLook == 0) {
            if (offer)
                std::this_thread::yield();
            const Clock::time_point now = Clock::now();
            if (start == Clock::time_point{})
                start = now;
            else if (now - start >= limit)
                return ready();
            const int32_t core = CurrentCore();
            offer = now - start >= quiet || (core >= 0 && core == peerCore.load(std::memory_order_relaxed));
        }
    }
}

// Publishes the core this thread runs on, writing only when it changed (the line is the other
// side's to read).
inline void PublishCore(std::atomic<int32_t>& where)
{
    const int32_t core = CurrentCore();
    if (where.load(std::memory_order_relaxed) != core)
        where.store(core, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

void IdleLooks::Wait(ProcessScanThread& oldest)
{
    CpuRelax();
    if (++looks_ % kPausesPerClockLook != 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (start_ == std::chrono::steady_clock::time_point{}) {
        start_ = now;
        return;
    }
    if (now - start_ < ProcessScanThread::kSpinQuiet)
        return;
    // Spins on it a while, then blocks, for a millisecond at most: another worker may finish
    // first.
    oldest.WaitDone(1);
    Reset();
}

}  // namespace detail

ProcessScanThread::ProcessScanThread(MessageSink* hook, const std::filesystem::path& pulseFile)
    : processor_(hook, pulseFile), thread_(kThreadName, 0, Thread::kDefaultStackSize)
{
}

ProcessScanThread::~ProcessScanThread()
{
    // Without handing results over: a caller that lets the worker go without looking at its
    // last request may have let that request's variables go first.
    std::lock_guard guard(mutex_);
    Halt();
}

bool ProcessScanThread::Start()
{
    std::lock_guard guard(mutex_);
    if (running_ || (posted_.load(std::memory_order_relaxed) & kStopBit))
        return false;
    running_ = thread_.Start(&ProcessScanThread::Entry, this);
    return running_;
}

void ProcessScanThread::Stop()
{
    std::lock_guard guard(mutex_);
    Halt();
    // The waveform in hand was finished before the worker ended: its results are the caller's.
    Deliver();
}

void ProcessScanThread::Halt()
{
    posted_.fetch_or(kStopBit, std::memory_order_release);
    posted_.notify_all();
    thread_.RequestStop();
    thread_.Join();
    running_ = false;
}

bool ProcessScanThread::SetConfig(const LaserScanCfg& settings, const DigitizerCFG& digitizer,
                                  const ProcessingCFG& processing, const CalibrationCFG& calibration)
{
    std::lock_guard guard(mutex_);
    // The worker touches its processor only while a request is unfinished.
    if (Pending())
        return false;
    settings_ = settings;
    processor_.SetCFG(digitizer, processing, calibration);
    processor_.SetProcessingRange(settings_.RangeStart, settings_.RangeEnd);
    return true;
}

bool ProcessScanThread::Submit(std::span<const int16_t> samples, float* range, float* position, double timeOffset,
                               double temperatureA, double temperatureB, uint16_t* amplitude, uint8_t* saturated,
                               uint8_t* found)
{
    {
        std::lock_guard guard(mutex_);
        const uint32_t word = posted_.load(std::memory_order_relaxed);
        if (!running_ || (word & kStopBit) || Pending())
            return false;
        // The last request's results go to its variables before anything of the next is kept,
        // also when the caller never looked whether it was done.
        Deliver();
        request_ = Request{samples, timeOffset, temperatureA, temperatureB};
        outputs_ = Outputs{range, position, amplitude, saturated, found};
        const uint32_t last = word & kNumberMask;
        const uint32_t next = last == kNumberMask ? 1 : last + 1;  // 0 stays "none yet"
        // Sequentially consistent, as the worker's announcement and last look before it blocks:
        // either that look sees this request or the look below sees the worker blocked.
        posted_.store(next, std::memory_order_seq_cst);
    }
    if (workerBlocked_.load(std::memory_order_seq_cst) != 0)
        posted_.notify_one();  // only then: a spinning worker needs no system call
    return true;
}

bool ProcessScanThread::IsDone() const
{
    const uint32_t last = LastPosted();
    if (last == 0 || finished_.load(std::memory_order_acquire) != last)
        return false;
    if (delivered_.load(std::memory_order_acquire) != last) {
        std::lock_guard guard(mutex_);
        Deliver();
    }
    return true;
}

void ProcessScanThread::Deliver() const
{
    const uint32_t last = LastPosted();
    if (last == 0 || delivered_.load(std::memory_order_relaxed) == last ||
        finished_.load(std::memory_order_acquire) != last)
        return;
    const PulseResult r = result_;
    if (outputs_.range) *outputs_.range = r.range;
    if (outputs_.position) *outputs_.position = r.position;
    if (outputs_.amplitude) *outputs_.amplitude = r.amplitude;
    if (outputs_.saturated) *outputs_.saturated = r.saturated;
    if (outputs_.found) *outputs_.found = r.found;
    delivered_.store(last, std::memory_order_release);
}

bool ProcessScanThread::WaitDone(uint32_t timeoutMs)
{
    if (!Pending())
        return IsDone();
    const uint32_t last = LastPosted();
    const auto finished = [this, last] { return finished_.load(std::memory_order_seq_cst) == last; };
    PublishCore(callerCore_);
    if (SpinFor(finished, workerCore_, kSpinQuiet, kSpin))
        return IsDone();  // which hands the results over
    std::unique_lock lock(sleepMutex_);
    // Announced before the last look (both sequentially consistent, as the worker's store of
    // `finished_` and its look at `sleepers_`): either this look sees the waveform finished or
    // the worker sees a sleeper and wakes it.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    sleep_.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return IsDone();
}

double ProcessScanThread::GetSNR()
{
    std::lock_guard guard(mutex_);
    if (Pending() || processed_.load(std::memory_order_relaxed) == 0)
        return 0.0;
    // A return's ratio came with the results; any other is rare and worked out here, from the
    // idle processor.
    return result_.found ? snr_ : processor_.ComputeSNR();
}

void ProcessScanThread::Entry(void* self)
{
    static_cast<ProcessScanThread*>(self)->Run();
}

void ProcessScanThread::Run()
{
    uint32_t taken = 0;  // the number of the last request taken
    uint64_t processed = 0;
    for (;;) {
        uint32_t word = posted_.load(std::memory_order_acquire);
        const auto arrived = [&] {
            word = posted_.load(std::memory_order_acquire);
            return (word & kNumberMask) != taken || (word & kStopBit);
        };
        // The next request usually follows within a waveform's time: spin, then block, announced
        // before the last look (see Submit).
        while (!SpinFor(arrived, callerCore_, kSpinQuiet, kSpin)) {
            workerBlocked_.store(1, std::memory_order_seq_cst);
            word = posted_.load(std::memory_order_seq_cst);
            if ((word & kNumberMask) == taken && !(word & kStopBit))
                posted_.wait(word, std::memory_order_acquire);
            workerBlocked_.store(0, std::memory_order_relaxed);
        }
        if ((word & kNumberMask) == taken)
            return;  // stopping with nothing in hand
        taken = word & kNumberMask;
        // The request is the worker's until `finished_` says otherwise: Submit and SetConfig
        // keep off while it is unfinished.
        const Request r = request_;
        PublishCore(workerCore_);
        const PulseResult result =
            processor_.ProcessPulseRangeAndPosition(r.samples, r.timeOffset, r.temperatureA, r.temperatureB);
        // Here, where the processor's buffers are in this core's cache (the builder asks it of
        // every return).
        const double snr = result.found ? processor_.ComputeSNR() : 0.0;
        // Kept beside `finished_`, so the caller that sees the number has the results at hand
        // and copies them into its variables itself (Deliver). Written back to back: the caller
        // reads this line while it waits, and each pause between the writes could hand the line
        // over once more.
        result_ = result;
        snr_ = snr;
        processed_.store(++processed, std::memory_order_relaxed);
        finished_.store(taken, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            // The sleeper holds the lock from its announcement until it waits: taking it here
            // means it waits now, so the notification cannot be missed.
            { std::lock_guard hold(sleepMutex_); }
            sleep_.notify_all();
        }
    }
}

}  // namespace ruve
