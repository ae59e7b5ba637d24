// The processing controller's thread: its loop, the main array's pages made ready, and the end of a pass.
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

namespace {

constexpr std::size_t kPageBytes = 4096;

}  // namespace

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
                    Publish(m_pending);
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
    if (std::exchange(m_endedAside, false))
        return;  // ended as its outputs were written; the next recording may be in progress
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
    SetIdleLocked();
}

void ProcessingMCoreThread::SetIdleLocked()
{
    m_result = m_pending;
    Publish(m_pending);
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
