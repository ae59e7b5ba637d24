#include "ruve/ProcessScanThread.h"

#include <chrono>
#include <thread>

namespace ruve {

namespace {

// True once `ready` holds, looking for up to `limit`; `between` runs between looks.
template <typename Ready, typename Between>
bool LookFor(Ready ready, std::chrono::microseconds limit, Between between)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (uint32_t pass = 1;; ++pass) {
        if (ready())
            return true;
        between();
        if (pass % 32 == 0 && std::chrono::steady_clock::now() >= until)
            return ready();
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
    if (running_ || stopping_)
        return false;
    running_ = thread_.Start(&ProcessScanThread::Entry, this);
    return running_;
}

void ProcessScanThread::Stop()
{
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.RequestStop();
    thread_.Join();
    std::lock_guard guard(mutex_);
    running_ = false;
    finished_.notify_all();
}

bool ProcessScanThread::SetConfig(const LaserScanCfg& settings, const DigitizerCFG& digitizer,
                                  const ProcessingCFG& processing, const CalibrationCFG& calibration)
{
    std::lock_guard guard(mutex_);
    if (pending_)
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
        if (pending_.load(std::memory_order_relaxed) || !running_ || stopping_)
            return false;
        request_ = Request{samples, range, position, timeOffset, temperatureA, temperatureB, amplitude, saturated, found};
        done_.store(false, std::memory_order_release);
        pending_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    return true;
}

bool ProcessScanThread::WaitDone(uint32_t timeoutMs)
{
    if (LookFor([this] { return IsDone(); }, kSpin, [] { std::this_thread::yield(); }))
        return true;
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !pending_ || !running_; });
    return IsDone();
}

double ProcessScanThread::GetSNR()
{
    std::lock_guard guard(mutex_);
    if (pending_ || processed_.load(std::memory_order_relaxed) == 0)
        return 0.0;
    return processor_.ComputeSNR();
}

void ProcessScanThread::Entry(void* self)
{
    static_cast<ProcessScanThread*>(self)->Run();
}

void ProcessScanThread::Run()
{
    for (;;) {
        // The next request usually follows at once: look for it before sleeping.
        LookFor([this] { return pending_.load(std::memory_order_acquire); }, kSpin, [] { std::this_thread::yield(); });
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return pending_.load(std::memory_order_relaxed) || stopping_; });
        if (!pending_.load(std::memory_order_relaxed))
            return;  // stopping with nothing in hand
        const Request r = request_;
        // The request is the worker's until it is done: Submit and SetConfig keep off while
        // pending_ is set, so the processor is used without the lock.
        lock.unlock();
        const PulseResult result =
            processor_.ProcessPulseRangeAndPosition(r.samples, r.timeOffset, r.temperatureA, r.temperatureB);
        if (r.range) *r.range = result.range;
        if (r.position) *r.position = result.position;
        if (r.amplitude) *r.amplitude = result.amplitude;
        if (r.saturated) *r.saturated = result.saturated;
        if (r.found) *r.found = result.found;
        lock.lock();
        processed_.fetch_add(1, std::memory_order_release);
        pending_.store(false, std::memory_order_release);
        done_.store(true, std::memory_order_release);
        finished_.notify_all();
        if (stopping_)
            return;
    }
}

}  // namespace ruve
