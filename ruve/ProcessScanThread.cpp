#include "ruve/ProcessScanThread.h"

#include <chrono>
#include <thread>

namespace ruve {

namespace {

// Pause hints before the first offer of the core, and between later offers (a pause is some
// 10 to 150 cycles).
constexpr uint32_t kPauses = 256;
constexpr uint32_t kPausesBetweenYields = 32;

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

// Waits for `ready` without blocking for up to `limit`; `ready`'s last answer. First a bounded
// number of pause hints (the other side usually answers within a waveform's time), then pauses
// with the core offered to another thread every few passes: on a loaded machine the thread
// waited for may be waiting for this very core. The caller blocks when this gives up.
template <typename Ready>
bool SpinFor(Ready ready, std::chrono::microseconds limit)
{
    for (uint32_t pass = 0; pass < kPauses; ++pass) {
        if (ready())
            return true;
        CpuRelax();
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (uint32_t pass = 1;; ++pass) {
        if (ready())
            return true;
        CpuRelax();
        if (pass % kPausesBetweenYields == 0) {
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() >= until)
                return ready();
        }
    }
}

}  // namespace

ProcessScanThread::ProcessScanThread(MessageSink* hook, const std::filesystem::path& pulseFile)
    : processor_(hook, pulseFile), thread_(kThreadName, 0, Thread::kDefaultStackSize)
{
}

ProcessScanThread::~ProcessScanThread()
{
    Stop();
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
        request_ = Request{samples, range, position, timeOffset, temperatureA, temperatureB, amplitude, saturated, found};
        const uint32_t last = word & kNumberMask;
        const uint32_t next = last == kNumberMask ? 1 : last + 1;  // 0 stays "none yet"
        posted_.store(next, std::memory_order_release);
    }
    posted_.notify_one();  // no system call while the worker spins
    return true;
}

bool ProcessScanThread::IsDone() const
{
    const uint32_t last = LastPosted();
    return last != 0 && finished_.load(std::memory_order_acquire) == last;
}

bool ProcessScanThread::WaitDone(uint32_t timeoutMs)
{
    if (!Pending())
        return IsDone();
    const uint32_t last = LastPosted();
    const auto finished = [this, last] { return finished_.load(std::memory_order_seq_cst) == last; };
    if (SpinFor(finished, kSpin))
        return true;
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
    return processor_.ComputeSNR();
}

void ProcessScanThread::Entry(void* self)
{
    static_cast<ProcessScanThread*>(self)->Run();
}

void ProcessScanThread::Run()
{
    uint32_t taken = 0;  // the number of the last request taken
    for (;;) {
        uint32_t word = posted_.load(std::memory_order_acquire);
        const auto arrived = [&] {
            word = posted_.load(std::memory_order_acquire);
            return (word & kNumberMask) != taken || (word & kStopBit);
        };
        // The next request usually follows within a waveform's time: spin, then sleep.
        while (!SpinFor(arrived, kSpin))
            posted_.wait(word, std::memory_order_acquire);
        if ((word & kNumberMask) == taken)
            return;  // stopping with nothing in hand
        taken = word & kNumberMask;
        // The request is the worker's until `finished_` says otherwise: Submit and SetConfig
        // keep off while it is unfinished.
        const Request r = request_;
        const PulseResult result =
            processor_.ProcessPulseRangeAndPosition(r.samples, r.timeOffset, r.temperatureA, r.temperatureB);
        if (r.range) *r.range = result.range;
        if (r.position) *r.position = result.position;
        if (r.amplitude) *r.amplitude = result.amplitude;
        if (r.saturated) *r.saturated = result.saturated;
        if (r.found) *r.found = result.found;
        processed_.fetch_add(1, std::memory_order_relaxed);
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
