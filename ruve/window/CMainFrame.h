#pragma once
// ruve's frame: the menu (File, Edit, View, Help), the toolbar of twelve commands, the status
// bar with its progress and the OpenGL view; and the application's long-lived parts (layers,
// renderer, layer dialog) with the commands that work on them.
#include <QMainWindow>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ruve/LayerCommands.h"
#include "ruve/LayerStore.h"

namespace pollenar {
class FileInfoDlg;
}

namespace ruve {

class CChildView;
class CProgStatusBar;
class LayerRenderer;
class layerDlg;

class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    // `builder` turns an opened file into a layer's points.
    CMainFrame(LayerStore& store, PointCloudBuilder& builder, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CChildView& View() { return *view_; }
    LayerRenderer& Renderer() { return *renderer_; }
    layerDlg& LayerDialog() { return *dialog_; }
    CProgStatusBar& Status() { return *status_; }
    PointCloudBuilder& Builder() { return builder_; }

    // "Process Raw / Peak": the layer dialog, the layer file, then the chosen file or the
    // rebuild of the changed layers. `runDialog` shows the dialog (tests drive it instead).
    void OnProcessRawPeak();
    std::function<int(layerDlg&)> runDialog;
    // The builder finished a layer: colours, look at its centroid, draw.
    void LayerBuilt(unsigned layer);
    void OnProgress(unsigned percent);

    // The statistics box of layer 1 (the text shown; empty when layer 1 is disabled).
    QString OnLayerStatistics();
    // The exports to a path the save dialog gave (tests pass it).
    bool SaveLas(const std::filesystem::path& path);
    bool SaveXyz(const std::filesystem::path& path);
    // Save dialogs; tests answer with a path or none.
    std::function<std::optional<std::filesystem::path>(const char* extension)> askSavePath;
    std::function<void(const QString&)> showMessage;

    // "File Info": the file information dialog on the current file. `runFileInfo` stands in for
    // the modal run (tests look at the dialog instead).
    void OnFileInfo();
    std::function<void(pollenar::FileInfoDlg&)> runFileInfo;

    const std::filesystem::path& CurrentFile() const { return currentFile_; }

private:
    void BuildMenusAndToolbar();
    void Message(const QString& text);
    void Export(bool las);

    LayerStore& store_;
    PointCloudBuilder& builder_;
    std::unique_ptr<LayerRenderer> renderer_;
    CProgStatusBar* status_ = nullptr;
    CChildView* view_ = nullptr;
    std::unique_ptr<layerDlg> dialog_;
    std::filesystem::path currentFile_;
};

}  // namespace ruve
