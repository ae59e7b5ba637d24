#include "processing_app/ProcessingMainThread.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "processing/E57Output.h"
#include "processing_app/JobHost.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name without a ".csv" ending (any case), as the log lines write it before ".csv".
std::string WithoutCsv(std::string name)
{
    if (name.size() >= 4 && Lower(name.substr(name.size() - 4)) == ".csv")
        name.resize(name.size() - 4);
    return name;
}

// True when `path` lies strictly inside `root` (after resolving "..", links and the like).
bool LiesInside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec)
        return false;
    const fs::path relative = p.lexically_relative(r);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// True when `path` lies strictly inside `root` by name (both made absolute, "." and ".." steps
// resolved, links not followed).
bool NamedInside(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path r = fs::absolute(root, ec).lexically_normal();
    const fs::path relative = p.lexically_relative(r);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The output files of one recording of a folder job (the endings OutputsExist looks for).
int FilesPerRecording(const ProcessingSettings& job)
{
    int las = 2, klr = 2, e57 = 1;
    switch (job.OutputVariants) {
    case 0: las = 1; klr = 1; e57 = 1; break;
    case 1: e57 = 2; break;
    case 2: las = 1; klr = 1; e57 = 1; break;
    default: break;
    }
    return (job.WriteLas ? las : 0) + (job.WriteKlr ? klr : 0) + (job.WriteE57 ? e57 : 0);
}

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

// What the tries of a recording are counted under: the recording in a folder job; in a script
// job the recording with the script line's folder (each line writes results of its own, and one
// line's failures do not keep another from its result).
std::string HandedKey(const std::string& recording, const ProcessingSettings& job, uint8_t kind)
{
    return kind == ProcessingMainThread::kScriptJob ? recording + '\n' + TextField(job.TargetFolder) : recording;
}

// Which recordings of the folder are refused because another one takes their output names, each
// with why. Recordings whose names differ only in letter case share their outputs. Where such
// outputs are there already, the recording recorded as their maker (by its path or by what it is,
// wherever it lay when it made them) keeps them and every other is refused; outputs no recording
// is recorded for are claimed by none of several (which one made them cannot be told), and are a
// lone recording's as before. Where none are there, the first by name takes them. Beside a
// damaged record nothing can be told: every recording writing there is refused, with the record's
// path. `damaged` gets the recordings refused for a damaged record.
std::map<std::string, std::string> OutputNameRefusals(const std::vector<fs::path>& names, const ProcessingSettings& job,
                                                      CaseFreeFiles& files, std::set<std::string>& damaged)
{
    std::map<std::string, std::vector<fs::path>> groups;  // lower-case stem -> recordings, by name
    for (const fs::path& path : names)
        groups[Lower(RecordingStem(path))].push_back(path);
    OutputMakers makers;
    std::map<std::string, std::string> refusals;
    std::set<fs::path> upgrades;  // records whose path-only line credited a recording
    damaged.clear();
    for (const auto& [stem, group] : groups) {
        const std::vector<fs::path> outputs = OutputFiles(group.front(), job).value_or(std::vector<fs::path>{});
        if (!outputs.empty()) {
            const fs::path folder = outputs.front().parent_path();
            if (const std::string damage = makers.Damage(folder); !damage.empty()) {
                for (const fs::path& path : group) {
                    refusals[path.string()] = DamagedRecordText(folder, damage);
                    damaged.insert(path.string());
                }
                continue;
            }
        }
        std::optional<OutputMaker> maker;
        bool anyThere = false;
        for (const fs::path& output : outputs) {
            const std::optional<fs::path> found = files.Find(output);
            if (!found)
                continue;
            anyThere = true;
            if ((maker = makers.Maker(*found)))
                break;
        }
        std::optional<fs::path> owner;
        if (maker) {
            // The recording at the recorded path first: a copy of it beside it is no maker. Either
            // must be, byte for byte, what the outputs were made from.
            std::error_code same;
            for (const fs::path& path : group)
                if (!owner && fs::equivalent(path, maker->recording, same) && OutputMakers::Made(path, *maker))
                    owner = path;
            for (const fs::path& path : group)
                if (!owner && OutputMakers::Made(path, *maker))
                    owner = path;
            if (owner && !IsDigestIdentity(maker->identity) && !outputs.empty())
                upgrades.insert(outputs.front().parent_path());
        } else if (!anyThere || group.size() == 1) {
            owner = group.front();
        }
        for (const fs::path& path : group) {
            if (owner && path == *owner)
                continue;
            if (owner) {
                refusals[path.string()] = "its outputs would overwrite those of " + owner->string();
            } else if (maker) {
                refusals[path.string()] = OtherMakerText(path, *maker);
            } else {
                std::string others;
                for (const fs::path& other : group)
                    if (other != path)
                        others += (others.empty() ? "" : ", ") + other.string();
                refusals[path.string()] = "its outputs would overwrite files there that " + others +
                                          " may have made (no record says which recording made them)";
            }
        }
    }
    // Lines an older version wrote by path alone get the identity of the recording they credited,
    // so the outputs stay its own wherever its folder goes next. Without it, they stay as they were.
    for (const fs::path& folder : upgrades)
        UpgradeOutputMakers(folder);
    return refusals;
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
        const bool nothing = std::none_of(files_.begin(), files_.end(), [](const JobFileEntry& e) {
            return !e.path.empty() && !e.done && !e.inProgress;
        });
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
    if (NextFile(generation)) {
        WaitWhileBusy(timing_.folderPollMs);
        FinishCurrent(true);
        ProcessingSettings job;
        std::string path;
        {
            std::lock_guard lock(lock_);
            if (generation_.load() != generation)
                return;  // a new job: the recording is its business now
            job = job_;
            path = currentFile_;
        }
        const JobFileResult result = controller_ ? controller_->LastResult() : JobFileResult{};
        CaseFreeFiles outputs;
        const OutputsCheck written = CheckOutputs(path, job, std::nullopt, outputs, outputChecks_);
        if (result.refused) {
            GiveUp(path, result.reason);
        } else if (!written.complete) {
            const std::string error = "its outputs were not written: " + written.reason;
            Failed(path, error.c_str());
        } else {
            Succeeded(path);
            // Which recording made these files is known now and only now: a recording whose
            // name differs only in letter case could take them for its own at a later look.
            const std::optional<std::vector<fs::path>> made = OutputFiles(path, job);
            if (made) {
                if (const std::string error = RecordOutputsMade(path, *made, result.digest); !error.empty())
                    log_.LogLevel(kLevelWarning, "Warning: which recording made the outputs of %s could not be recorded: %s",
                                  path.c_str(), error.c_str());
            }
            const uint64_t points = controller_ ? controller_->LastValidPoints() : 0;
            std::lock_guard lock(lock_);
            ++summary_.processed;
            summary_.points += points;
            summary_.files += FilesPerRecording(job);
        }
    } else if (!NewJobWaiting(generation)) {
        NoteIdleLook();
        Idle(timing_.idleMs);
    }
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

void ProcessingMainThread::RebuildFileList()
{
    ProcessingSettings job;
    std::vector<std::string> listed;
    std::vector<FailedRecording> failed;
    std::map<std::string, int> handed;
    bool aggregating = false;
    uint8_t kind = kFolderJob;
    std::string target, pattern;
    {
        std::lock_guard lock(lock_);
        // Compaction: only the files in progress stay, at the front, in their order.
        std::erase_if(files_, [](const JobFileEntry& e) { return !e.inProgress; });
        for (const JobFileEntry& e : files_)
            listed.push_back(e.path);
        job = job_;
        failed = failed_;
        handed = handed_;
        aggregating = kind_ == kScriptJob && (singleScan_ || multiScan_);
        kind = kind_;
        target = scriptTarget_;
        pattern = patternName_;
    }

    const fs::path source = TextField(job.SourceFolder);
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator d(source, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (d->is_regular_file(kindError) && IsRecordingName(d->path()))
            names.push_back(d->path());
    }
    std::sort(names.begin(), names.end());

    CaseFreeFiles outputs;
    std::vector<JobFileEntry> added, retries;
    // Recordings whose names differ only in letter case ("a.raw", "a.RAW") would write the same
    // outputs: one of them takes the names, the others are refused. Outputs already there belong
    // to the recording recorded as their maker; with none there, the first by name takes them.
    std::set<std::string> damagedRecord;
    const std::map<std::string, std::string> refusals = OutputNameRefusals(names, job, outputs, damagedRecord);
    std::vector<std::pair<std::string, std::string>> clashes;  // refused, why
    std::vector<std::pair<std::string, std::string>> damaged;  // recording, what is wrong with its outputs
    struct HandedOut {
        std::string recording;
        int times = 0;
        std::string reason;  // what is missing of its outputs
        std::string key;     // its tries are counted under
    };
    std::vector<HandedOut> handedOut;  // recordings that had their attempts in this job
    std::vector<std::string> cut;  // recordings without trailer that are no longer written
    log_.ForRecording(std::string());  // what the rebuild says is no recording's in particular
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, Unfinished> unfinished;
    ListCounts counts;
    int found = 0;
    bool full = false;
    for (const fs::path& path : names) {
        if (listed.size() + added.size() >= kMaxListedFiles) {
            full = true;
            break;
        }
        ++found;
        const std::string text = path.string();
        if (const auto refusal = refusals.find(text); refusal != refusals.end()) {
            clashes.emplace_back(text, refusal->second);
            ++(damagedRecord.contains(text) ? counts.damagedRecord : counts.sameOutputs);
            continue;
        }
        if (std::find(listed.begin(), listed.end(), text) != listed.end())
            continue;
        const auto failure =
            std::find_if(failed.begin(), failed.end(), [&](const FailedRecording& f) { return f.path == text; });
        if (failure != failed.end() && failure->attempts >= kMaxAttempts) {
            ++counts.givenUp;
            continue;
        }
        std::optional<fs::path> aggregated;
        const auto times = handed.find(HandedKey(text, job, kind));
        if (aggregating)
            aggregated = AggregatedFilePath(target, pattern, RecordingStem(path));
        const OutputsCheck check = CheckOutputs(path, job, aggregated, outputs, outputChecks_);
        if (check.complete) {
            ++counts.withOutputs;
            continue;
        }
        if (times != handed.end() && times->second >= kMaxAttempts) {
            // Processed that often in this job and its outputs are gone again: taking it once
            // more would only do the same.
            handedOut.push_back(HandedOut{text, times->second, check.reason, times->first});
            ++counts.givenUp;
            continue;
        }
        if (!check.damaged.empty())
            damaged.emplace_back(text, check.reason);
        if (!IsCompleteRecording(path)) {
            // Still being written while it changes; cut short once it has stopped changing.
            std::error_code statError;
            Unfinished seen{fs::file_size(path, statError), {}, now};
            seen.time = fs::last_write_time(path, statError);
            const auto before = unfinished_.find(text);
            if (before != unfinished_.end() && before->second.size == seen.size && before->second.time == seen.time)
                seen.since = before->second.since;
            unfinished.emplace(text, seen);
            if (now - seen.since >= std::chrono::milliseconds(timing_.settleMs)) {
                cut.push_back(text);
                ++counts.cutShort;
            } else {
                ++counts.incomplete;
            }
            continue;
        }
        std::error_code sizeError;
        const uint64_t size = fs::file_size(path, sizeError);
        (failure != failed.end() ? retries : added).push_back(JobFileEntry{text, sizeError ? 0 : size, false, false});
    }
    // A recording that failed before comes after every other recording waiting.
    if (added.empty()) {
        added = std::move(retries);
        retries.clear();
    }

    unfinished_ = std::move(unfinished);
    std::lock_guard lock(lock_);
    for (const std::string& recording : cut) {
        if (!reportedCut_.insert(recording).second)
            continue;
        ++summary_.refused;
        log_.LogLevel(kLevelWarning,
                      "Warning: %s is not processed: it has no trailer and has not changed for %u s, so it was "
                      "cut short; it is taken when it changes",
                      recording.c_str(), timing_.settleMs / 1000);
    }
    clashes_.clear();
    for (const auto& [refused, why] : clashes)
        clashes_.emplace(refused, why);
    for (const auto& [refused, why] : clashes) {
        if (!reportedClashes_.insert(refused).second)
            continue;
        ++summary_.refused;
        log_.LogLevel(kLevelWarning, "Warning: %s is not processed: %s", refused.c_str(), why.c_str());
    }
    for (const HandedOut& h : handedOut) {
        if (!reportedHandedOut_.insert(h.key).second)
            continue;
        ++summary_.failures;  // given up without its outputs
        log_.LogLevel(kLevelWarning,
                      "Warning: %s is not processed again: it was processed %d times in this job and its outputs "
                      "are missing again (%s); it is taken again when the job is started again",
                      h.recording.c_str(), h.times, h.reason.c_str());
    }
    for (const auto& [recording, reason] : damaged)
        if (reportedDamage_.insert(recording + ": " + reason).second)
            log_.LogLevel(kLevelWarning, "Warning: %s is processed again: %s", recording.c_str(), reason.c_str());
    for (JobFileEntry& e : added)
        files_.push_back(std::move(e));
    found_ = found;
    waitingRetries_ = static_cast<int>(retries.size());
    counts.found = found;
    counts.waiting = waitingRetries_;
    counts_ = counts;
    CountQueued();
    if (full && !listFullReported_) {
        listFullReported_ = true;
        log_.LogLevel(kLevelWarning, "Warning: %zu raw files listed in %s, the others wait for a later rebuild",
                      kMaxListedFiles, source.c_str());
    }
    rescans_.fetch_add(1);
    NoteChange();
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
                               [](const JobFileEntry& e) { return !e.path.empty() && !e.done && !e.inProgress; });
        if (it == files_.end()) {
            log_.LogContinue(" No files found for processing (%s).", NothingToDoText(counts_).c_str());
            return false;
        }
        it->inProgress = true;
        it->done = false;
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

void ProcessingMainThread::RunScript()
{
    const uint64_t generation = generation_.load();
    fs::path script;
    {
        std::lock_guard lock(lock_);
        script = scriptPath_;
        firstPass_ = true;
    }
    reader_.SetScriptPath(script);
    std::string shown = script.string();
    if (shown.size() >= 4 && Lower(shown.substr(shown.size() - 4)) == ".csv")
        shown.resize(shown.size() - 4);

    ScriptLine line;
    handedThisPass_ = false;
    while (!NewJobWaiting(generation)) {
        if (!reader_.NextScriptLine(line)) {
            if (reader_.OpenFailed()) {
                // Not a busy loop: the next pass tries again after the idle time.
                log_.LogLevel(kLevelError, "ERROR: Couldn't open script file \"%s\"", script.c_str());
                Idle(timing_.idleMs);
            }
            break;
        }
        log_.Log("%s", "");
        log_.Log("Running script file...  %s.csv, line %d.", shown.c_str(), line.lineNumber);
        if (line.fieldCount < 3 || line.pattern.empty() || line.source.empty() || line.target.empty()) {
            log_.LogLevel(kLevelError, "ERROR: Script line %d needs a pattern file, a source folder and a target folder",
                          line.lineNumber);
            continue;
        }
        std::string why = PatternNameLeavesAggregation(line);
        if (why.empty())
            why = DeletionRemovesResults(line);
        if (!why.empty()) {
            bool first;
            {
                std::lock_guard lock(lock_);
                first = refusedScriptLines_.insert(line.lineNumber).second;
            }
            if (first)
                log_.LogLevel(kLevelError, "ERROR: Script line %d is not run: %s", line.lineNumber,
                              why.substr(why.find_first_not_of(' ')).c_str());
            continue;
        }
        reader_.SetPatternFile(line.pattern);
        const int patternLines = reader_.CountPatternLines();
        if (patternLines <= 0) {
            if (patternLines < 0)
                log_.LogLevel(kLevelError, "ERROR: Couldn't open pattern file \"%s\"", reader_.PatternFile().c_str());
            else
                log_.LogLevel(kLevelError, "ERROR: Pattern file \"%s\" holds no valid parameter line",
                              reader_.PatternFile().c_str());
            Idle(timing_.idleMs);
            continue;
        }
        const std::string pattern = WithoutCsv(line.pattern);
        const bool aggregate = !line.aggregation.empty();
        {
            std::lock_guard lock(lock_);
            singleScan_ = aggregate && !line.multiScan;
            multiScan_ = aggregate && line.multiScan;
            scriptTarget_ = line.target;
            patternName_ = pattern;
        }
        // Without aggregation the outputs go into the script line's target folder (the pattern
        // lines tell their files apart by their suffixes); with aggregation each pattern's
        // temporary files go into a folder of its own below the aggregation folder.
        const fs::path jobTarget = aggregate ? fs::path(line.aggregation) / pattern : fs::path(line.target);

        int k = 0;
        while (!NewJobWaiting(generation)) {
            PatternLine values;
            if (!reader_.NextPatternLine(values)) {
                if (aggregate)
                    Aggregate(line);
                reader_.ClosePattern();
                log_.Log("Building File List ... ");
                RebuildFileList();
                if (Entries().empty())
                    break;
                k = 0;  // the pattern again from its first line, for the next recording
                continue;
            }
            ++k;
            RunPatternLine(values, line, jobTarget, k, patternLines, generation);
            bool held;
            {
                std::lock_guard lock(lock_);
                held = listHeldFiles_;
            }
            if (!held) {
                reader_.ClosePattern();
                break;
            }
        }
    }
    reader_.CloseScript();
    // A pass that found nothing to do (an empty script, folders without new recordings)
    // waits before the next one, like an idle folder job.
    if (!handedThisPass_ && !NewJobWaiting(generation))
        Idle(timing_.idleMs);
}

void ProcessingMainThread::RunPatternLine(const PatternLine& v, const ScriptLine& line, const fs::path& jobTarget, int k,
                                          int patternLines, uint64_t generation)
{
    ProcessingSettings record;
    CopyTextField(record.SourceFolder, line.source);
    CopyTextField(record.TargetFolder, line.target);
    CopyTextField(record.FileSuffix, v.fileSuffix);
    record.WriteLas = v.las;
    record.WriteKlr = v.klr;
    record.WriteE57 = v.e57;
    record.OutputVariants = 3;
    record.MinRange = static_cast<float>(v.minRange);
    record.MaxRange = static_cast<float>(v.maxRange);
    record.ClutterFilterOn = v.clutterOn;
    record.ClutterMinDistance = static_cast<double>(static_cast<float>(v.clutterMm / 1000.0));
    record.LowIntensityFilterOn = v.lowIntensityOn;
    record.LowIntensityLevel = v.lowIntensityLevel;
    record.PointsPerPulse = v.pointsPerPulse;
    const ProcessingSettings shown = record;  // with the script line's own folders
    log_.Log("%s", "");
    log_.Log("Running script pattern...  %s.csv, line %d.", WithoutCsv(line.pattern).c_str(), k);

    CopyTextField(record.TargetFolder, jobTarget.string());
    {
        std::lock_guard lock(lock_);
        job_ = record;
        outputSuffix_ = BuildOutputSuffix(record, v.clutterOn, v.lowIntensityOn);
        lastPatternLine_ = k == patternLines;
    }
    bool held;
    if (k == 1) {
        log_.Log("Building File List ... ");
        RebuildFileList();
        std::lock_guard lock(lock_);
        listHeldFiles_ = !files_.empty();
    }
    {
        std::lock_guard lock(lock_);
        held = listHeldFiles_;
    }
    // The dialog shows the line that runs; a pass that finds nothing to do leaves it showing
    // (and its next save storing) the values of the last pattern line that ran.
    if (host_ && held)
        host_->ApplyPattern(shown);
    // A job handed over meanwhile has replaced the record: nothing of this line is handed on.
    if (NextFile(generation)) {
        handedThisPass_ = true;
        bool last;
        {
            std::lock_guard lock(lock_);
            // Only the first pattern line of each recording reads the recording. A job handed
            // over meanwhile keeps its own first pass: its first recording must be read.
            if (generation_.load() == generation)
                firstPass_ = lastPatternLine_;
            last = lastPatternLine_;
        }
        WaitWhileBusy(timing_.scriptPollMs);
        FinishCurrent(last);
        // The files this pattern line left as results: its outputs, when it writes into the
        // target folder (an aggregating line's own files are temporary; its aggregated file is
        // counted when written).
        if (line.aggregation.empty()) {
            ProcessingSettings written;
            std::string path;
            {
                std::lock_guard lock(lock_);
                written = job_;
                path = currentFile_;
            }
            CaseFreeFiles files;
            if (CheckOutputs(path, written, std::nullopt, files, outputChecks_).complete) {
                std::lock_guard lock(lock_);
                summary_.files += FilesPerRecording(written);
            }
        }
        if (!line.aggregation.empty()) {
            // Its result is the aggregated file: counted once that is written, and made only of
            // pattern lines that wrote all their files.
            const JobFileResult result = controller_ ? controller_->LastResult() : JobFileResult{};
            const uint64_t points = controller_ ? controller_->LastValidPoints() : 0;
            std::lock_guard lock(lock_);
            AwaitingAggregation& waiting = awaitingAggregation_[RecordingStem(currentFile_)];
            if (result.refused || !result.complete) {
                waiting.written = false;
                if (waiting.reason.empty())
                    waiting.reason = result.reason;
            }
            if (last) {
                waiting.lastLine = true;
                waiting.points += points;
            }
        } else if (last) {
            const uint64_t points = controller_ ? controller_->LastValidPoints() : 0;
            std::lock_guard lock(lock_);
            ++summary_.processed;
            summary_.points += points;
        }
    } else if (!NewJobWaiting(generation)) {
        Idle(timing_.idleMs);
    }
}

void ProcessingMainThread::Aggregate(const ScriptLine& line)
{
    std::vector<fs::path> folders;
    if (controller_)
        folders = controller_->AggregationFolders();
    const fs::path root = line.aggregation;
    std::string pattern;
    {
        std::lock_guard lock(lock_);
        pattern = patternName_;
    }
    log_.Log("%s", "");
    bool allWritten = true;
    int written = 0;
    // Deleting is decided again now: a folder mounted or linked in since the line was checked
    // would otherwise take the target's results with the temporary files.
    const std::string deletionRemoves = line.deleteTemporary ? DeletionRemovesResults(line) : std::string();
    if (!deletionRemoves.empty())
        log_.LogLevel(kLevelError, "ERROR: The temp aggregation files are kept: %s",
                      deletionRemoves.substr(deletionRemoves.find_first_not_of(' ')).c_str());
    const bool deleting = line.deleteTemporary && deletionRemoves.empty();
    // The pattern's folder below the aggregation folder: the job wrote each recording's files into
    // a folder of its own there, and the aggregated file and the deletion take the very names it
    // wrote by (a pattern name may hold folders: "sub/p1" aggregates agg/sub/p1/<recording> into
    // <target>/sub/p1/<recording>.e57 and clears agg/sub/p1/<recording>, the folders the deletion
    // check compared).
    const fs::path patternFolder = root / pattern;
    for (const fs::path& folder : folders) {
        if (folder.empty())
            continue;
        // By name: the controller reports the folders it wrote below the aggregation folder as it
        // named them (a link on the way is the operator's; whether a deletion may pass it is
        // decided above).
        if (!NamedInside(folder, patternFolder)) {
            log_.LogLevel(kLevelError, "ERROR: %s lies outside the aggregation folder %s and is not aggregated",
                          folder.c_str(), patternFolder.c_str());
            allWritten = false;
            continue;
        }
        std::error_code ec;
        const fs::path relative =
            fs::absolute(folder, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
        const fs::path parent = relative.parent_path();
        const std::string name = relative.filename().string();
        const fs::path output = AggregatedFilePath(line.target, parent.string(), name);
        const fs::path temporary = root / relative;
        std::optional<AwaitingAggregation> waiting;
        {
            std::lock_guard lock(lock_);
            if (const auto it = awaitingAggregation_.find(name); it != awaitingAggregation_.end())
                waiting = it->second;
        }
        if (waiting && !waiting->written) {
            // An aggregated file of some of its files would stand for a result that was not made.
            log_.LogLevel(kLevelError,
                          "ERROR: %s is not aggregated: a pattern line could not write its files there%s%s; the "
                          "recording is processed again at the next pass",
                          folder.c_str(), waiting->reason.empty() ? "" : ": ", waiting->reason.c_str());
            allWritten = false;
            continue;
        }
        if (!FindOrCreateFolder(output.parent_path())) {
            log_.LogLevel(kLevelError, "ERROR: Aggregation into %s failed: the folder %s cannot be made, the files of %s are kept",
                          output.c_str(), output.parent_path().c_str(), folder.c_str());
            allWritten = false;
            continue;
        }
        log_.Log("Aggregating files from folder...  %s", folder.c_str());
        log_.Log(line.multiScan ? "to multi-scan file...  %s" : "to single-scan file...  %s", output.c_str());
        log_.Log("%s", "");
        const bool done = manager_ && (line.multiScan ? manager_->AggregateMultiScan(folder.string(), output.string())
                                                      : manager_->AggregateSingleScan(folder.string(), output.string()));
        if (!done) {
            log_.LogLevel(kLevelError, "ERROR: Aggregation into %s failed, the files of %s are kept", output.c_str(),
                          folder.c_str());
            allWritten = false;
            continue;
        }
        // Only the files that went into the aggregated file may go (a folder can hold more
        // than the manager takes, or files of another spelling it does not take).
        const std::vector<std::string> aggregated = manager_->FileList();
        if (!fs::exists(output, ec)) {
            // Nothing was written: the folder held no point. That is the recording's result only
            // when every pattern line wrote its files and none kept a point; then the file is a
            // scan of no points, so the recording is not processed again at every pass.
            // Otherwise its files are gone or were never made, and it is taken again.
            const bool noPoints = waiting && waiting->lastLine && waiting->points == 0;
            bool emptyWritten = false;
            if (noPoints) {
                ProcessingSettings record;
                {
                    std::lock_guard lock(lock_);
                    record = job_;
                }
                double start = 0.0;
                emptyWritten = manager_->WriteEmptyScanFile(output.string(), "u_" + name, &record, &start);
            }
            if (!emptyWritten) {
                log_.LogLevel(kLevelError,
                              "ERROR: Aggregation into %s failed: %s holds %s; the recording is processed again at "
                              "the next pass",
                              output.c_str(), folder.c_str(),
                              noPoints ? "no point and its empty scan file could not be written"
                                       : aggregated.empty() ? "no E57 file to aggregate"
                                                            : "no point though its pattern lines kept points");
                allWritten = false;
                continue;
            }
        }
        ++written;
        {
            std::lock_guard lock(lock_);
            ++summary_.files;
            if (waiting && waiting->lastLine) {
                ++summary_.processed;
                summary_.points += waiting->points;
            }
        }
        if (deleting) {
            log_.Log("Deleting temp aggregation files from...  %s", temporary.c_str());
            DeleteTemporaryFiles(temporary, root, &aggregated);
            if (RemoveFolder(temporary))
                log_.Log("Deleting temp aggregation folder...  %s", temporary.c_str());
        }
    }
    if (controller_)
        controller_->ClearAggregationFolders();
    {
        std::lock_guard lock(lock_);
        awaitingAggregation_.clear();  // what was not aggregated now has no result
    }
    // The pattern's own temporary files only once every recording's aggregation was written:
    // until then they are the only copy of its results.
    if (deleting && allWritten && written > 0) {
        log_.Log("Deleting temp aggregation files from...  %s", patternFolder.c_str());
        DeleteTemporaryFiles(patternFolder, root, nullptr);
        if (RemoveFolder(patternFolder))
            log_.Log("Deleting temp aggregation folder...  %s", patternFolder.c_str());
        // The levels of a pattern name that holds folders, each only when empty.
        std::error_code ec;
        const fs::path levels =
            fs::absolute(patternFolder, ec).lexically_normal().lexically_relative(fs::absolute(root, ec).lexically_normal());
        for (fs::path level = levels.parent_path(); !level.empty() && level != "." && *level.begin() != "..";
             level = level.parent_path())
            if (RemoveFolder(root / level))
                log_.Log("Deleting temp aggregation folder...  %s", (root / level).c_str());
        if (RemoveFolder(root))
            log_.Log("Deleting temp aggregation folder...  %s", root.c_str());
        log_.Log("%s", "");
    }
}

void ProcessingMainThread::DeleteTemporaryFiles(const fs::path& folder, const fs::path& within,
                                                const std::vector<std::string>* onlyTheseE57)
{
    if (!LiesInside(folder, within))
        return;
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (!d->is_regular_file(kindError) || d->is_symlink(kindError))
            continue;
        const std::string ext = Lower(d->path().extension().string());
        if (ext == ".e57" && onlyTheseE57 &&
            std::none_of(onlyTheseE57->begin(), onlyTheseE57->end(),
                         [&](const std::string& f) { return fs::path(f).lexically_normal() == d->path().lexically_normal(); }))
            continue;
        if (ext == ".las" || ext == ".e57")
            doomed.push_back(d->path());
    }
    for (const fs::path& file : doomed) {
        std::error_code removeError;
        fs::remove(file, removeError);
    }
}

bool ProcessingMainThread::RemoveFolder(const fs::path& folder)
{
    // Only an empty folder goes: whatever else lies in it stays with it.
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || fs::is_symlink(folder, ec))
        return false;
    return fs::remove(folder, ec) && !ec;
}
