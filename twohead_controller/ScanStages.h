#pragma once
// The stages after the acquisition, as the laser head drives them through ScanStage: the
// processing (engines under their manager) and the data link.
//
// Stop order (the laser head stops the acquisition first, then the stages in their order):
// the processing finishes the lines already acquired, then stops its engines; the data link
// packs every processed line and sends the partly filled packet. So every line acquired before
// a stop reaches the GUI. Both waits last as long as their stage makes progress and end only
// after kFinishMs (processing) or the link's drain limit without any; the lines then left
// behind are counted as dropped by the pool (PoolCounters::linesDropped) when the laser head
// resets it.
#include "twohead_controller/HeadHardware.h"
#include "twohead_controller/ProcessingManager.h"

#include <filesystem>
#include <memory>

class LaserDataLink;

class ProcessingStage final : public ScanStage {
public:
    // How long the stop waits without a waveform processed before it gives up the lines left.
    static constexpr uint32_t kFinishMs = 10000;

    ProcessingStage(MessageSink* logger, HeadStatus& status, const HeadParameters& params,
                    int engineCount = ProcessingManager::kEngineCount);

    // Builds and starts the manager on the head's record pool (after the pool exists). False
    // (logged) when the pulse file or an engine fails: the head must not start without them.
    bool Start(RecordPool& pool, const std::filesystem::path& pulseFile = {});
    ProcessingManager* Manager() { return manager_.get(); }

    bool PrepareScan(const GuiConfig& config) override;
    void Go() override;
    void StopScan() override;

private:
    MessageSink* logger_;
    HeadStatus& status_;
    HeadParameters params_;
    int engineCount_;
    RecordPool* pool_ = nullptr;
    std::unique_ptr<ProcessingManager> manager_;
};

class DataLinkStage final : public ScanStage {
public:
    DataLinkStage(LaserDataLink& link, const HeadParameters& params) : link_(link), params_(params) {}

    bool PrepareScan(const GuiConfig& config) override;
    void Go() override;
    void StopScan() override;

private:
    LaserDataLink& link_;
    HeadParameters params_;
};
