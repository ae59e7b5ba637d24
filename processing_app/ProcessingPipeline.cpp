#include "processing_app/ProcessingPipeline.h"

#include <cstdint>

#include "processing/E57Output.h"
#include "processing/PointOutputs.h"

// The E57 output, made new when the job thread has aggregated its folders: its list of
// aggregation folders then starts empty again, so no program run ever fills it.
class ProcessingPipeline::RenewableE57Output final : public PointOutput {
public:
    RenewableE57Output(E57ScanFiles& files, MessageSink* log) : files_(files), log_(log) { Renew(); }

    const char* Name() const override { return inner_->Name(); }
    bool Enabled(const ProcessingSettings& settings) const override { return inner_->Enabled(settings); }
    bool Write(const OutputContext& context, const PtArray& points) override { return inner_->Write(context, points); }

    const std::vector<std::filesystem::path>& Folders() const { return inner_->GetAggregationFolders(); }
    void Renew() { inner_ = std::make_unique<E57Output>(files_, log_); }

private:
    E57ScanFiles& files_;
    MessageSink* log_;
    std::unique_ptr<E57Output> inner_;
};

ProcessingPipeline::ProcessingPipeline(MessageSink& log, E57ScanFiles& files, PipelineSizes sizes)
    : sizes_(std::move(sizes))
{
    std::vector<std::unique_ptr<PointOutput>> outputs;
    outputs.push_back(std::make_unique<LasOutput>(&log));
    outputs.push_back(std::make_unique<KlrOutput>(&log));
    auto e57 = std::make_unique<RenewableE57Output>(files, &log);
    e57_ = e57.get();
    outputs.push_back(std::move(e57));
    controller_ = sizes_.pulseFile.empty()
                      ? std::make_unique<ProcessingMCoreThread>(&log, std::move(outputs))
                      : std::make_unique<ProcessingMCoreThread>(&log, std::move(outputs), sizes_.pulseFile);
}

// The controller (and its threads) goes before the main array it writes.
ProcessingPipeline::~ProcessingPipeline() = default;

uint64_t ProcessingPipeline::MainPoints() const
{
    return sizes_.mainPoints != 0
               ? sizes_.mainPoints
               : ProcessingMCoreThread::MainRoom(ProcessingMCoreThread::ResolveEngineCount(sizes_.engines),
                                                 sizes_.maxLines, sizes_.maxWaveforms);
}

bool ProcessingPipeline::BuildMain()
{
    const uint64_t points = MainPoints();
    return points <= UINT32_MAX && main_.Build(static_cast<uint32_t>(points));
}

bool ProcessingPipeline::StartEngines()
{
    return controller_->StartEngines(main_, sizes_.engines, sizes_.maxLines, sizes_.maxWaveforms);
}

std::vector<std::filesystem::path> ProcessingPipeline::AggregationFolders() const
{
    return e57_->Folders();
}

void ProcessingPipeline::ClearAggregationFolders()
{
    e57_->Renew();
}
