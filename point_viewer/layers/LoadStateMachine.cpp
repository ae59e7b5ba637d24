#include "point_viewer/layers/LoadStateMachine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "point_viewer/files/LasFile.h"
#include "processing/PlaybackFile.h"

namespace pollenar {

namespace {

constexpr double kRefreshSeconds = 2.0;
constexpr double kFlagSeconds = 1.0;

std::string LowerExtension(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Why a file with a known extension cannot be opened, in the reader's own words, naming it.
std::string UnreadableFileMessage(const std::string& path)
{
    std::string text;
    if (LowerExtension(path) == ".raw") {
        ::PlaybackFile file;
        if (!file.Open(path))
            text = file.Error();
    } else {
        text = LasLoadRefusal(path);
    }
    if (text.empty())
        text = "Unable to read file (not a raw recording or LAS file)";
    if (text.find(path) == std::string::npos)
        text += "\n" + path;
    return text;
}

}  // namespace

PointFileKind PointFileKindOf(const std::string& path)
{
    const std::string extension = LowerExtension(path);
    if (extension != ".raw" && extension != ".las")
        return PointFileKind::Unsupported;
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> first{};
    if (!in.read(first.data(), first.size()))
        return PointFileKind::Unreadable;
    if (extension == ".las")
        return std::memcmp(first.data(), "LASF", 4) == 0 ? PointFileKind::Las : PointFileKind::Unreadable;
    // The recording's file header opens with its major version, 3, little-endian.
    return first[0] == 3 && first[1] == 0 ? PointFileKind::Raw : PointFileKind::Unreadable;
}

LoadStateMachine::LoadStateMachine(LayerStore& store, ViewerJob& job, LoadDisplay& display)
    : store_(store), job_(job), display_(display)
{
}

void LoadStateMachine::Start()
{
    refreshWatch_.Start();
    flagWatch_.Start();
}

void LoadStateMachine::SetCommandLineFile(const std::string& path)
{
    loadPath_ = path;
    commandLinePending_ = true;
}

void LoadStateMachine::SetFilterParams(unsigned layer)
{
    const LayerSettings* settings = store_.GetLayer(static_cast<int>(layer));
    if (!settings)
        return;
    const ::LayerSettings stored = settings->stored;
    filters_.rangeMin = stored.RangeMin;
    filters_.rangeMax = stored.RangeMax;
    filters_.snrLimit = stored.SnrLimit;
    filters_.clutterOn = stored.ClutterOn;
    filters_.clutterMinDistance = stored.ClutterMinDistance;
}

JobRequest LoadStateMachine::Request(uint8_t command) const
{
    JobRequest request;
    request.path = loadPath_;
    request.filters = filters_;
    request.lowIntensityFilter = filters_.snrLimit > 0.0;
    request.lowIntensityLevel = static_cast<int>(filters_.snrLimit);
    request.command = command;
    return request;
}

bool LoadStateMachine::LoadLayerFile()
{
    switch (PointFileKindOf(loadPath_)) {
    case PointFileKind::Raw:
        return ProcessRawLayer(loadPath_, currentLayer_);
    case PointFileKind::Las:
        // A file the load would take nothing from (cut in its header, no points declared) is
        // refused here, once, as a file of no known kind is: no job starts for an empty view.
        if (const std::string refusal = LasLoadRefusal(loadPath_); !refusal.empty()) {
            display_.ShowMessage(refusal);
            return false;
        }
        return LoadLasLayer(loadPath_, currentLayer_);
    case PointFileKind::Unsupported:
        display_.ShowMessage("Invalid file (unsupported extension): " + loadPath_);
        return false;
    case PointFileKind::Unreadable:
        break;
    }
    display_.ShowMessage(UnreadableFileMessage(loadPath_));
    return false;
}

bool LoadStateMachine::ProcessRawLayer(const std::string& path, unsigned layer)
{
    return StartJob(path, layer, kCommandPreview);
}

bool LoadStateMachine::LoadLasLayer(const std::string& path, unsigned layer)
{
    return StartJob(path, layer, kCommandLoadLas);
}

bool LoadStateMachine::RefilterLayer(const std::string& path, unsigned layer)
{
    return StartJob(path, layer, kCommandRefilter);
}

bool LoadStateMachine::StartJob(const std::string& path, unsigned layer, uint8_t command)
{
    loadPath_ = path;
    recentre_ = true;
    SetFilterParams(layer);
    command_ = command;
    if (command == kCommandLoadLas) {
        lasLoadRunning_ = true;
        job_.SetLasBusy(true);
    } else if (command == kCommandRefilter) {
        refilterRunning_ = true;
        job_.SetRefilterBusy(true);
    }
    job_.SetOutputArray(store_.Points(static_cast<int>(layer)));
    if (!job_.ProcessFile(Request(command))) {
        // A manager that cannot take the job says so; the load is not left looking busy.
        lasLoadRunning_ = refilterRunning_ = false;
        job_.SetLasBusy(false);
        job_.SetRefilterBusy(false);
        if (!job_.ReportsRefusals())
            display_.ShowMessage("Unable to start processing: " + path);
        return false;
    }
    if (command == kCommandPreview)
        processingWatch_.Start();
    display_.LoadStarted(path);
    if (command == kCommandPreview)
        rawPassPending_ = true;
    return true;
}

bool LoadStateMachine::Tick()
{
    if (commandLinePending_) {
        OpenCommandLineFile();
        return true;
    }
    std::string text;
    // A raw pass that ended left its filtered points in the layer: shown once more as they are,
    // not collected again (the engines' points are not what the layer is to show).
    if (job_.TakeFinished() && (command_ == kCommandPreview || command_ == kCommandMatchedFilter)) {
        if (recentre_)
            Recentre();
        display_.Recolour(static_cast<int>(currentLayer_));
    }
    double percent = 0.0;
    if (job_.ProgressChanged(text, percent)) {
        display_.SetStatusText(text);
        display_.PostProgress(static_cast<int>(percent), 0);
    }
    if (refreshWatch_.GetElapsedSeconds() >= kRefreshSeconds) {
        if (job_.IsProcessing()) {
            RefreshLayer();
        } else if (rawPassPending_) {
            rawPassPending_ = false;
            command_ = kCommandMatchedFilter;
            job_.SetOutputArray(store_.Points(static_cast<int>(currentLayer_)));
            if (!job_.ProcessFile(Request(kCommandMatchedFilter)) && !job_.ReportsRefusals())
                display_.ShowMessage("Unable to start processing: " + loadPath_);
            processingWatch_.Start();
        }
    }
    if (flagWatch_.GetElapsedSeconds() >= kFlagSeconds) {
        if (refilterRunning_ && !job_.IsRefilterBusy())
            FinishLoad(false);
        if (lasLoadRunning_ && !job_.IsLasBusy())
            FinishLoad(true);
    }
    return false;
}

void LoadStateMachine::ShowJobMessages()
{
    // A message box runs an event loop of its own, in which the next announcement arrives. That
    // call leaves the queue to this one, which shows the next message once the box is closed:
    // one box at a time, oldest first, never a newer box over an older one.
    if (showingMessages_)
        return;
    showingMessages_ = true;
    std::string text;
    while (job_.TakeMessage(text))
        display_.ShowMessage(text);
    showingMessages_ = false;
}

void LoadStateMachine::OpenCommandLineFile()
{
    commandLinePending_ = false;
    currentLayer_ = 0;
    LayerSettings& first = *store_.GetLayer(0);
    first.stored.Enabled = 1;
    first.loaded = true;
    first.fileName = loadPath_;
    commandLineRefused_ = !LoadLayerFile();
    if (commandLineRefused_) {
        first.stored.Enabled = 0;
        first.loaded = false;
        display_.ClearBuilt(0);
        display_.Redraw();
    }
}

void LoadStateMachine::RefreshLayer()
{
    refreshWatch_.Start();
    job_.CollectPoints();
    if (recentre_)
        Recentre();
    display_.Recolour(static_cast<int>(currentLayer_));
    const JobProgress progress = job_.GetProgress();
    const double percent = progress.fraction * 100.0;
    if (percent > 1.0) {
        const double remaining = (100.0 / percent - 1.0) * processingWatch_.GetElapsedSeconds();
        display_.PostProgress(static_cast<int>(percent), static_cast<int>(remaining + 0.5));
    }
}

void LoadStateMachine::Recentre()
{
    const int layer = static_cast<int>(currentLayer_);
    store_.RecomputeBounds(layer);
    double x = 0, y = 0, z = 0;
    // Before the first points arrive there is nothing to look at: the camera stays and the next
    // refresh tries again, instead of turning to the origin for good.
    if (!store_.GetCentroid(layer, x, y, z))
        return;
    display_.LookAt(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    recentre_ = false;
}

void LoadStateMachine::FinishLoad(bool las)
{
    flagWatch_.Start();
    display_.SetStatusText("Rebuilding Point List...");
    display_.PostProgress(75, 0);
    if (las) {
        lasLoadRunning_ = false;
        if (recentre_)
            Recentre();
    } else {
        refilterRunning_ = false;
    }
    display_.Recolour(static_cast<int>(currentLayer_));
    display_.SetStatusText("");
    display_.PostProgress(0, 0);
}

}  // namespace pollenar
