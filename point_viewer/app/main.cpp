// Pollenar, the point-cloud viewer: the application object builds its frame and view, opens the
// first argument as layer 1 and polls the loads every 500 ms; the processing manager runs the
// raw recordings' passes on every core.
//
// KVD_POLLENAR_GRAB=<file.png>: once the first argument's load has ended (both passes of a raw
// recording, or a LAS load), the view is fitted to the loaded points (as 'R' fits it), the frame
// with the view's picture is saved to that file and the program exits (0 when saved). Messages
// go to standard error instead of message boxes then. A first file refused before its load
// starts (missing, not a recording or LAS file the viewer takes) ends the program at once with
// status 3, its reason on standard error, and no picture. For tests and demos.
//
// The command line is read before the window system is needed, so --help and a mistyped option
// answer on any terminal, with or without a display.
#include "guikit/GlViewBase.h"
#include "guikit/WindowSystemCheck.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/ProcessingManager.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSurfaceFormat>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr int kGrabPollMs = 250;
constexpr int kGrabSettleTicks = 4;           // the last recolour drawn before the grab
constexpr int kGrabLimitTicks = 10 * 60 * 4;  // ten minutes: a load that never ends still grabs
constexpr double kGrabFitBack = 1.4;
constexpr int kExitRefused = 3;

const char kUsage[] =
    "USAGE: Pollenar [file ...]\n"
    "Opens the point-cloud viewer; the first file is opened as layer 1 (its kind comes from its\n"
    "extension and first bytes). At most five files are taken; each one past them is dropped\n"
    "with a message.\n"
    "A file whose name begins with '-' is given as ./-name.\n"
    "KVD_POLLENAR_GRAB=<file.png>: once the first file is loaded, the frame is saved to that\n"
    "picture and the program exits (messages on standard error).\n"
    "KVD_POLLENAR_LAYER_POINTS=<n>: smaller layers (2250000 points each at most).\n";

// The exit status when the program is to end at once; nothing when it goes on to its window
// with the files (every argument, in order: the viewer itself keeps five).
std::optional<int> ReadArguments(int argc, char** argv, QStringList& files)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            if (argc == 2) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            std::fprintf(stderr, "Pollenar: %s is taken alone (USAGE: Pollenar [file ...])\n", argv[i]);
            return 2;
        }
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "Pollenar: %s is not an option of Pollenar (USAGE: Pollenar [file ...])\n",
                         argv[i]);
            return 2;
        }
        files.append(QString::fromLocal8Bit(argv[i]));
    }
    return std::nullopt;
}

bool LoadEnded(const pollenar::PtCloudApp& viewer, const pollenar::ProcessingManager& job, bool hasFile)
{
    const pollenar::LoadStateMachine& loads = const_cast<pollenar::PtCloudApp&>(viewer).Loads();
    if (job.IsProcessing() || loads.RawPassPending() || loads.LasLoadRunning() || loads.RefilterRunning())
        return false;
    if (!hasFile)
        return true;
    return loads.Command() == pollenar::kCommandMatchedFilter || loads.Command() == pollenar::kCommandLoadLas;
}

}  // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    if (const auto status = ReadArguments(argc, argv, arguments))
        return *status;
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Pollenar");
    QApplication app(argc, argv);
    check.reset();
    QCoreApplication::setOrganizationName(QStringLiteral("Korvalunith"));
    QCoreApplication::setApplicationName(QStringLiteral("Pollenar"));

    // One engine per processor; without them the viewer still shows its window and says why.
    pollenar::ProcessingManager job;
    job.Start();
    pollenar::PtCloudApp viewer(job, pollenar::PtCloudApp::LayerCapacityFromEnvironment());

    const char* grab = std::getenv("KVD_POLLENAR_GRAB");
    const QString grabFile = grab ? QString::fromLocal8Bit(grab) : QString();
    if (!grabFile.isEmpty())
        viewer.SetMessageHandler([](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    if (!viewer.InitInstance(arguments))
        return 1;

    QTimer grabTimer;
    int ended = 0;
    int ticks = 0;
    if (!grabFile.isEmpty()) {
        const bool hasFile = !arguments.isEmpty();
        QObject::connect(&grabTimer, &QTimer::timeout, [&, hasFile] {
            ++ticks;
            if (viewer.Loads().CommandLineRefused()) {
                // Nothing will be loaded: the reasons (the job's too) are told, and no picture.
                grabTimer.stop();
                viewer.Loads().ShowJobMessages();
                QCoreApplication::exit(kExitRefused);
                return;
            }
            ended = LoadEnded(viewer, job, hasFile) ? ended + 1 : 0;
            // A loaded layer is looked at from where the eye was: the picture is to show the
            // points, so the view is fitted to them first and drawn before the grab.
            if (ended == 1) {
                pollenar::CChildView& view = *viewer.Frame()->View();
                view.FitView(true);
                // 'R' fits the box's largest side; the box's near corners come closer in the
                // perspective and would leave the frame: a little further back keeps them in.
                view.Camera().distance *= kGrabFitBack;
                view.Camera().UpdateEyePoint();
                view.Redraw();
            }
            if (ended < kGrabSettleTicks && ticks < kGrabLimitTicks)
                return;
            grabTimer.stop();
            pollenar::CChildView& view = *viewer.Frame()->View();
            QImage picture = viewer.Frame()->grab().toImage();
            {
                // The view's own frame (points, overlays, notices) in its place.
                QPainter painter(&picture);
                painter.drawImage(view.mapTo(viewer.Frame(), QPoint(0, 0)), view.GrabFrame());
            }
            const bool saved = picture.save(grabFile);
            if (!saved)
                std::fprintf(stderr, "Unable to save the frame to %s\n", qPrintable(grabFile));
            QCoreApplication::exit(saved ? (ticks < kGrabLimitTicks ? 0 : 2) : 1);
        });
        grabTimer.start(kGrabPollMs);
    }
    return QApplication::exec();
}
