// ruve, the point-cloud builder viewer: the layers and their file, the point-cloud builder with
// its thread, the frame with its view. The builder reports to the windows by posted messages.
#include "guikit/GlViewBase.h"
#include "ruve/RangerRuve.h"
#include "ruve/window/BuilderMessages.h"
#include "ruve/window/CMainFrame.h"

#include <QApplication>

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
    ruve::RangerRuve builder(*store);
    ruve::CMainFrame frame(*store, builder);
    auto* messages = new ruve::BuilderMessages(frame);  // a child of the frame
    builder.SetReports(messages);
    frame.showMaximized();
    const int result = app.exec();
    // The builder's thread must not post to the windows as they go.
    builder.StopAndWait();
    builder.SetReports(nullptr);
    return result;
}
