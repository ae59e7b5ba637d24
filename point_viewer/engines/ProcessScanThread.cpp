/*
 * Runs a scan processor on a worker thread that takes one waveform at a time from a single job
 * slot. Request fills the slot and wakes the worker, which copies the job, processes it without
 * the lock and writes the results through the caller's pointers. One mutex guards the slot and the
 * state flags, so that configuring the processor and using it exclude each other.
 */
#include "point_viewer/engines/ProcessScanThread.h"

#include <cstring>
#include <string>
#include <system_error>

#include <pthread.h>

namespace pollenar {

float ScanSettingsRecord::ProcessingStart() const
{
    float v = 0.0f;
    // Offset 18 is not a multiple of four, so the float may be misaligned; copying its bytes
    // avoids a misaligned read.
    std::memcpy(&v, bytes.data() + 18, sizeof v);
    return v;
}

float ScanSettingsRecord::ProcessingEnd() const
{
    float v = 0.0f;
    std::memcpy(&v, bytes.data() + 22, sizeof v);
    return v;
}

void ScanSettingsRecord::SetProcessingRange(float start, float end)
{
    std::memcpy(bytes.data() + 18, &start, sizeof start);
    std::memcpy(bytes.data() + 22, &end, sizeof end);
}

ProcessScanThread::ProcessScanThread(MessageSink* messages, const std::filesystem::path& pulseFile)
    : processor_(messages, pulseFile)
{
}

ProcessScanThread::~ProcessScanThread()
{
    {
        // Changed under the lock so the worker cannot miss it between its check and its wait. A
        // job in progress is finished before the join returns, so its result variables must last
        // until then; a waiting one is discarded.
        std::lock_guard hold(lock_);
        running_ = false;
    }
    signal_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ProcessScanThread::Start()
{
    if (thread_.joinable())
        return false;
    try {
        thread_ = std::thread(&ProcessScanThread::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool ProcessScanThread::Configure(const ScanSettingsRecord& record, const DigitizerCFG& digitizer,
                                  const ProcessingCFG& processing, const CalibrationCFG& calibration)
{
    std::lock_guard hold(lock_);
    // The lock is held to the end, so no request can start on a half-configured processor.
    if (waiting_ || processing_)
        return false;  // the worker has the processor
    record_ = record;
    // The record's window is the one processed with: the blocks' own is the recording's.
    ProcessingCFG windowed = processing;
    windowed.ProcessingStart = record.ProcessingStart();
    windowed.ProcessingEnd = record.ProcessingEnd();
    processor_.SetCFG(digitizer, windowed, calibration);
    return processor_.AllocateBuffers();
}

bool ProcessScanThread::Request(std::span<const int16_t> samples, float* range, float* position, double timeOffset,
                                double ta, double tb, uint16_t* amplitude, uint8_t* saturated, uint8_t* valid)
{
    bool wasWaiting = false;
    {
        std::lock_guard hold(lock_);
        // Lowered under the lock together with filling the slot: a worker just finishing the
        // previous job then sees waiting_ and leaves the flag down.
        done_.store(false, std::memory_order_release);
        job_ = {samples, range, position, timeOffset, ta, tb, amplitude, saturated, valid};
        // Only the slot counts: while the worker computes an earlier job the slot is free, and the
        // request is accepted with true.
        wasWaiting = waiting_;
        waiting_ = true;
    }
    signal_.notify_one();
    return !wasWaiting;
}

void ProcessScanThread::Run()
{
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock hold(lock_);
            signal_.wait(hold, [this] { return waiting_ || !running_; });
            if (!running_)
                return;
            // The copy lets a new request fill the slot while this job runs.
            job = job_;
            waiting_ = false;
            processing_ = true;
        }
        double at = 0.0;
        float metres = 0.0f;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, valid = 0;
        processor_.ProcessPulse(job.samples, at, amplitude, saturated, valid);
        // The range is worked out whatever the valid flag says; callers look at it first.
        processor_.ApplyTimeAndRange(at, metres, job.timeOffset, job.ta, job.tb);
        if (job.range)
            *job.range = metres;
        if (job.position)
            *job.position = static_cast<float>(at);
        if (job.amplitude)
            *job.amplitude = amplitude;
        if (job.saturated)
            *job.saturated = saturated;
        if (job.valid)
            *job.valid = valid;
        // The results are written before the flag's release store, so a caller that sees IsDone
        // can read them.
        std::lock_guard hold(lock_);
        processing_ = false;
        // A request that came while this one ran waits: its done flag is its own.
        if (!waiting_)
            done_.store(true, std::memory_order_release);
    }
}

}  // namespace pollenar
