// Pollenar's processing manager: the merged points into the layer, and the layer's filters.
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

// Converting a point costs some tens of nanoseconds (the sines and cosines of its window path),
// so a few thousand points already repay the start of a thread of their own.
constexpr std::size_t kConvertPointsPerThread = 8192;

// The point-by-point filters of a job, applied as the merged points are converted.
struct PointTests {
    float minRange = 0.0f;
    float maxRange = 0.0f;
    bool lowIntensity = false;
    float threshold = 0.0f;
};

PointTests TestsOf(const JobRequest& request)
{
    PointTests tests;
    tests.minRange = request.filters.rangeMin;
    tests.maxRange = request.filters.rangeMax;
    tests.lowIntensity = request.lowIntensityFilter;
    tests.threshold = PointFilter::LowIntensityThreshold(static_cast<uint32_t>(std::max(request.lowIntensityLevel, 0)));
    return tests;
}

// The layer's records of the merged points, in the merged order, straight from the engines'
// arrays, each valid unless the range gate or the low-intensity filter drops it (the filters'
// own tests, so the records are those the filters would leave). Each point's window path costs
// two sines and two cosines: on the controller's thread alone that was the serial part of every
// pass, so the work is split over as many threads as there are engines (the controller's merge
// workers, waiting for it), and the range gate and low-intensity filter ride on the same walk
// instead of a second one on one thread.
void ConvertInParallel(std::span<const MergedRun> runs, std::span<ProcessedPoint> out, int engines,
                       const PointTests& tests, ChunkWorkers* workers)
{
    ForEachMergedPart(
        runs, static_cast<uint32_t>(out.size()), static_cast<std::size_t>(std::max(engines, 1)),
        [out, tests](std::span<const ::ProcessedPoint> part, uint32_t at) {
            ViewerPointConverter convert;
            for (std::size_t i = 0; i < part.size(); ++i) {
                ProcessedPoint& p = out[at + i];
                p = convert(part[i]);
                p.valid = 1;
                if (PointFilter::OutsideGate(p, tests.minRange, tests.maxRange) ||
                    (tests.lowIntensity && PointFilter::BelowThreshold(p, tests.threshold)))
                    p.valid = 0;
            }
        },
        kConvertPointsPerThread, workers);
}

}  // namespace

void ProcessingManager::ApplyFilters(PtArray& layer, uint32_t lineCount, const FilterParams& filters,
                                     bool lowIntensity, int level, bool pointTestsDone)
{
    std::lock_guard lock(filterLock_);
    filter_.SetPtArray(layer);
    filter_.SetParams(lineCount, filters.clutterMinDistance);
    if (!pointTestsDone) {
        filter_.RangeGate(filters.rangeMin, filters.rangeMax);
        if (lowIntensity)
            filter_.LowIntensityFilter(static_cast<uint32_t>(std::max(level, 0)));
    }
    if (filters.clutterOn)
        filter_.RemoveClutter();
}

void ProcessingManager::PublishMerged(std::span<const MergedRun> runs, uint32_t count)
{
    const ::PtArray& main = controller_->main;
    PtArray* output = nullptr;
    JobRequest request;
    {
        std::lock_guard lock(lock_);
        output = jobOutput_;
        request = request_;
        // From here on the engines' points are no longer what the layer is to show.
        final_ = true;
    }
    if (!output)
        return;
    std::lock_guard layerLock(output->Mutex());
    output->SetCount(0);
    output->RewindCursor();
    // As many as the layer takes, in order; the rest is reported.
    const uint32_t room = output->Capacity() > 0 ? output->Capacity() - 1 : 0;  // one record is kept free
    const uint32_t fit = std::min(count, room);
    const std::span<ProcessedPoint> slots = output->AppendSlots(fit);
    ConvertInParallel(runs, slots, controller_->core.EngineCount(), TestsOf(request),
                      controller_->core.MergeWorkers());
    const auto left = static_cast<uint32_t>(count - slots.size());
    NoteNonFinite(output->DropNonFinite());
    output->SetLineCount(main.LineCount());
    if (left)
        Post("The layer holds " + std::to_string(output->GetCount()) + " points: " + std::to_string(left) +
             " processed points did not fit and are not shown");
    // The range gate and the low-intensity filter ran with the conversion; the clutter filter
    // needs the whole layer and its line index.
    ApplyFilters(*output, main.LineCount(), request.filters, request.lowIntensityFilter, request.lowIntensityLevel,
                 true);
}

void ProcessingManager::CollectPoints()
{
    std::lock_guard lock(lock_);
    if (!active_ || final_ || work_ != Work::RawPass || !jobOutput_)
        return;
    PtArray& output = *jobOutput_;
    std::lock_guard layerLock(output.Mutex());
    output.SetCount(0);
    output.RewindCursor();
    for (int e = 0; e < controller_->core.EngineCount(); ++e) {
        ::PtArray& points = controller_->core.Engine(e).Points();
        std::lock_guard engineLock(points.Mutex());
        for (const ::ProcessedPoint& in : points.Points()) {
            const ProcessedPoint p = ToViewerPoint(in);
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                continue;  // counted and reported when the pass's points are merged
            if (!output.Append(&p, 1))
                return;
        }
    }
}

}  // namespace pollenar
