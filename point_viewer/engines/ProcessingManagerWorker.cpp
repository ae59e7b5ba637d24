// Pollenar's processing manager: the worker thread, the wait for the controller's pass, and the end of each job.
#include "point_viewer/engines/ProcessingManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "point_viewer/engines/LasLayerLoad.h"
#include "point_viewer/engines/ProcessingManagerInternal.h"
#include "point_viewer/engines/ViewerPoint.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/files/PlaybackFile.h"
#include "processing/HousingGeometry.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/RawFormat.h"
#include "processing/ScanProcessor.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace pollenar {

namespace {

// Bounds a single wait, not the pass: WaitForController repeats it until the controller is idle.
constexpr uint32_t kWaitSliceMs = 200;

}  // namespace

// One job per turn: its settings are copied under lock_, the work runs with the lock released so
// that other threads can go on reading the state, and Finish closes it.
void ProcessingManager::WorkerLoop()
{
    for (;;) {
        Work work = Work::None;
        JobRequest request;
        PtArray* output = nullptr;
        uint64_t id = 0;
        {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [this] { return !running_ || work_ != Work::None; });
            // Looked at before the work, so a job still waiting when the manager shuts down is
            // dropped.
            if (!running_)
                return;
            work = work_;
            request = request_;
            output = jobOutput_;
            // The id is Finish's means of telling whether this job is still the current one. If
            // another has replaced it, Finish leaves work_ alone and the next turn takes that job
            // up.
            id = jobId_;
        }
        switch (work) {
            // The controller's own threads do this pass; the worker merely waits for its end,
            // while the other two kinds run here on the copied request.
            case Work::RawPass: WaitForController(); break;
            case Work::Las: LoadLas(request, output); break;
            case Work::Refilter: Refilter(request, output); break;
            case Work::None: break;
        }
        Finish(id);
    }
}

void ProcessingManager::WaitForController()
{
    while (!controller_->core.WaitUntilIdle(kWaitSliceMs)) {
    }
    // Read after the wait, when the result belongs to a pass that has ended.
    const ProcessResult result = controller_->core.LastResult();
    if (result.refused) {
        std::string path;
        {
            std::lock_guard lock(lock_);
            path = request_.path;
            // Once set it stays set here, and a refused matched-filter pass does not set it.
            // jobRefused_ below makes Finish skip its search for the cause of an empty layer,
            // since the reason is posted here.
            previewRefused_ = previewRefused_ || command_ == kCommandPreview;
            jobRefused_ = true;
            loadRefused_ = true;
            report_ = LoadReport{};  // the refusal is all there is to say
        }
        Post("Unable to process " + path + ": " + result.reason);
    }
}

void ProcessingManager::Finish(uint64_t id)
{
    std::string report;
    bool diagnose = false;
    LoadReport load;
    JobRequest request;
    PtArray* output = nullptr;
    bool raw = false;
    {
        std::lock_guard lock(lock_);
        // Tested here and again further down, because lock_ is released while the layer is
        // examined and a new job may come in meanwhile.
        if (id != jobId_)
            return;
        // The load's last job says what the file did not give, before the poll sees it end.
        if (command_ == kCommandMatchedFilter || command_ == kCommandLoadLas) {
            // Copied first, as TakeReportLocked clears report_ and EmptyLayerText needs the path
            // and the count of dropped points. Previews and re-filters skip this block and leave
            // report_ as it is.
            load = report_;
            report = TakeReportLocked();
            // A refused job has given its reason, and a stopped one may be empty simply because it
            // was cut short.
            diagnose = !jobRefused_ && !stopRequested_;
            request = request_;
            output = jobOutput_;
            raw = command_ == kCommandMatchedFilter;
        }
    }
    // An empty view says why, in the same message.
    bool refused = false;
    if (diagnose) {
        const std::string empty = EmptyLayerText(request, output, load, raw, refused);
        report += (report.empty() || empty.empty() ? "" : "\n") + empty;
    }
    // Posted before finished_ is set, so the message is out by the time the end of the job can be
    // seen.
    if (!report.empty())
        Post(report);
    {
        std::lock_guard lock(lock_);
        if (id != jobId_)
            return;
        // Known before the poll can see the load end.
        loadRefused_ = loadRefused_ || refused;
        active_ = false;
        work_ = Work::None;
        // Each busy flag is cleared by its own command alone; the end of one kind of job leaves
        // the other's flag untouched.
        if (command_ == kCommandLoadLas)
            lasBusy_ = false;
        if (command_ == kCommandRefilter)
            refilterBusy_ = false;
        final_ = false;
        finished_ = true;
        stopRequested_ = false;
        progressText_.clear();
        progressPercent_ = 0.0;
        progressChanged_ = true;
    }
    changed_.notify_all();
}

}  // namespace pollenar
