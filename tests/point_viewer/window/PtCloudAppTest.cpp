// Pollenar's frame and application in-process under xvfb-run: the title and maximised frame, the
// toolbar's sixteen slots and the status bar's four panes, progress messages, the command line,
// and a LAS layer loaded by the poll through a job that hands over prepared points.
#include "point_viewer/engines/ProcessingManager.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CProgStatusBar.h"
#include "point_viewer/window/PtCloudApp.h"

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "devices/LaserPulse.h"

#include "platform/PathMap.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/point_viewer/window/FrameShot.h"
#include "tests/point_viewer/window/OnePointLas.h"
#include "tests/point_viewer/window/TankLayers.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QStatusTipEvent>
#include <QToolBar>
#include <gtest/gtest.h>

#include <GL/glu.h>

#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace pollenar;

namespace {

using pollenar::tanktest::WriteOnePointLas;

// Loads "LAS files" instantly with points the test prepared.
class PreparedJob final : public ViewerJob {
public:
    std::vector<ProcessedPoint> points;
    std::vector<JobRequest> requests;
    PtArray* output = nullptr;
    bool lasBusy = false;

    void SetOutputArray(PtArray* array) override { output = array; }
    bool ProcessFile(const JobRequest& request) override
    {
        requests.push_back(request);
        if (request.command != kCommandLoadLas)
            return false;
        output->SetCount(0);
        output->Append(points);
        lasBusy = false;
        return true;
    }
    bool IsProcessing() const override { return false; }
    bool IsLasBusy() const override { return lasBusy; }
    void SetLasBusy(bool busy) override { lasBusy = busy; }
    bool IsRefilterBusy() const override { return false; }
    void SetRefilterBusy(bool) override {}
    void CollectPoints() override {}
    JobProgress GetProgress() override { return {}; }
    bool ProgressChanged(std::string&, double&) override { return false; }

    // Messages as the manager's workers queue and announce them.
    void Post(std::string text)
    {
        std::lock_guard lock(messageLock);
        queued.push_back(std::move(text));
        if (sink)
            sink->MessagesWaiting();
    }
    bool TakeMessage(std::string& text) override
    {
        std::lock_guard lock(messageLock);
        if (queued.empty())
            return false;
        text = std::move(queued.front());
        queued.pop_front();
        return true;
    }
    void SetMessageSink(std::shared_ptr<JobMessageSink> s) override
    {
        std::lock_guard lock(messageLock);
        sink = std::move(s);
    }
    std::mutex messageLock;
    std::deque<std::string> queued;
    std::shared_ptr<JobMessageSink> sink;
};

class Viewer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        app = std::make_unique<PtCloudApp>(job, 256);
        app->SetMessageHandler([this](const QString& text) { messages.push_back(text.toStdString()); });
    }

    void TearDown() override { app.reset(); }

    std::vector<std::string> messages;
    ScopedKvdRoot root;
    PreparedJob job;
    std::unique_ptr<PtCloudApp> app;
};

}  // namespace

TEST_F(Viewer, OpensMaximisedWithItsTitleToolbarAndStatusPanes)
{
    ASSERT_TRUE(app->InitInstance({}));
    CMainFrame& frame = *app->Frame();
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame.isVisible() && frame.View()->FramesPainted() > 0; }));
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Korvalunith    Pollenar    v.4.02"));
    EXPECT_TRUE(frame.windowState() & Qt::WindowMaximized);
    EXPECT_TRUE(frame.View()->LayerDrawingEnabled());

    // Fourteen buttons and two gaps, in the slots' order.
    const QList<QAction*> toolSlots = frame.ToolBar()->actions();
    ASSERT_EQ(toolSlots.size(), 16);
    const int ids[16] = {32806, 32810, 0, 32807, 32794, 32808, 32811, 32812, 32796, 0, 32821, 32822, 32826, 32824, 32825, 32801};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(toolSlots[i]->data().toInt(), ids[i]) << i;
    EXPECT_EQ(frame.Action(32806)->toolTip(), QStringLiteral("open the Layers dialog to load/adjust layers"));
    EXPECT_EQ(frame.Action(32806)->text(), QStringLiteral("open the Layers dialog"));

    // No argument: no layer loads.
    for (int i = 0; i < 3; ++i)
        app->Poll();
    EXPECT_TRUE(job.requests.empty());
    EXPECT_EQ(+app->Store().GetLayer(0)->stored.Enabled, 0);
    // Without a layer file every range window is 0 to 0 m: the view says why nothing will show
    // and where to change it.
    const QString notice = frame.View()->Notice();
    EXPECT_TRUE(notice.contains(QStringLiteral("Layer 1's range window is 0.00 to 0.00 m"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("Layers dialog"))) << notice.toStdString();
    guitest::SpinFor(200);
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_main_frame_empty.png"));
    // An open window takes the notice away at the next change of the layers.
    app->Store().GetLayer(0)->stored.RangeMin = 0.5f;
    app->Store().GetLayer(0)->stored.RangeMax = 15.0f;
    app->Recolour(0);
    // With the window open, a layer file's zeroed colours (black to black) would draw every
    // point in the background's colour: the view says that instead.
    const QString colours = frame.View()->Notice();
    EXPECT_TRUE(colours.contains(QStringLiteral("Layer 1's colours run from black to black"))) << colours.toStdString();
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_black_colours_notice.png"));
    app->Store().GetLayer(0)->stored.EndColour = 0x0000FFFFu;
    app->Recolour(0);
    EXPECT_TRUE(frame.View()->Notice().isEmpty());
}

TEST_F(Viewer, ProgressMovesTheControlAndZeroClearsTheFilePaneOneMessageLater)
{
    ASSERT_TRUE(app->InitInstance({}));
    CMainFrame& frame = *app->Frame();
    CProgStatusBar& bar = *frame.StatusBar();
    // Pane 0 is 200 pixels or as wide as the longest prompt it shows, which it shows whole.
    EXPECT_GE(bar.Pane(0)->width(), 200);
    const QFontMetrics metrics(bar.Pane(0)->font());
    for (const QAction* action : frame.findChildren<QAction*>())
        EXPECT_LE(metrics.horizontalAdvance(action->statusTip()), bar.Pane(0)->contentsRect().width())
            << action->statusTip().toStdString();
    EXPECT_EQ(bar.Pane(1)->width(), 150);
    EXPECT_EQ(bar.Pane(2)->width(), 300);
    frame.SetProcessingFile(QStringLiteral("scan.las"));
    frame.SetStatusText(QStringLiteral("Loading"));
    app->PostProgress(50, 12);
    ASSERT_TRUE(guitest::WaitUntil([&] { return bar.Progress()->value() == 50; }));
    guitest::SpinFor(50);
    EXPECT_TRUE(bar.Progress()->isVisible());
    EXPECT_EQ(bar.PaneText(1), QStringLiteral("Loading"));
    EXPECT_EQ(bar.PaneText(3), QStringLiteral("scan.las"));
    // The control lies over pane 2.
    EXPECT_EQ(bar.Progress()->geometry(), bar.Pane(2)->rect());

    // Pointing at a button or a menu entry puts its prompt into the first pane; the status
    // text, the progress and the file stay in view.
    frame.Action(32806)->showStatusText(frame.ToolBar());
    guitest::SpinFor(50);
    EXPECT_EQ(bar.PaneText(0), frame.Action(32806)->statusTip());
    frame.Action(32794)->showStatusText(frame.ToolBar());
    guitest::SpinFor(50);
    EXPECT_EQ(bar.PaneText(0), QStringLiteral("double-click sets 1st distance-measurement point"));
    EXPECT_TRUE(bar.currentMessage().isEmpty());
    EXPECT_TRUE(bar.Progress()->isVisible());
    EXPECT_TRUE(bar.Pane(3)->isVisible());
    EXPECT_EQ(bar.PaneText(1), QStringLiteral("Loading"));
    EXPECT_EQ(bar.PaneText(3), QStringLiteral("scan.las"));
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_prompt_during_progress.png"));
    QStatusTipEvent leave{QString()};
    QCoreApplication::sendEvent(frame.ToolBar(), &leave);
    EXPECT_TRUE(bar.PaneText(0).isEmpty());
    EXPECT_TRUE(bar.Progress()->isVisible());

    app->PostProgress(0, 0);
    ASSERT_TRUE(guitest::WaitUntil([&] { return bar.PaneText(3).isEmpty(); }));
    EXPECT_EQ(bar.Progress()->value(), 0);
    EXPECT_TRUE(bar.Progress()->isVisible());
}

TEST_F(Viewer, JobMessagesFromAWorkerThreadAreShownInTheirOrderWithoutThePoll)
{
    constexpr std::size_t kCount = 200;
    std::thread worker([&] {
        for (std::size_t i = 0; i < kCount; ++i)
            job.Post("job message " + std::to_string(i));
    });
    worker.join();
    ASSERT_TRUE(guitest::WaitUntil([&] { return messages.size() >= kCount; })) << messages.size();
    ASSERT_EQ(messages.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i)
        EXPECT_EQ(messages[i], "job message " + std::to_string(i));
    // A job that outlives the application reaches nothing once it is gone.
    app.reset();
    job.Post("after the window");
    guitest::SpinFor(50);
    EXPECT_EQ(messages.size(), kCount);
}

TEST_F(Viewer, SevenArgumentsGiveTwoMessagesAndTheFirstIsOpened)
{
    QStringList arguments;
    for (int i = 1; i <= 7; ++i)
        arguments << QStringLiteral("arg%1.txt").arg(i);
    ASSERT_TRUE(app->InitInstance(arguments));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "too many CmdLine Args <6>\nthe maximum is 5\nignoring CmdLineArg <arg6.txt>");
    EXPECT_EQ(messages[1], "too many CmdLine Args <7>\nthe maximum is 5\nignoring CmdLineArg <arg7.txt>");
    app->Poll();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "Invalid file (unsupported extension): arg1.txt");
    EXPECT_EQ(+app->Store().GetLayer(0)->stored.Enabled, 0);
}

TEST_F(Viewer, LasArgumentLoadsLayerOneAndLooksAtItsCentroid)
{
    TempDir dir;
    const std::string path = (dir.Path() / "tank.las").string();
    WriteOnePointLas(path);
    for (int i = 0; i < 50; ++i) {
        ProcessedPoint p;
        p.x = 4.0f + 0.1f * static_cast<float>(i % 10);
        p.y = -2.0f + 0.1f * static_cast<float>(i / 10);
        p.z = 1.0f;
        p.range = 5.0f;
        p.amplitude = static_cast<float>(i * 10);
        p.valid = 1;
        job.points.push_back(p);
    }
    app->Store().GetLayer(0)->stored.ColourMode = 3;
    app->Store().GetLayer(0)->stored.EndColour = 0x00FFFFFFu;
    app->Store().GetLayer(0)->stored.PointSize = 4;
    ASSERT_TRUE(app->InitInstance({QString::fromStdString(path)}));
    CMainFrame& frame = *app->Frame();
    app->Poll();  // opens the file
    ASSERT_EQ(job.requests.size(), 1u);
    EXPECT_EQ(job.requests[0].command, kCommandLoadLas);
    const auto* layer = app->Store().GetLayer(0);
    EXPECT_EQ(+layer->stored.Enabled, 1);
    EXPECT_TRUE(layer->loaded);
    EXPECT_EQ(layer->fileName, path);

    // The one-second check finishes the load: "Rebuilding Point List..." and then nothing.
    std::vector<QString> shown;
    QObject::connect(frame.StatusBar(), &CProgStatusBar::PaneTextChanged, [&](int pane, const QString& text) {
        if (pane == 1)
            shown.push_back(text);
    });
    ASSERT_TRUE(guitest::WaitUntil(
        [&] {
            app->Poll();
            return !app->Loads().LasLoadRunning();
        },
        10000));
    ASSERT_TRUE(guitest::WaitUntil([&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown, (std::vector<QString>{QStringLiteral("Rebuilding Point List..."), QString()}));
    EXPECT_EQ(app->Renderer().GetDisplayedCount(0), 50);
    const Vec3d lap = frame.View()->Camera().lap;
    EXPECT_NEAR(lap[0], 4.45, 1e-4);
    EXPECT_NEAR(lap[1], -1.8, 1e-4);
    EXPECT_NEAR(lap[2], 1.0, 1e-4);
    guitest::SpinFor(200);
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_main_frame_layer.png"));
}

namespace {

// A program of this build, wherever its folder put it.
std::filesystem::path BuiltProgram(const char* name)
{
    for (const char* folder : {"devices", "processing_app"}) {
        const auto path = testpaths::BinaryDir() / folder / name;
        if (std::filesystem::exists(path))
            return path;
    }
    return {};
}

}  // namespace

// The road a user takes: a recording of the simulated tank made by make_synthetic_raw, turned
// into LAS files by quillomat_cli, opened by the viewer as its first argument.
TEST(ViewerRoad, QuillomatsLasFileOpensAsLayerOneAndTheCameraLooksAtItsCentroid)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    TempDir dir;
    const auto q = [](const std::filesystem::path& p) { return nodetools::Quote(p.string()); };
    const auto raw = dir.Path() / "in" / "0315_1200.raw";
    std::filesystem::create_directories(raw.parent_path());
    const auto pulse = dir.Path() / "mf_pulse.bin";
    const auto out = dir.Path() / "out";
    std::filesystem::create_directories(out);
    ASSERT_FALSE(BuiltProgram("make_synthetic_raw").empty());
    ASSERT_FALSE(BuiltProgram("quillomat_cli").empty());
    ProgramRun run =
        RunWithKvdRoot(q(BuiltProgram("make_synthetic_raw")), "--lines 40 --points 60 " + q(raw), dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunWithKvdRoot(q(BuiltProgram("make_mf_pulse")), q(pulse), dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = RunWithKvdRoot(q(BuiltProgram("quillomat_cli")),
                         "-q --min-range 0.5 --max-range 15 --peaks 1 --pulse " + q(pulse) + " -t " + q(out) + " " + q(raw),
                         dir.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto las = out / "0315_1200_u.las";
    ASSERT_TRUE(std::filesystem::exists(las)) << run.output;

    ScopedKvdRoot root;
    // The layer file as a user leaves it after setting layer 1 up (without one every layer's
    // range window is empty).
    ASSERT_TRUE(tanktest::WriteTankLayerFile());
    ProcessingManager job(ManagerOptions{2, 1500, 1500, pulse});
    ASSERT_TRUE(job.Start());
    PtCloudApp app(job, 10'000);
    std::vector<std::string> messages;
    app.SetMessageHandler([&](const QString& text) { messages.push_back(text.toStdString()); });
    ASSERT_TRUE(app.InitInstance({QString::fromStdString(las.string())}));
    CMainFrame& frame = *app.Frame();
    std::vector<QString> shown;
    QObject::connect(frame.StatusBar(), &CProgStatusBar::PaneTextChanged, [&](int pane, const QString& text) {
        if (pane == 1)
            shown.push_back(text);
    });
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame.isVisible() && frame.View()->FramesPainted() > 0; }));
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Korvalunith    Pollenar    v.4.02"));
    EXPECT_TRUE(frame.windowState() & Qt::WindowMaximized);

    // The timer drives it as it would for a user.
    ASSERT_TRUE(guitest::WaitUntil([&] { return app.Store().GetLayer(0)->loaded && !app.Loads().LasLoadRunning(); },
                                   60000));
    ASSERT_TRUE(guitest::WaitUntil([&] { return shown.size() >= 2; }, 10000));
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(shown, (std::vector<QString>{QStringLiteral("Rebuilding Point List..."), QString()}));
    // The layer file opens the range window: the view shows points, and its notice (when the
    // filters left some out) only counts them.
    const std::string notice = frame.View()->Notice().toStdString();
    EXPECT_TRUE(notice.empty() || notice.rfind("Layer 1 shows ", 0) == 0) << notice;
    EXPECT_EQ(notice.find("shows none"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("range window is"), std::string::npos) << notice;
    const uint32_t points = app.Store().GetPointCount(0);
    EXPECT_GT(points, 1000u);
    double x = 0, y = 0, z = 0;
    ASSERT_TRUE(app.Store().GetCentroid(0, x, y, z));
    const Vec3d lap = frame.View()->Camera().lap;
    EXPECT_NEAR(lap[0], x, 1e-4);
    EXPECT_NEAR(lap[1], y, 1e-4);
    EXPECT_NEAR(lap[2], z, 1e-4);
    // The file's 40 scan lines are the layer's, and the view draws every point the filters
    // kept (the clutter filter, on by default, thins these sparse 60-point lines).
    EXPECT_EQ(app.Store().Points(0)->GetLineCount(), 40u);
    const uint32_t kept = app.Store().Points(0)->CountValid();
    EXPECT_GT(kept, 0u);
    ASSERT_TRUE(guitest::WaitUntil([&] { return app.Renderer().GetDisplayedCount(0) == static_cast<int32_t>(kept); }))
        << app.Renderer().GetDisplayedCount(0) << " of " << kept << " kept points shown";
    guitest::SpinFor(300);
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_main_frame_tank.png"));
}

namespace {

// Where the view puts a world point, in window pixels from the bottom.
std::array<double, 2> ProjectInView(CChildView& view, float px, float py, float pz)
{
    view.makeCurrent();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(view.Camera().fieldOfView, view.AspectRatio(), view.Camera().nearPlane, view.Camera().farPlane);
    const Vec3d& e = view.Camera().eye;
    const Vec3d& l = view.Camera().lap;
    gluLookAt(e[0], e[1], e[2], l[0], l[1], l[2], 0, 0, 1);
    GLdouble model[16], projection[16];
    const GLint viewport[4] = {0, 0, view.ClientWidth(), view.ClientHeight()};
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    GLdouble x = 0, y = 0, z = 0;
    gluProject(px, py, pz, model, projection, viewport, &x, &y, &z);
    view.doneCurrent();
    return {x, y};
}

}  // namespace

// The main road of the viewer: a recording of the simulated tank opened as the first argument
// runs the quick pass and then the matched-filter pass on all engines; every point the layer
// shows on the survey targets lies where the scene's ray for it hits, and the frame is lit
// where those points project.
TEST(ViewerRoad, RawRecordingRunsBothPassesAndPutsTheSurveyTargetsWhereTheSceneHasThem)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    TempDir dir;
    const auto raw = dir.Path() / "0315_1200.raw";
    const auto pulse = dir.Path() / "mf_pulse.bin";
    devices::SimWorld world;
    world.LoadTestTank();
    const devices::SyntheticRecordingOptions options = tanktest::TankRecording();
    struct Shot {
        devices::SyntheticShot shot;
        std::string target;
    };
    std::vector<Shot> onTargets;
    devices::SyntheticRecording generator(world, options);
    std::string error;
    ASSERT_TRUE(generator.Write(raw, &error, [&](uint32_t, std::span<const devices::SyntheticShot> shots) {
        for (const auto& s : shots) {
            const devices::RayHit hit = world.Cast(s.angles.azimuthDeg, s.angles.elevationDeg);
            if (s.hit && hit.surface.rfind("target", 0) == 0)
                onTargets.push_back({s, hit.surface});
        }
        return true;
    })) << error;
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));

    ScopedKvdRoot root;
    // The layer file as a user leaves it after setting layer 1 up (without one every layer's
    // range window is empty).
    ASSERT_TRUE(tanktest::WriteTankLayerFile());
    ProcessingManager job(ManagerOptions{0, 1500, 1500, pulse});
    ASSERT_TRUE(job.Start());
    PtCloudApp app(job, 100'000);
    std::vector<std::string> messages;
    app.SetMessageHandler([&](const QString& text) { messages.push_back(text.toStdString()); });
    ASSERT_TRUE(app.InitInstance({QString::fromStdString(raw.string())}));
    CMainFrame& frame = *app.Frame();
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame.isVisible() && frame.View()->FramesPainted() > 0; }));
    // Both passes, driven by the poll's timer: the second job is the matched-filter pass.
    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return job.JobId() >= 2 && !job.IsProcessing() && !app.Loads().RawPassPending(); }, 120000));
    EXPECT_EQ(app.Loads().Command(), kCommandMatchedFilter);
    EXPECT_TRUE(messages.empty()) << messages.front();

    const double n = world.WaterIndex();
    std::vector<ProcessedPoint> shown;
    {
        PtArray& layer = *app.Store().Points(0);
        std::lock_guard lock(layer.Mutex());
        for (const ProcessedPoint& p : layer.Points())
            if (p.valid)
                shown.push_back(p);
    }
    ASSERT_GT(shown.size(), 1000u);
    EXPECT_GT(shown.front().snr, 0.0f) << "the layer holds the matched-filter points";
    std::set<std::string> targetsSeen;
    int matched = 0;
    double worst = 0.0;
    std::vector<ProcessedPoint> targetPoints;
    for (const Shot& s : onTargets) {
        const double a = -s.shot.angles.azimuthDeg * M_PI / 180.0;
        const float scanAngle = static_cast<float>(std::asin(std::sin(a) / n) * 180.0 / M_PI);
        for (const ProcessedPoint& p : shown) {
            if (p.line != s.shot.line || std::fabs(p.scanAngle - scanAngle) > 1e-3f)
                continue;
            const devices::Beam beam = devices::SimWorld::BeamFor(s.shot.angles.azimuthDeg, s.shot.angles.elevationDeg, n);
            const devices::RayHit hit = world.Cast(s.shot.angles.azimuthDeg, s.shot.angles.elevationDeg);
            const double ex = beam.exit.x + beam.direction.x * hit.waterRange;
            const double ey = beam.exit.y + beam.direction.y * hit.waterRange;
            const double ez = beam.exit.z + beam.direction.z * hit.waterRange;
            const double miss = std::hypot(p.x - ex, p.y - ey, p.z - ez);
            worst = std::max(worst, miss);
            EXPECT_LE(miss, 0.02) << s.target << " line " << s.shot.line << " waveform " << s.shot.waveform;
            ++matched;
            targetsSeen.insert(s.target);
            targetPoints.push_back(p);
        }
    }
    SCOPED_TRACE(testing::Message() << onTargets.size() << " shots on targets, " << matched << " points, worst "
                                    << worst << " m");
    ::testing::Test::RecordProperty("target_shots", static_cast<int>(onTargets.size()));
    ::testing::Test::RecordProperty("target_points", matched);
    ::testing::Test::RecordProperty("worst_miss_mm", static_cast<int>(worst * 1000.0 + 0.5));
    EXPECT_EQ(targetsSeen.size(), world.Targets().size());
    EXPECT_GE(matched * 10, static_cast<int>(onTargets.size()) * 8);

    ASSERT_TRUE(guitest::WaitUntil(
        [&] { return app.Renderer().GetDisplayedCount(0) == static_cast<int32_t>(shown.size()); }, 10000));
    guitest::SpinFor(300);
    CChildView& view = *frame.View();
    int lit = 0;
    for (const ProcessedPoint& p : targetPoints) {
        const auto at = ProjectInView(view, p.x, p.y, p.z);
        const auto rgb = view.ReadPixelsRgb(static_cast<int>(at[0]), static_cast<int>(at[1]), 1, 1);
        lit += rgb.size() == 3 && (rgb[0] + rgb[1] + rgb[2]) > 0 ? 1 : 0;
    }
    ::testing::Test::RecordProperty("lit_target_pixels", lit);
    EXPECT_GE(lit * 10, static_cast<int>(targetPoints.size()) * 9);
    shots::FrameShot(frame).save(guitest::ScreenshotPath("pollenar_processed_tank.png"));
}
