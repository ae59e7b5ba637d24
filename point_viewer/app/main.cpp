// Pollenar, the point-cloud viewer: the application object builds its frame and view, opens the
// first argument as layer 1 and polls the loads every 500 ms; the processing manager runs the
// raw recordings' passes on every core.
//
// KVD_POLLENAR_GRAB=<file.png>: once the first argument's load has ended (both passes of a raw
// recording, or a LAS load) and its points are in the view, the view is fitted to them (as 'R'
// fits it), and once that fit is drawn the frame with the view's picture is saved to that file
// and the program exits (0 when saved). Messages go to standard error, one line each, instead of
// message boxes then. A first file the viewer refuses (missing, not a recording or LAS file it
// takes, refused by the processing, or one whose every waveform or point is) ends the program
// at once with status 3, its reason on standard error, and no picture. For tests and demos.
//
// The command line is read before the window system is needed, so --help and a mistyped option
// answer on any terminal, with or without a display.
#include "guikit/GlViewBase.h"
#include "guikit/WindowSystemCheck.h"
#include "point_viewer/engines/ProcessingManager.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/PtCloudApp.h"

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

// Ended, and the poll has taken the job's end (its last recolouring is asked for).
bool LoadEnded(const pollenar::PtCloudApp& viewer, const pollenar::ProcessingManager& job, bool hasFile)
{
    const pollenar::LoadStateMachine& loads = const_cast<pollenar::PtCloudApp&>(viewer).Loads();
    if (job.IsProcessing() || job.FinishPending() || loads.RawPassPending() || loads.LasLoadRunning() ||
        loads.RefilterRunning())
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
        viewer.SetMessageHandler([](QString text) {
            // One line each: a reader of the log finds the file and its reason together.
            std::fprintf(stderr, "%s\n", qPrintable(text.replace(QLatin1Char('\n'), QLatin1Char(' '))));
        });
    if (!viewer.InitInstance(arguments))
        return 1;

    // Grab mode's steps, each waited for on the viewer's own state (never on a count of ticks):
    // the load ends; the view's buffer holds the loaded points; the fit is applied; a frame is
    // drawn with it. Only then is the picture taken.
    enum class GrabStep { Loading, Drawing };
    QTimer grabTimer;
    GrabStep step = GrabStep::Loading;
    int fitFrame = 0;
    int ticks = 0;
    if (!grabFile.isEmpty()) {
        const bool hasFile = !arguments.isEmpty();
        QObject::connect(&grabTimer, &QTimer::timeout, [&, hasFile] {
            ++ticks;
            if (viewer.Loads().CommandLineRefused() || (hasFile && job.LoadRefused())) {
                // Nothing of the file can be shown: the reasons (the job's too) are told, and no
                // picture.
                grabTimer.stop();
                viewer.Loads().ShowJobMessages();
                QCoreApplication::exit(kExitRefused);
                return;
            }
            pollenar::CChildView& view = *viewer.Frame()->View();
            const bool late = ticks >= kGrabLimitTicks;
            if (step == GrabStep::Loading) {
                const pollenar::LayerRenderer& renderer = viewer.Renderer();
                // The fit reads the extents of the layers the view has built: a layer not yet
                // built with its loaded points would leave the camera where it was.
                const bool built = !hasFile || !renderer.IsEnabled(0) || (renderer.IsBuilt(0) && !renderer.IsDirty(0));
                if (!late && !(LoadEnded(viewer, job, hasFile) && built))
                    return;
                // A loaded layer is looked at from where the eye was: the picture is to show the
                // points, so the view is fitted to them first and drawn before the grab.
                view.FitView(true);
                // 'R' fits the box's largest side; the box's near corners come closer in the
                // perspective and would leave the frame: a little further back keeps them in.
                view.Camera().distance *= kGrabFitBack;
                view.Camera().UpdateEyePoint();
                fitFrame = view.FramesPainted();
                view.Redraw();
                step = GrabStep::Drawing;
                if (!late)
                    return;
            }
            if (!late && (view.FramesPainted() <= fitFrame || viewer.Renderer().IsDirty(0)))
                return;
            grabTimer.stop();
            if (late)
                std::fprintf(stderr, "Pollenar: the load did not end within ten minutes; the frame is saved as it is\n");
            QImage picture = viewer.Frame()->grab().toImage();
            {
                // The view's own frame (points, overlays, notices) in its place.
                QPainter painter(&picture);
                painter.drawImage(view.mapTo(viewer.Frame(), QPoint(0, 0)), view.GrabFrame());
            }
            const bool saved = picture.save(grabFile);
            if (!saved)
                std::fprintf(stderr, "Unable to save the frame to %s\n", qPrintable(grabFile));
            QCoreApplication::exit(saved ? (late ? 2 : 0) : 1);
        });
        grabTimer.start(kGrabPollMs);
    }
    return QApplication::exec();
}
