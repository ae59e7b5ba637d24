#pragma once
// One processing engine: a worker thread named "Processing Thread" that turns a contiguous
// range of scan lines of one raw recording into points in its own PtArray, and then helps the
// engines still at work with lines from the back of their ranges. The controller
// (ProcessingMCoreThread) makes one engine per core, splits each recording's lines among them
// and merges their arrays once every engine is idle again.
//
// Modes of a job:
//   2    multi-return pass: every waveform through ProcessPulseReturns, up to the job's returns
//        points per waveform (pass 1 of every recording)
//   64   single-return pass: ProcessPulse, at most one point per waveform
//   4    raw-peak pass: the largest raw sample inside the range gate, no matched filter; a peak
//        whose range falls outside the gate gives no point
//   32   point-file load: a range of points of a LAS file into the array
//   128  pass 2: nothing; the points of the previous pass stay for the controller
//   0    idle
//
// Hand-over and threads. HandOver (controller, on the job thread) writes the job while the
// engine is idle and stores the mode last with release order; the engine takes the job only
// after it has seen the mode (acquire), so it never reads a half-written job. The engine is
// woken at once by a hand-over and otherwise looks at its mode once a second. Going idle it
// calls the controller's wake-up so the merge need not wait for the controller's poll. The
// array is written under its lock (per waveform in the multi-return pass, per line otherwise);
// progress under the progress lock; the stop flag is an atomic the controller sets.
//
// Sharing lines. In a line pass handed over with a LineShare, the engine takes its own range's
// lines one at a time (up to five in the raw-peak pass, never more than half of what its range
// has left, so a range ends in single lines) and, when its range is used up, lines from the
// back of the other engines' ranges, as long as its array has room for them whatever they hold
// (five records per waveform, one in the single-return and raw-peak passes). So an engine's
// array no longer holds one block of lines: it records where the points of each run of lines
// lie (Segments), and the controller merges by pass and line, which gives the same array in
// the same order whatever the number of engines and whoever processed a line. An engine alone
// gets a share of one range.
//
// Memory: everything is allocated by the engine's own thread as the first thing it does (Start
// waits for it), sized for the largest recording the engine takes (1,500 waveforms per line,
// 2,685,000 samples per line, 4,096 runs of lines); processing allocates nothing. The array and
// the sample buffer are reserved, not written, at the start: the memory an engine holds grows
// with the points it keeps and the lines it reads. A recording beyond those limits is refused
// with "ERROR: Max samples too large for Processing!".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "processing/EngineParams.h"
#include "processing/HousingGeometry.h"
#include "processing/LineShare.h"
#include "processing/PlaybackFile.h"
#include "processing/PtArray.h"
#include "processing/RawFormat.h"
#include "processing/ScanProcessor.h"
#include "utils/Thread.h"

class LasFile;
class MessageSink;

// Why `file` could not open `path`, for a refusal's reason: the reader's message without its
// "ERROR" and without the path the result line names already.
std::string OpenRefusalOf(const PlaybackFile& file, const std::filesystem::path& path);

// The line records a pass processes: the scanner block's L (or L x its record multiplier, 0
// counting as 1, when `multiplied`), no more than the file holds.
uint32_t RecordingLines(const PlaybackFile& file, bool multiplied);

enum EngineMode : uint32_t {
    kEngineIdle = 0,
    kEngineMultiReturn = 2,
    kEngineRawPeak = 4,
    kEngineLoad = 32,
    kEngineSingleReturn = 64,
    kEnginePass2 = 128,
};

struct EngineJob {
    EngineParams params{};
    std::filesystem::path path;
    int32_t first = 0;  // first line (or point in a load)
    int32_t last = -1;  // last line, inclusive; below first: an empty range
    // The pass's lines shared with the other engines (every line pass has one; a load has
    // none) and the engine's own range in it.
    LineShare* share = nullptr;
    int range = 0;
    uint32_t pass = 0;  // the controller's hand-over number: older passes merge first
    RecordingDigest* digest = nullptr;  // where the line records read are digested
    // Where the recording's bytes are read when not by its name: the file a viewer holds open
    // since it loaded it (HeldRecording::ReadPath); empty: `path`.
    std::filesystem::path readFrom{};
    const std::filesystem::path& ReadPath() const { return readFrom.empty() ? path : readFrom; }
};

// Where the points of a run of lines lie in an engine's array: lines first..last of hand-over
// `pass` gave `count` records from `offset` on.
struct LineSegment {
    uint32_t pass = 0;
    int32_t first = 0;
    int32_t last = -1;
    uint32_t offset = 0;
    uint32_t count = 0;
};

struct EngineProgress {
    float fraction = 0.0f;          // of the range done
    double minutes = 0.0;           // estimated for the whole range
    double seconds = 0.0;
    double minutesPerByte = 0.0;    // of the recording
};

class ProcessingThread {
public:
    static constexpr uint32_t kMaxWaveformsPerLine = kMaxLineWaveforms;
    static constexpr uint32_t kMaxSamplesPerLine = 2685000;
    static constexpr uint32_t kStartSamples = 1900;
    static constexpr double kStartFactor = 4.0;
    static constexpr uint32_t kPollMs = 1000;
    static constexpr uint32_t kRawPeakBatch = 5;
    // Runs of lines an engine keeps apart in its array; an engine that has this many takes no
    // more lines from other ranges (its own lines extend its last run).
    static constexpr std::size_t kMaxSegments = 4096;

    ProcessingThread(int number, MessageSink* logger,
                     std::filesystem::path pulseFile = ScanProcessor::DefaultPulseFile());
    ~ProcessingThread();
    ProcessingThread(const ProcessingThread&) = delete;
    ProcessingThread& operator=(const ProcessingThread&) = delete;

    // Starts the thread, which first allocates the array (room x 5 records) and the work
    // buffers and makes the processor, and waits until it has. False, with everything released
    // and the thread ended, when memory, the matched-filter template or the thread is missing.
    bool Start(uint32_t room);
    // Start in two steps, so a controller sets many engines up at once: Launch starts the
    // thread (false when it cannot be had, or the engine runs already), AwaitStart waits until
    // the thread has set itself up and says whether it could (false after a failed Launch).
    bool Launch(uint32_t room);
    bool AwaitStart();

    // Whether Start refuses without a usable matched-filter template (the default). An engine
    // started without one still runs raw-peak passes and refuses the matched-filter passes.
    void SetTemplateRequired(bool required) { m_templateRequired = required; }

    // Called whenever the engine becomes idle after a job (from the engine's thread).
    void SetIdleCallback(std::function<void()> callback) { m_onIdle = std::move(callback); }

    // Hands a job over; only while the engine is idle (the controller checks every engine
    // first). The mode is stored last.
    void HandOver(const EngineJob& job, EngineMode mode);
    bool IsBusy() const { return m_mode.load(std::memory_order_acquire) != kEngineIdle; }
    uint32_t Mode() const { return m_mode.load(std::memory_order_acquire); }

    // Asks the thread to end: a pass in progress stops at its next line, and the thread returns
    // instead of waiting for another job. The destructor does the same and joins the thread;
    // an owner of many engines asks them all first, so they end side by side.
    void RequestEnd();
    void RequestStop() { m_stop.store(true, std::memory_order_release); }
    void ClearStop() { m_stop.store(false, std::memory_order_release); }
    bool StopRequested() const { return m_stop.load(std::memory_order_acquire); }

    EngineProgress Progress() const;
    int Number() const { return m_number; }
    PtArray& Points() { return m_points; }
    const PtArray& Points() const { return m_points; }
    // Empties the array for a new recording (the controller, while the engine is idle).
    void ClearPoints();
    // Points the last passes could not keep because the array was full.
    uint32_t LostPoints() const { return m_lost.load(std::memory_order_acquire); }
    // Lines of the running or last job read whole from the recording (a line that could not be
    // read, or that the recording no longer held when the engine opened it, is not counted).
    uint32_t LinesRead() const { return m_linesRead.load(std::memory_order_acquire); }
    // Of those lines: their lines of sight, and those whose time offset is not a finite number
    // (no return of theirs can be placed).
    uint64_t LinesOfSightRead() const { return m_linesOfSightRead.load(std::memory_order_acquire); }
    uint64_t NonFiniteTimeOffsets() const { return m_nonFiniteTimeOffsets.load(std::memory_order_acquire); }
    // Why the engine refused the recording of its last job (empty when it took it). Read while
    // the engine is idle.
    std::string Refusal() const;
    // The runs of lines in the array, in the order they were written; together they cover the
    // array's Count() records. Read under the array's lock while the engine is idle.
    std::span<const LineSegment> Segments() const { return m_segments; }

private:
    // Runs one job on the engine's thread.
    void RunJob(const EngineJob& job, EngineMode mode);
    static void Entry(void* self);
    void Loop();
    // The engine's set-up, on its own thread: everything Start promises to allocate and the
    // processor. False with everything released.
    bool SetUp();
    void Release();
    void BecomeIdle();

    bool OpenRecording(const EngineJob& job, EngineMode mode);
    bool Refuse(std::string reason);
    void CloseRecording();
    void MultiReturnPass(const EngineJob& job, bool singleReturn);
    void RawPeakPass(const EngineJob& job);
    void LoadPass(const EngineJob& job);
    void MultiReturnLine(uint16_t line, int returns);
    void SingleReturnLine(uint16_t line);
    void RawPeakLine(uint16_t line, int32_t gateStart, int32_t gateEnd, double h, double t1s, double ff);
    bool ReadLine(uint16_t line);
    void BuildWaveformPoints(uint16_t line, bool rawPeak);
    void Append(const ProcessedPoint& p);
    ProcessedPoint MakePoint(uint16_t line, uint32_t waveform, float range);
    void PublishProgress(int32_t done, int32_t total, double lineSeconds, bool perByte);
    void PublishRangeProgress(const EngineJob& job, double lineSeconds, bool perByte);
    void BeginLines(const EngineJob& job);
    bool TakeLines(const EngineJob& job, uint32_t count, uint32_t recordsPerLine, int32_t& first, int32_t& last);
    void BeginSegments();
    void AddSegment(uint32_t pass, int32_t first, int32_t last, uint32_t offset);

    const int m_number;
    MessageSink* m_logger;
    std::filesystem::path m_pulseFile;
    bool m_templateRequired = true;
    Thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_mode{kEngineIdle};
    std::atomic<bool> m_stop{false};
    std::function<void()> m_onIdle;
    std::atomic<uint32_t> m_lost{0};
    std::atomic<uint32_t> m_linesRead{0};
    std::atomic<uint64_t> m_linesOfSightRead{0};
    std::atomic<uint64_t> m_nonFiniteTimeOffsets{0};
    std::string m_refusal;  // under m_progressLock

    std::mutex m_jobLock;  // the job between HandOver and the engine's taking it; the set-up state
    std::condition_variable m_wake;
    // Where the thread's own set-up stands (Launch to AwaitStart), under m_jobLock.
    enum class SetUpState { None, Pending, Ready, Failed };
    SetUpState m_setUp = SetUpState::None;
    std::condition_variable m_setUpDone;
    uint32_t m_room = 0;  // what Launch was given, read by the thread's set-up
    EngineJob m_job;

    PtArray m_points;
    PlaybackFile m_file;
    std::unique_ptr<LasFile> m_las;
    std::unique_ptr<ScanProcessor> m_processor;

    // The recording of the current job.
    float m_minRange = 0.0f;
    float m_maxRange = 0.0f;
    float m_ta = 0.0f;
    float m_tb = 0.0f;
    PointGeometryInput m_geometry;
    CalibrationCFG m_calibration{};
    uint32_t m_waveforms = 0;
    uint32_t m_values = 0;
    uint32_t m_samplesPerWaveform = 0;
    uint32_t m_ordinal = 0;
    int32_t m_fileLast = -1;  // the recording's last line
    std::vector<LineSegment> m_segments;  // under the array's lock

    // Work buffers, allocated by Start.
    std::unique_ptr<int16_t[]> m_samples;  // kMaxSamplesPerLine, written by each line read
    std::vector<double> m_timeOffsets;
    std::vector<float> m_pulseValues;
    std::vector<float> m_azimuthVolts;
    std::vector<float> m_ranges;
    std::vector<uint8_t> m_found;
    std::vector<double> m_snr;
    std::vector<uint8_t> m_saturated;
    std::vector<int16_t> m_amplitudes;
    float m_elevationVolts = 0.0f;
    ScanProcessor::Returns m_returns{};
    std::unique_ptr<ProcessedPoint[]> m_loadBlock;  // made by the first LAS load pass

    mutable std::mutex m_progressLock;
    EngineProgress m_progress;
};
