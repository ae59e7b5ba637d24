#include "twohead_controller/ScanStages.h"

#include "platform/Clock.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/RecordPool.h"
#include "utils/MessageSink.h"

#include <chrono>

ProcessingStage::ProcessingStage(MessageSink* logger, HeadStatus& status, const HeadParameters& params,
                                 int engineCount)
    : logger_(logger), status_(status), params_(params), engineCount_(engineCount)
{
}

bool ProcessingStage::Start(RecordPool& pool, const std::filesystem::path& pulseFile)
{
    pool_ = &pool;
    manager_ = std::make_unique<ProcessingManager>(logger_, pool, status_, params_, engineCount_);
    if (!manager_->Start(pulseFile)) {
        manager_.reset();
        return false;
    }
    return true;
}

bool ProcessingStage::PrepareScan(const GuiConfig& config)
{
    return manager_ && manager_->Configure(config);
}

void ProcessingStage::Go()
{
    if (manager_)
        manager_->SetGo();
}

void ProcessingStage::StopScan()
{
    if (!manager_)
        return;
    // The acquisition has stopped: the lines it took are processed before the engines stop,
    // however many there are, as long as the engines get on with them. Only when no waveform
    // has been processed for kFinishMs (an engine stuck, or no free range record because
    // nothing is being sent) are the lines left given up; the pool counts them as dropped.
    uint64_t done = manager_->WaveformsDone();
    auto lastProgress = platform::Now();
    while (manager_->Go() && pool_) {
        const records::PoolCounters c = pool_->Counters();
        if (c.rawAcquired == 0 && c.rawProcessing == 0)
            break;
        const uint64_t now = manager_->WaveformsDone();
        if (now != done) {
            done = now;
            lastProgress = platform::Now();
        } else if (platform::Now() - lastProgress >= std::chrono::milliseconds(kFinishMs)) {
            Log(logger_, kLevelError, "ERROR Processing made no progress for %u s at the stop, %u scan lines dropped",
                kFinishMs / 1000, c.rawAcquired + c.rawProcessing);
            break;
        }
        platform::Sleep(10);
    }
    manager_->StopAndWait();
}

bool DataLinkStage::PrepareScan(const GuiConfig& config)
{
    return link_.Prepare(config, params_);
}

void DataLinkStage::Go()
{
    link_.SetSending(true);
}

void DataLinkStage::StopScan()
{
    link_.StopSending();
}
