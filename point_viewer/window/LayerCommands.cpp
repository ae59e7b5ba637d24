// The application's commands on the layers as a whole: open a file into a layer (or re-filter
// one) through the layer dialog, the layer averages, the LAS and XYZ exports, file information
// and About.
#include "point_viewer/layers/LayerExport.h"
#include "point_viewer/window/CAboutDlg.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CfgDlg.h"
#include "point_viewer/window/FileInfoDlg.h"
#include "point_viewer/window/PasswordDlg.h"
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/window/layerDlg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QThread>

#include <mutex>

namespace pollenar {

namespace {

// The first three ids all lead to OnOpenLayerFile.
constexpr int kOpenLayerFile = 32773;
constexpr int kOpenLayerFileMenu = 32805;
constexpr int kOpenLayersTool = 32806;
constexpr int kLayerAverages = 32847;
constexpr int kSaveLas = 32797;
constexpr int kSaveXyz = 32798;
constexpr int kFileInfo = 32810;
constexpr int kAppAbout = 57664;
constexpr int kScanDiagnostics = 32793;

}  // namespace

// Needs store_, dialogs_ and frame_ in place. These dialogs are built once and reused, unlike the
// file information and About dialogs, which are made for each command.
void PtCloudApp::CreateCommandDialogs()
{
    auto report = [this](const std::string& text) { ShowMessage(text); };
    layerDialog_ = std::make_unique<layerDlg>(store_, *dialogs_);
    cfgDialog_ = std::make_unique<CfgDlg>(report);
    colorDialog_ = std::make_unique<ColorCFG>(report);
    // The environment is read here once; a change to it later does not reach the dialog.
    passwordDialog_ = std::make_unique<PasswordDlg>(PasswordDlg::PasswordFromEnvironment());
    procGraphDialog_ = std::make_unique<ProcGraphDlg>(*dialogs_, report);
    connect(frame_.get(), &CMainFrame::Command, this, &PtCloudApp::OnCommand);
    // Two keys of the view run the same handlers as the menu commands; other keys are ignored
    // here.
    connect(frame_->View(), &CChildView::keyCommand, this, [this](ViewKey key, int) {
        if (key == ViewKey::LayerAverages)
            OnLayerAverages();
        else if (key == ViewKey::OpenLayers)
            OnOpenLayerFile();
    });
}

void PtCloudApp::OnCommand(int commandId)
{
    switch (commandId) {
    case kOpenLayerFile:
    case kOpenLayerFileMenu:
    case kOpenLayersTool: OnOpenLayerFile(); break;
    case kLayerAverages: OnLayerAverages(); break;
    case kSaveLas: OnSaveLas(); break;
    case kSaveXyz: OnSaveXyz(); break;
    case kFileInfo: OnFileInfo(); break;
    case kAppAbout: OnAppAbout(); break;
    case kScanDiagnostics: OnScanDiagnostics(); break;
    default: break;
    }
}

// True means the caller may go on: nothing was running, or it was stopped and the current layer
// emptied. False means the operator declined or the job outlasted the wait, and the points are
// left alone.
bool PtCloudApp::StopRunningJob()
{
    // A raw pass that is only pending counts as running even while the job is idle.
    if (!job_.IsProcessing() && !loads_.RawPassPending())
        return true;
    if (!dialogs_->Ask(frame_.get(),
                       QStringLiteral("Processing is currently Active, do you wish to stop processing and continue?")))
        return false;
    loads_.CancelRawPass();
    // The job may still be running when this returns, hence the second test and the wait.
    job_.Stop();
    if (job_.IsProcessing()) {
        // The window keeps painting while the job winds down; the operator sees why it waits.
        QProgressDialog progress(QStringLiteral("Stopping processing..."), QString(), 0, 0, frame_.get());
        progress.setWindowTitle(QStringLiteral("Pollenar"));
        // The loop below handles events, so the main window must be blocked or the operator could
        // start another command from inside this one.
        progress.setWindowModality(Qt::WindowModal);
        // Shown at once, without QProgressDialog's usual delay.
        progress.setMinimumDuration(0);
        progress.show();
        QElapsedTimer waited;
        waited.start();
        // Ends when the job does or after stopWaitMs_, whichever comes first. The short sleep
        // keeps the loop from taking a whole processor.
        while (job_.IsProcessing() && waited.elapsed() < stopWaitMs_) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        progress.close();
    }
    // Asked again rather than judged by the clock: a job that ended just as the time ran out
    // counts as stopped.
    if (job_.IsProcessing()) {
        ShowMessage("Processing did not stop: nothing was opened. Try again when it has stopped.");
        return false;
    }
    const int layer = static_cast<int>(loads_.CurrentLayer());
    if (PtArray* points = store_.Points(layer)) {
        // The count changes under the array's mutex, which is released before the renderer is
        // called.
        std::lock_guard lock(points->Mutex());
        points->SetCount(0);
    }
    renderer_.ClearBuilt(layer);
    Redraw();
    return true;
}

// Any running job is stopped first, then the layer dialog decides: cancelled, it only redraws;
// accepted, the settings are saved and the chosen row either loads a file or has its present
// points filtered again.
void PtCloudApp::OnOpenLayerFile()
{
    if (!StopRunningJob())
        return;
    if (layerDialog_->DoModal() != QDialog::Accepted) {
        Redraw();
        return;
    }
    // A failed save is reported but does not hold up the load; the settings still apply in memory.
    if (!store_.WriteLayerFile())
        ShowMessage("The layer settings were not saved (" + std::string(kLayerFileName) + ".lcfg)");
    int row = 0;
    std::string path;
    const bool load = layerDialog_->GetLoadRequest(&row, &path);
    // The row becomes the current layer even without a load, so the StopRunningJob of a later
    // command empties this one.
    loads_.SetCurrentLayer(static_cast<unsigned>(row));
    const int layer = static_cast<int>(loads_.CurrentLayer());
    LayerSettings& settings = *store_.GetLayer(layer);
    // The applied row may hide or show its saturated points: its list is built again.
    renderer_.MarkDirty(layer);
    UpdateRangeNotice();
    Redraw();
    if (load) {
        loads_.SetLoadPath(path);
        if (!loads_.LoadLayerFile()) {
            // A load that fails at once leaves the layer switched off and without a picture, so
            // its former points are not shown under the new settings.
            settings.stored.Enabled = 0;
            settings.loaded = false;
            renderer_.ClearBuilt(layer);
            Redraw();
        }
        return;
    }
    // The layer's own points, filtered again with the settings just applied.
    loads_.RefilterLayer(settings.fileName, static_cast<unsigned>(layer));
}

// An empty text means there is nothing to show. With messagesHandled_ set the text goes the way of
// other messages, otherwise into a modal table box.
void PtCloudApp::OnLayerAverages()
{
    const std::string text = LayerAverages(store_);
    if (text.empty())
        return;
    if (messagesHandled_)
        ShowMessage(text);
    else
        NewTableBox(frame_.get(), QString::fromStdString(text))->exec();
}

// An empty path ends the command without a message; a failed export is shown with its reason.
// OnSaveXyz works the same way.
void PtCloudApp::OnSaveLas()
{
    const std::string path = dialogs_->SaveFileName(frame_.get(), QStringLiteral("las"));
    if (path.empty())
        return;
    const ExportResult result = ExportLas(store_, path);
    if (!result.ok)
        ShowWarning("The LAS file was not written: " + result.error);
}

void PtCloudApp::OnSaveXyz()
{
    const std::string path = dialogs_->SaveFileName(frame_.get(), QStringLiteral("xyz"));
    if (path.empty())
        return;
    const ExportResult result = ExportXyz(store_, path);
    if (!result.ok)
        ShowWarning("The XYZ file was not written: " + result.error);
}

// Starts with the path last set for loading; with none, the list opens empty. Recordings picked in
// the dialog are only listed and do not touch the layers.
void PtCloudApp::OnFileInfo()
{
    FileInfoDlg dialog(*dialogs_, [this](const std::string& text) { ShowMessage(text); });
    dialog.SetFileName(loads_.LoadPath());
    dialog.DoModal();
}

void PtCloudApp::OnScanDiagnostics()
{
    // A result other than 1 ends the command without a message.
    if (passwordDialog_->DoModal() == 1)
        procGraphDialog_->DoModal();
}

void PtCloudApp::OnAppAbout()
{
    CAboutDlg dialog;
    dialog.exec();
}

}  // namespace pollenar
