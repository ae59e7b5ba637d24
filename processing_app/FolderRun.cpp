#include "processing_app/FolderRun.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "processing/PlaybackFile.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing_app/E57Module.h"
#include "processing_app/LeftParts.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/ProcessingMainThread.h"
#include "processing_app/ProgressTexts.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/QuillomatVersion.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"
#include "utils/ShownName.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> CompleteRecordings(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (d->is_regular_file(kindError) && IsRecordingName(d->path()) && IsCompleteRecording(d->path()))
            found.push_back(d->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<fs::path> IncompleteRecordings(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        std::error_code kindError;
        if (d->is_regular_file(kindError) && IsRecordingName(d->path()) && !IsCompleteRecording(d->path()))
            found.push_back(d->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A line longer than a slot of the log's ring, in slots that continue it (a cut one would lose
// the lock file's path it ends with); `level` as LogLevel's.
void LogWhole(StatusThread& log, uint32_t level, const std::string& text)
{
    constexpr std::size_t kPiece = StatusThread::kSlotChars - 16;  // room for a level's prefix
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::string piece = text.substr(at, kPiece);
        if (at > 0)
            log.LogContinue("%s", piece.c_str());
        else if (level > 0)
            log.LogLevel(level, "%s", piece.c_str());
        else
            log.Log("%s", piece.c_str());
    }
}

// The run's controller: the real one, with what became of each recording it was handed kept
// for the result lines (the job thread itself only looks for the outputs).
//
// It also holds the lock of the outputs of the recording it hands over (OutputsLock), from the
// hand-over until the job has checked and recorded them (OutputsRecorded) or ends: the job
// records which recording made the outputs after the controller is done with them, while the
// engines may process the next recording already, and another job waits for all of that. A job
// on other recordings of the folder never waits for this one.
class RecordingResults final : public JobController {
public:
    RecordingResults(std::unique_ptr<JobController> inner, StatusThread& log)
        : inner_(std::move(inner)), log_(log) {}

    bool StartEngines() override { return inner_->StartEngines(); }

    bool ProcessFile(const fs::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        std::string lockError;
        if (!TakeOutputs(recording, settings, lockError)) {
            std::lock_guard lock(lock_);
            lockRefusal_ = JobFileResult{true, false, lockError, {}};
            results_[recording.string()] = *lockRefusal_;
            return false;
        }
        {
            std::lock_guard lock(lock_);
            lockRefusal_.reset();
            doneAlready_.reset();
        }
        // Another job may have made these outputs since the job listed the folder (the one it
        // waited for, or one that let go just before), or another recording made them: looked
        // at again under the lock, before anything is written.
        if (std::optional<JobFileResult> decided = MadeMeanwhile(recording, settings)) {
            std::lock_guard lock(lock_);
            results_[recording.string()] = *decided;
            if (decided->refused) {
                lockRefusal_ = *decided;
                return false;
            }
            doneAlready_ = *decided;
            return true;
        }
        const bool taken = inner_->ProcessFile(recording, settings, flags, outputSuffix, jobKind, aggregate);
        std::lock_guard lock(lock_);
        if (taken) {
            pending_ = recording.string();
        } else {
            JobFileResult r = inner_->LastResult();
            r.refused = true;
            if (r.reason.empty())
                r.reason = "not taken by the processing controller";
            results_[recording.string()] = r;
        }
        return taken;
    }

    // The job is done with the recording's outputs: their lock goes.
    void OutputsRecorded(const fs::path& recording) override
    {
        for (Held& held : held_)
            if (held.recording == recording)
                held.lock.Release();
        inner_->OutputsRecorded(recording);
    }

    // Lets go of every recording's outputs.
    void ReleaseOutputs()
    {
        for (Held& held : held_)
            held.lock.Release();
    }

    bool IsBusy() const override
    {
        const bool busy = inner_->IsBusy();
        std::lock_guard lock(lock_);
        if (!busy && !pending_.empty()) {
            results_[pending_] = inner_->LastResult();
            pending_.clear();
        }
        return busy;
    }

    bool WaitUntilIdle(uint32_t timeoutMs) override
    {
        inner_->WaitUntilIdle(timeoutMs);
        return !IsBusy();
    }
    bool IsFree() const override { return inner_->IsFree(); }
    bool WaitUntilFree(uint32_t timeoutMs) override { return inner_->WaitUntilFree(timeoutMs); }
    bool WaitUntilFinished(const fs::path& recording, uint32_t timeoutMs) override
    {
        return inner_->WaitUntilFinished(recording, timeoutMs);
    }
    // A recording finished while the next one was processed: its result is kept here.
    std::optional<FinishedRecording> Finished(const fs::path& recording) const override
    {
        std::optional<FinishedRecording> finished = inner_->Finished(recording);
        if (finished) {
            std::lock_guard lock(lock_);
            results_[recording.string()] = finished->result;
        }
        return finished;
    }

    JobFileResult LastResult() const override
    {
        {
            std::lock_guard lock(lock_);
            if (lockRefusal_)
                return *lockRefusal_;
            if (doneAlready_)
                return *doneAlready_;
        }
        return inner_->LastResult();
    }
    std::vector<EngineEstimate> EngineEstimates() const override { return inner_->EngineEstimates(); }
    std::vector<fs::path> AggregationFolders() const override { return inner_->AggregationFolders(); }
    void ClearAggregationFolders() override { inner_->ClearAggregationFolders(); }
    void Stop() override { inner_->Stop(); }

    std::map<std::string, JobFileResult> Results() const
    {
        std::lock_guard lock(lock_);
        return results_;
    }

private:
    bool TakeOutputs(const fs::path& recording, const ProcessingSettings& settings, std::string& error)
    {
        // The last recording's outputs may still be being checked and recorded: their lock stays
        // until then. One before it has been recorded long since.
        current_ = 1 - current_;
        Held& held = held_[static_cast<std::size_t>(current_)];
        held.lock.Release();
        held.recording = recording;
        OutputsLock& outputs = held.lock;
        const fs::path file = OutputsLock::FileOf(recording, settings);
        if (file.empty())
            return true;  // no outputs to make
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        const bool taken = outputs.Take(
            file,
            [&](const OutputsLock::Wait& wait) {
                LogWhole(log_, 0, OutputsLock::WaitText(recording.string(), wait));
            },
            error);
        if (!taken)
            return false;
        if (!outputs.TakenOver().empty())
            LogWhole(log_, kLevelWarning, "Warning: " + recording.string() + ": " + outputs.TakenOver());
        // A job killed while writing these outputs left its parts; none of them can be written now.
        // Parts are written only under the lock, and a job that ends lets go of it: only a lock
        // taken over from a job that is gone can have parts beside it.
        if (outputs.TakenOver().empty())
            return true;
        const std::vector<fs::path> parts = RemoveLeftParts(recording, settings);
        if (!parts.empty()) {
            std::string names;
            for (const fs::path& part : parts)
                names += (names.empty() ? "" : ", ") + part.filename().string();
            LogWhole(log_, 0,
                     recording.string() + ": removed " + std::to_string(parts.size()) +
                         " part file(s) a job that ended before its outputs were done left: " + names);
        }
        return true;
    }

    // Under the lock: the outputs complete and made by this recording are done already; those of
    // another recording, or beside a damaged record, are refused. No value: process it.
    std::optional<JobFileResult> MadeMeanwhile(const fs::path& recording, const ProcessingSettings& settings)
    {
        const std::optional<std::vector<fs::path>> outputs = OutputFiles(recording, settings);
        if (!outputs || outputs->empty())
            return std::nullopt;
        OutputMakers makers;
        const fs::path folder = outputs->front().parent_path();
        if (const std::string damage = makers.Damage(folder); !damage.empty())
            return JobFileResult{true, false, DamagedRecordText(folder, damage), {}};
        CaseFreeFiles files;
        std::optional<OutputMaker> maker;
        for (const fs::path& output : *outputs)
            if (const std::optional<fs::path> found = files.Find(output); found && (maker = makers.Maker(*found)))
                break;
        // Changed in place since it made them (said as the job listed it): made again from it.
        if (maker && OutputMakers::ChangedSince(recording, *maker))
            return std::nullopt;
        if (maker && !OutputMakers::Made(recording, *maker))
            return JobFileResult{true, false, OtherMakerText(recording, *maker), {}};
        OutputFileChecks checks;
        if (!maker || !CheckOutputs(recording, settings, std::nullopt, files, checks).complete)
            return std::nullopt;
        LogWhole(log_, 0, recording.string() + ": outputs complete, done already (made by another job meanwhile)");
        return JobFileResult{false, true, {}, {}};
    }

    std::unique_ptr<JobController> inner_;
    StatusThread& log_;
    // The locks of the recording handed over last and of the one before it (the job thread's
    // alone); OutputsLock is neither copied nor moved, so each stays in its slot.
    struct Held {
        fs::path recording;
        OutputsLock lock;
    };
    std::array<Held, 2> held_;
    int current_ = 0;
    mutable std::mutex lock_;
    std::optional<JobFileResult> lockRefusal_;  // the outputs' lock could not be made
    std::optional<JobFileResult> doneAlready_;  // made by another job meanwhile
    mutable std::string pending_;
    mutable std::map<std::string, JobFileResult> results_;
};

// The most lines of `waveforms` waveforms the dialog's engines hold: its room is 1,500 lines of
// 1,500 waveforms, whatever the shape of the scan.
uint32_t MaxLinesOfWidth(uint32_t waveforms)
{
    const uint64_t room = uint64_t{ProcessingMCoreThread::kMaxLines} * ProcessingMCoreThread::kMaxWaveforms;
    return static_cast<uint32_t>(std::max<uint64_t>(room / std::max<uint32_t>(waveforms, 1), 1));
}

// Every complete recording of the source folder with what became of it, and the incomplete
// ones, skipped.
void ListRecordings(const fs::path& source, const ProcessingSettings& settings,
                    const std::map<std::string, JobFileResult>& processed,
                    const std::map<std::string, std::string>& clashes, OutputFileChecks& checks,
                    FolderRunResult& result)
{
    CaseFreeFiles outputs;
    for (const fs::path& recording : CompleteRecordings(source)) {
        const OutputsCheck check = CheckOutputs(recording, settings, std::nullopt, outputs, checks);
        FolderRunRecording r{recording, check.complete, FolderRunState::OutputsMissing, check.reason};
        const auto it = processed.find(recording.string());
        // The files found under its output names are another recording's: it has none of its own.
        if (const auto clash = clashes.find(recording.string()); clash != clashes.end()) {
            r.outputsComplete = false;
            r.state = FolderRunState::Refused;
            r.reason = clash->second;
        } else if (r.outputsComplete) {
            r.state = FolderRunState::Complete;
        } else if (it != processed.end()) {
            if (!it->second.reason.empty())
                r.reason = it->second.reason;
            r.state = it->second.refused                              ? FolderRunState::Refused
                      : !it->second.complete && !it->second.reason.empty() ? FolderRunState::Incomplete
                                                                      : FolderRunState::OutputsMissing;
        }
        result.recordings.push_back(std::move(r));
    }
    for (const fs::path& recording : IncompleteRecordings(source))
        result.skipped.push_back({recording, false, FolderRunState::NotComplete, {}});
}

bool AnyInProgress(const ProcessingMainThread& job)
{
    const std::vector<JobFileEntry> entries = job.Entries();
    return std::any_of(entries.begin(), entries.end(), [](const JobFileEntry& e) { return e.inProgress; });
}

void ShowProgress(ProcessingMainThread& job, std::FILE* out)
{
    std::string overall, file;
    if (!out || !job.GetStatusTexts(overall, file))
        return;
    double fraction = 0.0, fileMinutes = 0.0, allMinutes = 0.0;
    std::string line = overall;
    if (job.GetTimeEstimates(fraction, fileMinutes, allMinutes) && fileMinutes > 0.0)
        line += "; " + std::to_string(ProgressPosition(fraction)) + "% of the file, " +
                FileRemainingText(fraction, fileMinutes) + ", " + AllFilesText(allMinutes);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

}  // namespace

int DrainMessages(StatusThread& log, std::FILE* out, bool& lineOpen)
{
    std::array<char, StatusThread::kSlotChars> text{};
    uint8_t level = 0;
    bool continues = false;
    int moved = 0;
    while (log.NextMessage(text, level, continues)) {
        ++moved;
        if (!out)
            continue;
        if (continues && lineOpen) {
            std::fprintf(out, "%s", text.data());
        } else if (continues) {
            // A progress line ended the line this message continues.
            std::fprintf(out, "    ...%s", text.data());
        } else {
            if (lineOpen)
                std::fputc('\n', out);
            std::fprintf(out, "%s", text.data());  // the ring's text carries its prefix already
        }
        lineOpen = true;
    }
    if (out)
        std::fflush(out);
    return moved;
}

std::string FolderRunLine(const FolderRunRecording& r)
{
    std::string line = ShownName(r.recording.string()) + ": ";
    switch (r.state) {
        case FolderRunState::Complete: return line + "outputs complete";
        case FolderRunState::Refused: return line + "refused: " + r.reason + "; no outputs written";
        case FolderRunState::Incomplete:
            return line + "incomplete: " + r.reason + "; no outputs written, the next run takes it again";
        case FolderRunState::NotComplete:
            return line + "skipped: not a complete recording (no trailer, or a header that cannot be read)";
        case FolderRunState::OutputsMissing: break;
    }
    return line + "OUTPUTS MISSING" + (r.reason.empty() ? std::string() : " (" + r.reason + ")");
}

FolderRunResult RunFolderOnce(const FolderRunOptions& options)
{
    FolderRunResult result;
    const fs::path source = TextField(options.settings.SourceFolder);

    // Without a manager of the caller's, the E57 files are written by the module beside the
    // program, loaded with the first of them. A run that asks for E57 files and has no module
    // to load says so before it takes the target folder or starts an engine.
    fs::path module;
    if (!options.e57) {
        module = E57Module::BesideProgram(result.error);
        if (module.empty())
            return result;
        if (options.settings.WriteE57 && !E57Module::Present(module, result.error))
            return result;
    }

    StatusThread log;
    std::unique_ptr<E57Module> loaded;
    E57Files* e57 = options.e57;
    if (!e57) {
        loaded = std::make_unique<E57Module>(
            module, std::to_string(kQuillomatVersionMajor) + "." + std::to_string(kQuillomatVersionMinor), &log);
        e57 = loaded.get();
    }
    // The module is loaded ahead only once the engines are up: the dynamic loader holds its
    // lock through the whole loading, and no thread can be made meanwhile, so loading it at
    // once kept the job thread and every engine from starting until the E57 layer's libraries
    // were all mapped and bound. Loaded while the engines process, it is there for the first
    // E57 file all the same.
    bool loadAhead = loaded && options.settings.WriteE57;

    // The engines' arrays and the main array sized for the recordings there are, not for the
    // largest recording the program could meet: the dialog's sizes take well over a gigabyte.
    McoreOptions sizes;
    ProcessingMCoreThread::MeasureRecordings(CompleteRecordings(source), sizes.maxLines, sizes.maxWaveforms);
    // No more waveforms than the dialog's engines hold (the sensor's largest scan, 1,500 lines of
    // 1,500): a larger recording is refused with its reason at hand-over rather than keep the
    // whole run from starting for want of memory. A longer scan of narrower lines fits that room
    // and is processed, as the dialog processes it.
    sizes.maxLines = std::min(sizes.maxLines, MaxLinesOfWidth(sizes.maxWaveforms));
    sizes.engines = options.engines;
    sizes.pulseFile = options.pulseFile;
    const int engines = ProcessingMCoreThread::ResolveEngineCount(options.engines);
    const uint64_t room = ProcessingMCoreThread::MainRoom(engines, sizes.maxLines, sizes.maxWaveforms);
    // Room for every point the engines can hold: no merge leaves points out.
    sizes.mainPoints = options.mainPoints != 0 ? options.mainPoints
                                               : static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));

    bool lineOpen = false;
    std::map<std::string, JobFileResult> processed;
    std::map<std::string, std::string> clashes;
    {
        auto recorder = std::make_unique<RecordingResults>(MakeMcoreJobController(log, *e57, sizes), log);
        RecordingResults& results = *recorder;
        ProcessingMainThread job(log, std::move(recorder), e57, nullptr);
        job.HandOver(options.settings, std::string(), ProcessingMainThread::kFolderJob);

        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            // Read before the job's state is looked at, so no change between the look and the
            // wait below is missed.
            const uint64_t seen = job.Changes();
            DrainMessages(log, options.messages, lineOpen);
            // The job lists the folder once the engines are up (or have failed to start).
            if (job.Rescans() > 0) {
                if (!job.MemoryReady())
                    break;
                if (loadAhead && job.QueuedCount() > 0) {
                    loaded->LoadAhead();
                    loadAhead = false;
                }
                // Done when the job has looked once more and found nothing left: its "No files
                // found" line then ends the run's messages.
                if (job.QueuedCount() == 0 && !AnyInProgress(job) && job.IdleLooks() > 0) {
                    result.started = true;
                    break;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress >= std::chrono::milliseconds(options.progressMs)) {
                lastProgress = now;
                // Both usually reach one terminal: the progress line gets a line of its own.
                if (lineOpen && options.messages && options.progress) {
                    std::fputc('\n', options.messages);
                    std::fflush(options.messages);
                    lineOpen = false;
                }
                ShowProgress(job, options.progress);
            }
            // Messages are passed on ten times a second; a change of the job's state (a recording
            // finished, the list rebuilt) is looked at at once.
            job.WaitForChange(seen, 100);
        }
        // The job's thread ends first: nothing of the run looks at the folders any more.
        job.EndThread();
        results.IsBusy();  // the last recording's result, should the job thread not have looked yet
        processed = results.Results();
        clashes = job.OutputClashes();
        DrainMessages(log, options.messages, lineOpen);
        if (lineOpen && options.messages)
            std::fputc('\n', options.messages);
        lineOpen = false;
        // The job's own verdicts: an output it checked and that is unchanged since (same length,
        // same modification time) is not read whole again; one changed since is checked anew.
        OutputFileChecks checks = job.TakeOutputChecks();
        ListRecordings(source, options.settings, processed, clashes, checks, result);
        // Let go of before the engines are stopped: the run no longer touches the target folder.
        results.ReleaseOutputs();
        if (options.finished)
            options.finished(result);
    }
    // Whatever stopping the engines had to say.
    if (DrainMessages(log, options.messages, lineOpen) > 0 && options.messages)
        std::fputc('\n', options.messages);
    return result;
}
