#include "processing_app/ProcessingPipeline.h"

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "processing/E57Output.h"
#include "processing/PointOutputs.h"
#include "processing/RecordingOutputs.h"

// The outputs of a recording are written side by side: they need nothing of each other, and
// each spends much of its time waiting for its files to reach the disk. The first enabled
// output whose turn the controller gives starts every other enabled one on a thread of its own
// (Begin) and writes its own files meanwhile; each later output's turn waits for its files and
// gives their result. The controller holds the main array's lock through its whole output
// step, and gives every enabled output its turn, so every thread reads the same points, which
// no one changes meanwhile, and every thread is joined before the step ends.
class ProcessingPipeline::SideBySideOutput : public PointOutput {
public:
    SideBySideOutput(const std::vector<SideBySideOutput*>& group, std::unique_ptr<PointOutput> inner)
        : group_(group), inner_(std::move(inner))
    {}
    ~SideBySideOutput() override { Finish(); }

    const char* Name() const override { return inner_->Name(); }
    bool Enabled(const ProcessingSettings& settings) const override { return inner_->Enabled(settings); }

    bool Write(const OutputContext& context, const PtArray& points) override
    {
        if (FirstEnabled(context.settings) == this)
            for (SideBySideOutput* other : group_)
                if (other != this)
                    other->Begin(context, points);
        if (writer_.joinable())
            return Finish();
        return inner_->Write(context, points);
    }

protected:
    // Waits for the files begun; their result (false when none were begun).
    bool Finish()
    {
        if (!writer_.joinable())
            return false;
        writer_.join();
        return std::exchange(written_, false);
    }

    std::unique_ptr<PointOutput>& Inner() { return inner_; }
    const PointOutput& Inner() const { return *inner_; }

private:
    // The output whose turn comes first: the controller gives the turns in the group's order.
    const SideBySideOutput* FirstEnabled(const ProcessingSettings& settings) const
    {
        for (const SideBySideOutput* o : group_)
            if (o->Enabled(settings))
                return o;
        return nullptr;
    }

    // Starts this output's files for the recording being written, unless they are started
    // already; without a thread to spare they are written in this output's turn.
    void Begin(const OutputContext& context, const PtArray& points)
    {
        if (writer_.joinable() || !inner_->Enabled(context.settings))
            return;
        try {
            writer_ = std::thread([this, context, &points] { written_ = inner_->Write(context, points); });
        } catch (const std::system_error&) {
        }
    }

    const std::vector<SideBySideOutput*>& group_;
    std::unique_ptr<PointOutput> inner_;
    std::thread writer_;
    bool written_ = false;  // the begun files' result, set by writer_ before it ends
};

// The E57 output, made new when the job thread has aggregated its folders: its list of
// aggregation folders then starts empty again, so no program run ever fills it.
class ProcessingPipeline::RenewableE57Output final : public SideBySideOutput {
public:
    RenewableE57Output(const std::vector<SideBySideOutput*>& group, E57ScanFiles& files, MessageSink* log)
        : SideBySideOutput(group, std::make_unique<E57Output>(files, log)), files_(files), log_(log)
    {}

    const std::vector<std::filesystem::path>& Folders() const
    {
        return static_cast<const E57Output&>(Inner()).GetAggregationFolders();
    }
    void Renew()
    {
        Finish();
        Inner() = std::make_unique<E57Output>(files_, log_);
    }

private:
    E57ScanFiles& files_;
    MessageSink* log_;
};

ProcessingPipeline::ProcessingPipeline(MessageSink& log, E57ScanFiles& files, PipelineSizes sizes)
    : sizes_(std::move(sizes))
{
    // A writer for every format of the table, in its order (the controller's): a format without
    // one stops the build here (-Werror=switch), as its recordings would never be done.
    std::vector<std::unique_ptr<PointOutput>> outputs;
    for (const RecordingOutput& format : kRecordingOutputs) {
        std::unique_ptr<SideBySideOutput> output;
        switch (format.kind) {
        case OutputKind::Las:
            output = std::make_unique<SideBySideOutput>(sideBySide_, std::make_unique<LasOutput>(&log));
            break;
        case OutputKind::Klr:
            output = std::make_unique<SideBySideOutput>(sideBySide_, std::make_unique<KlrOutput>(&log));
            break;
        case OutputKind::E57: {
            auto e57 = std::make_unique<RenewableE57Output>(sideBySide_, files, &log);
            e57_ = e57.get();
            output = std::move(e57);
            break;
        }
        }
        sideBySide_.push_back(output.get());
        outputs.push_back(std::move(output));
    }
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

std::vector<const char*> ProcessingPipeline::OutputNames() const
{
    std::vector<const char*> names;
    for (const SideBySideOutput* output : sideBySide_)
        names.push_back(output->Name());
    return names;
}

std::vector<std::filesystem::path> ProcessingPipeline::AggregationFolders() const
{
    return e57_->Folders();
}

void ProcessingPipeline::ClearAggregationFolders()
{
    e57_->Renew();
}
