/*
 * Hands one archive at a time to ConvertRaa on a separate thread and keeps the outcome where other
 * threads can poll it. Start builds a Job and launches Run on it; Run converts, stores the result
 * through Finish and notifies the listener. The status is shared under mutex_ and the progress
 * through atomics.
 */
#include "data_tools/ConversionWorker.h"

#include <algorithm>

namespace mirrolet {

ConversionWorker::ConversionWorker(const RotationBoxes& rotations, std::function<void()> changed)
    : rotations_(rotations), changed_(std::move(changed))
{
}

ConversionWorker::~ConversionWorker()
{
    if (job_)
        job_->thread.RequestStop();
    Join();
}

bool ConversionWorker::Start(const std::filesystem::path& raa)
{
    if (job_)
        job_->thread.RequestStop();
    // The old thread uses its Job and writes progress_ until it ends, so the join must come before
    // the reset and the zeroing.
    Join();
    job_.reset();
    progress_.bytesRead = 0;
    progress_.inputSize = 0;
    progress_.records = 0;

    auto job = std::make_unique<Job>();
    job->owner = this;
    job->input = raa;
    job->csv = CsvPathFor(raa);
    {
        std::lock_guard lock(mutex_);
        status_.state = State::Converting;
        status_.text = kTextConverting;
        status_.input = job->input;
        status_.csv = job->csv;
        status_.stopped = false;
        ++status_.jobs;
    }
    if (!job->thread.Start(&ConversionWorker::Run, job.get())) {
        std::lock_guard lock(mutex_);
        status_.state = State::Failed;
        status_.text = "ERROR - Cannot start the conversion thread";
        return false;
    }
    job_ = std::move(job);
    return true;
}

void ConversionWorker::Stop()
{
    if (job_ && !job_->finished.load()) {
        job_->thread.RequestStop();
        return;
    }
    progress_.bytesRead = 0;
}

void ConversionWorker::Join()
{
    if (job_ && job_->thread.IsStarted())
        job_->thread.Join();
}

ConversionWorker::Status ConversionWorker::CurrentStatus() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

bool ConversionWorker::Running() const
{
    std::lock_guard lock(mutex_);
    return status_.state == State::Converting;
}

int ConversionWorker::Percent() const
{
    const uint64_t size = progress_.inputSize.load();
    if (size == 0)
        return 0;
    // Clamped so that an archive growing while it is read stays at 100. With 1023 of 2048 bytes
    // read, 102300 / 2048 gives 49.
    const uint64_t done = std::min(progress_.bytesRead.load(), size);
    return static_cast<int>(done * 100 / size);
}

void ConversionWorker::Run(void* argument)
{
    // Works from the argument, not from job_: the new thread can get here before Start has stored
    // the job there.
    auto* job = static_cast<Job*>(argument);
    ConversionWorker* self = job->owner;
    self->Notify();
    const ConversionResult result = ConvertRaa(
        job->input, job->csv, self->rotations_, [job] { return job->thread.StopRequested(); }, &self->progress_);
    self->Finish(result);
    job->finished = true;
    self->Notify();
}

void ConversionWorker::Finish(const ConversionResult& result)
{
    std::lock_guard lock(mutex_);
    // A stopped conversion comes back with ok set, so it ends as Done; the stopped flag tells it
    // from a full one.
    status_.state = result.ok ? State::Done : State::Failed;
    status_.text = result.message;
    status_.stopped = result.stopped;
    status_.skipped = result.skipped;
}

void ConversionWorker::Notify()
{
    if (changed_)
        changed_();
}

}  // namespace mirrolet
