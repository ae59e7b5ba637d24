#include "point_viewer/ProcessingManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "point_viewer/LasFile.h"
#include "point_viewer/LasLayerLoad.h"
#include "point_viewer/LayerRows.h"
#include "point_viewer/PlaybackFile.h"
#include "point_viewer/ViewerPoint.h"
#include "processing/HousingGeometry.h"
#include "processing/RawFormat.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/ScanProcessor.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace pollenar {

namespace {

constexpr uint32_t kWaitSliceMs = 200;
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

struct ProcessingManager::Controller {
    Controller(MessageSink* log, const std::filesystem::path& pulseFile)
        : core(log, std::vector<std::unique_ptr<PointOutput>>{}, pulseFile)
    {
    }
    ::PtArray main;
    ProcessingMCoreThread core;
};

// The controller's log: only its errors reach the user, its progress lines stay out of the
// message boxes.
class ProcessingManager::ErrorSink final : public MessageSink {
public:
    explicit ErrorSink(ProcessingManager& owner) : owner_(owner) {}

protected:
    void PostText(std::string_view) override {}
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        // A refusal is told once, by the manager, which knows which load it ends.
        if (level == kLevelError && text.find(" is refused: ") == std::string_view::npos)
            owner_.Post(std::string(text));
    }

private:
    ProcessingManager& owner_;
};

ProcessingManager::ProcessingManager(ManagerOptions options) : options_(std::move(options))
{
    if (options_.pulseFile.empty())
        options_.pulseFile = ScanProcessor::DefaultPulseFile();
    errors_ = std::make_unique<ErrorSink>(*this);
    controller_ = std::make_unique<Controller>(errors_.get(), options_.pulseFile);
    controller_->core.SetTemplateRequired(false);
    // The merged points go straight from the engines into the layer, where the viewer's own
    // filters run; the controller's filters do not.
    controller_->core.SetMergeStep(
        [this](std::span<const MergedRun> runs, uint32_t count) { PublishMerged(runs, count); });
    controller_->core.SetFilterStep([](::PtArray&, const ::FilterParams&) {});
}

ProcessingManager::~ProcessingManager()
{
    Stop();
    {
        std::lock_guard lock(lock_);
        running_ = false;
    }
    changed_.notify_all();
    if (worker_.joinable())
        worker_.join();
    controller_.reset();
}

bool ProcessingManager::Start()
{
    {
        ScanProcessor probe(nullptr, options_.pulseFile);
        templateLoaded_ = probe.TemplateLoaded();
    }
    const int engines = ProcessingMCoreThread::ResolveEngineCount(options_.engines);
    const uint64_t room = uint64_t{ProcessingMCoreThread::EngineRoom(engines, options_.maxLines, options_.maxWaveforms)};
    // One record per waveform in the viewer's passes: the main array takes every engine's points.
    if (!controller_->main.Build(static_cast<uint32_t>(std::min<uint64_t>(room * static_cast<uint64_t>(engines) + 1, UINT32_MAX))) ||
        !controller_->core.StartEngines(controller_->main, engines, options_.maxLines, options_.maxWaveforms)) {
        Post("ERROR: Initializing Processing Engines!");
        return false;
    }
    if (!filter_.Init()) {
        Post("ERROR: Building Clutter Filter Memory!");
        return false;
    }
    {
        std::lock_guard lock(lock_);
        running_ = true;
    }
    worker_ = std::thread(&ProcessingManager::WorkerLoop, this);
    return true;
}

int ProcessingManager::EngineCount() const
{
    return controller_->core.EngineCount();
}

void ProcessingManager::Post(std::string text)
{
    // Queued and announced under one lock: the sink cannot be swapped away mid-call.
    std::lock_guard lock(lock_);
    messages_.push_back(std::move(text));
    if (sink_)
        sink_->MessagesWaiting();
}

void ProcessingManager::SetMessageSink(std::shared_ptr<JobMessageSink> sink)
{
    std::lock_guard lock(lock_);
    sink_ = std::move(sink);
    // Start-up errors come before any window exists: they wait for the first sink.
    if (sink_ && !messages_.empty())
        sink_->MessagesWaiting();
}

bool ProcessingManager::TakeMessage(std::string& text)
{
    std::lock_guard lock(lock_);
    if (messages_.empty())
        return false;
    text = std::move(messages_.front());
    messages_.pop_front();
    return true;
}

void ProcessingManager::SetOutputArray(PtArray* points)
{
    std::lock_guard lock(lock_);
    output_ = points;
}

bool ProcessingManager::IsProcessing() const
{
    std::lock_guard lock(lock_);
    return active_;
}

bool ProcessingManager::IsLasBusy() const
{
    std::lock_guard lock(lock_);
    return lasBusy_;
}

void ProcessingManager::SetLasBusy(bool busy)
{
    std::lock_guard lock(lock_);
    if (!active_ || busy)
        lasBusy_ = busy;
}

bool ProcessingManager::IsRefilterBusy() const
{
    std::lock_guard lock(lock_);
    return refilterBusy_;
}

void ProcessingManager::SetRefilterBusy(bool busy)
{
    std::lock_guard lock(lock_);
    if (!active_ || busy)
        refilterBusy_ = busy;
}

uint64_t ProcessingManager::JobId() const
{
    std::lock_guard lock(lock_);
    return jobId_;
}

void ProcessingManager::NoteRefused()
{
    std::lock_guard lock(lock_);
    loadRefused_ = true;
}

bool ProcessingManager::LoadRefused() const
{
    std::lock_guard lock(lock_);
    return loadRefused_;
}

bool ProcessingManager::FinishPending() const
{
    std::lock_guard lock(lock_);
    return finished_;
}

bool ProcessingManager::TakeFinished()
{
    std::lock_guard lock(lock_);
    const bool finished = finished_;
    finished_ = false;
    return finished;
}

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

std::string ProcessingManager::ReportText(const LoadReport& report)
{
    std::string text;
    const auto add = [&text](const std::string& line) {
        if (!text.empty())
            text += "\n";
        text += line;
    };
    if (report.linesInHeader > report.linesRead)
        add("Only " + std::to_string(report.linesRead) + " of the " + std::to_string(report.linesInHeader) +
            " scan lines of " + report.path + " could be read:\nthe file ends early.");
    if (report.lasDeclared > report.lasRead)
        add("Only " + std::to_string(report.lasRead) + " of the " + std::to_string(report.lasDeclared) +
            " points of " + report.path + " could be read:\nthe file ends early.");
    if (report.nonFinite > 0)
        add(std::to_string(report.nonFinite) + " points of " + report.path +
            " have no finite position\n(the file does not hold what its header says) and are left out.");
    return text;
}

namespace {

// The recording's waveforms, and those without a finite time offset (whose ranges, and so
// points, cannot be had). Reads each line's head only.
void CountTimeOffsets(const std::string& path, uint64_t& waveforms, uint64_t& nonFinite)
{
    waveforms = nonFinite = 0;
    PlaybackFile file;
    if (!file.Open(path))
        return;
    const uint64_t lines = std::min<uint64_t>(uint64_t{file.LineCount()} * std::max<uint16_t>(file.Header().Scanner.RecordMultiplier, 1),
                                              file.LinesInFile());
    std::vector<int16_t> samples(std::max<uint32_t>(file.Layout().Samples, 1));
    for (uint64_t line = 0; line < lines; ++line) {
        double offset = 0.0;
        float value = 0.0f, angle = 0.0f;
        if (!file.ReadWaveform(0, static_cast<uint32_t>(line), samples, offset, value, angle))
            break;
        for (const double t : file.TimeOffsets()) {
            ++waveforms;
            nonFinite += std::isfinite(t) ? 0 : 1;
        }
    }
}

}  // namespace

std::string ProcessingManager::EmptyLayerText(const JobRequest& request, PtArray* layer, const LoadReport& report,
                                              bool raw, bool& refused)
{
    refused = false;
    const std::string& path = report.path;
    const auto joined = [](std::string first, const std::string& then) {
        return first.empty() ? then : then.empty() ? first : first + "\n" + then;
    };
    // The recording's own fault comes first: a waveform without a finite time offset never
    // reaches the range window or the filters, whatever they are set to.
    std::string dropped;
    if (raw) {
        uint64_t waveforms = 0, nonFinite = 0;
        CountTimeOffsets(path, waveforms, nonFinite);
        if (nonFinite > 0 && nonFinite == waveforms) {
            refused = true;
            return "All " + std::to_string(nonFinite) + " of the " + std::to_string(waveforms) + " waveforms of " +
                   path + "\nhave no finite time offset: their returns have no range and are left out; nothing is shown.";
        }
        if (nonFinite > 0)
            dropped = std::to_string(nonFinite) + " of the " + std::to_string(waveforms) + " waveforms of " + path +
                      (nonFinite == 1 ? "\nhas no finite time offset: its returns have no range and are not shown."
                                      : "\nhave no finite time offset: their returns have no range and are not shown.");
    }
    const float low = request.filters.rangeMin, high = request.filters.rangeMax;
    if (!layer || !(high > low))
        return dropped;
    uint64_t count = 0, valid = 0, inWindow = 0, belowSnr = 0;
    float nearest = 0.0f, farthest = 0.0f;
    const float threshold =
        PointFilter::LowIntensityThreshold(static_cast<uint32_t>(std::max(request.lowIntensityLevel, 0)));
    {
        std::lock_guard layerLock(layer->Mutex());
        for (const ProcessedPoint& p : layer->Points()) {
            ++count;
            valid += p.valid ? 1 : 0;
            if (!std::isfinite(p.range))
                continue;
            const bool inside = !PointFilter::OutsideGate(p, low, high);
            inWindow += inside ? 1 : 0;
            // The clutter filter runs on what the SNR limit kept.
            belowSnr += inside && !p.valid && request.lowIntensityFilter && p.snr < threshold ? 1 : 0;
            nearest = count == 1 || p.range < nearest ? p.range : nearest;
            farthest = count == 1 || p.range > farthest ? p.range : farthest;
        }
    }
    if (valid > 0)
        return dropped;
    const std::string window = numtext::Fixed(low, 2) + " to " + numtext::Fixed(high, 2) + " m";
    const std::string others = dropped.empty() ? "" : "the other ";
    if (count == 0) {
        if (report.nonFinite > 0) {
            refused = true;
            return joined(dropped, "None of the points of " + path + " has a finite position: nothing is shown.");
        }
        if (!raw)
            return {};  // the LAS reader said why it gave no points
        return joined(dropped, path + "\ngave no return within the range window " + window +
                                   (dropped.empty() ? "" : " from the other waveforms") +
                                   ": nothing is shown.\nSet the layer's Range Min and Range Max in the Layers dialog "
                                   "and load the file again.");
    }
    if (inWindow == 0) {
        const std::string none = "None of the " + others + std::to_string(count) + " points of " + path +
                                 "\nlies within the range window " + window + "\n(their ranges run from " +
                                 numtext::Fixed(nearest, 2) + " to " + numtext::Fixed(farthest, 2) + " m): nothing is shown.";
        // Georeferenced coordinates (a survey grid's, hundreds of kilometres from its origin)
        // lie beyond every window the dialog can set: no Range Min and Range Max would help.
        if (nearest > kRangeFieldLimit)
            return joined(dropped, none + "\nIts coordinates lie " + numtext::Fixed(nearest / 1000.0, 1) +
                   " km or more from the scanner, as georeferenced ones do:\na range window reaches " +
                   numtext::Fixed(kRangeFieldLimit, 0) +
                   " m at most, and none shows them. The viewer shows points about the scanner:\nopen the file as "
                   "it was written in the scanner's own coordinates, before it was georeferenced.");
        return joined(dropped, none + "\nSet the layer's Range Min and Range Max in the Layers dialog and load the file again.");
    }
    const std::string snr = "its SNR limit (SNR under " + numtext::Fixed(threshold, 0) + ")";
    const std::string clutter = "its clutter filter (no close neighbour within " +
                                numtext::Fixed(request.filters.clutterMinDistance, 3) + " m)";
    const uint64_t byClutter = inWindow - belowSnr;
    const std::string points = others + std::to_string(count) + " points of " + path;
    if (byClutter == 0)
        return joined(dropped, "The layer's " + snr.substr(4) + " leaves none of the " + points + ": nothing is shown.");
    if (belowSnr == 0)
        return joined(dropped, "The layer's " + clutter.substr(4) + " leaves none of the " + points + ": nothing is shown.");
    return joined(dropped, "The layer's filters leave none of the " + points + ": " + snr + " left out " +
                               std::to_string(belowSnr) + " and " + clutter + " the other " + std::to_string(byClutter) +
                               "; nothing is shown.");
}

std::string ProcessingManager::TakeReportLocked()
{
    std::string text = ReportText(report_);
    report_ = LoadReport{};
    return text;
}

void ProcessingManager::NoteNonFinite(uint32_t dropped)
{
    std::lock_guard lock(lock_);
    report_.nonFinite = dropped;  // the pass's points replace the previous pass's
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
            if (!running_)
                return;
            work = work_;
            request = request_;
            output = jobOutput_;
            id = jobId_;
        }
        switch (work) {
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
    const ProcessResult result = controller_->core.LastResult();
    if (result.refused) {
        std::string path;
        {
            std::lock_guard lock(lock_);
            path = request_.path;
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
        if (id != jobId_)
            return;
        // The load's last job says what the file did not give, before the poll sees it end.
        if (command_ == kCommandMatchedFilter || command_ == kCommandLoadLas) {
            load = report_;
            report = TakeReportLocked();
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

JobProgress ProcessingManager::GetProgress()
{
    uint8_t command = 0;
    Work work = Work::None;
    double las = 0.0;
    {
        std::lock_guard lock(lock_);
        command = command_;
        work = work_;
        const uint32_t total = lasTotal_.load(std::memory_order_relaxed);
        las = total ? static_cast<double>(lasRead_.load(std::memory_order_relaxed)) / total : 0.0;
    }
    JobProgress progress;
    progress.command = command;
    if (work == Work::RawPass)
        progress.fraction = controller_->core.PassFraction();
    else if (work == Work::Las)
        progress.fraction = las;
    return progress;
}

bool ProcessingManager::ProgressChanged(std::string& text, double& percent)
{
    std::lock_guard lock(lock_);
    if (!progressChanged_)
        return false;
    progressChanged_ = false;
    text = progressText_;
    percent = progressPercent_;
    return true;
}

void ProcessingManager::Stop()
{
    std::string report;
    bool active = false;
    {
        std::lock_guard lock(lock_);
        report = TakeReportLocked();  // the stopped load says what it could not read
        active = active_;
        stopRequested_ = active_;
    }
    if (!report.empty())
        Post(report);
    if (!active)
        return;
    lasStop_.store(true);
    filter_.Abort();
    controller_->core.Stop();
    WaitUntilIdle(10'000);
}

bool ProcessingManager::WaitUntilIdle(uint32_t timeoutMs)
{
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, platform::RealWaitFor(timeoutMs), [this] { return !active_; });
}

}  // namespace pollenar
