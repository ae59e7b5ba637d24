#pragma once
// The head's processing ("Processing Mgr Thread"): pairs every acquired raw record with a free
// range record and hands the pair to an idle engine.
//
// Start-up: the transmit pulse is read from "D:\KVD\CFG\ni_pulse.bin" (100 little-endian f64, a
// fixed path that does not follow CFG_PATH) and every engine must allocate its buffers and start
// its thread; otherwise Start fails with the reason logged and the head's start-up fails. So an
// engine is never handed a job it cannot finish, and the head never runs without ranges.
//
// Flags: go (set by the laser head after a successful prepare) and the stop request (set by the
// laser head's stop, which then waits until go is cleared). A stop aborts the engines within one
// line of sight, waits for them (at most about 10 s), and idles until the next go.
#include "twohead_controller/GuiConfig.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/ProcessingEngine.h"
#include "utils/Thread.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HeadStatus;
class MessageSink;
class RecordPool;

class ProcessingManager {
public:
    static constexpr int kEngineCount = 20;
    static constexpr const char* kPulseFile = "D:\\KVD\\CFG\\ni_pulse.bin";
    static constexpr uint32_t kPollMs = 10;
    static constexpr uint32_t kIdleMs = 250;
    static constexpr uint32_t kStopSettleMs = 500;
    static constexpr uint32_t kStopTimeoutMs = 10000;

    ProcessingManager(MessageSink* logger, RecordPool& pool, HeadStatus& status, const HeadParameters& params,
                      int engineCount = kEngineCount);
    ~ProcessingManager();
    ProcessingManager(const ProcessingManager&) = delete;
    ProcessingManager& operator=(const ProcessingManager&) = delete;

    // The pulse file's 100 values; empty, with the reason (naming the file) in `error`, when the
    // file is missing or shorter than 800 bytes.
    static std::optional<ProcessingEngine::Pulse> ReadPulseFile(const std::filesystem::path& file,
                                                                std::string& error);

    // Reads the pulse file (mapped from kPulseFile unless a path is given), starts every engine
    // and the manager's thread. False, logged, when any of it fails.
    bool Start(const std::filesystem::path& pulseFile = {});
    // Ends every thread (shutdown).
    void Stop();

    // Scan prepare: every engine takes the configuration; false when a stop is pending or an
    // engine refuses it (invalid gain code).
    bool Configure(const GuiConfig& config);
    void SetGo() { go_ = true; }
    bool Go() const { return go_.load(); }
    void RequestStop() { stopRequest_ = true; }
    bool StopRequested() const { return stopRequest_.load(); }
    // The laser head's stop: while go is set, request the stop and wait until the manager has
    // stopped the engines and cleared go (at most waitMs of the platform clock). True when go is
    // clear at the end.
    bool StopAndWait(uint32_t waitMs = kStopTimeoutMs + 5000);

    size_t EngineCount() const { return engines_.size(); }
    // Waveforms processed by all engines since the start (see ProcessingEngine::WaveformsDone).
    uint64_t WaveformsDone() const;
    ProcessingEngine& Engine(size_t i) { return *engines_[i]; }

private:
    static void Entry(void* self);
    void Loop();
    void StopEngines();

    MessageSink* logger_;
    RecordPool& pool_;
    HeadStatus& status_;
    HeadParameters params_;
    int engineCount_;
    std::vector<std::unique_ptr<ProcessingEngine>> engines_;
    std::atomic<bool> go_{false};
    std::atomic<bool> stopRequest_{false};
    Thread thread_{"Processing Mgr Thread", 4, 0x40000};
};
