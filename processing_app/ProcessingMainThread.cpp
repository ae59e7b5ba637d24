// The job loop: the thread, the hand-over, the folder job's turn, the attempts and the status reads.
#include "processing_app/ProcessingMainThread.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "processing_app/JobHost.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/ProcessingMainThreadHelpers.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;
using job_thread::HandedKey;

namespace {

// Why a list holds nothing to process, e.g. "3 recordings found: 3 done already".
std::string NothingToDoText(const ListCounts& c)
{
    std::string text = std::to_string(c.found) + (c.found == 1 ? " recording found" : " recordings found");
    const std::pair<int, const char*> reasons[] = {
        {c.withOutputs, " done already"},
        {c.incomplete, " still being written"},
        {c.waiting, " to be tried again after the others"},
        {c.givenUp, " given up for this job (refused, or tried three times)"},
        {c.sameOutputs, " refused for another recording's output names"},
        {c.damagedRecord, " refused beside a damaged record of their outputs' makers"},
        {c.cutShort, " cut short (no trailer, no longer written)"},
    };
    const char* separator = ": ";
    for (const auto& [count, reason] : reasons) {
        if (count == 0)
            continue;
        text += separator + std::to_string(count) + reason;
        separator = ", ";
    }
    return text;
}

}  // namespace

ProcessingMainThread::ProcessingMainThread(StatusThread& log, std::unique_ptr<JobController> controller,
                                           E57Files* manager, JobHost* host, JobThreadTiming timing)
    : log_(log), controller_(std::move(controller)), manager_(manager), host_(host), timing_(timing)
{
    job_.OutputVariants = 3;
    files_.reserve(kMaxListedFiles);
    thread_.Start(&ProcessingMainThread::Entry, this);
}

ProcessingMainThread::~ProcessingMainThread()
{
    EndThread();
    if (controller_)
        controller_->Stop();
}

void ProcessingMainThread::EndThread()
{
    thread_.RequestStop();
    gate_.notify_all();
    thread_.Join();
}

void ProcessingMainThread::Entry(void* self)
{
    static_cast<ProcessingMainThread*>(self)->Run();
}

void ProcessingMainThread::HandOver(const ProcessingSettings& settings, const std::string& outputSuffix, uint8_t jobKind,
                                    const fs::path& scriptPath)
{
    {
        std::lock_guard lock(lock_);
        outputSuffix_ = outputSuffix;
        kind_ = jobKind;
        job_ = settings;
        scriptPath_ = scriptPath;
        firstPass_ = true;
        lastPatternLine_ = false;
        singleScan_ = false;
        multiScan_ = false;
        failed_.clear();
        waitingRetries_ = 0;
        reportedClashes_.clear();
        reportedDamage_.clear();
        handed_.clear();
        reportedHandedOut_.clear();
        reportedCut_.clear();
        refusedScriptLines_.clear();
        summary_ = JobSummary{};
        awaitingAggregation_.clear();
        stopped_ = false;
        lastIdleCounts_.reset();
        generation_.fetch_add(1);  // under the lock: NextFile sees the record and the count together
    }
    log_.ForgetRecordings();
    {
        std::lock_guard gate(gateLock_);
        run_ = true;
    }
    gate_.notify_all();
}

void ProcessingMainThread::Run()
{
    log_.Log("Initializing Memory ...");
    if (controller_ && controller_->StartEngines()) {
        memoryReady_ = true;
        log_.Log("Memory Initialization Complete.");
    } else {
        if (host_)
            host_->ShowError("ERROR, allocating memory for point array!");
        log_.LogLevel(kLevelError, "ERROR: Initializing processing Engines!");
    }
    {
        std::unique_lock gate(gateLock_);
        while (!run_ && !thread_.StopRequested())
            gate_.wait_for(gate, std::chrono::milliseconds(200));
    }
    while (!thread_.StopRequested()) {
        uint8_t kind;
        bool stopped;
        {
            std::lock_guard lock(lock_);
            kind = kind_;
            stopped = stopped_;
        }
        if (stopped) {
            std::unique_lock gate(gateLock_);
            while (!run_ && !thread_.StopRequested())
                gate_.wait_for(gate, std::chrono::milliseconds(200));
            continue;
        }
        if (kind == kScriptJob)
            RunScript();
        else
            RunFolderJob();
    }
}

void ProcessingMainThread::RunFolderJob()
{
    const uint64_t generation = generation_.load();
    RebuildFileList();
    bool unchanged = false;
    {
        std::lock_guard lock(lock_);
        // A folder that stays as it was is reported once, not at every look.
        const bool nothing = std::none_of(files_.begin(), files_.end(), [](const JobFileEntry& e) { return e.Waiting(); });
        unchanged = nothing && lastIdleCounts_ && *lastIdleCounts_ == counts_;
        if (nothing)
            lastIdleCounts_ = counts_;
        else
            lastIdleCounts_.reset();
    }
    if (unchanged) {
        NoteIdleLook();
        Idle(timing_.idleMs);
        return;
    }
    log_.Log("Building File List ... ");
    if (!NextFile(generation)) {
        if (!NewJobWaiting(generation)) {
            NoteIdleLook();
            Idle(timing_.idleMs);
        }
        return;
    }
    // A recording's outputs are recorded while the engines process the next one: the list is
    // rebuilt and the next recording handed over as soon as the controller is done with the last
    // and its outputs are checked; that one stays in progress (no rebuild lists it again, no
    // watcher takes it for finished) until its outputs are recorded.
    for (;;) {
        WaitUntilFree(timing_.folderPollMs);
        if (const std::optional<bool> next = HandOverWhileWriting(generation)) {
            if (!*next)
                return;
            continue;
        }
        WaitWhileBusy(timing_.folderPollMs);
        const std::optional<FinishedTurn> turn = TakeFinishedTurn(generation);
        if (!turn) {
            FinishCurrent(true);
            return;  // a new job: the recording is its business now
        }
        bool next = false;
        if (!NewJobWaiting(generation)) {
            RebuildFileList();
            if (AnyQueued()) {
                log_.Log("Building File List ... ");
                next = NextFile(generation);
            }
        }
        FinishTurn(*turn);
        if (!next)
            return;
    }
}

// The controller writes the outputs of the recording handed over last and takes the next one
// meanwhile: the next is handed over first, so the engines work while the files are written,
// and the last one's outputs are checked and recorded once they are. No value when the
// controller is idle (or a new job waits): the turn goes as usual. Else whether a next
// recording was handed over.
//
// The next recording is the first the list holds: the list was made while the engines
// processed the last one (below), so they do not wait for a look at the folder between two
// recordings - a look that reads every recording's outputs' state and grows with the folder.
// A first waiting recording removed since, or now of another size, has the folder looked at
// first (one rewritten at its size is simply processed as it now is); a run
// without the window also takes the recording's outputs' lock at the hand-over and looks under
// it whether another job made them meanwhile.
std::optional<bool> ProcessingMainThread::HandOverWhileWriting(uint64_t generation)
{
    if (!controller_ || thread_.StopRequested() || !controller_->IsBusy() || NewJobWaiting(generation))
        return std::nullopt;
    std::optional<FinishedTurn> current = CurrentTurn(generation);
    if (!current)
        return std::nullopt;
    FinishedTurn turn = std::move(*current);
    writing_ = turn.path;
    // A recording removed or resized since the list was made is looked at again first.
    if (!FirstQueuedAsListed())
        RebuildFileList();
    const bool next = AnyQueued() && NextFile(generation);
    while (!controller_->WaitUntilFinished(turn.path, timing_.folderPollMs))
        if (thread_.StopRequested()) {
            writing_.clear();
            return false;  // the thread ends: nothing more is recorded
        }
    writing_.clear();
    if (next) {
        std::lock_guard lock(lock_);
        log_.ForRecording(currentFile_);
    }
    const std::optional<FinishedRecording> finished = controller_->Finished(turn.path);
    if (finished) {
        turn.result = finished->result;
        CaseFreeFiles outputs;
        turn.written = CheckOutputs(turn.path, turn.job, std::nullopt, outputs, outputChecks_);
        if (!turn.result.refused && turn.written.complete)
            turn.points = finished->validPoints;
    } else {
        turn.result.reason = "its result was not kept";
        turn.written.reason = turn.result.reason;
    }
    FinishTurn(turn);
    // The next look at the folder, while the engines process the recording just handed over:
    // the recording finished here is done in it, and what came meanwhile is listed.
    if (next && !NewJobWaiting(generation)) {
        std::string processing;
        {
            std::lock_guard lock(lock_);
            processing = currentFile_;
        }
        RebuildFileList(processing);
    }
    return next;
}

bool ProcessingMainThread::FirstQueuedAsListed() const
{
    std::string path;
    uint64_t size = 0;
    {
        std::lock_guard lock(lock_);
        const auto it = std::find_if(files_.begin(), files_.end(),
                                     [](const JobFileEntry& e) { return e.Waiting(); });
        if (it == files_.end())
            return true;
        path = it->path;
        size = it->size;
    }
    std::error_code ec;
    const uintmax_t now = fs::file_size(path, ec);
    return !ec && now == size;
}

void ProcessingMainThread::WaitUntilFree(uint32_t pollMs)
{
    while (controller_ && !controller_->IsFree() && !thread_.StopRequested())
        controller_->WaitUntilFree(pollMs);
}

bool ProcessingMainThread::AnyQueued() const
{
    std::lock_guard lock(lock_);
    return std::any_of(files_.begin(), files_.end(),
                       [](const JobFileEntry& e) { return e.Waiting(); });
}

std::optional<ProcessingMainThread::FinishedTurn> ProcessingMainThread::CurrentTurn(uint64_t generation)
{
    std::lock_guard lock(lock_);
    if (generation_.load() != generation)
        return std::nullopt;
    FinishedTurn turn;
    turn.job = job_;
    turn.path = currentFile_;
    turn.index = currentIndex_;
    return turn;
}

std::optional<ProcessingMainThread::FinishedTurn> ProcessingMainThread::TakeFinishedTurn(uint64_t generation)
{
    std::optional<FinishedTurn> current = CurrentTurn(generation);
    if (!current)
        return std::nullopt;
    FinishedTurn turn = std::move(*current);
    // Read before the next hand-over replaces them; the points once the outputs are found complete.
    turn.result = controller_ ? controller_->LastResult() : JobFileResult{};
    CaseFreeFiles outputs;
    turn.written = CheckOutputs(turn.path, turn.job, std::nullopt, outputs, outputChecks_);
    if (!turn.result.refused && turn.written.complete)
        turn.points = controller_ ? controller_->LastValidPoints() : 0;
    return turn;
}

void ProcessingMainThread::FinishTurn(const FinishedTurn& turn)
{
    const std::string& path = turn.path;
    const ProcessingSettings& job = turn.job;
    const OutputsCheck& written = turn.written;
    if (turn.result.refused) {
        GiveUp(path, turn.result.reason);
    } else if (!written.complete) {
        const std::string error = "its outputs were not written: " + written.reason;
        Failed(path, error.c_str());
    } else {
        Succeeded(path);
        // Which recording made these files is known now and only now: a recording whose
        // name differs only in letter case could take them for its own at a later look.
        const std::optional<std::vector<fs::path>> made = OutputFiles(path, job);
        if (made) {
            if (const std::string error = RecordOutputsMade(path, *made, turn.result.digest); !error.empty())
                log_.LogLevel(kLevelWarning, "Warning: which recording made the outputs of %s could not be recorded: %s",
                              path.c_str(), error.c_str());
        }
        std::lock_guard lock(lock_);
        ++summary_.processed;
        summary_.points += turn.points;
        summary_.files += OutputFileCount(job);
    }
    if (controller_)
        controller_->OutputsRecorded(path);
    // Only now is it finished: whoever sees it so sees its outputs checked and recorded.
    FinishEntry(turn.index, path);
}

void ProcessingMainThread::FinishEntry(int index, const std::string& path)
{
    {
        std::lock_guard lock(lock_);
        // The list may have been compacted since (a rebuild keeps the entries in progress, in
        // their order, at its front): the entry is found by its path.
        auto it = index >= 0 && index < static_cast<int>(files_.size()) &&
                          files_[static_cast<std::size_t>(index)].path == path
                      ? files_.begin() + index
                      : std::find_if(files_.begin(), files_.end(),
                                     [&](const JobFileEntry& e) { return e.inProgress && e.path == path; });
        if (it == files_.end())
            return;
        it->inProgress = false;
        it->done = true;
        CountQueued();
    }
    NoteChange();
}

void ProcessingMainThread::NoteIdleLook()
{
    {
        // Counted with the change, so whoever sees the look also sees the change.
        std::lock_guard lock(changeLock_);
        idleLooks_.fetch_add(1);
        ++changes_;
    }
    changed_.notify_all();
}

void ProcessingMainThread::NoteChange()
{
    {
        std::lock_guard lock(changeLock_);
        ++changes_;
    }
    changed_.notify_all();
}

uint64_t ProcessingMainThread::Changes() const
{
    std::lock_guard lock(changeLock_);
    return changes_;
}

bool ProcessingMainThread::WaitForChange(uint64_t seen, uint32_t timeoutMs) const
{
    std::unique_lock lock(changeLock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return changes_ != seen; });
}

bool ProcessingMainThread::NextFile(std::optional<uint64_t> generation)
{
    ProcessingSettings settings;
    std::string path, suffix;
    uint32_t flags;
    uint8_t kind;
    bool aggregate;
    {
        std::lock_guard lock(lock_);
        if (generation && *generation != generation_.load())
            return false;  // the record is a newer job's
        auto it = std::find_if(files_.begin(), files_.end(),
                               [](const JobFileEntry& e) { return e.Waiting(); });
        if (it == files_.end()) {
            log_.LogContinue(" No files found for processing (%s).", NothingToDoText(counts_).c_str());
            return false;
        }
        it->inProgress = true;
        it->done = false;
        if (writing_.empty())  // else once that recording is finished
            log_.ForRecording(it->path);
        currentFile_ = it->path;
        currentIndex_ = static_cast<int>(it - files_.begin());
        aggregate = kind_ == kScriptJob && (singleScan_ || multiScan_);
        if (!aggregate)
            outputSuffix_.clear();
        settings = job_;
        suffix = outputSuffix_;
        flags = firstPass_ ? kFlagsFirstPass : kFlagsRefilter;
        kind = kind_;
        path = currentFile_;
        if (kind == kFolderJob || flags == kFlagsFirstPass)
            ++handed_[HandedKey(path, settings, kind)];
    }
    if (!controller_ || !controller_->ProcessFile(path, settings, flags, suffix, kind, aggregate)) {
        // Refused (the controller said why).
        FinishCurrent(true);
        if (kind == kFolderJob) {
            // A recording refused for what it is (unreadable, too large, a scan mode the engines
            // do not process) would be refused again.
            const JobFileResult result = controller_ ? controller_->LastResult() : JobFileResult{};
            if (result.refused && !result.reason.empty())
                GiveUp(path, result.reason);
            else
                Failed(path, "the processing controller refused it");
        }
        return false;
    }
    {
        std::lock_guard lock(lock_);
        active_ = true;
    }
    NoteChange();
    return true;
}

void ProcessingMainThread::FinishCurrent(bool done)
{
    {
        std::lock_guard lock(lock_);
        if (currentIndex_ < 0 || currentIndex_ >= static_cast<int>(files_.size()) ||
            files_[static_cast<std::size_t>(currentIndex_)].path != currentFile_)
            return;
        JobFileEntry& e = files_[static_cast<std::size_t>(currentIndex_)];
        e.inProgress = false;
        if (done)
            e.done = true;
        CountQueued();
    }
    NoteChange();
}

void ProcessingMainThread::CountQueued()
{
    // A recording waiting for another attempt counts as queued: a run that ends when nothing
    // is queued still gives it its attempts.
    queued_ = waitingRetries_ + static_cast<int>(std::count_if(files_.begin(), files_.end(), [](const JobFileEntry& f) {
                  return !f.path.empty() && !f.done;
              }));
}

void ProcessingMainThread::Failed(const std::string& path, const char* error)
{
    std::lock_guard lock(lock_);
    auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedRecording& f) { return f.path == path; });
    if (it == failed_.end())
        it = failed_.insert(failed_.end(), FailedRecording{path, 0});
    ++it->attempts;
    if (it->attempts < kMaxAttempts) {
        ++waitingRetries_;
        CountQueued();
    }
    if (it->attempts >= kMaxAttempts)
        ++summary_.failures;
    if (it->attempts >= kMaxAttempts)
        log_.LogLevel(kLevelWarning,
                      "Warning: %s was not processed after %d attempts (last error: %s); it is taken again when the "
                      "job is started again",
                      path.c_str(), it->attempts, error);
    else if (it->attempts == 1)  // said once: the next tries end in the line above
        log_.LogLevel(kLevelWarning,
                      "Warning: %s was not processed (%s); it is taken again after the other recordings, %d times in "
                      "all",
                      path.c_str(), error, kMaxAttempts);
}

void ProcessingMainThread::GiveUp(const std::string& path, const std::string& reason)
{
    std::lock_guard lock(lock_);
    auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedRecording& f) { return f.path == path; });
    if (it == failed_.end())
        it = failed_.insert(failed_.end(), FailedRecording{path, 0});
    it->attempts = kMaxAttempts;
    ++summary_.failures;
    CountQueued();
    log_.LogLevel(kLevelWarning,
                  "Warning: %s is not processed: %s; it is not tried again, as that would change nothing (it is "
                  "taken again when the job is started again)",
                  path.c_str(), reason.empty() ? "the processing controller refused it" : reason.c_str());
}

void ProcessingMainThread::Succeeded(const std::string& path)
{
    std::lock_guard lock(lock_);
    std::erase_if(failed_, [&](const FailedRecording& f) { return f.path == path; });
}

void ProcessingMainThread::WaitWhileBusy(uint32_t pollMs)
{
    // Woken by the controller the moment it goes idle; the bound only keeps a stop request seen.
    while (controller_ && controller_->IsBusy() && !thread_.StopRequested())
        controller_->WaitUntilIdle(pollMs);
}

bool ProcessingMainThread::GetStatusTexts(std::string& overall, std::string& file)
{
    std::lock_guard lock(lock_);
    if (!active_)
        return false;
    char text[128];
    std::snprintf(text, sizeof text, "%d raw files found, %d queued for processing", found_, queued_);
    overall = text;
    file = "Processing: " + currentFile_ + " ...";
    return true;
}

bool ProcessingMainThread::GetTimeEstimates(double& fraction, double& fileMinutes, double& allMinutes)
{
    std::lock_guard lock(lock_);
    fraction = 0.0;
    fileMinutes = 0.0;
    double minutesPerByte = 0.0;
    double queuedBytes = 0.0;
    const bool busy = controller_ && controller_->IsBusy();
    if (active_ && busy) {
        const std::vector<EngineEstimate> engines = controller_->EngineEstimates();
        if (!engines.empty()) {
            fraction = 9e9;
            fileMinutes = -9e9;
            for (const EngineEstimate& e : engines) {
                fraction = std::min(fraction, e.fraction);
                fileMinutes = std::max(fileMinutes, e.minutes);
                minutesPerByte = std::max(minutesPerByte, e.minutesPerByte);
            }
        }
    }
    int counted = 0;
    for (const JobFileEntry& e : files_) {
        if (e.path.empty() || e.done || e.inProgress)
            continue;
        queuedBytes += static_cast<double>(e.size);
        ++counted;
    }
    allMinutes = (1.0 - fraction) * fileMinutes + queuedBytes * minutesPerByte;
    if (!busy && counted == 0)
        active_ = false;
    return true;
}

bool ProcessingMainThread::IsJobActive() const
{
    std::lock_guard lock(lock_);
    return active_;
}

bool ProcessingMainThread::IsJobRunning() const
{
    std::lock_guard lock(lock_);
    return run_.load() && !stopped_;
}

void ProcessingMainThread::StopJob()
{
    {
        std::lock_guard gate(gateLock_);
        run_ = false;
    }
    std::lock_guard lock(lock_);
    if (stopped_)
        return;
    stopped_ = true;
    generation_.fetch_add(1);  // the job's loops end after the recording in progress
    log_.Log("Job stopped by the operator.");
}

JobSummary ProcessingMainThread::Summary() const
{
    std::lock_guard lock(lock_);
    return summary_;
}

uint8_t ProcessingMainThread::JobKind() const
{
    std::lock_guard lock(lock_);
    return kind_;
}

std::vector<JobFileEntry> ProcessingMainThread::Entries() const
{
    std::lock_guard lock(lock_);
    return files_;
}

std::map<std::string, std::string> ProcessingMainThread::OutputClashes() const
{
    std::lock_guard lock(lock_);
    return clashes_;
}

OutputFileChecks ProcessingMainThread::TakeOutputChecks()
{
    // Only the job thread touches the checks while it runs.
    if (thread_.IsStarted())
        return {};
    return std::exchange(outputChecks_, OutputFileChecks{});
}

int ProcessingMainThread::FoundCount() const
{
    std::lock_guard lock(lock_);
    return found_;
}

int ProcessingMainThread::QueuedCount() const
{
    std::lock_guard lock(lock_);
    return queued_;
}

bool ProcessingMainThread::NewJobWaiting(uint64_t generation) const
{
    return generation_.load() != generation || thread_.StopRequested();
}
