#pragma once
// What the job-thread tests share: small synthetic recordings, a stand-in controller that
// writes the files the real outputs would write (E57 files as real scans of a few points, or of
// none at the ordinary place of an aggregating job), and
// a reader of the status logger's messages.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"
#include "processing_app/JobController.h"
#include "processing_app/StatusThread.h"

class E57FileManager;

namespace jobtest {

// A complete recording of the simulated tank: a few lines of short waveforms (for the
// stand-in controller, which never reads them).
bool WriteRecording(const std::filesystem::path& path, uint64_t seed = 1);
// A recording whose processed points show the tank (8 lines of 24 waveforms of 600 samples)
// and the matched-filter pulse that goes with it. At the default gain a few returns of the
// brightest target saturate; at a lower one none does.
bool WriteTankRecording(const std::filesystem::path& path, uint64_t seed = 1, double receiverGain = 2.0);
bool WritePulse(const std::filesystem::path& path);
// The point records of a LAS file (what follows its header's point offset): two files of one
// recording's points hold the same, whenever they were written. Empty when unreadable.
std::vector<uint8_t> LasPointRecords(const std::filesystem::path& path);
// The smallest whole output of the kind the path's ending names (.las, .klr, .e57: a file of no
// points, as the writers leave it); any other ending gets a few bytes.
void WriteWholeOutput(const std::filesystem::path& path);

struct Call {
    std::filesystem::path path;
    uint32_t flags = 0;
    std::string suffix;
    uint8_t kind = 0;
    bool aggregate = false;
    ProcessingSettings settings{};
};

class FakeController final : public JobController {
public:
    explicit FakeController(E57FileManager* manager = nullptr) : manager_(manager) {}

    bool StartEngines() override { return startResult; }
    bool ProcessFile(const std::filesystem::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override;
    bool IsBusy() const override { return hold.load(); }
    // As the real controller: no valid point when no pattern line keeps one.
    uint64_t LastValidPoints() const override { return keepNoPoint ? 0 : kPointsPerRecording; }
    // Complete when it wrote what it was asked for.
    JobFileResult LastResult() const override;
    static constexpr uint64_t kPointsPerRecording = 1000;
    std::vector<EngineEstimate> EngineEstimates() const override;
    std::vector<std::filesystem::path> AggregationFolders() const override;
    void ClearAggregationFolders() override;
    void Stop() override { stopped = true; }

    std::vector<Call> Calls() const;
    // Every hand-over, refused ones included, in order.
    std::vector<std::filesystem::path> Attempts() const;

    std::atomic<bool> startResult{true};
    std::atomic<bool> hold{false};      // reports busy while set
    std::atomic<bool> refuse{false};
    // Set before the job is handed over: this recording is refused, that one processed without
    // its outputs being written.
    std::filesystem::path refuseOnly;
    std::atomic<int> refuseTimes{-1};  // refuseOnly is refused this often, then taken (-1: always)
    std::filesystem::path noOutputsFor;
    std::atomic<bool> keepNoPoint{false};  // aggregating: as when no pattern line keeps a point
    std::atomic<bool> stopped{false};

private:
    void WriteOutputs(const Call& call);

    E57FileManager* manager_;
    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::vector<std::filesystem::path> attempts_;
    std::vector<std::filesystem::path> folders_;
};

// Drains a StatusThread's ring into a list (call it from the waiting test thread).
class LogReader {
public:
    explicit LogReader(StatusThread& log) : log_(log) {}
    const std::vector<std::string>& Drain();
    bool Has(const std::string& fragment);
    int Count(const std::string& fragment);

private:
    StatusThread& log_;
    std::vector<std::string> lines_;
};

// Waits (bounded) until the condition holds, draining the log meanwhile.
template <class Condition>
bool WaitFor(LogReader& log, Condition condition, int timeoutMs = 60000);

}  // namespace jobtest

#include <chrono>
#include <thread>

template <class Condition>
bool jobtest::WaitFor(LogReader& log, Condition condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        log.Drain();
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log.Drain();
    return true;
}
