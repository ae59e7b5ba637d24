#include "ruve/window/CMainFrame.h"

#include "ruve/window/CChildView.h"
#include "ruve/window/CProgStatusBar.h"
#include "ruve/window/LayerRenderer.h"
#include "ruve/window/MessageText.h"
#include "ruve/window/ProcGraphDlg.h"
#include "ruve/window/layerDlg.h"

#include "point_viewer/window/FileInfoDlg.h"
#include "point_viewer/window/ViewerDialogs.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QToolBar>

namespace ruve {

namespace {
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 4;
}  // namespace

CMainFrame::CMainFrame(LayerStore& store, PointCloudBuilder& builder, QWidget* parent)
    : QMainWindow(parent), store_(store), builder_(builder), renderer_(std::make_unique<LayerRenderer>(store))
{
    status_ = new CProgStatusBar(this);
    setStatusBar(status_);
    view_ = new CChildView(this);
    view_->SetRenderer(renderer_.get());
    setCentralWidget(view_);
    dialog_ = std::make_unique<layerDlg>(store_);
    BuildMenusAndToolbar();
    setWindowTitle(QString("Korvalunith            KVD View            version %1.%2")
                       .arg(kVersionMajor)
                       .arg(kVersionMinor, 2, 10, QChar('0')));
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::BuildMenusAndToolbar()
{
    QMenu* file = menuBar()->addMenu("&File");
    file->addAction("Process Raw / Peak", this, [this] { OnProcessRawPeak(); });
    file->addAction("Process && Add File", this, [this] { OnProcessRawPeak(); });
    file->addAction("Processing Graphs", this, [this] {
        // One dialog for the frame's life: each opening shows the window the last one left.
        auto* graphs = findChild<ProcGraphDlg*>();
        (graphs ? graphs : new ProcGraphDlg(ScanProcessor::DefaultPulseFile(), this))->exec();
    });
    file->addAction("Save LAS File", this, [this] { Export(true); });
    file->addAction("Save XYZ File", this, [this] { Export(false); });
    file->addSeparator();
    file->addAction("E&xit", qApp, &QApplication::quit);
    QMenu* edit = menuBar()->addMenu("&Edit");
    for (const char* name : {"&Undo", "Cu&t", "&Copy", "&Paste"})
        edit->addAction(name)->setEnabled(false);
    QMenu* view = menuBar()->addMenu("&View");
    menuBar()->addMenu("&Help")->addAction("&About mesh...", this, [this] {
        QMessageBox::about(this, "About mesh", QString("Version %1.%2").arg(kVersionMajor).arg(kVersionMinor, 2, 10, QChar('0')));
    });

    QToolBar* bar = addToolBar("Tools");
    // The View menu's switches: each shows or hides its bar and is ticked while the bar shows.
    QAction* showToolbar = bar->toggleViewAction();
    showToolbar->setText("&Toolbar");
    view->addAction(showToolbar);
    QAction* showStatusBar = view->addAction("&Status Bar");
    showStatusBar->setCheckable(true);
    showStatusBar->setChecked(true);
    connect(showStatusBar, &QAction::toggled, status_, &QWidget::setVisible);
    bar->addAction("layer", this, [this] { OnProcessRawPeak(); });
    bar->addSeparator();
    bar->addAction("reset", this, [this] {
        view_->ResetCamera();
        view_->update();
    });
    bar->addSeparator();
    bar->addAction("Translate", this, [this] { view_->SetMotionMode(MotionMode::Translate); })->setToolTip("Translate Motion");
    bar->addAction("Rotate", this, [this] { view_->SetMotionMode(MotionMode::Rotate); })->setToolTip("Rotation Motion");
    bar->addSeparator();
    const struct {
        const char* label;
        int mode;
    } picks[] = {{"Ruler 1", 4}, {"Ruler 2", 5}, {"Target 1", 6}, {"Target 2", 7}, {"?", 8}, {"COR", 9}};
    for (int i = 0; i < 6; ++i) {
        if (i == 4)
            bar->addSeparator();
        const int mode = picks[i].mode;
        bar->addAction(picks[i].label, this, [this, mode] { view_->SetPickMode(mode); });
    }
    bar->addSeparator();
    bar->addAction("File Info", this, [this] { OnFileInfo(); });
    bar->addSeparator();
    bar->addAction("AVE", this, [this] { OnLayerStatistics(); });
}

void CMainFrame::Message(const QString& text)
{
    if (showMessage)
        showMessage(text);
    else
        QMessageBox::information(this, "ruve", WrappableText(text));
}

void CMainFrame::OnProcessRawPeak()
{
    dialog_->Reload();
    const int result = runDialog ? runDialog(*dialog_) : dialog_->exec();
    if (result != QDialog::Accepted)
        return;
    // The dialog may have switched layers on or off and changed what they let through: the view
    // draws what the layers now hold before anything else (a message box included) is shown.
    view_->OnLayersChanged();
    // The settings still hold for this run; the user hears that the next start will not have them.
    if (!store_.WriteLayerFile())
        Message(QString::fromStdString("ERROR: the layer file " +
                                       config_records::RecordPath(kLayerFileName, "lcfg").string() +
                                       " could not be written: the layer settings hold for this run only."));
    const std::optional<ChosenFile> chosen = dialog_->GetChosenFile();
    if (!chosen) {
        builder_.RequestRebuild();
        return;
    }
    std::string message;
    const OpenResult r = OpenFileIntoLayer(store_, builder_, chosen->layer, chosen->path, &message);
    if (r != OpenResult::Started) {
        // The title, File Info and the export names keep to the file the view shows.
        // The dialog's other changes were taken all the same (a layer switched off, a new
        // window): the layers follow them as after Perform Updates without a file, already
        // behind the box that says why the file was refused. The loaded layers stay as they are.
        builder_.RequestRebuild();
        if (r == OpenResult::Unsupported)
            Message(QString::fromStdString(message));
        return;
    }
    currentFile_ = chosen->path;
    setWindowTitle(QString("KVD View     %1").arg(QString::fromStdString(currentFile_.string())));
    view_->SetDataReady();
    view_->RefreshHint();  // the layer is enabled now
    view_->update();
}

void CMainFrame::LayerBuilt(unsigned layer)
{
    float x = 0, y = 1, z = 0;
    {
        std::lock_guard hold(store_.Lock());
        store_.GetCentroid(layer, x, y, z);
        LayerSettings& l = store_.GetSettings(layer);
        l.stored.RangeMin = l.rangeMeasuredMin;
        l.stored.RangeMax = l.rangeMeasuredMax;
    }
    renderer_->BuildColorTables(layer);
    view_->SetLookAt(x, y, z);
    view_->SetDataReady();
    view_->OnLayersChanged();
}

void CMainFrame::OnFileInfo()
{
    // The point viewer's dialog, without a parent, on the current file; its Load File lists
    // another recording, and a file it cannot read is reported in this program's message box.
    pollenar::QtViewerDialogs chooser;
    pollenar::FileInfoDlg dialog(chooser, [this](const std::string& text) { Message(QString::fromStdString(text)); });
    dialog.SetFileName(currentFile_.string());
    if (runFileInfo) {
        dialog.OnInitDialog();
        runFileInfo(dialog);
    } else
        dialog.DoModal();
}

void CMainFrame::OnProgress(unsigned percent) { status_->SetProgress(percent); }

QString CMainFrame::OnLayerStatistics()
{
    std::string text;
    {
        std::lock_guard hold(store_.Lock());
        text = LayerStatistics(store_);
    }
    if (!text.empty())
        Message(QString::fromStdString(text));
    return QString::fromStdString(text);
}

bool CMainFrame::SaveLas(const std::filesystem::path& path)
{
    std::string error;
    bool ok;
    {
        std::lock_guard hold(store_.Lock());
        ok = ExportLas(store_, path, &error);
    }
    if (!ok)
        Message(QString::fromStdString(error));
    return ok;
}

bool CMainFrame::SaveXyz(const std::filesystem::path& path)
{
    std::string error;
    bool ok;
    {
        std::lock_guard hold(store_.Lock());
        ok = ExportXyz(store_, path, &error);
    }
    if (!ok)
        Message(QString::fromStdString(error));
    return ok;
}

void CMainFrame::Export(bool las)
{
    const char* ext = las ? ".las" : ".xyz";
    std::optional<std::filesystem::path> path;
    if (askSavePath)
        path = askSavePath(ext);
    else {
        const QString proposed = QString::fromStdString(ProposedExportName(currentFile_, ext).string());
        const QString chosen = QFileDialog::getSaveFileName(this, las ? "Save LAS File" : "Save XYZ File", proposed,
                                                            las ? "LAS (*.las)" : "XYZ (*.xyz)");
        if (!chosen.isEmpty())
            path = chosen.toStdString();
    }
    if (!path)
        return;
    las ? SaveLas(*path) : SaveXyz(*path);
}

}  // namespace ruve
