#include "processing_app/McoreJobController.h"

#include <chrono>
#include <string_view>
#include <thread>

#include "e57export/E57FileManager.h"
#include "e57export/E57ScanFilesAdapter.h"
#include "processing/E57Output.h"
#include "processing/PointOutputs.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/StatusThread.h"

namespace {

// The E57 output, made new when the job thread has aggregated its folders: its list of
// aggregation folders then starts empty again, so no program run ever fills it.
class RenewableE57Output final : public PointOutput {
public:
    RenewableE57Output(E57ScanFiles& files, MessageSink* log) : files_(files), log_(log) { Renew(); }

    const char* Name() const override { return inner_->Name(); }
    bool Enabled(const ProcessingSettings& settings) const override { return inner_->Enabled(settings); }
    bool Write(const OutputContext& context, const PtArray& points) override { return inner_->Write(context, points); }

    const std::vector<std::filesystem::path>& Folders() const { return inner_->GetAggregationFolders(); }
    // Only while the controller is idle (it writes the list while it processes).
    void Renew() { inner_ = std::make_unique<E57Output>(files_, log_); }

private:
    E57ScanFiles& files_;
    MessageSink* log_;
    std::unique_ptr<E57Output> inner_;
};

class McoreJobController final : public JobController {
public:
    McoreJobController(StatusThread& log, E57FileManager& manager, McoreOptions options)
        : options_(std::move(options)), files_(manager)
    {
        std::vector<std::unique_ptr<PointOutput>> outputs;
        outputs.push_back(std::make_unique<LasOutput>(&log));
        outputs.push_back(std::make_unique<KlrOutput>(&log));
        auto e57 = std::make_unique<RenewableE57Output>(files_, &log);
        e57_ = e57.get();
        outputs.push_back(std::move(e57));
        controller_ = options_.pulseFile.empty()
                          ? std::make_unique<ProcessingMCoreThread>(&log, std::move(outputs))
                          : std::make_unique<ProcessingMCoreThread>(&log, std::move(outputs), options_.pulseFile);
        controller_->SetContinueLog([&log](std::string_view text) {
            log.LogContinue("%.*s", static_cast<int>(text.size()), text.data());
        });
    }

    ~McoreJobController() override { Stop(); }

    bool StartEngines() override
    {
        const uint64_t points =
            options_.mainPoints != 0
                ? options_.mainPoints
                : ProcessingMCoreThread::MainRoom(ProcessingMCoreThread::ResolveEngineCount(options_.engines),
                                                  options_.maxLines, options_.maxWaveforms);
        return points <= UINT32_MAX && main_.Build(static_cast<uint32_t>(points)) &&
               controller_->StartEngines(main_, options_.engines, options_.maxLines, options_.maxWaveforms);
    }

    bool ProcessFile(const std::filesystem::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        return controller_->ProcessFile(recording, ParamsOf(settings), flags, outputSuffix, jobKind, aggregate ? 1 : 0) ==
               HandOverResult::Started;
    }

    bool IsBusy() const override { return controller_->IsBusy(); }
    bool WaitUntilIdle(uint32_t timeoutMs) override { return controller_->WaitUntilIdle(timeoutMs); }
    uint64_t LastValidPoints() const override { return controller_->LastResult().validPoints; }

    JobFileResult LastResult() const override
    {
        const ProcessResult r = controller_->LastResult();
        return JobFileResult{r.refused, r.complete, r.reason};
    }

    std::vector<EngineEstimate> EngineEstimates() const override
    {
        std::vector<EngineEstimate> estimates;
        for (int i = 0; i < controller_->EngineCount(); ++i) {
            const EngineProgress p = controller_->Engine(i).Progress();
            estimates.push_back(EngineEstimate{p.fraction, p.minutes, p.minutesPerByte});
        }
        return estimates;
    }

    std::vector<std::filesystem::path> AggregationFolders() const override { return e57_->Folders(); }
    void ClearAggregationFolders() override { e57_->Renew(); }

    void Stop() override
    {
        if (!stopped_) {
            stopped_ = true;
            controller_->Stop();
        }
    }

private:
    McoreOptions options_;
    E57ScanFilesAdapter files_;
    RenewableE57Output* e57_ = nullptr;  // owned by the controller
    PtArray main_;
    std::unique_ptr<ProcessingMCoreThread> controller_;
    bool stopped_ = false;
};

}  // namespace

bool JobController::WaitUntilIdle(uint32_t timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsBusy()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::unique_ptr<JobController> MakeMcoreJobController(StatusThread& log, E57FileManager& manager, McoreOptions options)
{
    return std::make_unique<McoreJobController>(log, manager, std::move(options));
}

