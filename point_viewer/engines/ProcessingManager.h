#pragma once
// The viewer's processing manager: the processing core's controller and engines (one per core,
// at most 20) run the viewer's passes over a raw recording (the quick raw-peak pass, then the
// matched-filter pass with the viewer's older peak search), and the manager turns their merged
// points into the layer's records and runs the viewer's filters on them. LAS loads run
// on every engine's core (the controller's merge workers), re-filters on the manager's own worker.
//
// One job state, under one lock, for the poll and the workers: whether a job runs, its command,
// its number, the LAS and re-filter busy flags, and whether its points are final. A job ends in
// one step (busy flags cleared, "finished" raised, points final) only after its filters ran and
// the controller is idle again, so the poll can neither start the next pass on busy engines nor
// replace filtered points by the engines' unfiltered ones.
//
// Worker messages (refusals, a missing matched-filter pulse, a layer too small) go to one queue,
// in the order they arise; each one is announced to the message sink (the application window,
// which posts itself an application message and drains the queue on its own thread). The
// controller's own log keeps only its errors.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "point_viewer/ProcessedPoint.h"
#include "point_viewer/engines/PointFilter.h"
#include "point_viewer/engines/ViewerJob.h"

struct MergedRun;

namespace pollenar {

struct ManagerOptions {
    int engines = 0;                  // 0: one per processor, at most 20
    uint32_t maxLines = 1500;         // line records of a recording (L x multiplier)
    uint32_t maxWaveforms = 1500;
    std::filesystem::path pulseFile;  // empty: the calibration folder's mf_pulse.bin
};

class ProcessingManager final : public ViewerJob {
public:
    static constexpr uint32_t kMaxLineRecords = 1500;

    explicit ProcessingManager(ManagerOptions options = {});
    ~ProcessingManager() override;
    ProcessingManager(const ProcessingManager&) = delete;
    ProcessingManager& operator=(const ProcessingManager&) = delete;

    // Starts the engines, the controller and the worker; false (with a queued message) when the
    // engines cannot be had.
    bool Start();
    int EngineCount() const;

    // ViewerJob
    void SetOutputArray(PtArray* points) override;
    bool ProcessFile(const JobRequest& request) override;
    bool IsProcessing() const override;
    bool IsLasBusy() const override;
    void SetLasBusy(bool busy) override;
    bool IsRefilterBusy() const override;
    void SetRefilterBusy(bool busy) override;
    void CollectPoints() override;
    JobProgress GetProgress() override;
    bool ProgressChanged(std::string& text, double& percent) override;
    bool TakeFinished() override;
    bool TakeMessage(std::string& text) override;
    bool ReportsRefusals() const override { return true; }
    void SetMessageSink(std::shared_ptr<JobMessageSink> sink) override;

    // Stops the running job (the engines stop at their next line) and waits for it to end.
    void Stop();
    // Waits until no job runs; false on time-out. For tests and the grab-and-exit path.
    bool WaitUntilIdle(uint32_t timeoutMs);
    // The number of the last job started (counts up from 1).
    uint64_t JobId() const;
    // The current load's file was refused (by its reader, its header check or the controller),
    // or every waveform or point it gave was: nothing of it can be shown, and its messages said
    // why. Cleared when the next load starts.
    bool LoadRefused() const;
    // A job ended that TakeFinished has not yet handed to the poll.
    bool FinishPending() const;

private:
    class ErrorSink;
    struct Controller;  // the processing controller and its merge array
    enum class Work { None, RawPass, Las, Refilter };

    void Post(std::string text);
    void WorkerLoop();
    // Until the controller is idle again; its refusal, if any, goes to the queue.
    void WaitForController();
    void LoadLas(const JobRequest& request, PtArray* output);
    void Refilter(const JobRequest& request, PtArray* output);
    // On the controller thread, its merge array locked: the merged points (runs of the engines'
    // arrays, `count` places) into the layer, filtered.
    void PublishMerged(std::span<const MergedRun> runs, uint32_t count);
    // pointTestsDone: the range gate and the low-intensity filter already ran point by point
    // (the merge of a raw pass); only the clutter filter is left.
    void ApplyFilters(PtArray& layer, uint32_t lineCount, const FilterParams& filters, bool lowIntensity,
                      int level, bool pointTestsDone = false);
    void Finish(uint64_t id);
    // The recording's header against the file: false (and one message) when it cannot be
    // processed; its scan mode, and for a preview the lines it could not read noted for the
    // load's report.
    bool CheckRecording(const std::string& path, uint8_t command, uint8_t& scanMode);
    // What a load could not read, said once when the load ends (the matched-filter pass, the
    // LAS load, a skipped second pass, a stop or the next load): one message, or none.
    struct LoadReport {
        std::string path;
        uint64_t linesRead = 0;
        uint64_t linesInHeader = 0;  // more than linesRead: the file ends early
        uint64_t lasRead = 0;
        uint64_t lasDeclared = 0;    // more than lasRead: the LAS file ends early
        uint32_t nonFinite = 0;      // points of the last pass without a finite position
    };
    static std::string ReportText(const LoadReport& report);
    // Called with lock_ held: the report's text (empty when there is nothing to say), cleared.
    std::string TakeReportLocked();
    void NoteNonFinite(uint32_t dropped);
    // What a load that ended leaves out for the recording's own sake (its waveforms without a
    // finite time offset, counted, whatever else follows), and why it leaves nothing to see
    // (nothing more when points are shown, the layer's range window is closed, which the view
    // says itself, or its reason was told already).
    // Takes the layer's lock: never called with lock_ held.
    // `refused` is set when the file itself gave the layer nothing (no waveform with a time
    // offset, no point with a position).
    static std::string EmptyLayerText(const JobRequest& request, PtArray* layer, const LoadReport& report, bool raw,
                                      bool& refused);
    void NoteRefused();

    ManagerOptions options_;
    std::unique_ptr<ErrorSink> errors_;
    std::unique_ptr<Controller> controller_;
    bool templateLoaded_ = false;
    PointFilter filter_;  // used by one job at a time, under the layer's lock
    std::mutex filterLock_;

    mutable std::mutex lock_;  // the job state below
    std::condition_variable changed_;
    bool running_ = false;     // the worker runs
    bool active_ = false;      // a job runs
    bool final_ = false;       // the job's points are in the layer, filtered
    bool finished_ = false;    // a job ended since the last TakeFinished
    bool lasBusy_ = false;
    bool refilterBusy_ = false;
    bool stopRequested_ = false;
    bool previewRefused_ = false;  // the load's preview was refused: its second pass is not run
    bool jobRefused_ = false;      // the running job was refused by the controller (and said so)
    bool loadRefused_ = false;     // the current load gave nothing of its file (and said why)
    uint8_t command_ = 0;
    uint64_t jobId_ = 0;
    Work work_ = Work::None;
    JobRequest request_;
    PtArray* output_ = nullptr;
    PtArray* jobOutput_ = nullptr;
    std::string progressText_;
    double progressPercent_ = 0.0;
    bool progressChanged_ = false;
    // Shared with the LAS load's threads, outside the lock: its stop, and the records read of
    // the file's total (known once the file is open).
    std::atomic<bool> lasStop_{false};
    std::atomic<uint32_t> lasRead_{0};
    std::atomic<uint32_t> lasTotal_{0};
    LoadReport report_;
    std::deque<std::string> messages_;
    std::shared_ptr<JobMessageSink> sink_;
    std::thread worker_;
};

}  // namespace pollenar
