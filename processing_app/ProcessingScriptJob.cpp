// The script job: its passes through the script lines and each pattern line's turn of a recording.
#include "processing_app/ProcessingMainThread.h"

#include "processing_app/JobHost.h"
#include "processing/RecordingOutputs.h"
#include "processing_app/ProcessingMainThreadHelpers.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/StatusThread.h"

namespace fs = std::filesystem;
using job_thread::Lower;

namespace {

// The name without a ".csv" ending (any case), as the log lines write it before ".csv".
std::string WithoutCsv(std::string name)
{
    if (name.size() >= 4 && Lower(name.substr(name.size() - 4)) == ".csv")
        name.resize(name.size() - 4);
    return name;
}

}  // namespace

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
    v.OutputSwitches::Into(record);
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
                summary_.files += OutputFileCount(written);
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
