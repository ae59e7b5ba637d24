#pragma once
// Pollenar's application: the five layers, their renderer and colour ramp, the main frame with
// its view, and the layer loads, which a 500 ms timer polls through the load-state machine. GUI
// thread only; the processing manager behind ViewerJob works on its own threads.
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "point_viewer/engines/ViewerJob.h"
#include "point_viewer/layers/LayerStore.h"
#include "point_viewer/layers/LoadStateMachine.h"
#include "point_viewer/view/ColorRamp.h"
#include "point_viewer/window/LayerRenderer.h"
#include "point_viewer/window/ViewerDialogs.h"

namespace pollenar {

class CMainFrame;
class CfgDlg;
class ColorCFG;
class layerDlg;
class PasswordDlg;
class ProcGraphDlg;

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
    void SetMessageHandler(std::function<void(const QString&)> handler)
    {
        showMessage_ = handler;
        showWarning_ = std::move(handler);
        messagesHandled_ = true;
    }
    // Failures the operator has to act on (an export not written) go here, after the message
    // handler above: by default a box with the warning icon.
    void SetWarningHandler(std::function<void(const QString&)> handler) { showWarning_ = std::move(handler); }
    void ShowWarning(const std::string& text) { showWarning_(QString::fromStdString(text)); }
    // The box that shows a text table (the layer averages): its text in a fixed-pitch font, in
    // which the table's columns line up.
    static std::unique_ptr<QMessageBox> NewTableBox(QWidget* parent, const QString& text);

    CMainFrame* Frame() const { return frame_.get(); }
    LayerStore& Store() { return store_; }
    LayerRenderer& Renderer() { return renderer_; }
    LoadStateMachine& Loads() { return loads_; }
    // One poll tick now (the timer's work).
    void Poll() { loads_.Tick(); }

    // File choosers and the stop question go here; a test sets its own before InitInstance.
    void SetDialogs(ViewerDialogs* dialogs) { dialogs_ = dialogs ? dialogs : &qtDialogs_; }
    // How long an open waits for a running job to stop before it gives up (visibly).
    void SetStopWait(int milliseconds) { stopWaitMs_ = milliseconds; }

    // The view's text on why the current layer shows nothing: an empty range window, colours
    // of the background's, or every point held left out (empty while a point shows).
    QString RangeNotice() const;
    // The layer commands of the File and Help menus, by command id.
    void OnCommand(int commandId);
    void OnOpenLayerFile();
    void OnLayerAverages();
    void OnSaveLas();
    void OnSaveXyz();
    void OnFileInfo();
    void OnAppAbout();
    // The password first; the scan diagnostics only after it ended with OK.
    void OnScanDiagnostics();
    PasswordDlg* PasswordDialog() const { return passwordDialog_.get(); }
    ProcGraphDlg* DiagnosticsDialog() const { return procGraphDialog_.get(); }
    layerDlg* LayerDialog() const { return layerDialog_.get(); }
    CfgDlg* ViewConfigDialog() const { return cfgDialog_.get(); }
    ColorCFG* ColourConfigDialog() const { return colorDialog_.get(); }

    // LoadDisplay
    void LookAt(float x, float y, float z) override;
    void Recolour(int layer) override;
    void Redraw() override;
    void ClearBuilt(int layer) override;
    void SetStatusText(const std::string& text) override;
    void PostProgress(int percent, int remainingSeconds) override;
    void LoadStarted(const std::string& path) override;
    void ShowMessage(const std::string& text) override;

protected:
    void customEvent(QEvent* event) override;

private:
    LayerStore store_;
    LayerRenderer renderer_{store_};
    ColorRamp ramp_;
    ViewerJob& job_;
    LoadStateMachine loads_;
    std::unique_ptr<CMainFrame> frame_;
    QTimer poll_;
    std::function<void(const QString&)> showMessage_;
    std::function<void(const QString&)> showWarning_;
    bool messagesHandled_ = false;  // a handler of the caller's takes the tables too
    std::shared_ptr<JobMessageRelay> jobMessages_;

    // The layers' settings start zeroed when there is no layer file: a range window of 0 to 0 m
    // leaves every point out. While the layer the next load goes to has such a window, the view
    // says so and where to set it.
    void UpdateRangeNotice();
    // Before an open: asks, stops the running job and waits for it with visible progress;
    // false when the operator said No or the job did not stop in time (then said so).
    bool StopRunningJob();
    // The layer dialog and the two configuration dialogs (which read their files now), and
    // the frame's commands routed here.
    void CreateCommandDialogs();
    QtViewerDialogs qtDialogs_;
    ViewerDialogs* dialogs_ = &qtDialogs_;
    int stopWaitMs_ = 5000;
    std::unique_ptr<layerDlg> layerDialog_;
    std::unique_ptr<CfgDlg> cfgDialog_;
    std::unique_ptr<ColorCFG> colorDialog_;
    std::unique_ptr<PasswordDlg> passwordDialog_;
    std::unique_ptr<ProcGraphDlg> procGraphDialog_;
};

}  // namespace pollenar
