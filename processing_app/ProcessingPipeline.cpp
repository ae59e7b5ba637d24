#include "processing_app/ProcessingPipeline.h"

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "processing/E57Output.h"
#include "processing/PointOutputs.h"

// The E57 output, made new when the job thread has aggregated its folders: its list of
// aggregation folders then starts empty again, so no program run ever fills it.
//
// Its files are by far the longest of a recording's outputs to write (both scans written, read
// back and combined into one file), and they need nothing of the LAS and KLR files: the first
// output the controller asks for starts them on a thread of their own (Begin), so they are
// written while the LAS and KLR files are, and the E57 output's own turn waits for them and
// gives their result. The controller holds the main array's lock through its whole output step,
// so both threads read the same points, which no one changes meanwhile.
class ProcessingPipeline::RenewableE57Output final : public PointOutput {
public:
    RenewableE57Output(E57ScanFiles& files, MessageSink* log) : files_(files), log_(log) { Renew(); }
    ~RenewableE57Output() override { Finish(); }

    const char* Name() const override { return inner_->Name(); }
    bool Enabled(const ProcessingSettings& settings) const override { return inner_->Enabled(settings); }

    bool Write(const OutputContext& context, const PtArray& points) override
    {
        if (writer_.joinable())
            return Finish();
        return inner_->Write(context, points);
    }

    // Starts this output's files for the recording the controller is writing, unless they are
    // started already; without a thread to spare they are written in this output's turn.
    void Begin(const OutputContext& context, const PtArray& points)
    {
        if (writer_.joinable() || !inner_->Enabled(context.settings))
            return;
        try {
            writer_ = std::thread([this, context, &points] { written_ = inner_->Write(context, points); });
        } catch (const std::system_error&) {
        }
    }

    const std::vector<std::filesystem::path>& Folders() const { return inner_->GetAggregationFolders(); }
    void Renew()
    {
        Finish();
        inner_ = std::make_unique<E57Output>(files_, log_);
    }

private:
    // Waits for the files begun; their result (false when none were begun).
    bool Finish()
    {
        if (!writer_.joinable())
            return false;
        writer_.join();
        return std::exchange(written_, false);
    }

    E57ScanFiles& files_;
    MessageSink* log_;
    std::unique_ptr<E57Output> inner_;
    std::thread writer_;
    bool written_ = false;  // the begun files' result, set by writer_ before it ends
};

// The LAS and KLR outputs: the first of them to be written starts the E57 files beside them.
class ProcessingPipeline::AlongsideE57 final : public PointOutput {
public:
    AlongsideE57(std::unique_ptr<PointOutput> inner, RenewableE57Output& e57) : inner_(std::move(inner)), e57_(e57) {}

    const char* Name() const override { return inner_->Name(); }
    bool Enabled(const ProcessingSettings& settings) const override { return inner_->Enabled(settings); }
    bool Write(const OutputContext& context, const PtArray& points) override
    {
        e57_.Begin(context, points);
        return inner_->Write(context, points);
    }

private:
    std::unique_ptr<PointOutput> inner_;
    RenewableE57Output& e57_;
};

ProcessingPipeline::ProcessingPipeline(MessageSink& log, E57ScanFiles& files, PipelineSizes sizes)
    : sizes_(std::move(sizes))
{
    std::vector<std::unique_ptr<PointOutput>> outputs;
    auto e57 = std::make_unique<RenewableE57Output>(files, &log);
    e57_ = e57.get();
    outputs.push_back(std::make_unique<AlongsideE57>(std::make_unique<LasOutput>(&log), *e57_));
    outputs.push_back(std::make_unique<AlongsideE57>(std::make_unique<KlrOutput>(&log), *e57_));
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
