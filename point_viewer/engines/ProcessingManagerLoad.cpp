// Pollenar's processing manager: a load's start, the checks of the recording, and the hand-over of each pass or LAS job.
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

constexpr const char* kFirstPassText = "Processing, 1st Pass...";
constexpr const char* kSecondPassText = "Processing, 2nd Pass...";

bool IsRawPass(uint8_t command)
{
    return command == kCommandPreview || command == kCommandMatchedFilter;
}

// The reader's reason, naming the file when the reason does not.
std::string NamingTheFile(std::string text, const std::string& path)
{
    if (text.empty())
        text = "Unable to process " + path + ": the recording cannot be read";
    if (text.find(path) == std::string::npos)
        text += "\n" + path;
    return text;
}

// The first line record whose first four bytes are not the line record markers (0x1CEC,
// 0x0FFE), of the first `records`; `records` when all are. A header whose line size does not
// match the file puts every record after the first somewhere inside another.
uint64_t FirstLineWithoutMarkers(const std::string& path, const PlaybackFile& file, uint64_t records)
{
    std::ifstream in(path, std::ios::binary);
    for (uint64_t i = 0; i < records; ++i) {
        std::array<uint8_t, 4> head{};
        in.seekg(static_cast<std::streamoff>(file.LineOffset(i)));
        if (!in.read(reinterpret_cast<char*>(head.data()), head.size()) || head[0] != 0xEC || head[1] != 0x1C ||
            head[2] != 0xFE || head[3] != 0x0F)
            return i;
    }
    return records;
}

}  // namespace

bool ProcessingManager::CheckRecording(const std::string& path, uint8_t command, uint8_t& scanMode)
{
    PlaybackFile file;
    if (!file.Open(path)) {
        Post(NamingTheFile(file.Error(), path));
        return false;
    }
    scanMode = file.ScanMode();
    const uint32_t multiplier = std::max<uint16_t>(file.Header().Scanner.RecordMultiplier, 1);
    const uint32_t records = uint32_t{file.LineCount()} * multiplier;
    if (records > kMaxLineRecords) {
        Post("Unable to process " + path + ": " + std::to_string(records) + " scan lines, at most " +
             std::to_string(kMaxLineRecords) + " can be processed");
        return false;
    }
    if (command != kCommandPreview)
        return true;  // the preview checked the file and noted what it could not read
    if (scanMode != SCAN_MODE_STABLE_RASTER && scanMode != SCAN_MODE_MOVING_1D && scanMode != SCAN_MODE_MOVING_RASTER) {
        Post("WARNING! skipping unsupported file " + path);
        return false;
    }
    const RawLineLayout& layout = file.Layout();
    if (layout.Points == 0 && layout.Waveforms > 0) {
        Post("Unable to process " + path + ":\nits header gives 0 points per line for lines of " +
             std::to_string(layout.Waveforms) + " waveforms");
        return false;
    }
    const uint64_t held = std::min<uint64_t>(records, file.LinesInFile());
    const uint64_t aligned = FirstLineWithoutMarkers(path, file, held);
    if (aligned < held) {
        Post("Unable to process " + path + ":\nscan line " + std::to_string(aligned) +
             " does not begin where the header's line size (" + std::to_string(file.RecordSize()) +
             " bytes) puts it;\nthe header does not match the file");
        return false;
    }
    if (held < records) {
        std::lock_guard lock(lock_);
        report_.linesRead = held;
        report_.linesInHeader = records;
    }
    return true;
}

bool ProcessingManager::ProcessFile(const JobRequest& request)
{
    const uint8_t command = request.command;
    std::string earlier;
    std::string refusal;
    {
        std::lock_guard lock(lock_);
        if (active_)
            refusal = "Unable to start, Processing Cores are busy!";
        else if (!running_ || !output_)
            refusal = "Unable to start processing: " + request.path;
        else if (command == kCommandPreview || command == kCommandLoadLas) {
            // A new load: what the last one could not read is said now if it was not yet.
            earlier = TakeReportLocked();
            report_.path = request.path;
            previewRefused_ = false;
            loadRefused_ = false;
        }
    }
    if (!refusal.empty()) {
        Post(refusal);
        return false;
    }
    if (!earlier.empty())
        Post(earlier);
    if (IsRawPass(command)) {
        uint8_t scanMode = 0;
        if (!CheckRecording(request.path, command, scanMode)) {
            NoteRefused();
            return false;
        }
        bool skip = false;
        bool diagnose = false;
        LoadReport load;
        PtArray* output = nullptr;
        std::string text;
        if (command == kCommandMatchedFilter) {
            std::lock_guard lock(lock_);
            output = output_;
            // The second pass of a load whose preview was refused, or of a scan mode the
            // matched filter does not take (2): the preview's points stay, nothing more to say.
            skip = previewRefused_ || (scanMode != SCAN_MODE_STABLE_RASTER && scanMode != SCAN_MODE_MOVING_RASTER);
            if (!skip && !templateLoaded_) {
                // The preview stays: it is all the recording can give without the pulse.
                skip = true;
                text = "The matched-filter pulse " + options_.pulseFile.string() +
                       " cannot be read: the matched-filter pass is skipped, the quick pass stays.";
            }
            if (skip) {
                load = report_;
                diagnose = !previewRefused_;
                const std::string report = TakeReportLocked();
                text += (text.empty() || report.empty() ? "" : "\n") + report;
            }
        }
        if (skip) {
            // The quick pass's points are all the load shows: said when they show nothing.
            bool refused = false;
            const std::string empty = diagnose ? EmptyLayerText(request, output, load, true, refused) : std::string();
            if (refused)
                NoteRefused();
            text += (text.empty() || empty.empty() ? "" : "\n") + empty;
            if (!text.empty())
                Post(text);
            return true;
        }
        ProcessingParams params;
        params.engine.minRange = request.filters.rangeMin;
        params.engine.maxRange = request.filters.rangeMax;
        params.engine.returns = 1;
        params.engine.variant = WaveformProcessorVariant::Older();
        params.engine.rawPeakPauseMs = 0;
        params.engine.multipliedLineRecords = true;
        params.filter.minRange = request.filters.rangeMin;
        params.filter.maxRange = request.filters.rangeMax;
        const uint32_t flags = command == kCommandPreview ? (kFlagClearEngines | kFlagRawPeak) : kFlagSingleReturn;
        uint64_t id = 0;
        {
            std::lock_guard lock(lock_);
            id = ++jobId_;
            active_ = true;
            final_ = false;
            jobRefused_ = false;
            command_ = command;
            request_ = request;
            jobOutput_ = output_;
            progressText_ = command == kCommandPreview ? kFirstPassText : kSecondPassText;
            progressPercent_ = 0.0;
            progressChanged_ = true;
        }
        const HandOverResult result = controller_->core.ProcessFile(request.path, params, flags);
        if (result != HandOverResult::Started) {
            const ProcessResult last = controller_->core.LastResult();
            Post("Unable to process " + request.path + (last.reason.empty() ? std::string() : ": " + last.reason));
            std::lock_guard lock(lock_);
            report_ = LoadReport{};  // the refusal is all there is to say
            loadRefused_ = true;
            active_ = false;
            work_ = Work::None;
            progressText_.clear();
            progressChanged_ = true;
            return false;
        }
        {
            // Only now that the controller is busy with it may the worker wait for its end.
            std::lock_guard lock(lock_);
            if (id == jobId_)
                work_ = Work::RawPass;
        }
        changed_.notify_all();
        return true;
    }
    if (command != kCommandLoadLas && command != kCommandRefilter) {
        Post("Unable to start processing: " + request.path);
        return false;
    }
    {
        std::lock_guard lock(lock_);
        ++jobId_;
        active_ = true;
        final_ = false;
        jobRefused_ = false;
        command_ = command;
        request_ = request;
        jobOutput_ = output_;
        work_ = command == kCommandLoadLas ? Work::Las : Work::Refilter;
        lasStop_.store(false);
        lasRead_.store(0);
        lasTotal_.store(0);
        progressText_ = command == kCommandLoadLas ? "Loading File..." : "ReDrawing File...";
        progressPercent_ = 25.0;
        progressChanged_ = true;
    }
    changed_.notify_all();
    return true;
}

}  // namespace pollenar
