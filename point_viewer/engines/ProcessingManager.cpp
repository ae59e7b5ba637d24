// Pollenar's processing manager: its start and stop, the message queue, the job's state and its progress.
#include "point_viewer/engines/ProcessingManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "point_viewer/engines/LasLayerLoad.h"
#include "point_viewer/engines/ProcessingManagerInternal.h"
#include "point_viewer/engines/ViewerPoint.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/files/PlaybackFile.h"
#include "processing/HousingGeometry.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/RawFormat.h"
#include "processing/ScanProcessor.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace pollenar {

ProcessingManager::ProcessingManager(ManagerOptions options) : options_(std::move(options))
{
    if (options_.pulseFile.empty())
        options_.pulseFile = ScanProcessor::DefaultPulseFile();
    // The sink is made before the controller, which is given a plain pointer to it.
    errors_ = std::make_unique<ErrorSink>(*this);
    controller_ = std::make_unique<Controller>(errors_.get(), options_.pulseFile);
    controller_->core.SetTemplateRequired(false);
    // The merged points go straight from the engines into the layer, where the viewer's own
    // filters run; the controller's filters do not.
    controller_->core.SetMergeStep(
        [this](std::span<const MergedRun> runs, uint32_t count) { PublishMerged(runs, count); });
    controller_->core.SetFilterStep([](::PtArray&, const ::FilterParams&) {});
}

// The order matters: the job is stopped, then the worker is joined, and only then does the
// controller go. Its merge step calls back into this object, so it is destroyed here, while the
// other members still exist.
ProcessingManager::~ProcessingManager()
{
    Stop();
    {
        std::lock_guard lock(lock_);
        running_ = false;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
    controller_.reset();
}

// Builds the main array, the engines and the filter tables before the worker thread, so a failure
// returns with no thread to join. Call it once: assigning to a thread object that is still
// joinable terminates the program.
bool ProcessingManager::Start()
{
    {
        // This short-lived processor only shows whether the template loads; it has no sink, and
        // the result is kept in templateLoaded_.
        ScanProcessor probe(nullptr, options_.pulseFile);
        templateLoaded_ = probe.TemplateLoaded();
    }
    const int engines = ProcessingMCoreThread::ResolveEngineCount(options_.engines);
    const uint64_t room = uint64_t{ProcessingMCoreThread::EngineRoom(engines, options_.maxLines, options_.maxWaveforms)};
    // One record per waveform in the viewer's passes: the main array takes every engine's points.
    if (!controller_->main.Build(static_cast<uint32_t>(std::min<uint64_t>(room * static_cast<uint64_t>(engines) + 1, UINT32_MAX))) ||
        !controller_->core.StartEngines(controller_->main, engines, options_.maxLines, options_.maxWaveforms)) {
        Post("ERROR: Initializing Processing Engines!");
        return false;
    }
    if (!filter_.Init()) {
        Post("ERROR: Building Clutter Filter Memory!");
        return false;
    }
    {
        std::lock_guard lock(lock_);
        // Set before the thread exists, so the worker cannot find it still false.
        running_ = true;
    }
    worker_ = std::thread(&ProcessingManager::WorkerLoop, this);
    return true;
}

int ProcessingManager::EngineCount() const
{
    return controller_->core.EngineCount();
}

void ProcessingManager::Post(std::string text)
{
    // Queued and announced under one lock: the sink cannot be swapped away mid-call.
    std::lock_guard lock(lock_);
    messages_.push_back(std::move(text));
    // The call carries no text and runs with lock_ held; the receiver collects the messages
    // through TakeMessage, which takes the same lock.
    if (sink_)
        sink_->MessagesWaiting();
}

void ProcessingManager::SetMessageSink(std::shared_ptr<JobMessageSink> sink)
{
    std::lock_guard lock(lock_);
    sink_ = std::move(sink);
    // Start-up errors come before any window exists: they wait for the first sink.
    if (sink_ && !messages_.empty())
        sink_->MessagesWaiting();
}

bool ProcessingManager::TakeMessage(std::string& text)
{
    std::lock_guard lock(lock_);
    if (messages_.empty())
        return false;
    text = std::move(messages_.front());
    messages_.pop_front();
    return true;
}

void ProcessingManager::SetOutputArray(PtArray* points)
{
    std::lock_guard lock(lock_);
    output_ = points;
}

bool ProcessingManager::IsProcessing() const
{
    std::lock_guard lock(lock_);
    return active_;
}

bool ProcessingManager::IsLasBusy() const
{
    std::lock_guard lock(lock_);
    return lasBusy_;
}

void ProcessingManager::SetLasBusy(bool busy)
{
    std::lock_guard lock(lock_);
    // While a job is active the flag can be raised but not lowered from here; a request to lower
    // it is ignored.
    if (!active_ || busy)
        lasBusy_ = busy;
}

bool ProcessingManager::IsRefilterBusy() const
{
    std::lock_guard lock(lock_);
    return refilterBusy_;
}

void ProcessingManager::SetRefilterBusy(bool busy)
{
    std::lock_guard lock(lock_);
    // Follows the same rule as SetLasBusy.
    if (!active_ || busy)
        refilterBusy_ = busy;
}

uint64_t ProcessingManager::JobId() const
{
    std::lock_guard lock(lock_);
    return jobId_;
}

void ProcessingManager::NoteRefused()
{
    std::lock_guard lock(lock_);
    loadRefused_ = true;
}

bool ProcessingManager::LoadRefused() const
{
    std::lock_guard lock(lock_);
    return loadRefused_;
}

bool ProcessingManager::FinishPending() const
{
    std::lock_guard lock(lock_);
    return finished_;
}

bool ProcessingManager::TakeFinished()
{
    std::lock_guard lock(lock_);
    // Reading and clearing under one lock gives each finish to a single caller; FinishPending
    // looks without taking it.
    const bool finished = finished_;
    finished_ = false;
    return finished;
}

// Copies the job's state under the lock and asks the controller for its fraction after releasing
// it, so lock_ is not held during that call. Work other than a raw pass or a LAS load keeps the
// default fraction.
JobProgress ProcessingManager::GetProgress()
{
    uint8_t command = 0;
    Work work = Work::None;
    double las = 0.0;
    {
        std::lock_guard lock(lock_);
        command = command_;
        work = work_;
        const uint32_t total = lasTotal_.load(std::memory_order_relaxed);
        // A total of 0 gives 0 instead of a division by zero; 250,000 of 1,000,000 records give
        // 0.25.
        las = total ? static_cast<double>(lasRead_.load(std::memory_order_relaxed)) / total : 0.0;
    }
    JobProgress progress;
    progress.command = command;
    if (work == Work::RawPass)
        progress.fraction = controller_->core.PassFraction();
    else if (work == Work::Las)
        progress.fraction = las;
    return progress;
}

bool ProcessingManager::ProgressChanged(std::string& text, double& percent)
{
    std::lock_guard lock(lock_);
    if (!progressChanged_)
        return false;
    // Each change is handed out once, and only the latest: changes between two calls merge into
    // one.
    progressChanged_ = false;
    text = progressText_;
    percent = progressPercent_;
    return true;
}

void ProcessingManager::Stop()
{
    std::string report;
    bool active = false;
    {
        std::lock_guard lock(lock_);
        report = TakeReportLocked();  // the stopped load says what it could not read
        active = active_;
        // With no job active this stays false, and the return below leaves the stop signals
        // untouched, so a later job does not start out cancelled.
        stopRequested_ = active_;
    }
    // Posted after the block above because Post takes lock_ itself.
    if (!report.empty())
        Post(report);
    if (!active)
        return;
    // The job may be in a load, a clutter run or an engine pass, so all three are told to end
    // before the wait.
    lasStop_.store(true);
    filter_.Abort();
    controller_->core.Stop();
    // The wait is limited to 10 seconds and its result is not used, so the job can still be active
    // when Stop returns; IsProcessing tells.
    WaitUntilIdle(10'000);
}

bool ProcessingManager::WaitUntilIdle(uint32_t timeoutMs)
{
    std::unique_lock lock(lock_);
    // The predicate's value is returned, so an idle manager gives true at once and false means a
    // job was still active when the time ran out.
    return changed_.wait_for(lock, platform::RealWaitFor(timeoutMs), [this] { return !active_; });
}

}  // namespace pollenar
