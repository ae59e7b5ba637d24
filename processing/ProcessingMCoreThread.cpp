// The processing controller: its engines' start and end, their room, its status and its stop.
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
constexpr int kPriority = 5;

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

bool ProcessingMCoreThread::IsFree() const
{
    std::lock_guard lock(m_lock);
    return !m_busy.load(std::memory_order_acquire) || m_aside == Aside::Open;
}

bool ProcessingMCoreThread::WaitUntilFree(uint32_t timeoutMs)
{
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, platform::RealWaitFor(timeoutMs),
                           [this] { return !m_busy.load() || m_aside == Aside::Open; });
}

uint64_t ProcessingMCoreThread::HandOvers() const
{
    std::lock_guard lock(m_lock);
    return m_taken;
}

std::optional<ProcessResult> ProcessingMCoreThread::ResultOf(uint64_t n) const
{
    std::lock_guard lock(m_lock);
    if (n == 0 || n > m_finished || m_finished - n >= m_finishedResults.size())
        return std::nullopt;
    return m_finishedResults[(n - 1) % m_finishedResults.size()];
}

bool ProcessingMCoreThread::WaitUntilFinished(uint64_t n, uint32_t timeoutMs)
{
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, platform::RealWaitFor(timeoutMs), [this, n] { return m_finished >= n; });
}

void ProcessingMCoreThread::Publish(const ProcessResult& result)
{
    m_finishedResults[m_finished % m_finishedResults.size()] = result;
    ++m_finished;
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
