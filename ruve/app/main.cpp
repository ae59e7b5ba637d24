// ruve, the point-cloud builder viewer: the layers and their file, the point-cloud builder with
// its thread, the frame with its view. The builder reports to the windows by posted messages.
// It takes no arguments: --help and a refusal answer before the window system is needed.
#include "guikit/GlViewBase.h"
#include "guikit/WindowSystemCheck.h"
#include "ruve/RangerRuve.h"
#include "ruve/window/BuilderMessages.h"
#include "ruve/window/CMainFrame.h"
#include "utils/NoArguments.h"

#include <QApplication>
#include <QScreen>

#include <optional>

int main(int argc, char** argv)
{
    if (const auto status = cmdline::RefuseArguments(
            argc, argv, "ruve",
            "usage: ruve\n"
            "Opens the point-cloud builder viewer maximised; recordings and point files are opened\n"
            "from its File menu. It takes no arguments.\n"))
        return *status;
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    auto store = std::make_unique<ruve::LayerStore>();
    store->ReadLayerFile();
    for (unsigned layer = 0; layer < ruve::kLayerCount; ++layer) {
        store->Points(layer).Clear();
        store->ResetLayer(layer);
    }
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "ruve");
    QApplication app(argc, argv);
    check.reset();
    ruve::RangerRuve builder(*store);
    ruve::CMainFrame frame(*store, builder);
    auto* messages = new ruve::BuilderMessages(frame);  // a child of the frame
    builder.SetReports(messages);
    // The whole screen also where no window manager carries out the maximising: without one
    // the frame would open at the size of its menus and toolbar, the view a strip.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        frame.setGeometry(screen->availableGeometry());
    frame.showMaximized();
    const int result = app.exec();
    // The builder's thread must not post to the windows as they go.
    builder.StopAndWait();
    builder.SetReports(nullptr);
    return result;
}
