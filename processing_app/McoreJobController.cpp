/*
 * Adapts the processing controller, which belongs to a ProcessingPipeline, to the JobController
 * interface the job thread works with. ProcessFile hands a recording over and notes the
 * controller's number for it; WaitUntilFinished and Finished turn the recording's path back into
 * that number to ask about this one hand-over, while LastResult and LastValidPoints ask about the
 * latest result. StartEngines comes before the first hand-over, and Stop also runs from the
 * destructor.
 */
#include "processing_app/McoreJobController.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "processing/ProcessingMCoreThread.h"
#include "processing_app/ProcessingPipeline.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/StatusThread.h"

namespace {

class McoreJobController final : public JobController {
public:
    // pipeline_ is declared before controller_ and so built first, which the address taken here
    // relies on. The log is captured by reference and must outlive this object; its text is passed
    // with a length because a string_view need not end in a null.
    McoreJobController(StatusThread& log, E57ScanFiles& files, McoreOptions options)
        : pipeline_(log, files, std::move(options)), controller_(&pipeline_.Controller())
    {
        controller_->SetContinueLog([&log](std::string_view text) {
            log.LogContinue("%.*s", static_cast<int>(text.size()), text.data());
        });
        // A folder job's next recording goes to the engines while the last one's outputs are written.
        controller_->SetHandOverWhileWriting(true);
    }

    // Runs before the members are destroyed, so the pipeline's controller still exists when it is
    // stopped.
    ~McoreJobController() override { Stop(); }

    // The engines are started only when BuildMain succeeded.
    bool StartEngines() override { return pipeline_.BuildMain() && pipeline_.StartEngines(); }

    // False for any answer but Started; handOvers_ then stays as it was, so a refused recording
    // gets no number.
    bool ProcessFile(const std::filesystem::path& recording, const ProcessingSettings& settings, uint32_t flags,
                     const std::string& outputSuffix, uint8_t jobKind, bool aggregate) override
    {
        if (controller_->ProcessFile(recording, ParamsOf(settings), flags, outputSuffix, jobKind, aggregate ? 1 : 0) !=
            HandOverResult::Started)
            return false;
        // Only the job thread hands over: the count is this hand-over's number.
        const uint64_t number = controller_->HandOvers();
        // Keeps the previous hand-over beside the new one, as its outputs may still be being
        // written. With number 7, an entry of 5 goes (5 + 1 < 7) and one of 6 stays.
        std::erase_if(handOvers_, [number](const auto& h) { return h.second + 1 < number; });
        handOvers_[recording.string()] = number;
        return true;
    }

    bool IsBusy() const override { return controller_->IsBusy(); }
    bool WaitUntilIdle(uint32_t timeoutMs) override { return controller_->WaitUntilIdle(timeoutMs); }
    bool IsFree() const override { return controller_->IsFree(); }
    bool WaitUntilFree(uint32_t timeoutMs) override { return controller_->WaitUntilFree(timeoutMs); }

    // A recording without a remembered number, refused or handed over too long ago, counts as
    // finished at once, so the caller does not wait out the timeout for it.
    bool WaitUntilFinished(const std::filesystem::path& recording, uint32_t timeoutMs) override
    {
        const auto found = handOvers_.find(recording.string());
        return found == handOvers_.end() || controller_->WaitUntilFinished(found->second, timeoutMs);
    }

    // Empty both for a recording without a remembered number and while the controller has no
    // result for its number.
    std::optional<FinishedRecording> Finished(const std::filesystem::path& recording) const override
    {
        const auto found = handOvers_.find(recording.string());
        if (found == handOvers_.end())
            return std::nullopt;
        const std::optional<ProcessResult> r = controller_->ResultOf(found->second);
        if (!r)
            return std::nullopt;
        return FinishedRecording{JobFileResult{r->refused, r->complete, r->reason, r->digest}, r->validPoints};
    }
    uint64_t LastValidPoints() const override { return controller_->LastResult().validPoints; }

    JobFileResult LastResult() const override
    {
        const ProcessResult r = controller_->LastResult();
        return JobFileResult{r.refused, r.complete, r.reason, r.digest};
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

    std::vector<std::filesystem::path> AggregationFolders() const override { return pipeline_.AggregationFolders(); }
    void ClearAggregationFolders() override { pipeline_.ClearAggregationFolders(); }

    // The flag makes a second call do nothing, so the destructor may follow an explicit Stop.
    void Stop() override
    {
        if (!stopped_) {
            stopped_ = true;
            controller_->Stop();
        }
    }

private:
    ProcessingPipeline pipeline_;
    ProcessingMCoreThread* controller_;  // the pipeline's
    // The controller's number of the last two recordings handed over (the job thread's alone).
    std::map<std::string, uint64_t> handOvers_;
    bool stopped_ = false;
};

}  // namespace

// The fallback for controllers without a wait of their own: polls IsBusy every 10 ms. Busy is
// tested before the deadline, so a timeout of 0 still gives one true answer when idle, and the
// wait may overrun by about one sleep.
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

std::unique_ptr<JobController> MakeMcoreJobController(StatusThread& log, E57ScanFiles& files, McoreOptions options)
{
    return std::make_unique<McoreJobController>(log, files, std::move(options));
}

