/*
 * Runs one dispatcher thread in front of a fixed set of engines. Start loads the transmit pulse
 * and starts the engines before that thread. After Configure and SetGo, Loop takes a free range
 * record, then the oldest acquired raw record, and submits both to the first idle engine. go_ and
 * stopRequest_ carry the scan control between the callers and the thread: a stop request makes
 * Loop abort the engines, wait for them and clear both flags.
 */
#include "twohead_controller/ProcessingManager.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "protocol/NXStatusBlock.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/RecordPool.h"
#include "utils/MessageSink.h"

#include <chrono>
#include <cstring>
#include <fstream>

namespace {

bool Elapsed(platform::SteadyTime since, uint32_t ms)
{
    return platform::Now() - since >= std::chrono::milliseconds(ms);
}

}  // namespace

ProcessingManager::ProcessingManager(MessageSink* logger, RecordPool& pool, HeadStatus& status,
                                     const HeadParameters& params, int engineCount)
    : logger_(logger), pool_(pool), status_(status), params_(params), engineCount_(engineCount)
{
}

ProcessingManager::~ProcessingManager()
{
    Stop();
}

std::optional<ProcessingEngine::Pulse> ProcessingManager::ReadPulseFile(const std::filesystem::path& file,
                                                                        std::string& error)
{
    // 100 doubles of 8 bytes make 800 bytes; a longer file is accepted and the rest of it ignored.
    constexpr size_t kBytes = ProcessingEngine::kPulseLength * sizeof(double);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "ERROR Reading pulse file " + file.string() + ": the file is missing or cannot be opened";
        return std::nullopt;
    }
    char bytes[kBytes];
    in.read(bytes, kBytes);
    const auto got = static_cast<size_t>(in.gcount());
    if (got != kBytes) {
        error = "ERROR Reading pulse file " + file.string() + ": " + std::to_string(got) + " of " +
                std::to_string(kBytes) + " bytes";
        return std::nullopt;
    }
    ProcessingEngine::Pulse pulse{};
    std::memcpy(pulse.data(), bytes, kBytes);
    return pulse;
}

bool ProcessingManager::Start(const std::filesystem::path& pulseFile)
{
    const std::filesystem::path file = pulseFile.empty() ? platform::MapPath(kPulseFile) : pulseFile;
    std::string error;
    const auto pulse = ReadPulseFile(file, error);
    if (!pulse) {
        Log(logger_, 2, "%s", error.c_str());
        Log(logger_, 2, "ERROR Unable to start Processing Subsystem due to errors");
        return false;
    }
    status_.Write<uint32_t>(nxstatus::kScanErrorCount, 0);
    engines_.clear();
    for (int i = 0; i < engineCount_; ++i) {
        auto engine = std::make_unique<ProcessingEngine>(i, logger_, &pool_, &status_);
        if (!engine->Start(*pulse)) {
            Log(logger_, 2, "ERROR Unable to start Processing Subsystem due to errors");
            // Destroying the engines already started stops and joins their threads, so a failed
            // Start leaves none running.
            engines_.clear();
            return false;
        }
        engines_.push_back(std::move(engine));
    }
    if (!thread_.Start(&ProcessingManager::Entry, this)) {
        Log(logger_, 2, "ERROR Unable to start Processing Subsystem due to errors");
        engines_.clear();
        return false;
    }
    return true;
}

void ProcessingManager::Stop()
{
    stopRequest_ = true;
    thread_.RequestStop();
    // The manager's thread must have ended before the engines are destroyed, since Loop and
    // StopEngines go through engines_ without a lock.
    thread_.Join();
    engines_.clear();  // each engine aborts, stops and joins its thread
    go_ = false;       // nothing runs any more: a later stop has nothing to wait for
}

bool ProcessingManager::Configure(const GuiConfig& config)
{
    // Refused while a stop is pending, because engines may still be working with the settings this
    // would change.
    if (stopRequest_.load())
        return false;
    const float index = status_.Read<float>(nxstatus::kRefractiveIndex);
    // The engines share one configuration: its messages are said once a scan, not once an
    // engine.
    bool first = true;
    for (auto& engine : engines_) {
        if (!engine->Configure(config, params_, index, first))
            return false;
        first = false;
    }
    return !engines_.empty();
}

uint64_t ProcessingManager::WaveformsDone() const
{
    uint64_t done = 0;
    for (const auto& engine : engines_)
        done += engine->WaveformsDone();
    return done;
}

bool ProcessingManager::StopAndWait(uint32_t waitMs)
{
    if (!go_.load())
        return true;
    // After a timeout the request stays set, so the manager can still complete the stop later, and
    // Configure refuses until it has.
    stopRequest_ = true;
    const auto start = platform::Now();
    while (go_.load() && !Elapsed(start, waitMs))
        platform::Sleep(50);
    return !go_.load();
}

void ProcessingManager::Entry(void* self)
{
    static_cast<ProcessingManager*>(self)->Loop();
}

// The deadline is shared by all engines and starts after the settling time: about 500 + 10000 ms
// at worst, which fits into StopAndWait's default of 15000 ms. Once it has passed, the remaining
// engines are not waited for.
void ProcessingManager::StopEngines()
{
    for (auto& engine : engines_)
        engine->Abort();
    thread_.SleepFor(kStopSettleMs);
    const auto start = platform::Now();
    bool timedOut = false;
    for (auto& engine : engines_) {
        while (engine->Busy() && !timedOut && !thread_.StopRequested()) {
            if (Elapsed(start, kStopTimeoutMs))
                timedOut = true;
            else
                thread_.SleepFor(50);
        }
    }
    // An engine still busy keeps its flag, so it is handed nothing until it has finished.
    if (timedOut)
        Log(logger_, 2, "ProcessingMgr timeout, resetting worker threads.");
    Log(logger_, 0, "ProcessingMgr stopped all worker threads.");
    // Cleared before go_ because StopAndWait returns as soon as go_ is clear: a Configure called
    // right after it would be refused if the request were still set.
    stopRequest_ = false;
    go_ = false;
}

void ProcessingManager::Loop()
{
    records::RangeRecord held;  // a free range record taken while waiting for a raw record
    while (!thread_.StopRequested()) {
        if (stopRequest_.load()) {
            held = {};
            StopEngines();
            while (!go_.load() && !thread_.StopRequested())
                thread_.SleepFor(kIdleMs);
            continue;
        }
        if (!go_.load()) {
            thread_.SleepFor(kIdleMs);
            continue;
        }
        ProcessingEngine* idle = nullptr;
        for (auto& engine : engines_) {
            if (!engine->Busy()) {
                idle = engine.get();
                break;
            }
        }
        if (!idle) {
            thread_.SleepFor(kPollMs);
            continue;
        }
        // Kept across polls, so waiting for a raw record does not take another range record on
        // each pass.
        if (!held) {
            held = pool_.TakeFreeRange();
            if (!held) {
                thread_.SleepFor(kPollMs);
                continue;
            }
        }
        records::RawRecord raw = pool_.OldestAcquired();
        if (!raw) {
            thread_.SleepFor(kPollMs);
            continue;
        }
        // A last look before the hand-over: the raw record's state has not been changed yet, so it
        // simply stays acquired.
        if (stopRequest_.load())
            continue;
        // Must precede Submit: the engine may finish quickly and mark the record free, which a
        // later write here would undo. Left as acquired, the record could be offered again by
        // OldestAcquired.
        pool_.SetRawState(raw.Index(), records::kRawProcessing);
        idle->Submit(raw, held);
        held = {};
    }
}
