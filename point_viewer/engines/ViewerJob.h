#pragma once
// The seam between the viewer's application and its processing manager: what a load asks of the
// manager and what the 500 ms poll reads back. The manager runs its jobs on its own threads; every
// call here is made from the GUI thread and returns at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "point_viewer/PtArray.h"

namespace pollenar {

// How far either end of a layer's range window can be set, metres.
inline constexpr double kRangeFieldLimit = 1000.0;

// The filters of the layer being loaded.
struct FilterParams {
    float rangeMin = 0.0f;  // metres
    float rangeMax = 0.0f;
    double snrLimit = 0.0;
    uint8_t clutterOn = 0;
    double clutterMinDistance = 0.0;  // metres
};

// Command bits: 1 empty the engines' points first, 2 matched-filter pass, 4 raw-peak pass,
// 0x10 re-filter, 0x20 LAS load.
enum JobCommand : uint8_t {
    kCommandPreview = 0x05,         // empty, then the quick raw-peak pass
    kCommandMatchedFilter = 0x02,   // the matched-filter pass of the same recording
    kCommandLoadLas = 0x21,         // empty, then load a LAS file
    kCommandRefilter = 0x10,        // filter the layer's points again
};

struct JobRequest {
    std::string path;
    FilterParams filters;
    bool lowIntensityFilter = false;
    int lowIntensityLevel = 0;
    uint8_t command = 0;
    // The viewer writes no point files: LAS, KLR and the unsaturated variants stay off.
};

// Told, on whichever worker thread a message arises, that the manager's message queue holds
// messages for the user. The receiver only arranges for the GUI thread to take them
// (ViewerJob::TakeMessage, oldest first) and must not block or call back into the job.
class JobMessageSink {
public:
    virtual ~JobMessageSink() = default;
    virtual void MessagesWaiting() = 0;
};

// A sink the job and a window share, so either may go first: the window detaches it when it
// goes, and once Detach returns no call of the job reaches the window any more.
class JobMessageRelay final : public JobMessageSink {
public:
    explicit JobMessageRelay(std::function<void()> wake) : wake_(std::move(wake)) {}
    void MessagesWaiting() override
    {
        std::lock_guard lock(lock_);
        if (wake_)
            wake_();
    }
    void Detach()
    {
        std::lock_guard lock(lock_);
        wake_ = nullptr;
    }

private:
    std::mutex lock_;
    std::function<void()> wake_;
};

struct JobProgress {
    uint8_t command = 0;
    double fraction = 0.0;          // the slowest engine's share done, 0..1
    double remainingSeconds = 0.0;  // the largest estimate of the engines
};

class ViewerJob {
public:
    virtual ~ViewerJob() = default;

    virtual void SetOutputArray(PtArray* points) = 0;
    // False when the manager cannot take the job now.
    virtual bool ProcessFile(const JobRequest& request) = 0;
    // True when every refusal of ProcessFile has already been told to the user through the
    // job's messages, so the caller adds no box of its own.
    virtual bool ReportsRefusals() const { return false; }
    virtual bool IsProcessing() const = 0;
    // Asks the running job to end early; IsProcessing turns false once it has. A job that cannot
    // be cut short runs to its end.
    virtual void Stop() {}
    virtual bool IsLasBusy() const = 0;
    virtual void SetLasBusy(bool busy) = 0;
    virtual bool IsRefilterBusy() const = 0;
    virtual void SetRefilterBusy(bool busy) = 0;
    // The engines' points so far into the output array (emptied first); nothing while the
    // job's merge and filters run.
    virtual void CollectPoints() = 0;
    virtual JobProgress GetProgress() = 0;
    // True once per change of the progress text or value since the last call.
    virtual bool ProgressChanged(std::string& text, double& percent) = 0;
    // True once per job that ended since the last call: its points are in the output array,
    // filtered, and the layer is to be coloured and drawn once more (without collecting).
    virtual bool TakeFinished() { return false; }
    // The next message of the manager's workers for the user, oldest first.
    virtual bool TakeMessage(std::string& /*text*/) { return false; }
    // Who is told that messages wait (null: nobody; they stay queued). Messages queued before
    // a sink is set are announced to it at once. Once this returns, the previous sink is no
    // longer called.
    virtual void SetMessageSink(std::shared_ptr<JobMessageSink> /*sink*/) {}
};

}  // namespace pollenar
