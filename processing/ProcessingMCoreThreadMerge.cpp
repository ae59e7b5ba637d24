// The processing controller: the engines' points merged into the main array, filtered and written to the outputs.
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

std::string Text(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

}  // namespace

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
            const std::optional<bool> nothingToWrite = merged ? PrepareOutputs(load) : std::optional<bool>(false);
            if (!nothingToWrite && m_handOverWhileWriting && !load && !m_mergedDirect && !m_context.scriptJob) {
                return WriteAside();
            }
            m_pending.outputsWritten = nothingToWrite ? *nothingToWrite : WriteEach(m_context, m_path);
            m_pending.finished = true;
            complete = merged && m_pending.outputsWritten;
        }
    }
    m_pending.complete = complete;
    if (m_pending.finished)
        LogContinue(complete ? " Processing Complete!" : " Processing Incomplete!");
    return complete;
}

std::optional<bool> ProcessingMCoreThread::PrepareOutputs(bool load)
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
    return std::nullopt;
}

bool ProcessingMCoreThread::WriteEach(const OutputContext& context, const std::filesystem::path& path)
{
    bool ok = true;
    for (auto& output : m_outputs) {
        if (!output->Enabled(context.settings))
            continue;
        if (std::strcmp(output->Name(), "E57") == 0 && m_main->Count() == 0)
            LogContinue(" !! No data, an empty e57 file will be created !!");
        if (!output->Write(context, *m_main)) {
            ok = false;
            Log(m_logger, kLevelError, "ERROR: %s output of %s failed", output->Name(), path.c_str());
        }
    }
    return ok;
}

// The outputs read only the main array, merged, filtered and numbered by now, and what this
// recording's hand-over left (taken here, before a next hand-over replaces it); the next
// recording's engines fill their own arrays meanwhile, and its merge waits for the main array,
// whose lock the caller holds until this returns. So the engines work while the files are
// written, and the memory stays what it was: no second main array.
bool ProcessingMCoreThread::WriteAside()
{
    ProcessResult done = m_pending;
    const std::filesystem::path path = m_path;
    const OutputContext context = m_context;
    {
        std::lock_guard lock(m_lock);
        m_aside = Aside::Open;
    }
    m_idle.notify_all();
    done.outputsWritten = WriteEach(context, path);
    done.finished = true;
    done.complete = done.outputsWritten;
    LogContinue(done.complete ? " Processing Complete!" : " Processing Incomplete!");
    m_log->LogEnd();
    m_endedAside = true;
    bool next = false;
    {
        std::unique_lock lock(m_lock);
        // A hand-over under way is taken or refused first.
        m_idle.wait(lock, [this] { return m_aside != Aside::Claimed; });
        next = m_aside == Aside::Taken;
        m_aside = Aside::Closed;
        if (!next) {
            // Idle at once, in the same step that closes the hand-over: no hand-over in between
            // finds the controller busy.
            m_pending = done;
            SetIdleLocked();
            return done.complete;
        }
        m_result = done;
        Publish(done);
        m_idle.notify_all();
    }
    // The next recording's start, held until now: its line follows this one's end, and its
    // points go into the main array from here on.
    m_main->Clear();
    m_main->SetLineCount(m_lines);
    if (m_logger)
        m_logger->LogMessage("Processing File %s ...", m_deferredName.c_str());
    m_log->LogStart(m_deferredPath.string(), m_deferredStamp);
    return done.complete;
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
