// The rebuild of the job's file list, with the recordings refused for another's output names.
#include "processing_app/ProcessingMainThread.h"

#include <algorithm>
#include <map>
#include <set>

#include "processing_app/ProcessingMainThreadHelpers.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;
using job_thread::HandedKey;
using job_thread::Lower;

namespace {

// Which recordings of the folder are refused because another one takes their output names, each
// with why. Recordings whose names differ only in letter case share their outputs. Where such
// outputs are there already, the recording recorded as their maker (by its path or by what it is,
// wherever it lay when it made them) keeps them and every other is refused; outputs no recording
// is recorded for are claimed by none of several (which one made them cannot be told), and are a
// lone recording's as before. Where none are there, the first by name takes them. Beside a
// damaged record nothing can be told: every recording writing there is refused, with the record's
// path. `damaged` gets the recordings refused for a damaged record; `changed` those that lie where
// the maker of their outputs lay but were changed in place since, or whose outputs no line names
// and were written before the recording last changed: they make them again. A recording in
// progress (`inProgress`: its outputs made, or being made, and not recorded yet) keeps the outputs
// no record gives to another.
std::map<std::string, std::string> OutputNameRefusals(const std::vector<fs::path>& names, const ProcessingSettings& job,
                                                      const std::vector<std::string>& inProgress, CaseFreeFiles& files,
                                                      std::set<std::string>& damaged, std::set<std::string>& changed)
{
    std::map<std::string, std::vector<fs::path>> groups;  // lower-case stem -> recordings, by name
    for (const fs::path& path : names)
        groups[Lower(RecordingStem(path))].push_back(path);
    OutputMakers makers;
    std::map<std::string, std::string> refusals;
    std::set<fs::path> upgrades;  // records whose path-only line credited a recording
    damaged.clear();
    changed.clear();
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
        std::vector<fs::path> present;
        for (const fs::path& output : outputs) {
            const std::optional<fs::path> found = files.Find(output);
            if (!found)
                continue;
            anyThere = true;
            present.push_back(*found);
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
            // No longer what they were made from, at the maker's own path: the recording rewritten
            // in place, whose outputs are its own to make again.
            for (const fs::path& path : group)
                if (!owner && OutputMakers::ChangedSince(path, *maker)) {
                    owner = path;
                    changed.insert(path.string());
                }
            if (owner && !IsDigestIdentity(maker->identity) && !outputs.empty())
                upgrades.insert(outputs.front().parent_path());
        } else if (const auto busy = std::find_if(group.begin(), group.end(),
                                                  [&](const fs::path& path) {
                                                      return std::find(inProgress.begin(), inProgress.end(),
                                                                       path.string()) != inProgress.end();
                                                  });
                   busy != group.end()) {
            owner = *busy;
        } else if (!anyThere || group.size() == 1) {
            owner = group.front();
            // Outputs no line names are recorded as the lone recording's as it is now, or, changed
            // since they were written, made again: never taken for done unrecorded.
            if (anyThere && !RecordOutputsFound(*owner, present))
                changed.insert(owner->string());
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

// The recordings of `source` (regular files with a recording's name), by name.
std::vector<fs::path> RecordingsIn(const fs::path& source)
{
    std::vector<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator d(source, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (d->is_regular_file(kindError) && IsRecordingName(d->path()))
            names.push_back(d->path());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// One rebuild of the file list: the job's state as it found it, what it found of the folder's
// recordings, and what it has to say of them. Only the job thread holds one.
struct ProcessingMainThread::FileListRebuild {
    // The job's state, taken under the lock.
    ProcessingSettings job;
    std::vector<std::string> listed;  // in progress, kept at the front of the list
    std::vector<FailedRecording> failed;
    std::map<std::string, int> handed;
    bool aggregating = false;
    uint8_t kind = kFolderJob;
    std::string target, pattern;

    // Recordings refused for another's output names, each with why; those of them refused for a
    // damaged record; those changed since they made their outputs (made again).
    std::map<std::string, std::string> refusals;
    std::set<std::string> damagedRecord, changedSince;
    CaseFreeFiles outputs;
    std::chrono::steady_clock::time_point now;

    std::vector<JobFileEntry> added, retries;
    std::vector<std::string> remade;  // changed since they made their outputs
    std::vector<std::pair<std::string, std::string>> clashes;  // refused, why
    std::vector<std::pair<std::string, std::string>> damaged;  // recording, what is wrong with its outputs
    struct HandedOut {
        std::string recording;
        int times = 0;
        std::string reason;  // what is missing of its outputs
        std::string key;     // its tries are counted under
    };
    std::vector<HandedOut> handedOut;  // recordings that had their attempts in this job
    std::vector<std::string> cut;      // recordings without trailer that are no longer written
    std::map<std::string, Unfinished> unfinished;
    ListCounts counts;
    int found = 0;
    bool full = false;
};

void ProcessingMainThread::RebuildFileList(const std::string& messagesOf)
{
    FileListRebuild r;
    TakeListedState(r);
    const fs::path source = TextField(r.job.SourceFolder);
    const std::vector<fs::path> names = RecordingsIn(source);
    // Recordings whose names differ only in letter case ("a.raw", "a.RAW") would write the same
    // outputs: one of them takes the names, the others are refused. Outputs already there belong
    // to the recording recorded as their maker; with none there, the first by name takes them.
    r.refusals = OutputNameRefusals(names, r.job, r.listed, r.outputs, r.damagedRecord, r.changedSince);
    // What the rebuild says is no recording's in particular, unless the pipeline works on one
    // meanwhile: its messages are that recording's.
    log_.ForRecording(messagesOf);
    r.now = std::chrono::steady_clock::now();
    for (const fs::path& path : names) {
        if (r.listed.size() + r.added.size() >= kMaxListedFiles) {
            r.full = true;
            break;
        }
        ++r.found;
        ListRecording(r, path);
    }
    // A recording that failed before comes after every other recording waiting.
    if (r.added.empty()) {
        r.added = std::move(r.retries);
        r.retries.clear();
    }

    unfinished_ = std::move(r.unfinished);
    std::lock_guard lock(lock_);
    ReportLeftOut(r);
    TakeIntoList(r, source);
}

void ProcessingMainThread::TakeListedState(FileListRebuild& r)
{
    std::lock_guard lock(lock_);
    // Compaction: only the files in progress stay, at the front, in their order.
    std::erase_if(files_, [](const JobFileEntry& e) { return !e.inProgress; });
    for (const JobFileEntry& e : files_)
        r.listed.push_back(e.path);
    r.job = job_;
    r.failed = failed_;
    r.handed = handed_;
    r.aggregating = kind_ == kScriptJob && (singleScan_ || multiScan_);
    r.kind = kind_;
    r.target = scriptTarget_;
    r.pattern = patternName_;
}

void ProcessingMainThread::ListRecording(FileListRebuild& r, const fs::path& path)
{
    const std::string text = path.string();
    if (const auto refusal = r.refusals.find(text); refusal != r.refusals.end()) {
        r.clashes.emplace_back(text, refusal->second);
        ++(r.damagedRecord.contains(text) ? r.counts.damagedRecord : r.counts.sameOutputs);
        return;
    }
    if (std::find(r.listed.begin(), r.listed.end(), text) != r.listed.end())
        return;
    const auto failure =
        std::find_if(r.failed.begin(), r.failed.end(), [&](const FailedRecording& f) { return f.path == text; });
    if (failure != r.failed.end() && failure->attempts >= kMaxAttempts) {
        ++r.counts.givenUp;
        return;
    }
    std::optional<fs::path> aggregated;
    const auto times = r.handed.find(HandedKey(text, r.job, r.kind));
    if (r.aggregating)
        aggregated = AggregatedFilePath(r.target, r.pattern, RecordingStem(path));
    const OutputsCheck check = CheckOutputs(path, r.job, aggregated, r.outputs, outputChecks_);
    const bool changed = r.changedSince.contains(text);
    if (check.complete && !changed) {
        ++r.counts.withOutputs;
        return;
    }
    if (times != r.handed.end() && times->second >= kMaxAttempts) {
        // Processed that often in this job and its outputs are gone again: taking it once
        // more would only do the same.
        r.handedOut.push_back(FileListRebuild::HandedOut{text, times->second, check.reason, times->first});
        ++r.counts.givenUp;
        return;
    }
    if (!check.damaged.empty())
        r.damaged.emplace_back(text, check.reason);
    if (!IsCompleteRecording(path)) {
        ListUnfinished(r, path);
        return;
    }
    std::error_code sizeError;
    const uint64_t size = fs::file_size(path, sizeError);
    if (changed)
        r.remade.push_back(text);
    (failure != r.failed.end() ? r.retries : r.added).push_back(JobFileEntry{text, sizeError ? 0 : size, false, false});
}

void ProcessingMainThread::ListUnfinished(FileListRebuild& r, const fs::path& path)
{
    const std::string text = path.string();
    // Still being written while it changes; cut short once it has stopped changing.
    std::error_code statError;
    Unfinished seen{fs::file_size(path, statError), {}, r.now};
    seen.time = fs::last_write_time(path, statError);
    const auto before = unfinished_.find(text);
    if (before != unfinished_.end() && before->second.size == seen.size && before->second.time == seen.time)
        seen.since = before->second.since;
    r.unfinished.emplace(text, seen);
    if (r.now - seen.since >= std::chrono::milliseconds(timing_.settleMs)) {
        r.cut.push_back(text);
        ++r.counts.cutShort;
    } else {
        ++r.counts.incomplete;
    }
}

void ProcessingMainThread::ReportLeftOut(const FileListRebuild& r)
{
    for (const std::string& recording : r.cut) {
        if (!reportedCut_.insert(recording).second)
            continue;
        ++summary_.refused;
        log_.LogLevel(kLevelWarning,
                      "Warning: %s is not processed: it has no trailer and has not changed for %u s, so it was "
                      "cut short; it is taken when it changes",
                      recording.c_str(), timing_.settleMs / 1000);
    }
    clashes_.clear();
    for (const auto& [refused, why] : r.clashes)
        clashes_.emplace(refused, why);
    for (const auto& [refused, why] : r.clashes) {
        if (!reportedClashes_.insert(refused).second)
            continue;
        ++summary_.refused;
        log_.LogLevel(kLevelWarning, "Warning: %s is not processed: %s", refused.c_str(), why.c_str());
    }
    for (const FileListRebuild::HandedOut& h : r.handedOut) {
        if (!reportedHandedOut_.insert(h.key).second)
            continue;
        ++summary_.failures;  // given up without its outputs
        log_.LogLevel(kLevelWarning,
                      "Warning: %s is not processed again: it was processed %d times in this job and its outputs "
                      "are missing again (%s); it is taken again when the job is started again",
                      h.recording.c_str(), h.times, h.reason.c_str());
    }
    for (const std::string& recording : r.remade)
        if (reportedDamage_.insert(ChangedSinceText(recording)).second)
            log_.LogLevel(kLevelWarning, "Warning: %s", ChangedSinceText(recording).c_str());
    for (const auto& [recording, reason] : r.damaged)
        if (reportedDamage_.insert(recording + ": " + reason).second)
            log_.LogLevel(kLevelWarning, "Warning: %s is processed again: %s", recording.c_str(), reason.c_str());
}

void ProcessingMainThread::TakeIntoList(FileListRebuild& r, const fs::path& source)
{
    for (JobFileEntry& e : r.added)
        files_.push_back(std::move(e));
    found_ = r.found;
    waitingRetries_ = static_cast<int>(r.retries.size());
    r.counts.found = r.found;
    r.counts.waiting = waitingRetries_;
    counts_ = r.counts;
    CountQueued();
    if (r.full && !listFullReported_) {
        listFullReported_ = true;
        log_.LogLevel(kLevelWarning, "Warning: %zu raw files listed in %s, the others wait for a later rebuild",
                      kMaxListedFiles, source.c_str());
    }
    rescans_.fetch_add(1);
    NoteChange();
}
