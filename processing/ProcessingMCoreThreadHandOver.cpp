// The processing controller: a recording handed over to the engines, or refused with its reason.
#include "processing/ProcessingMCoreThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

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
#include "utils/ShownName.h"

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

namespace {

// The engines' mode for a processing pass, and the window's text while it runs.
std::pair<EngineMode, const char*> PassOf(uint32_t flags)
{
    if (flags & kFlagPass1)
        return {kEngineMultiReturn, "Processing, 1st Pass..."};
    if (flags & kFlagPass2)
        return {kEnginePass2, "Processing, 2nd Pass..."};
    if (flags & kFlagRawPeak)
        return {kEngineRawPeak, "Processing, 2nd Pass..."};
    if (flags & kFlagSingleReturn)
        return {kEngineSingleReturn, "Processing, 2nd Pass..."};
    return {kEnginePass2, "Processing, 2nd Pass..."};
}

}  // namespace

HandOverResult ProcessingMCoreThread::HandOver(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                                               const ProcessingParams& params, uint32_t flags,
                                               std::string_view aggregationText, uint8_t jobKind, uint8_t aggregate)
{
    std::lock_guard handOver(m_handOver);
    if (m_engines.empty() || !m_running.load(std::memory_order_acquire) || !m_main)
        return HandOverResult::NotStarted;
    // A recording's pass may start while the last one's outputs are written from the main array
    // (merged, filtered and numbered already): claimed here, so the controller waits for this
    // hand-over's outcome before it ends the last recording.
    bool aside = false;
    if (flags & kFlagPass1) {
        std::lock_guard lock(m_lock);
        if (m_busy.load(std::memory_order_acquire) && m_aside == Aside::Open) {
            m_aside = Aside::Claimed;
            aside = true;
        }
    }
    // The controller still filtering or writing the previous recording counts as busy too: the
    // merge reads the engines' arrays that a new pass would clear.
    HandOverResult result = HandOverResult::Busy;
    if (IsAnyEngineBusy() || (!aside && m_busy.load(std::memory_order_acquire))) {
        if (m_logger)
            m_logger->LogMessage("Unable to start, Processing Cores are busy!");
    } else {
        result = HandOverNow(path, readFrom, params, flags, aggregationText, jobKind, aggregate, aside);
    }
    if (aside && result != HandOverResult::Started) {
        {
            std::lock_guard lock(m_lock);
            if (m_aside == Aside::Claimed)
                m_aside = Aside::Open;
        }
        m_idle.notify_all();
    }
    return result;
}

HandOverResult ProcessingMCoreThread::HandOverNow(const std::filesystem::path& path,
                                                  const std::filesystem::path& readFrom,
                                                  const ProcessingParams& params, uint32_t flags,
                                                  std::string_view aggregationText, uint8_t jobKind,
                                                  uint8_t aggregate, bool aside)
{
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

    if (!(flags & (kFlagPass1 | kFlagPass2 | kFlagRawPeak | kFlagSingleReturn)))
        return HandOverWithoutPass(path, params, flags);
    const int n = EngineCount();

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
    m_lines = lines;
    m_clutter->SetDistance(params.filter.clutterMinDistance);

    const auto [engineMode, text] = PassOf(flags);
    if (aside) {
        // The main array is the last recording's until its outputs are written; the controller
        // clears it and says this start then (WriteAside).
        m_deferredName = ShownName(path.string());
        m_deferredPath = path;
        m_deferredStamp.SetNow();
    } else {
        if (m_logger)
            m_logger->LogMessage("Processing File %s ...", ShownName(path.string()).c_str());
        m_log->LogStart(path.string());
        std::lock_guard lock(m_main->Mutex());
        m_main->Clear();
        m_main->SetLineCount(lines);
    }
    StartEngines(path, readFrom, params, lines, engineMode, text);
    return HandOverResult::Started;
}

HandOverResult ProcessingMCoreThread::HandOverWithoutPass(const std::filesystem::path& path,
                                                          const ProcessingParams& params, uint32_t flags)
{
    const int n = EngineCount();
    if ((flags & kFlagLoad) && m_las->OpenRead(path)) {
        const uint32_t count = m_las->CountRecords();
        m_las->CloseRead();
        if (m_logger)
            m_logger->LogMessage("Processing File %s ...", ShownName(path.string()).c_str());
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
        BeginMode(kControllerLoad, 25.0, "Loading File...");
        return HandOverResult::Started;
    }
    if (flags & kFlagRefilter) {
        BeginMode(kControllerRefilter, 25.0, "ReDrawing File...");
        return HandOverResult::Started;
    }
    return HandOverResult::NothingToDo;
}

void ProcessingMCoreThread::StartEngines(const std::filesystem::path& path, const std::filesystem::path& readFrom,
                                         const ProcessingParams& params, uint32_t lines, EngineMode mode,
                                         const char* text)
{
    const int n = EngineCount();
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
        m_engines[static_cast<std::size_t>(i)]->HandOver(job, mode);
    }
    BeginMode(mode, 0.0, text);
}

void ProcessingMCoreThread::BeginMode(uint32_t mode, double percentage, const char* text)
{
    {
        std::lock_guard lock(m_lock);
        m_pending = ProcessResult{};
        m_mode.store(mode, std::memory_order_release);
        m_busy.store(true, std::memory_order_release);
        m_percentage = percentage;
        m_statusText = text;
        m_statusChanged = true;
        ++m_taken;
        if (m_aside == Aside::Claimed)
            m_aside = Aside::Taken;
    }
    m_idle.notify_all();
    Wake();
}

HandOverResult ProcessingMCoreThread::RefuseHandOver(HandOverResult result, std::string reason)
{
    std::lock_guard lock(m_lock);
    m_result = ProcessResult{};
    m_result.refused = true;
    m_result.reason = std::move(reason);
    return result;
}
