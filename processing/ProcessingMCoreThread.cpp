#include "processing/ProcessingMCoreThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sched.h>
#include <sys/mman.h>

#include "platform/Clock.h"
#include "processing/E57Output.h"
#include "processing/LasFile.h"
#include "processing/LowIntensityFilter.h"
#include "processing/OutputPaths.h"
#include "processing/RangeGate.h"
#include "utils/MessageSink.h"
#include "utils/ParallelChunks.h"

namespace {

constexpr uint32_t kStackSize = 0x40000;
constexpr std::size_t kPageBytes = 4096;
constexpr int kPriority = 5;

std::string Text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

ProcessingMCoreThread::ProcessingMCoreThread(MessageSink* logger, std::vector<std::unique_ptr<PointOutput>> outputs,
                                             std::filesystem::path pulseFile)
    : m_logger(logger), m_outputs(std::move(outputs)), m_pulseFile(std::move(pulseFile)),
      m_thread("Processing MCore Thread", kPriority, kStackSize), m_file(logger),
      m_las(std::make_unique<LasFile>(logger)), m_log(std::make_unique<ProcessingLog>(logger))
{
}

ProcessingMCoreThread::~ProcessingMCoreThread()
{
    if (!m_engines.empty())
        Stop();
    {
        std::lock_guard lock(m_lock);
        m_running.store(false, std::memory_order_release);
        m_wakeRequested = true;
    }
    m_wake.notify_all();
    m_thread.RequestStop();
    m_thread.Join();
    // The engines call Wake() when they go idle: they go before the controller's lock does.
    EndEngines(m_engines);
    m_engines.clear();
    if (m_clutter)
        m_clutter->Release();
}

// Tells every engine's thread to end at once, so destroying them one after another does not
// wait for each thread to wake up in turn.
void ProcessingMCoreThread::EndEngines(std::vector<std::unique_ptr<ProcessingThread>>& engines)
{
    for (auto& engine : engines)
        if (engine)
            engine->RequestEnd();
}

void ForEachMergedPart(std::span<const MergedRun> runs, uint32_t count, std::size_t threads,
                       const std::function<void(std::span<const ProcessedPoint> part, uint32_t at)>& take,
                       std::size_t pointsPerThread, ChunkWorkers* workers)
{
    ForEachChunk(count, ChunksFor(count, pointsPerThread, threads), [&](std::size_t first, std::size_t last) {
        // The last run that starts at or before the stretch, then every run up to its end.
        auto run = std::upper_bound(runs.begin(), runs.end(), first,
                                    [](std::size_t at, const MergedRun& r) { return at < r.to; });
        if (run != runs.begin())
            --run;
        for (; run != runs.end() && run->to < last; ++run) {
            const std::size_t from = std::max<std::size_t>(first, run->to);
            const std::size_t until = std::min<std::size_t>(last, std::size_t{run->to} + run->points.size());
            if (from < until)
                take(run->points.subspan(from - run->to, until - from), static_cast<uint32_t>(from));
        }
    }, workers);
}

uint32_t ProcessingMCoreThread::EngineRoom(int engines, uint32_t maxLines, uint32_t maxWaveforms)
{
    const int n = std::clamp(engines, 1, kMaxEngines);
    const uint64_t room = (static_cast<uint64_t>(static_cast<double>(maxLines) / n + 0.5) + 1) * maxWaveforms;
    return static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX / 5));
}

uint64_t ProcessingMCoreThread::MainRoom(int engines, uint32_t maxLines, uint32_t maxWaveforms)
{
    return static_cast<uint64_t>(engines) * EngineRoom(engines, maxLines, maxWaveforms) * 5 + 1;
}

void ProcessingMCoreThread::MeasureRecordings(const std::vector<std::filesystem::path>& recordings, uint32_t& lines,
                                              uint32_t& waveforms)
{
    lines = 1;
    waveforms = 1;
    PlaybackFile file;
    for (const std::filesystem::path& path : recordings) {
        if (!file.Open(path.string()))
            continue;
        lines = std::max<uint32_t>(lines, static_cast<uint32_t>(std::min<uint64_t>(file.LineCount(), file.LinesInFile())));
        waveforms = std::max<uint32_t>(waveforms, file.Layout().Waveforms);
        file.Close();
    }
}

void ProcessingMCoreThread::SplitLines(uint32_t lines, int engines, int i, int32_t& first, int32_t& last)
{
    const int n = std::max(engines, 1);
    const auto k = static_cast<int64_t>(static_cast<double>(lines) / n + 0.5);
    const int64_t f = static_cast<int64_t>(i) * (k + 1);
    const int64_t l = std::min<int64_t>(f + k, static_cast<int64_t>(lines) - 1);
    first = static_cast<int32_t>(std::min<int64_t>(f, INT32_MAX));
    last = static_cast<int32_t>(l);
}

int ProcessingMCoreThread::ResolveEngineCount(int engines)
{
    // One engine per processor this process may run on: a batch scheduler's task, or a program
    // started with taskset, is given a few of the machine's processors, and an engine per core
    // of the whole machine would only crowd them.
    int n = engines;
    if (n <= 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        n = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                  : static_cast<int>(std::thread::hardware_concurrency());
    }
    return std::clamp(n, 1, kMaxEngines);
}

bool ProcessingMCoreThread::StartEngines(PtArray& mainArray, int engines, uint32_t maxLines, uint32_t maxWaveforms)
{
    if (!m_engines.empty())
        return false;
    const int n = ResolveEngineCount(engines);
    const uint32_t room = EngineRoom(n, maxLines, maxWaveforms);
    // The engines are made and their threads started at once; each thread sets its engine up
    // (its array, its buffers, its template and matched filter) before it takes a job, so the
    // engines set themselves up side by side and no engine waits for another. The controller
    // then waits until every engine has said whether it could. The engines that started in a
    // row from the first are kept, as before; once one cannot even be launched, no later one is.
    std::vector<std::unique_ptr<ProcessingThread>> made;
    for (int i = 0; i < n; ++i) {
        made.push_back(std::make_unique<ProcessingThread>(i, m_logger, m_pulseFile));
        made.back()->SetIdleCallback([this] { Wake(); });
        made.back()->SetTemplateRequired(m_templateRequired);
    }
    std::vector<char> started(static_cast<std::size_t>(n), 0);
    int launched = 0;
    while (launched < n && made[static_cast<std::size_t>(launched)]->Launch(room))
        ++launched;
    // The merge's helpers, one fewer than the engines, are made while the engines set
    // themselves up rather than after.
    if (launched > 1)
        m_mergeWorkers = std::make_unique<ChunkWorkers>(static_cast<std::size_t>(launched - 1));
    for (int i = 0; i < launched; ++i)
        started[static_cast<std::size_t>(i)] = made[static_cast<std::size_t>(i)]->AwaitStart() ? 1 : 0;
    for (int i = 0; i < n && started[static_cast<std::size_t>(i)]; ++i)
        m_engines.push_back(std::move(made[static_cast<std::size_t>(i)]));
    EndEngines(made);
    made.clear();
    if (m_engines.empty()) {
        m_mergeWorkers.reset();
        Log(m_logger, kLevelError, "ERROR: Initializing Processing Engines!");
        return false;
    }
    m_main = &mainArray;
    m_engineRoom = room;
    if (!m_mergeWorkers || static_cast<int>(m_engines.size()) != launched)
        m_mergeWorkers = std::make_unique<ChunkWorkers>(m_engines.size() - 1);
    m_pieces.reserve(m_engines.size() * 16);
    m_clutter = std::make_unique<ClutterFilter>(m_logger);
    if (!m_clutter->Init(mainArray)) {
        Log(m_logger, kLevelError, "ERROR: Building Clutter Filter Memory!");
        return false;
    }
    if (m_logger)
        m_logger->LogMessage("Initialized %d processing Engines", EngineCount());
    m_running.store(true, std::memory_order_release);
    if (!m_thread.Start(&ProcessingMCoreThread::Entry, this)) {
        m_running.store(false, std::memory_order_release);
        return false;
    }
    m_thread.SetPriority();
    return true;
}

bool ProcessingMCoreThread::IsAnyEngineBusy() const
{
    return std::any_of(m_engines.begin(), m_engines.end(), [](const auto& e) { return e->IsBusy(); });
}

HandOverResult ProcessingMCoreThread::ProcessFile(const std::filesystem::path& path, const ProcessingParams& params,
                                                  uint32_t flags, std::string_view aggregationText, uint8_t jobKind,
                                                  uint8_t aggregate)
{
    return HandOver(path, path, params, flags, aggregationText, jobKind, aggregate);
}

HandOverResult ProcessingMCoreThread::ProcessHeldFile(const std::filesystem::path& path,
                                                      const std::filesystem::path& readFrom,
                                                      const ProcessingParams& params, uint32_t flags)
{
    return HandOver(path, readFrom.empty() ? path : readFrom, params, flags, {}, 0, 0);
}

HandOverResult ProcessingMCoreThread::HandOver(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                                               const ProcessingParams& params, uint32_t flags,
                                               std::string_view aggregationText, uint8_t jobKind, uint8_t aggregate)
{
    std::lock_guard handOver(m_handOver);
    if (m_engines.empty() || !m_running.load(std::memory_order_acquire) || !m_main)
        return HandOverResult::NotStarted;
    // The controller still filtering or writing the previous recording counts as busy too: the
    // merge reads the engines' arrays that a new pass would clear.
    if (IsAnyEngineBusy() || m_busy.load(std::memory_order_acquire)) {
        if (m_logger)
            m_logger->LogMessage("Unable to start, Processing Cores are busy!");
        return HandOverResult::Busy;
    }

    if (flags & kFlagClearEngines) {
        for (auto& e : m_engines)
            e->ClearPoints();
        m_pointsRefused.clear();
    }

    m_stop.store(false, std::memory_order_release);
    m_clutter->SetAbort(false);
    m_params = params;
    m_path = path;
    m_readPath = readFrom;
    m_context = OutputContext{};
    m_context.recordingPath = path;
    m_context.settings = params.outputs;
    m_context.scriptJob = jobKind == 1;
    m_context.aggregate = aggregate != 0;
    m_context.aggregationSuffix = std::string(aggregationText);
    const int n = EngineCount();

    auto begin = [this](uint32_t mode, double percentage, const char* text) {
        {
            std::lock_guard lock(m_lock);
            m_pending = ProcessResult{};
            m_mode.store(mode, std::memory_order_release);
            m_busy.store(true, std::memory_order_release);
            m_percentage = percentage;
            m_statusText = text;
            m_statusChanged = true;
        }
        Wake();
    };

    if (!(flags & (kFlagPass1 | kFlagPass2 | kFlagRawPeak | kFlagSingleReturn))) {
        if ((flags & kFlagLoad) && m_las->OpenRead(path)) {
            const uint32_t count = m_las->CountRecords();
            m_las->CloseRead();
            if (m_logger)
                m_logger->LogMessage("Processing File %s ...", path.c_str());
            {
                std::lock_guard lock(m_main->Mutex());
                m_main->Clear();
            }
            ++m_handOvers;
            for (int i = 0; i < n; ++i) {
                EngineJob job{params.engine, path, 0, -1};
                SplitLines(count, n, i, job.first, job.last);
                job.pass = m_handOvers;
                m_engines[static_cast<std::size_t>(i)]->HandOver(job, kEngineLoad);
            }
            begin(kControllerLoad, 25.0, "Loading File...");
            return HandOverResult::Started;
        }
        if (flags & kFlagRefilter) {
            begin(kControllerRefilter, 25.0, "ReDrawing File...");
            return HandOverResult::Started;
        }
        return HandOverResult::NothingToDo;
    }

    // The header: scan mode, start time, pan and tilt, the blocks the KLR files repeat and the
    // number of lines (ScannerCFG offset 4; the record multiplier at offset 2 is no line count),
    // no more lines than the file holds. An unreadable file is refused with the reader's reason.
    uint8_t scanMode = 0;
    uint32_t lines = 0;
    uint32_t waveforms = 0;
    if (!m_file.Open(readFrom, path))
        return RefuseHandOver(HandOverResult::Refused, OpenRefusalOf(m_file, path));  // the reader said why
    {
        scanMode = m_file.ScanMode();
        waveforms = m_file.Layout().Waveforms;
        m_file.GetStartSeconds(m_context.startSeconds);
        const double pan = m_file.Header().PanTilt.Pan;
        const double tilt = m_file.Header().PanTilt.Tilt;
        m_context.pan = static_cast<float>(pan);
        m_context.tilt = static_cast<float>(tilt);
        m_context.header = RawHeaderOf(m_file);
        lines = RecordingLines(m_file, params.engine.multipliedLineRecords);
        // Every byte the engines read is digested as they read it; the rest at the end.
        m_digest.Begin(m_file.FileLength(), m_file.DataStart(), m_file.LinesInFile(), m_file.RecordSize());
        m_file.Close();
    }
    if (scanMode != SCAN_MODE_STABLE_RASTER && scanMode != SCAN_MODE_MOVING_1D && scanMode != SCAN_MODE_MOVING_RASTER) {
        if (m_logger)
            m_logger->LogMessage("WARNING! skipping unsupported file %s", path.c_str());
        return RefuseHandOver(HandOverResult::Unsupported, "scan mode " + std::to_string(scanMode) + " is not supported");
    }
    // Each engine's own range of lines must fit its array whatever it holds; then the merge
    // fits a main array of MainRoom too. A larger recording is refused whole, not cut.
    const uint64_t ownLines = static_cast<uint64_t>(static_cast<double>(lines) / n + 0.5) + 1;
    if (ownLines * waveforms > m_engineRoom) {
        char reason[200];
        std::snprintf(reason, sizeof reason,
                      "%u lines of %u waveforms do not fit the engines' arrays (%d engines of %u waveforms)", lines,
                      waveforms, n, m_engineRoom);
        Log(m_logger, kLevelError, "ERROR: %s is refused: %s", path.c_str(), reason);
        return RefuseHandOver(HandOverResult::Refused, reason);
    }
    if (m_logger)
        m_logger->LogMessage("Processing File %s ...", path.c_str());
    m_log->LogStart(path.string());

    m_lines = lines;
    m_clutter->SetDistance(params.filter.clutterMinDistance);

    EngineMode engineMode = kEnginePass2;
    const char* text = "Processing, 2nd Pass...";
    if (flags & kFlagPass1) {
        engineMode = kEngineMultiReturn;
        text = "Processing, 1st Pass...";
    } else if (flags & kFlagPass2) {
        engineMode = kEnginePass2;
    } else if (flags & kFlagRawPeak) {
        engineMode = kEngineRawPeak;
    } else if (flags & kFlagSingleReturn) {
        engineMode = kEngineSingleReturn;
    }
    {
        std::lock_guard lock(m_main->Mutex());
        m_main->Clear();
        m_main->SetLineCount(lines);
    }
    // Every range is in the share before the first engine starts, so an engine that finishes
    // early finds all the lines it may help with. Engines first, the controller's mode last:
    // the controller must not find its pass mode while an engine has yet to receive its lines
    // (it would merge and write nothing).
    ++m_handOvers;
    // Every range is in the share before the first engine may take from the others.
    std::vector<EngineJob> jobs(static_cast<std::size_t>(n), EngineJob{params.engine, path, 0, -1});
    for (EngineJob& job : jobs)
        job.readFrom = readFrom;
    m_share.SetRanges(n);
    for (int i = 0; i < n; ++i) {
        EngineJob& job = jobs[static_cast<std::size_t>(i)];
        SplitLines(lines, n, i, job.first, job.last);
        m_share.SetRange(i, job.first, job.last);
    }
    for (int i = 0; i < n; ++i) {
        EngineJob& job = jobs[static_cast<std::size_t>(i)];
        job.share = &m_share;
        job.range = i;
        job.pass = m_handOvers;
        job.digest = &m_digest;
        m_engines[static_cast<std::size_t>(i)]->HandOver(job, engineMode);
    }
    begin(engineMode, 0.0, text);
    return HandOverResult::Started;
}

HandOverResult ProcessingMCoreThread::RefuseHandOver(HandOverResult result, std::string reason)
{
    std::lock_guard lock(m_lock);
    m_result = ProcessResult{};
    m_result.refused = true;
    m_result.reason = std::move(reason);
    return result;
}

void ProcessingMCoreThread::Wake()
{
    {
        std::lock_guard lock(m_lock);
        m_wakeRequested = true;
    }
    m_wake.notify_all();
}

bool ProcessingMCoreThread::WaitUntilIdle(uint32_t timeoutMs)
{
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, platform::RealWaitFor(timeoutMs), [this] { return !m_busy.load(); });
}

ProcessResult ProcessingMCoreThread::LastResult() const
{
    std::lock_guard lock(m_lock);
    return m_result;
}

void ProcessingMCoreThread::SetProgress(double percentage, std::string text)
{
    std::lock_guard lock(m_lock);
    m_percentage = percentage;
    m_statusText = std::move(text);
    m_statusChanged = true;
}

void ProcessingMCoreThread::GetStatus(double& percentage, std::string& text, bool& changed)
{
    std::lock_guard lock(m_lock);
    percentage = m_percentage;
    text = m_statusText;
    changed = m_statusChanged;
    m_statusChanged = false;
}

float ProcessingMCoreThread::PassFraction() const
{
    if (m_engines.empty())
        return 0.0f;
    float sum = 0.0f;
    for (const auto& e : m_engines)
        sum += e->IsBusy() ? e->Progress().fraction : 1.0f;
    return sum / static_cast<float>(m_engines.size());
}

std::vector<std::filesystem::path> ProcessingMCoreThread::GetAggregationFolders() const
{
    for (const auto& output : m_outputs)
        if (const auto* e57 = dynamic_cast<const E57Output*>(output.get()))
            return e57->GetAggregationFolders();
    return {};
}

void ProcessingMCoreThread::StopEngines()
{
    for (auto& e : m_engines) {
        e->RequestStop();
        for (int i = 0; i < 10 && e->IsBusy(); ++i)
            platform::Sleep(200);
        e->ClearStop();
    }
}

void ProcessingMCoreThread::Stop()
{
    m_stop.store(true, std::memory_order_release);
    if (m_clutter)
        m_clutter->SetAbort(true);
    Wake();
    for (int i = 0; i < 10 && (IsAnyEngineBusy() || m_busy.load()); ++i)
        platform::Sleep(200);
    m_stop.store(false, std::memory_order_release);
    std::lock_guard lock(m_lock);
    m_percentage = 0.0;
}

void ProcessingMCoreThread::Entry(void* self)
{
    static_cast<ProcessingMCoreThread*>(self)->Loop();
}

void ProcessingMCoreThread::Loop()
{
    for (;;) {
        {
            const uint32_t waitMs = PreparingMain() ? kPreparePollMs : kPollMs;
            std::unique_lock lock(m_lock);
            m_wake.wait_for(lock, platform::RealWaitFor(waitMs),
                            [this] { return m_wakeRequested || !m_running.load(std::memory_order_acquire); });
            m_wakeRequested = false;
            if (!m_running.load(std::memory_order_acquire))
                return;
        }
        if (m_stop.load(std::memory_order_acquire)) {
            StopEngines();
            std::lock_guard lock(m_lock);
            m_mode.store(kControllerIdle, std::memory_order_release);
        }
        // Mode and busy are read together, under the lock the hand-over sets them with.
        uint32_t mode = kControllerIdle;
        {
            std::lock_guard lock(m_lock);
            mode = m_mode.load(std::memory_order_acquire);
            if (mode == kControllerIdle) {
                m_statusText.clear();
                m_percentage = 0.0;
                m_stop.store(false, std::memory_order_release);
                if (m_busy.load(std::memory_order_acquire)) {
                    m_result = m_pending;
                    m_busy.store(false, std::memory_order_release);
                    m_idle.notify_all();
                }
                continue;
            }
        }
        switch (mode) {
            case kEngineMultiReturn:
            case kEngineRawPeak:
            case kEngineSingleReturn:
            case kEnginePass2:
                if (!IsAnyEngineBusy())
                    FinishPass();
                else
                    PrepareMainPages();
                break;
            case kControllerRefilter:
                Refilter();
                SetIdle();
                break;
            case kControllerLoad:
                if (!IsAnyEngineBusy()) {
                    RunFilters(true);
                    SetIdle();
                }
                break;
            default: SetIdle(); break;
        }
    }
}

bool ProcessingMCoreThread::PreparingMain() const
{
    switch (m_mode.load(std::memory_order_acquire)) {
        case kEngineMultiReturn:
        case kEngineRawPeak:
        case kEngineSingleReturn:
        case kEnginePass2: return m_main && !m_mergeStep;
        default: return false;
    }
}

// The merge writes the whole pass's points into the main array at once, and a page's first
// write costs far more than the copy itself (most of all in a virtual machine, and a 2 MB page
// is cleared whole by the one thread that meets it first): done then, it held every other
// thread up while the engines sat idle. Mapped here instead, a little at a time as the engines
// fill their arrays, it overlaps their work. Only the pages of points the engines hold already
// are mapped, each merged into the main array this very pass, so the memory held still follows
// the points kept; their contents are not touched. A kernel without the call leaves the pages
// to the merge, as before.
void ProcessingMCoreThread::PrepareMainPages()
{
    if (!PreparingMain())
        return;
    ProcessedPoint* const base = m_main->Points().data();
    if (base != m_preparedBase) {
        m_preparedBase = base;
        m_prepared = 0;
    }
    uint64_t held = 0;
    for (auto& engine : m_engines) {
        PtArray& points = engine->Points();
        std::lock_guard lock(points.Mutex());
        held += points.Count();
    }
    const uint32_t target = static_cast<uint32_t>(std::min<uint64_t>(held, m_main->Capacity()));
    if (!base || target <= m_prepared)
        return;
    const std::size_t page = kPageBytes;
    const auto from = reinterpret_cast<std::uintptr_t>(base + m_prepared) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(base + target) / page * page;  // a partial page waits
    if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
        m_prepared = m_main->Capacity();  // not to be had: the merge maps them, as before
        return;
    }
    m_prepared = static_cast<uint32_t>((to - reinterpret_cast<std::uintptr_t>(base)) / sizeof(ProcessedPoint));
}

void ProcessingMCoreThread::FinishPass()
{
    if (!Refused())
        RunFilters(false);
    m_log->LogEnd();
    SetIdle();
}

// True when an engine refused the recording of this pass, or the points a pass 2 would write
// again came from a refused recording: nothing is merged or written.
bool ProcessingMCoreThread::Refused()
{
    std::string reason = m_pointsRefused;
    for (const auto& engine : m_engines) {
        if (!reason.empty())
            break;
        reason = engine->Refusal();
    }
    if (reason.empty())
        return false;
    m_pointsRefused = reason;
    m_pending.refused = true;
    m_pending.outputsWritten = false;
    m_pending.finished = !m_stop.load(std::memory_order_acquire);
    if (m_pending.finished)
        LogContinue(" Processing Refused!");
    Log(m_logger, kLevelError, "ERROR: %s is refused: %s", m_path.c_str(), reason.c_str());
    m_pending.reason = std::move(reason);
    return true;
}

void ProcessingMCoreThread::SetIdle()
{
    std::lock_guard lock(m_lock);
    m_result = m_pending;
    m_mode.store(kControllerIdle, std::memory_order_release);
    m_busy.store(false, std::memory_order_release);
    m_idle.notify_all();
}

void ProcessingMCoreThread::LogContinue(const char* text)
{
    if (m_logContinue)
        m_logContinue(text);
    else if (m_logger)
        m_logger->LogMessage("%s", text);
}

// The pieces of the engines' arrays in the order the main array takes them: by hand-over, then
// by line, which is the order of the recording whoever processed a line. Should an engine's
// runs not account for exactly the records of its array (no pass leaves them so), every engine
// goes in whole, in engine order, so that no point is lost to the bookkeeping.
void ProcessingMCoreThread::CollectPieces()
{
    m_pieces.clear();
    bool covered = true;
    for (std::size_t e = 0; e < m_engines.size() && covered; ++e) {
        PtArray& points = m_engines[e]->Points();
        std::lock_guard lock(points.Mutex());
        uint64_t records = 0;
        for (const LineSegment& s : m_engines[e]->Segments()) {
            records += s.count;
            covered = covered && static_cast<uint64_t>(s.offset) + s.count <= points.Count();
            m_pieces.push_back(MergePiece{s.pass, s.first, static_cast<int>(e), s.offset, s.count});
        }
        covered = covered && records == points.Count();
    }
    if (covered) {
        std::stable_sort(m_pieces.begin(), m_pieces.end(), [](const MergePiece& a, const MergePiece& b) {
            return a.pass != b.pass ? a.pass < b.pass : a.first < b.first;
        });
        return;
    }
    m_pieces.clear();
    for (std::size_t e = 0; e < m_engines.size(); ++e) {
        PtArray& points = m_engines[e]->Points();
        std::lock_guard lock(points.Mutex());
        m_pieces.push_back(MergePiece{0, 0, static_cast<int>(e), 0, points.Count()});
    }
}

bool ProcessingMCoreThread::Merge(bool load)
{
    PtArray& main = *m_main;
    // Only the records below the count are points; the room beyond it is neither read nor
    // touched (its pages stay unmapped until the merge writes them).
    main.Clear();
    const uint32_t capacity = main.Capacity();
    uint32_t count = 0;
    uint32_t leftOut = 0;
    for (auto& engine : m_engines) {
        leftOut += engine->LostPoints();
        if (engine->LostPoints() != 0 && m_logger)
            m_logger->LogMessageLevel(kLevelError, "ERROR: Engine %d was full, %u points lost: %s is incomplete, no outputs written",
                                      engine->Number(), engine->LostPoints(), m_path.c_str());
    }
    CollectPieces();
    // Records that would take the main array beyond its capacity - 1 are left out, counted per
    // engine and reported once each.
    std::array<uint32_t, kMaxEngines> noRoom{};
    // Where each piece goes is settled first, in order; the copying (the whole pass's points,
    // tens of megabytes) is then shared out over as many threads as there are engines instead
    // of running on this thread alone while the engines sit idle. The engines' arrays are read
    // without their locks: every engine is idle, and none is handed a job (nor its array
    // cleared) before the controller is idle again.
    m_mergedDirect = m_mergeStep && !load;
    std::vector<MergedRun> runs;
    runs.reserve(m_pieces.size());
    for (const MergePiece& piece : m_pieces) {
        if (piece.count == 0)
            continue;
        // Compared as count + piece > capacity - 1 without the subtraction: a main array of no
        // room at all takes nothing.
        if (static_cast<uint64_t>(count) + piece.count >= capacity) {
            noRoom[static_cast<std::size_t>(piece.engine)] += piece.count;
            continue;
        }
        const std::span<const ProcessedPoint> from = m_engines[static_cast<std::size_t>(piece.engine)]->Points().Points();
        runs.push_back(MergedRun{from.subspan(piece.offset, piece.count), count});
        count += piece.count;
    }
    if (m_mergedDirect) {
        m_mergeStep(runs, count);
    } else {
        main.SetCount(count);
        const std::span<ProcessedPoint> to = main.Points();
        ForEachMergedPart(
            runs, count, m_engines.size(),
            [to](std::span<const ProcessedPoint> part, uint32_t at) { std::copy(part.begin(), part.end(), to.begin() + at); },
            kPointsPerChunk, m_mergeWorkers.get());
    }
    for (std::size_t e = 0; e < m_engines.size(); ++e) {
        if (noRoom[e] == 0)
            continue;
        leftOut += noRoom[e];
        Log(m_logger, kLevelError,
            "ERROR: No room for the %u points of engine %d in the main array of %u points: "
            "%s is incomplete, no outputs written",
            noRoom[e], m_engines[e]->Number(), capacity, m_path.c_str());
    }
    m_pending.points = count;
    m_pending.leftOut = leftOut;
    m_pending.merged = leftOut == 0;
    if (leftOut != 0)
        m_pending.reason = std::to_string(leftOut) + " points left out (main array of " + std::to_string(capacity) +
                           " points)";
    if (load)
        m_las->RenumberScanLines(main);
    return m_pending.merged;
}

void ProcessingMCoreThread::ApplyFilters(bool clutterMessage, bool lowIntensityMessage)
{
    PtArray& main = *m_main;
    const FilterParams& filter = m_params.filter;
    if (m_filterStep) {
        m_filterStep(main, filter);
        return;
    }
    RangeGate(filter.minRange, filter.maxRange).Apply(main);
    if (filter.lowIntensityOn) {
        if (lowIntensityMessage)
            LogContinue(" Low intensity filter ...");
        LowIntensityFilter(filter.lowIntensityLevel).Apply(main);
    }
    if (filter.clutterOn) {
        if (clutterMessage)
            LogContinue(" Clutter filter ...");
        m_clutter->SetFileName(m_path.string());
        m_clutter->SetDistance(filter.clutterMinDistance);
        m_clutter->Run();
    }
}

bool ProcessingMCoreThread::RunFilters(bool load)
{
    {
        std::lock_guard lock(m_lock);
        m_percentage = 75.0;
        m_statusText = "Performing Filters...";
        m_statusChanged = true;
        m_mode.store(kControllerFiltering, std::memory_order_release);
    }
    bool complete = false;
    if (!load) {
        if (std::string digest = m_digest.Finish(m_readPath); !digest.empty())
            m_pending.digest = std::move(digest);
    }
    {
        std::lock_guard lock(m_main->Mutex());
        const bool merged = Merge(load);
        ApplyFilters(!load, true);
        m_pending.validPoints = m_mergedDirect ? m_pending.points
                                               : CountValidInChunks(std::span<const ProcessedPoint>(m_main->Points()),
                                                                    m_engines.size());
        if (!m_stop.load(std::memory_order_acquire)) {
            // An incomplete result goes nowhere: under a final name it would be taken as done.
            m_pending.outputsWritten = merged && WriteOutputs(load);
            m_pending.finished = true;
            complete = merged && m_pending.outputsWritten;
        }
    }
    m_pending.complete = complete;
    if (m_pending.finished)
        LogContinue(complete ? " Processing Complete!" : " Processing Incomplete!");
    return complete;
}

bool ProcessingMCoreThread::WriteOutputs(bool load)
{
    const ProcessingSettings& outputs = m_params.outputs;
    const auto name = MakeOutputName(m_path, Text(outputs.FileSuffix, sizeof outputs.FileSuffix));
    // A loaded point file is no recording: it gets no outputs, and that is no failure.
    if (!name && load)
        return true;
    if (!name) {
        Log(m_logger, kLevelWarning, "Warning: %s is no .raw file, no output written", m_path.c_str());
        return false;
    }
    m_context.outputName = *name;
    m_context.settings = outputs;
    // The numbering is for the files: a program that writes none (the viewers, which show the
    // points) skips the walk over the whole array.
    if (std::none_of(m_outputs.begin(), m_outputs.end(), [&outputs](const auto& o) { return o->Enabled(outputs); }))
        return true;

    // Each valid point is numbered among the valid points; the others carry 0.
    NumberValidInChunks(m_main->Points(), m_engines.size());

    bool ok = true;
    for (auto& output : m_outputs) {
        if (!output->Enabled(outputs))
            continue;
        if (std::strcmp(output->Name(), "E57") == 0 && m_main->Count() == 0)
            LogContinue(" !! No data, an empty e57 file will be created !!");
        if (!output->Write(m_context, *m_main)) {
            ok = false;
            Log(m_logger, kLevelError, "ERROR: %s output of %s failed", output->Name(), m_path.c_str());
        }
    }
    return ok;
}

void ProcessingMCoreThread::Refilter()
{
    SetProgress(75.0, "Performing Filters...");
    std::lock_guard lock(m_main->Mutex());
    PtArray& main = *m_main;
    for (ProcessedPoint& p : main.Points())
        p.valid = 1;
    ApplyFilters(true, true);
}
