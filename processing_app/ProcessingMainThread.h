#pragma once
// The job thread of the processing program ("Processing Main Thread"). The main dialog hands
// it jobs: a folder job (Start Processing) or a script job (Start Script). It keeps the list of
// complete raw recordings of the source folder that still lack their outputs, hands them to
// the controller one at a time and waits for each. A job never ends by itself: with nothing
// left it looks again every 5 s, so recordings archived into the source folder are processed
// as they arrive. A later hand-over replaces the job after the current file (folder job) or
// the current pass through the script.
//
// Threads and locks: the worker; the dialog's thread (HandOver and the timer's status reads);
// the controller's threads (whose busy flag the worker polls). lock_ guards the file list,
// the counters, the job's record, suffix, kind and script path, the current file and the
// job-active flag. Everything the worker hands to the controller is copied under lock_ first,
// so a hand-over from the dialog never tears a record in use. The time estimate takes each
// engine's lock after lock_. Folders are scanned and files examined without lock_, so the
// dialog's timer never waits on the disk.
//
// Script jobs (RunScript): for every recording of a script line's source folder, every pattern
// line runs in turn, the first reading the recording (flags 3), the others filtering and
// writing the points in memory again (flags 128); the recording is done with the last pattern
// line. With an aggregation folder each recording's E57 files are then merged into
// <target>/<pattern>/<recording>.e57 (single- or multi-scan), and with deletion on the
// temporary files are removed, with the filesystem API, only inside the aggregation folder and
// only for folders whose aggregation was written and read back complete.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"
#include "processing_app/JobController.h"
#include "processing_app/OutputFileCheck.h"
#include "processing_app/RecordingFiles.h"
#include "processing_app/ScriptFiles.h"
#include "utils/Thread.h"

class E57Files;
class JobHost;
class StatusThread;

struct JobFileEntry {
    std::string path;
    uint64_t size = 0;  // bytes, when the list was built (for the time estimate, and to see it
                        // changed before its hand-over)
    bool done = false;
    bool inProgress = false;
    // Queued: neither taken yet nor done.
    bool Waiting() const { return !path.empty() && !done && !inProgress; }
};

// What the current (or last) job has done so far.
struct JobSummary {
    int processed = 0;    // recordings finished (a script job's: with its last pattern line, or an
                          // aggregating line's once its aggregated file is written)
    uint64_t points = 0;  // valid points of those recordings, as far as the controller tells
    int files = 0;        // result files written: a folder job's outputs, a script line's outputs
                          // or aggregated files (its temporary files are none)
    int failures = 0;     // recordings given up (refused for what they are, or their outputs
                          // still missing after their tries)
    int refused = 0;      // recordings not taken: another recording takes their output names, or cut short
};

// Why a rebuilt list holds nothing to process.
struct ListCounts {
    int found = 0;         // recordings in the source folder
    int withOutputs = 0;   // their outputs are there
    int incomplete = 0;    // still being written (no trailer yet)
    int givenUp = 0;       // failed too often in this job
    int waiting = 0;       // failed, to be taken again after the others
    int sameOutputs = 0;   // refused: another recording has their output names
    int damagedRecord = 0; // refused: the record of their outputs' makers cannot be read whole
    int cutShort = 0;      // no trailer, and unchanged for JobThreadTiming::settleMs

    bool operator==(const ListCounts&) const = default;
};

struct JobThreadTiming {
    uint32_t idleMs = 5000;        // nothing queued: look again after this
    uint32_t folderPollMs = 500;   // busy poll of a folder job
    uint32_t scriptPollMs = 1000;  // busy poll of a script job
    // A recording without its trailer whose size and time have not changed for this long is no
    // longer being written: it was cut short, and is refused with that reason.
    uint32_t settleMs = 60000;
};

class ProcessingMainThread {
public:
    static constexpr std::size_t kMaxListedFiles = 1000;
    static constexpr uint8_t kFolderJob = 0;
    static constexpr uint8_t kScriptJob = 1;
    static constexpr uint32_t kFlagsFirstPass = 3;
    static constexpr uint32_t kFlagsRefilter = 128;
    // Times a folder job takes a recording that was refused or got no outputs before it gives
    // up on it (until the job is handed over again).
    static constexpr int kMaxAttempts = 3;

    // Starts the worker, which initialises the memory at once and then waits for the first job.
    // The logger, the manager and the host must outlive the object; manager and host may be
    // null (no aggregation, no message boxes).
    ProcessingMainThread(StatusThread& log, std::unique_ptr<JobController> controller, E57Files* manager,
                         JobHost* host, JobThreadTiming timing = {});
    ~ProcessingMainThread();
    ProcessingMainThread(const ProcessingMainThread&) = delete;
    ProcessingMainThread& operator=(const ProcessingMainThread&) = delete;

    // Replaces the job: a copy of the record, the output suffix, the kind (0 folder, 1 script)
    // and, for a script job, the script's path.
    void HandOver(const ProcessingSettings& settings, const std::string& outputSuffix, uint8_t jobKind,
                  const std::filesystem::path& scriptPath = {});

    // "%d raw files found, %d queued for processing" and "Processing: %s ..."; false (texts
    // unchanged) while no job is active.
    bool GetStatusTexts(std::string& overall, std::string& file);
    // Fraction done of the current file, its minutes and the minutes of all files left.
    bool GetTimeEstimates(double& fraction, double& fileMinutes, double& allMinutes);
    bool IsJobActive() const;
    // A job was handed over and not stopped (it may be waiting for new recordings).
    bool IsJobRunning() const;
    // Ends the job after the recording in progress (which is finished, not cut short); the
    // thread then waits for the next hand-over.
    void StopJob();
    JobSummary Summary() const;
    uint8_t JobKind() const;
    // Ends the worker after the step in progress; the controller is left as it is (the
    // destructor stops it). Everything the worker did stays readable.
    void EndThread();

    // Compacts the list (only files in progress stay), scans the job's source folder and
    // counts the queued files. The pipeline's warnings meanwhile are those of the recording whose
    // outputs are being written, if any (else every one is said).
    void RebuildFileList() { RebuildFileList(writing_); }
    // The same, the pipeline's warnings meanwhile being `messagesOf`'s.
    void RebuildFileList(const std::string& messagesOf);
    // Hands the first queued file to the controller; false when none is queued or it refused,
    // or when a job was handed over since `generation` (the count of hand-overs) was read.
    bool NextFile(std::optional<uint64_t> generation = std::nullopt);

    // For the dialog and the tests.
    bool Started() const { return thread_.IsStarted(); }
    bool EverHandedOver() const { return generation_.load() > 0; }
    bool MemoryReady() const { return memoryReady_.load(); }
    std::vector<JobFileEntry> Entries() const;
    int FoundCount() const;
    int QueuedCount() const;
    uint64_t Rescans() const { return rescans_.load(); }
    // The recordings the last list refused because another one takes their output names, each
    // with why ("its outputs would overwrite those of <recording>", ...).
    std::map<std::string, std::string> OutputClashes() const;
    // What the job thread found of the outputs it looked at, handed over once the thread has
    // ended (EndThread): a later look at the same folder reads again only the files changed since.
    OutputFileChecks TakeOutputChecks();
    // Counts the job's changes a watcher waits for: a list rebuilt, a recording handed to the
    // controller or finished. WaitForChange returns as soon as the count is no longer `seen`
    // (true), or after timeoutMs (false).
    uint64_t Changes() const;
    // Looks of a folder job that found nothing to hand over (it then waits for new recordings).
    uint64_t IdleLooks() const { return idleLooks_.load(); }
    bool WaitForChange(uint64_t seen, uint32_t timeoutMs) const;

private:
    static void Entry(void* self);
    void Run();
    void RunFolderJob();
    void RunScript();
    void RunPatternLine(const PatternLine& values, const ScriptLine& line, const std::filesystem::path& jobTarget,
                        int k, int patternLines, uint64_t generation);
    bool NewJobWaiting(uint64_t generation) const;
    void Aggregate(const ScriptLine& line);
    // The pattern's folder below the aggregation folder, its files, and the folders above it up to
    // the aggregation folder, each once empty.
    void DeletePatternFolder(const std::filesystem::path& patternFolder, const std::filesystem::path& root);
    // Removes the files of `folder` whose format is temporary in an aggregation folder (".las"
    // and ".e57", by RecordingOutputs; the E57 files only when listed, if a list is given), and
    // only when `folder` lies inside `within`.
    void DeleteTemporaryFiles(const std::filesystem::path& folder, const std::filesystem::path& within,
                              const std::vector<std::string>* onlyTheseE57);
    bool RemoveFolder(const std::filesystem::path& folder);
    void WaitWhileBusy(uint32_t pollMs);
    // Until the controller takes a hand-over (idle, or writing the last recording's outputs).
    void WaitUntilFree(uint32_t pollMs);
    void FinishCurrent(bool done);
    // A folder job's recording the controller is done with and whose outputs were checked, still
    // to be recorded (FinishTurn) while the next one may be processed.
    struct FinishedTurn {
        std::string path;
        int index = -1;  // its entry when it was handed over
        ProcessingSettings job{};
        JobFileResult result;
        OutputsCheck written;
        uint64_t points = 0;
    };
    // The recording handed over last, the controller's result of it and the check of its
    // outputs; none when a job was handed over since `generation` was read.
    std::optional<FinishedTurn> TakeFinishedTurn(uint64_t generation);
    // The job, recording and index of the turn in hand; none once another job has begun.
    std::optional<FinishedTurn> CurrentTurn(uint64_t generation);
    // Says what became of the recording, records its outputs, counts it, and only then ends its
    // entry.
    void FinishTurn(const FinishedTurn& turn);
    // The next recording handed over while the last one's outputs are written, then that one's
    // turn finished; no value when the controller is idle.
    std::optional<bool> HandOverWhileWriting(uint64_t generation);
    void FinishEntry(int index, const std::string& path);
    bool AnyQueued() const;
    // Whether the first recording waiting is still there at the size it was listed with (true
    // when none waits).
    bool FirstQueuedAsListed() const;
    // A folder job's recording failed (refused, or no outputs): taken again after the others,
    // given up after kMaxAttempts. Succeeded: its failures are forgotten.
    void Failed(const std::string& path, const char* error);
    void Succeeded(const std::string& path);
    // The controller refused the recording for what it is (too large for the engines, not
    // readable): trying it again would change nothing, so it is given up at once.
    void GiveUp(const std::string& path, const std::string& reason);
    void CountQueued();  // under lock_
    // The steps of RebuildFileList (ProcessingFileList.cpp): the job's state taken, each
    // recording of the folder looked at, what was left out reported and the list updated (these
    // two under lock_).
    struct FileListRebuild;
    void TakeListedState(FileListRebuild& r);
    void ListRecording(FileListRebuild& r, const std::filesystem::path& path);
    void ListUnfinished(FileListRebuild& r, const std::filesystem::path& path);
    void ReportLeftOut(const FileListRebuild& r);
    void TakeIntoList(FileListRebuild& r, const std::filesystem::path& source);
    void NoteChange();
    void NoteIdleLook();
    bool Idle(uint32_t milliseconds) { return thread_.SleepFor(milliseconds); }

    StatusThread& log_;
    std::unique_ptr<JobController> controller_;
    E57Files* manager_;
    JobHost* host_;
    JobThreadTiming timing_;
    Thread thread_{"Processing Main Thread", 0, 256 * 1024};

    std::mutex gateLock_;
    std::condition_variable gate_;
    std::atomic<bool> run_{false};
    std::atomic<bool> memoryReady_{false};
    std::atomic<uint64_t> rescans_{0};
    std::atomic<uint64_t> idleLooks_{0};
    std::atomic<uint64_t> generation_{0};  // counts hand-overs: a script pass ends on a new job
    mutable std::mutex changeLock_;
    mutable std::condition_variable changed_;
    uint64_t changes_ = 0;  // under changeLock_

    mutable std::mutex lock_;
    std::vector<JobFileEntry> files_;
    // Recordings of the current folder job that were refused or ended without their outputs.
    // One is listed again only when no other recording waits, so it never holds up those after
    // it; after kMaxAttempts it is given up until a job is handed over again.
    struct FailedRecording {
        std::string path;
        int attempts = 0;
    };
    std::vector<FailedRecording> failed_;
    int waitingRetries_ = 0;  // failed recordings not listed at the last rebuild
    std::set<std::string> reportedClashes_;  // recordings refused for another's output names
    std::map<std::string, std::string> clashes_;  // of the last rebuild: refused -> why
    std::set<std::string> reportedDamage_;   // "<output>: <fault>" said once a job
    // How often each recording was handed to the controller in this job (a script job's: its
    // first pattern line, counted for each script line's target folder apart). Whatever happens
    // to its outputs meanwhile - removed by another program, or by the job's own script - a
    // recording is taken at most kMaxAttempts times.
    std::map<std::string, int> handed_;
    std::set<std::string> reportedHandedOut_;  // recordings said to have had their attempts (by handed_'s key)
    std::set<int> refusedScriptLines_;         // script lines refused at run time, said once a job
    // What the job thread found of the outputs it looked at (only that thread uses it): a
    // finished file is read once, not at every look at the folder.
    OutputFileChecks outputChecks_;
    // Recordings without their trailer: since when each has had its present size and time
    // (only the job thread uses it).
    struct Unfinished {
        uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        std::chrono::steady_clock::time_point since{};
    };
    std::map<std::string, Unfinished> unfinished_;
    std::set<std::string> reportedCut_;  // under lock_
    int found_ = 0;
    int queued_ = 0;
    ListCounts counts_;
    std::optional<ListCounts> lastIdleCounts_;  // of the last folder-job look that found nothing to do
    JobSummary summary_;
    // Recordings of an aggregating script line in the pass through its pattern lines (by the
    // name of their temporary folder), until their aggregated file is written: then those whose
    // last pattern line ran count as processed. One whose files of a pattern line were not all
    // written (a full disk) is not aggregated: the next pass takes it again.
    struct AwaitingAggregation {
        uint64_t points = 0;     // valid points of its last pattern line
        bool lastLine = false;   // its last pattern line ran
        bool written = true;     // every pattern line wrote its files
        std::string reason;      // why one did not, when the controller said
    };
    std::map<std::string, AwaitingAggregation> awaitingAggregation_;
    bool stopped_ = false;
    bool active_ = false;
    bool listFullReported_ = false;
    ProcessingSettings job_{};
    std::string outputSuffix_;
    uint8_t kind_ = kFolderJob;
    std::filesystem::path scriptPath_;
    bool firstPass_ = true;
    bool lastPatternLine_ = false;
    bool singleScan_ = false;
    bool multiScan_ = false;
    std::string scriptTarget_;  // of the running script line (for the aggregated file name)
    std::string patternName_;
    bool listHeldFiles_ = false;
    bool handedThisPass_ = false;  // worker only  // at the last rebuild of a script pass
    std::string currentFile_;
    // The recording whose outputs the controller writes while the next is handed over (the job
    // thread's alone): what the pipeline says meanwhile is that recording's, said once for it.
    std::string writing_;
    int currentIndex_ = -1;

    ScriptFiles reader_;  // the job thread's own reader of script and pattern files
};
