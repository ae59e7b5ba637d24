#pragma once
// Pollenar's application: the five layers, their renderer and colour ramp, the main frame with
// its view, and the layer loads, which a 500 ms timer polls through the load-state machine. GUI
// thread only; the processing manager behind ViewerJob works on its own threads.
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "point_viewer/ColorRamp.h"
#include "point_viewer/LayerStore.h"
#include "point_viewer/LoadStateMachine.h"
#include "point_viewer/ViewerJob.h"
#include "point_viewer/window/LayerRenderer.h"

namespace pollenar {

class CMainFrame;

class PtCloudApp : public QObject, public LoadDisplay {
    Q_OBJECT

public:
    static constexpr int kVersionMajor = 4;
    static constexpr int kVersionMinor = 2;
    static constexpr int kPollMs = 500;

    // Points a layer holds: KVD_POLLENAR_LAYER_POINTS when set (smaller for tests and small
    // machines), else the full 2,250,000.
    static uint32_t LayerCapacityFromEnvironment();
    // "Korvalunith    Pollenar    v.4.02"
    static QString Title();

    PtCloudApp(ViewerJob& job, uint32_t layerCapacity);
    ~PtCloudApp() override;

    // Creates and shows the frame (maximised), allocates the layers, starts the poll and takes
    // the command line (arguments without the program's name). False when no frame.
    bool InitInstance(const QStringList& arguments);

    // Message boxes go here; a test records them instead of showing them.
    void SetMessageHandler(std::function<void(const QString&)> handler) { showMessage_ = std::move(handler); }

    CMainFrame* Frame() const { return frame_.get(); }
    LayerStore& Store() { return store_; }
    LayerRenderer& Renderer() { return renderer_; }
    LoadStateMachine& Loads() { return loads_; }
    // One poll tick now (the timer's work).
    void Poll() { loads_.Tick(); }

    // LoadDisplay
    void LookAt(float x, float y, float z) override;
    void Recolour(int layer) override;
    void Redraw() override;
    void ClearBuilt(int layer) override;
    void SetStatusText(const std::string& text) override;
    void PostProgress(int percent, int remainingSeconds) override;
    void LoadStarted(const std::string& path) override;
    void ShowMessage(const std::string& text) override;

private:
    LayerStore store_;
    LayerRenderer renderer_{store_};
    ColorRamp ramp_;
    ViewerJob& job_;
    LoadStateMachine loads_;
    std::unique_ptr<CMainFrame> frame_;
    QTimer poll_;
    std::function<void(const QString&)> showMessage_;
};

}  // namespace pollenar
