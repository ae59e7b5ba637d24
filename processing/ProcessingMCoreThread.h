#pragma once
// The processing controller: one worker thread, "Processing MCore Thread", that owns the
// engines (one per core, at most 20) and turns one recording at a time into filtered point
// files. The job thread (or the command-line front end) hands it recordings one by one with
// ProcessFile; the controller splits the scan lines among the engines, and when every engine
// is idle again merges their points into the main array, runs the range gate, the
// low-intensity and the clutter filter and writes the enabled outputs (LAS, KLR, E57).
//
// Line split and merge: each engine owns one contiguous range of lines (SplitLines) and works
// through it front to back; an engine done with its range takes lines from the back of the
// others' (LineShare), so the pass ends about when the last line is done, not when the engine
// on the busiest core gets through its whole range. The merge takes the engines' runs of lines
// by hand-over and line, so the main array holds the recording's points in line order, the
// same bytes whatever the number of engines and whichever engine processed a line.
//
// Passes: flags 3 (pass 1) clear the engines' arrays and process every waveform again
// (multi-return); flag 128 (pass 2) keeps the engines' points and only merges, filters and
// writes them again with the new settings and file name. Flags 4 and 64 are the raw-peak and
// single-return passes, 32 loads a LAS file, 16 re-filters the main array.
//
// Hand-over without a race: ProcessFile refuses while any engine or the controller itself is
// busy, and tells its caller so (HandOverResult::Busy, "Unable to start, Processing Cores are
// busy!"). It hands the engines their jobs first and only then sets the controller's mode and
// busy flag, together, under the controller's lock; the controller thread reads mode and busy
// under the same lock, so it can never see a pass whose engines have not been given their lines.
// Mode, busy and stop are atomics; engines wake the controller when they go idle.
//
// Writing while the next recording is processed (SetHandOverWhileWriting, a folder job's): once
// a recording's points are merged, filtered and numbered in the main array, its outputs are
// written from that array while the next recording may be handed over; its engines fill their
// own arrays meanwhile, and its merge waits for the main array until the outputs are written.
// The controller stays busy throughout; IsFree says a hand-over would be taken. Such a
// hand-over's "Processing File" line and processing-log start wait until the last recording's
// outputs are written and its line ended, so each recording's line and log entries stay whole
// and in order. Each hand-over's result is kept by its number (HandOvers, ResultOf).
//
// A merge that would overflow the main array leaves the runs of lines that do not fit out, says
// so per engine, naming the recording and the array's capacity, and writes no output at all: an
// incomplete result under a final name would be taken as done and never redone. The result
// (LastResult) is not complete and the status line ends " Processing Incomplete!" instead of
// " Processing Complete!". ProcessFile refuses recordings larger than the engines were sized
// for, so with a main array of MainRoom this does not happen.
//
// Refused is not processed: a recording that cannot be read, or that an engine refuses (lines
// beyond its buffers, a scan mode the pass does not process, a processing block the matched
// filter cannot use), gets no outputs; the result says refused and why, and the status line
// ends " Processing Refused!". A pass 2 over the points of a refused recording is refused too.
//
// Lock order: the controller's lock is never held while the main array's lock is taken; the
// merge takes an engine's array lock inside the main array's, one engine at a time, to collect
// its runs of lines, and then reads the idle engines' arrays without their locks (no engine
// writes, and none is cleared, before the controller is idle again).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "processing/ClutterFilter.h"
#include "processing/EngineParams.h"
#include "processing/LineShare.h"
#include "processing/PlaybackFile.h"
#include "processing/PointOutput.h"
#include "processing/ProcessingLog.h"
#include "processing/ProcessingThread.h"
#include "processing/PtArray.h"
#include "processing/RawFormat.h"
#include "utils/ParallelChunks.h"
#include "utils/Thread.h"

class LasFile;
class MessageSink;

enum ProcessFlags : uint32_t {
    kFlagClearEngines = 1,
    kFlagPass1 = 2,
    kFlagRawPeak = 4,
    kFlagRefilter = 16,
    kFlagLoad = 32,
    kFlagSingleReturn = 64,
    kFlagPass2 = 128,
};

enum ControllerMode : uint32_t {
    kControllerIdle = 0,
    kControllerFiltering = 8,
    kControllerRefilter = 16,
    kControllerLoad = 32,
};

enum class HandOverResult {
    Started,      // the engines have their lines; the controller finishes the recording
    Busy,         // refused: a recording is still being processed ("... Processing Cores are busy!")
    Unsupported,  // refused: the scan mode is not one the engines process
    NotStarted,   // refused: StartEngines has not succeeded
    Refused,      // refused: the recording cannot be read or is larger than the engines were sized for
    NothingToDo,  // no pass flag and no load or re-filter possible
};

// A run of a pass's merged points: records of one engine's array that take the places to,
// to + 1, ... of the merged order (the recording's line order).
struct MergedRun {
    std::span<const ProcessedPoint> points;
    uint32_t to = 0;
};

// Calls take(part, at) for the merged places [0, count) of `runs` (in merged order, each run
// following the one before it), in stretches of about equal size on up to `threads` threads:
// each place once, a run split where a stretch ends, so one engine's long run does not keep one
// thread busy while the others are done. A stretch has at least `pointsPerThread` places (a
// copy is worth a thread only for many points; a walk that works on each point for a while,
// for fewer). With `workers`, the stretches go to its waiting threads (at most as many as it
// has) instead of threads started for the call.
void ForEachMergedPart(std::span<const MergedRun> runs, uint32_t count, std::size_t threads,
                       const std::function<void(std::span<const ProcessedPoint> part, uint32_t at)>& take,
                       std::size_t pointsPerThread = kPointsPerChunk, ChunkWorkers* workers = nullptr);

// What became of the last recording handed over (valid once the controller is idle again).
struct ProcessResult {
    bool finished = false;      // filters and outputs ran (false after a stop)
    bool complete = false;      // every engine's points were merged and every output written
    bool merged = true;         // false when points were left out of the main array
    bool outputsWritten = true; // false when an output failed or no output name could be made
    uint32_t points = 0;        // records in the main array after the merge
    uint32_t validPoints = 0;   // after the filters
    uint32_t leftOut = 0;       // engine records that did not fit
    bool refused = false;       // the recording was not processed: no outputs (reason says why)
    std::string reason;         // why it was refused, or why it is incomplete
    std::string digest;         // of every byte of the recording the pass read (RecordingDigest); empty: none
};

class ProcessingMCoreThread {
public:
    static constexpr int kMaxEngines = 20;
    static_assert(LineShare::kMaxRanges >= kMaxEngines, "one range of lines per engine");
    static constexpr uint32_t kPollMs = 500;
    // How often the controller looks at the engines' arrays during a pass to map the main
    // array's pages their points will be merged into.
    static constexpr uint32_t kPreparePollMs = 4;

    ProcessingMCoreThread(MessageSink* logger, std::vector<std::unique_ptr<PointOutput>> outputs,
                          std::filesystem::path pulseFile = ScanProcessor::DefaultPulseFile());
    ~ProcessingMCoreThread();
    ProcessingMCoreThread(const ProcessingMCoreThread&) = delete;
    ProcessingMCoreThread& operator=(const ProcessingMCoreThread&) = delete;

    static constexpr uint32_t kMaxLines = kMaxRecordingLines;
    static constexpr uint32_t kMaxWaveforms = kMaxLineWaveforms;

    // Makes `engines` engines (0: one per processor, at most 20) and starts them and the
    // controller thread. The main array stays the caller's and must outlive the controller.
    // The engines' arrays are sized for recordings of up to maxLines lines of maxWaveforms
    // waveforms (the largest the sensor records unless a caller knows its recordings).
    bool StartEngines(PtArray& mainArray, int engines = 0, uint32_t maxLines = kMaxLines,
                      uint32_t maxWaveforms = kMaxWaveforms);
    // The engines StartEngines makes for `engines`: 0 means one per processor the calling
    // thread may run on (its affinity, not the machine's count); 1 to 20.
    static int ResolveEngineCount(int engines);
    int EngineCount() const { return static_cast<int>(m_engines.size()); }
    // Room per engine in planned waveforms for N engines:
    // (trunc(maxLines / N + 0.5) + 1) x maxWaveforms; each planned waveform gets five records.
    static uint32_t EngineRoom(int engines, uint32_t maxLines = kMaxLines, uint32_t maxWaveforms = kMaxWaveforms);
    // Main-array room for every record `engines` engines (resolved) can hold, so no merge has
    // to leave points out.
    static uint64_t MainRoom(int engines, uint32_t maxLines, uint32_t maxWaveforms);
    // The longest scan and the widest line among `recordings` (1 x 1 when none can be read), for
    // a front end that sizes the engines for the recordings it has, not the largest possible.
    static void MeasureRecordings(const std::vector<std::filesystem::path>& recordings, uint32_t& lines,
                                  uint32_t& waveforms);
    // Line range of engine i of N for L lines: first i x (k + 1), last min(first + k, L - 1),
    // with k = trunc(L / N + 0.5). Ranges beyond the last line are empty (last < first).
    static void SplitLines(uint32_t lines, int engines, int i, int32_t& first, int32_t& last);

    HandOverResult ProcessFile(const std::filesystem::path& path, const ProcessingParams& params, uint32_t flags,
                               std::string_view aggregationText = {}, uint8_t jobKind = 0, uint8_t aggregate = 0);
    // The same for a recording its caller holds open since it loaded it (a viewer): the header
    // here, every engine's lines and the digest's rest are read through `readFrom`, a name of the
    // file held (HeldRecording::ReadPath), so all of them are of the file that was loaded,
    // whatever becomes of `path` meanwhile; messages and the result name `path`.
    HandOverResult ProcessHeldFile(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                                   const ProcessingParams& params, uint32_t flags);

    bool IsAnyEngineBusy() const;
    bool IsBusy() const { return m_busy.load(std::memory_order_acquire); }
    // Waits until the recording handed over last is finished (or stopped); false on time-out.
    bool WaitUntilIdle(uint32_t timeoutMs);
    ProcessResult LastResult() const;

    // Whether a folder job's next recording may be handed over while the outputs of the last
    // are written from the main array (off: a hand-over waits until they are). Before a hand-over.
    void SetHandOverWhileWriting(bool on) { m_handOverWhileWriting = on; }
    // A hand-over would be taken now: the controller is idle, or it writes the last recording's
    // outputs and takes the next meanwhile (it stays busy then).
    bool IsFree() const;
    // Waits until IsFree; false on time-out.
    bool WaitUntilFree(uint32_t timeoutMs);
    // The hand-overs taken so far: the n-th is number n.
    uint64_t HandOvers() const;
    // What became of hand-over n once it is finished; the last two finished are kept.
    std::optional<ProcessResult> ResultOf(uint64_t n) const;
    // Waits until hand-over n is finished; false on time-out.
    bool WaitUntilFinished(uint64_t n, uint32_t timeoutMs);

    void SetProgress(double percentage, std::string text);
    void GetStatus(double& percentage, std::string& text, bool& changed);
    // Progress of the pass: the mean fraction of the engines' ranges done.
    float PassFraction() const;
    const ProcessingThread& Engine(int i) const { return *m_engines[static_cast<std::size_t>(i)]; }
    ProcessingThread& Engine(int i) { return *m_engines[static_cast<std::size_t>(i)]; }

    // A continuation of the status window's last line (StatusThread::LogContinue); without it,
    // continuations are logged as lines of their own.
    // The filter step of the merged points in place of the range gate, low-intensity and
    // clutter filters: called on the controller thread with the main array locked, after every
    // merge and re-filter. For a program with filters and a point record of its own.
    using FilterStep = std::function<void(PtArray& main, const FilterParams& filter)>;
    void SetFilterStep(FilterStep step) { m_filterStep = std::move(step); }
    // The merge of a line pass into a program's own point records in place of the copy into the
    // main array: called on the controller thread with the main array locked, before the filter
    // step, with the runs of the engines' arrays in merged order and the number of places they
    // fill (what does not fit the main array is left out and said as before). One walk over the
    // pass's points instead of a copy and a second walk. The main array then stays empty, and
    // the result's valid points are the points handed over: the program filters its own records
    // (its filter step) and writes no point files. The engines are idle and their arrays
    // unchanged until the controller is idle again.
    using MergeStep = std::function<void(std::span<const MergedRun> runs, uint32_t count)>;
    void SetMergeStep(MergeStep step) { m_mergeStep = std::move(step); }
    // Whether the engines refuse to start without a matched-filter template (the default); see
    // ProcessingThread::SetTemplateRequired. Before StartEngines.
    void SetTemplateRequired(bool required) { m_templateRequired = required; }

    void SetContinueLog(std::function<void(std::string_view)> logContinue) { m_logContinue = std::move(logContinue); }

    // Threads, one fewer than the engines, that wait for the merge's whole-array steps (the copy
    // into the main array, a merge step's conversion): started with the engines, used only on
    // the controller thread while every engine is idle. Null before StartEngines.
    ChunkWorkers* MergeWorkers() { return m_mergeWorkers.get(); }

    // The folders of an aggregating script job's recordings, from the E57 output (read by the
    // job thread at the end of a script, when no recording is being processed).
    std::vector<std::filesystem::path> GetAggregationFolders() const;

    void StopEngines();
    void Stop();

private:
    HandOverResult HandOver(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                            const ProcessingParams& params, uint32_t flags, std::string_view aggregationText,
                            uint8_t jobKind, uint8_t aggregate);
    // The hand-over once it may go ahead; `aside`: taken while the last recording's outputs are
    // written, so the main array is not touched and the start's messages wait.
    HandOverResult HandOverNow(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                               const ProcessingParams& params, uint32_t flags, std::string_view aggregationText,
                               uint8_t jobKind, uint8_t aggregate, bool aside);
    // A hand-over with no processing pass: the LAS file loaded, or the points filtered again.
    HandOverResult HandOverWithoutPass(const std::filesystem::path& path, const ProcessingParams& params,
                                       uint32_t flags);
    // Gives each engine its range of the recording's lines, then the controller its mode.
    void StartEngines(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                      const ProcessingParams& params, uint32_t lines, EngineMode mode, const char* text);
    // The controller's new mode, told to the window with its progress and text.
    void BeginMode(uint32_t mode, double percentage, const char* text);
    static void Entry(void* self);
    static void EndEngines(std::vector<std::unique_ptr<ProcessingThread>>& engines);
    void Loop();
    void Wake();
    void FinishPass();
    // True while a pass runs whose points the merge copies into the main array.
    bool PreparingMain() const;
    // Maps the main array's pages for the points the engines hold so far, while they work.
    void PrepareMainPages();
    bool Refused();
    HandOverResult RefuseHandOver(HandOverResult result, std::string reason);
    bool RunFilters(bool load);
    void CollectPieces();
    bool Merge(bool load);
    void ApplyFilters(bool clutterMessage, bool lowIntensityMessage);
    // The output name and the numbering for the files: a value when there is nothing (more) to
    // write, the outputs' success.
    std::optional<bool> PrepareOutputs(bool load);
    bool WriteEach(const OutputContext& context, const std::filesystem::path& path);
    // The outputs written while the next recording may be handed over, and this recording's end;
    // whether it is complete.
    bool WriteAside();
    // A finished hand-over's result kept by its number (m_lock held).
    void Publish(const ProcessResult& result);
    void Refilter();
    void SetIdle();
    void SetIdleLocked();  // m_lock held
    void LogContinue(const char* text);

    MessageSink* m_logger;
    std::vector<std::unique_ptr<PointOutput>> m_outputs;
    std::filesystem::path m_pulseFile;
    Thread m_thread;
    std::atomic<bool> m_running{false};
    std::vector<std::unique_ptr<ProcessingThread>> m_engines;
    std::unique_ptr<ChunkWorkers> m_mergeWorkers;
    PtArray* m_main = nullptr;
    std::unique_ptr<ClutterFilter> m_clutter;
    PlaybackFile m_file;
    RecordingDigest m_digest;  // of the recording the engines read
    std::unique_ptr<LasFile> m_las;
    std::unique_ptr<ProcessingLog> m_log;
    std::mutex m_handOver;  // one hand-over at a time
    std::function<void(std::string_view)> m_logContinue;
    FilterStep m_filterStep;
    MergeStep m_mergeStep;
    bool m_mergedDirect = false;  // the last merge went to the merge step (controller thread)
    // The main array's records whose pages are mapped already (controller thread only).
    const ProcessedPoint* m_preparedBase = nullptr;
    uint32_t m_prepared = 0;
    bool m_templateRequired = true;

    // Per hand-over, written by ProcessFile while the controller is idle, read by the
    // controller thread after it has seen the mode under m_lock.
    ProcessingParams m_params{};
    std::filesystem::path m_path;
    std::filesystem::path m_readPath;  // where the recording's bytes are read: m_path, or the file held
    OutputContext m_context;
    uint32_t m_lines = 0;
    uint32_t m_engineRoom = 0;                // planned waveforms per engine (EngineRoom)
    std::string m_pointsRefused;              // why the engines' points stand for no recording
    uint32_t m_handOvers = 0;  // numbers the passes, so the merge takes older points first
    LineShare m_share;         // the lines of the pass in progress, shared by the engines

    // A run of lines in one engine's array, as the merge takes it (controller thread only).
    struct MergePiece {
        uint32_t pass;
        int32_t first;
        int engine;
        uint32_t offset;
        uint32_t count;
    };
    std::vector<MergePiece> m_pieces;

    // Writing while the next recording is handed over: Open while the outputs are written and
    // no hand-over came, Claimed while one is under way (it may yet be refused), Taken once it
    // is (under m_lock).
    enum class Aside { Closed, Open, Claimed, Taken };
    bool m_handOverWhileWriting = false;
    bool m_endedAside = false;  // the pass's end was done by WriteAside (controller thread)
    // The start of a hand-over taken aside, said once the last recording's outputs are written.
    std::string m_deferredName;
    std::filesystem::path m_deferredPath;
    TimeTag m_deferredStamp;

    mutable std::mutex m_lock;  // mode + busy + status + result
    Aside m_aside = Aside::Closed;
    uint64_t m_taken = 0;     // hand-overs taken
    uint64_t m_finished = 0;  // hand-overs finished
    std::array<ProcessResult, 2> m_finishedResults;  // the last two finished, by number
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_wakeRequested = false;
    std::atomic<uint32_t> m_mode{kControllerIdle};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stop{false};
    std::string m_statusText;
    double m_percentage = 0.0;
    bool m_statusChanged = false;
    ProcessResult m_result;
    ProcessResult m_pending;  // built by the controller thread during a pass
};
