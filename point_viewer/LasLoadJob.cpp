/*
 * Loads a LAS file into the output array on a worker thread, one block at a time. ProcessFile
 * starts the thread; Load empties the array, converts and appends the records, then clears the
 * busy flags. Pollers follow it through atomics and a mutex-guarded progress text. SetOutputArray
 * must come first, since ProcessFile refuses without an array.
 */
#include "point_viewer/LasLoadJob.h"

#include "point_viewer/LasFile.h"

#include <algorithm>
#include <vector>

namespace pollenar {

LasLoadJob::~LasLoadJob()
{
    Join();
}

void LasLoadJob::Join()
{
    if (worker_.joinable())
        worker_.join();
}

// A running load keeps the pointer it was started with; a new one counts from the next
// ProcessFile.
void LasLoadJob::SetOutputArray(PtArray* points)
{
    output_ = points;
}

bool LasLoadJob::ProcessFile(const JobRequest& request)
{
    if (request.command != kCommandLoadLas || !output_ || processing_.load())
        return false;
    // A finished thread stays joinable, and assigning over a joinable std::thread would end the
    // program.
    Join();
    // Set before the thread starts, or a short load could clear the flag first and leave it stuck
    // at true.
    processing_.store(true);
    fraction_.store(0.0);
    worker_ = std::thread(&LasLoadJob::Load, this, request.path, output_);
    return true;
}

void LasLoadJob::Load(std::string path, PtArray* output)
{
    LasFile file(messages_);
    {
        std::lock_guard lock(output->Mutex());
        output->SetCount(0);
    }
    if (file.OpenRead(path)) {
        const uint32_t total = file.CountRecords();
        std::vector<LoadedLasPoint> block(kLasReadBlock);
        for (uint32_t first = 0; first < total;) {
            const uint32_t n = std::min(kLasReadBlock, total - first);
            if (!file.ReadPoints(block, 0, first, n))
                break;
            // Locked per block, so other users of the array get a turn while the next block is
            // read.
            std::lock_guard lock(output->Mutex());
            for (uint32_t i = 0; i < n; ++i) {
                const LoadedLasPoint& in = block[i];
                ProcessedPoint p;
                p.x = in.x;
                p.y = in.y;
                p.z = in.z;
                p.scanAngle = in.scanAngle;
                p.lineAngle = in.lineAngle;
                p.range = in.range;
                p.amplitude = in.amplitude;
                p.snr = in.snr;
                p.line = in.line;
                p.saturated = in.saturated;
                p.valid = in.valid;
                p.layerTag = in.layer;
                // A full layer keeps what fitted; the rest of the file is not read.
                if (!output->Append(&p, 1)) {
                    first = total;
                    break;
                }
            }
            first += n;
            fraction_.store(static_cast<double>(first) / total);
        }
        file.CloseRead();
    }
    {
        std::lock_guard lock(progressLock_);
        progressText_.clear();
        progressPercent_ = 0.0;
        progressChanged_ = true;
    }
    // Cleared before processing_, so whoever sees processing end also sees the LAS flag down.
    lasBusy_.store(false);
    processing_.store(false);
}

JobProgress LasLoadJob::GetProgress()
{
    return {kCommandLoadLas, fraction_.load(), 0.0};
}

bool LasLoadJob::ProgressChanged(std::string& text, double& percent)
{
    std::lock_guard lock(progressLock_);
    if (!progressChanged_)
        return false;
    progressChanged_ = false;
    text = progressText_;
    percent = progressPercent_;
    return true;
}

}  // namespace pollenar
