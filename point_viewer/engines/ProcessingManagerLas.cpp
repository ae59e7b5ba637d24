// Pollenar's processing manager: a LAS file loaded into a layer, and a layer filtered again.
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

void ProcessingManager::LoadLas(const JobRequest& request, PtArray* output)
{
    if (!output)
        return;
    std::lock_guard layerLock(output->Mutex());
    output->RewindCursor();
    // On every engine's core, as the engines load a LAS file: each thread its own stretch of
    // records through its own file object, straight into the layer.
    LasLoadControl control;
    control.stop = &lasStop_;
    control.progress = &lasRead_;
    control.records = &lasTotal_;
    const LasLayerLoad load =
        LoadLasIntoLayer(request.path, *output, static_cast<std::size_t>(std::max(EngineCount(), 1)),
                         controller_->core.MergeWorkers(), errors_.get(), control);
    if (!load.opened) {
        NoteRefused();
        return;  // the reader's refusal, naming the file, is already on its way to the user
    }
    if (!load.stopped && !load.incomplete && load.loaded < load.records)
        Post("The layer holds " + std::to_string(load.loaded) + " of the " + std::to_string(load.records) +
             " points of " + request.path);
    const uint32_t dropped = output->DropNonFinite();
    {
        std::lock_guard lock(lock_);
        // A file cut inside its records, or one that shrank under the load.
        if (load.incomplete || load.declared > load.records) {
            report_.lasRead = load.incomplete ? load.loaded : load.records;
            report_.lasDeclared = std::max<uint64_t>(load.declared, load.records);
        }
        report_.nonFinite = dropped;
    }
    // The stored line number is the elevation code: each run of one code is a scan line, and
    // the lines are numbered from 0 in file order for the clutter filter and the line tools.
    const uint32_t lines = LasFile().RenumberScanLines(*output);
    ApplyFilters(*output, std::min(lines, PointFilter::kMaxLines), request.filters, request.lowIntensityFilter,
                 request.lowIntensityLevel);
}

void ProcessingManager::Refilter(const JobRequest& request, PtArray* output)
{
    if (!output)
        return;
    std::lock_guard layerLock(output->Mutex());
    for (ProcessedPoint& p : output->Points())
        p.valid = 1;
    ApplyFilters(*output, output->GetLineCount(), request.filters, request.lowIntensityFilter,
                 request.lowIntensityLevel);
}

}  // namespace pollenar
