// ruve, the point-cloud builder viewer: the layers and their file, the frame with its view.
// Until the point-cloud builder is part of the program, LAS files are loaded into a layer at
// once here; .KLR files and raw recordings are refused with a message.
#include "guikit/GlViewBase.h"
#include "ruve/LayerCommands.h"
#include "ruve/window/CChildView.h"
#include "ruve/window/CMainFrame.h"
#include "ruve/window/LayerRenderer.h"

#include <QApplication>
#include <QMessageBox>

namespace {

class LasLoader final : public ruve::PointCloudBuilder {
public:
    explicit LasLoader(ruve::LayerStore& store) : store_(store) {}
    void SetFrame(ruve::CMainFrame* frame) { frame_ = frame; }
    void SetFilePath(const std::filesystem::path& path) override { path_ = path; }
    bool OpenLasFile() override { return true; }
    bool OpenKlrFile() override { return Refuse(); }
    bool OpenRawFile() override { return Refuse(); }
    void StartBuild(unsigned layer) override
    {
        std::string error;
        if (!ruve::LoadLasIntoLayer(store_, layer, path_, &error) || !error.empty())
            QMessageBox::warning(frame_, "ruve", QString::fromStdString(error));
        if (frame_)
            frame_->LayerBuilt(layer);
    }
    void RequestRebuild() override
    {
        if (!frame_)
            return;
        for (unsigned layer = 0; layer < ruve::kLayerCount; ++layer)
            if (store_.GetSettings(layer).rebuild) {
                store_.GetSettings(layer).rebuild = 0;
                frame_->Renderer().UpdateLayerVisibility(layer);
                frame_->Renderer().BuildColorTables(layer);
            }
        frame_->View().OnLayersChanged();
    }

private:
    bool Refuse()
    {
        QMessageBox::warning(frame_, "ruve", "Only LAS files can be loaded by this build: " + QString::fromStdString(path_.string()));
        return false;
    }
    ruve::LayerStore& store_;
    ruve::CMainFrame* frame_ = nullptr;
    std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    auto store = std::make_unique<ruve::LayerStore>();
    store->ReadLayerFile();
    for (unsigned layer = 0; layer < ruve::kLayerCount; ++layer) {
        store->Points(layer).Clear();
        store->ResetLayer(layer);
    }
    QApplication app(argc, argv);
    LasLoader loader(*store);
    ruve::CMainFrame frame(*store, loader);
    loader.SetFrame(&frame);
    frame.showMaximized();
    return app.exec();
}
