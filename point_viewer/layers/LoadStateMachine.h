#pragma once
// The viewer's layer loads, as its 500 ms poll drives them: the first command-line file, the
// quick preview of a raw recording and then its matched-filter pass, LAS loads and re-filters,
// the points shown every 2 s while a job runs, progress, and the recentring and recolouring when
// a load finishes. A plain class: the window forwards its timer ticks, the display effects go
// through LoadDisplay, the manager is behind ViewerJob, and time comes from platform::Clock, so
// tests step it with a ManualClock.
#include <cstdint>
#include <string>

#include "point_viewer/engines/ViewerJob.h"
#include "point_viewer/layers/LayerStore.h"
#include "utils/HiResTimer.h"

namespace pollenar {

// What a load shows: the GUI's side of the poll.
class LoadDisplay {
public:
    virtual ~LoadDisplay() = default;
    virtual void LookAt(float x, float y, float z) = 0;
    // Colour the layer, mark its list dirty and redraw.
    virtual void Recolour(int layer) = 0;
    virtual void Redraw() = 0;
    // After a failed load the layer's list no longer stands for its points.
    virtual void ClearBuilt(int layer) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    // percent 0..100; the remaining seconds are 0 when unknown.
    virtual void PostProgress(int percent, int remainingSeconds) = 0;
    virtual void LoadStarted(const std::string& path) = 0;
    virtual void ShowMessage(const std::string& text) = 0;
};

enum class PointFileKind { Raw, Las, Unsupported, Unreadable };

// By the extension (any case) and the file's first bytes: a raw recording starts with major
// version 3, a LAS file with "LASF". A known extension over other bytes is unreadable.
PointFileKind PointFileKindOf(const std::string& path);

class LoadStateMachine {
public:
    LoadStateMachine(LayerStore& store, ViewerJob& job, LoadDisplay& display);

    // Starts the pacing stopwatches; the first tick comes 500 ms later.
    void Start();
    // The first command-line argument, opened into layer 1 at the next tick.
    void SetCommandLineFile(const std::string& path);

    // Opens the load path into the current layer by its kind; false (and one message) when no
    // load was started.
    bool LoadLayerFile();
    bool ProcessRawLayer(const std::string& path, unsigned layer);
    bool LoadLasLayer(const std::string& path, unsigned layer);
    bool RefilterLayer(const std::string& path, unsigned layer);
    void SetFilterParams(unsigned layer);

    // One tick of the 500 ms poll; true when the tick was used up (the command-line file).
    bool Tick();
    // The job's waiting messages, oldest first. The window calls it when the job's message sink
    // announces them (through its own event queue), not from the poll.
    void ShowJobMessages();

    void SetLoadPath(const std::string& path) { loadPath_ = path; }
    const std::string& LoadPath() const { return loadPath_; }
    unsigned CurrentLayer() const { return currentLayer_; }
    void SetCurrentLayer(unsigned layer) { currentLayer_ = layer < kLayerCount ? layer : kLayerCount - 1; }
    uint8_t Command() const { return command_; }
    bool RawPassPending() const { return rawPassPending_; }
    bool CommandLinePending() const { return commandLinePending_; }
    // The command-line file was refused before any job started (the message is given).
    bool CommandLineRefused() const { return commandLineRefused_; }
    // The operator stopped the recording's processing: its matched-filter pass is not asked for.
    void CancelRawPass() { rawPassPending_ = false; }
    bool LasLoadRunning() const { return lasLoadRunning_; }
    bool RefilterRunning() const { return refilterRunning_; }
    const FilterParams& Filters() const { return filters_; }

private:
    bool StartJob(const std::string& path, unsigned layer, uint8_t command);
    JobRequest Request(uint8_t command) const;
    void OpenCommandLineFile();
    void RefreshLayer();
    void Recentre();
    void FinishLoad(bool las);

    LayerStore& store_;
    ViewerJob& job_;
    LoadDisplay& display_;
    FilterParams filters_;
    std::string loadPath_;
    unsigned currentLayer_ = 0;
    HiResTimer processingWatch_;
    HiResTimer refreshWatch_;
    HiResTimer flagWatch_;
    uint8_t command_ = 0;
    bool rawPassPending_ = false;
    bool refilterRunning_ = false;
    bool lasLoadRunning_ = false;
    bool commandLinePending_ = false;
    bool commandLineRefused_ = false;
    bool recentre_ = false;
    bool showingMessages_ = false;
};

}  // namespace pollenar
