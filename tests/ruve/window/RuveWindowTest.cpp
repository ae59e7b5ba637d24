// ruve's windows on a survey: quillomat_cli's LAS file of a recording of the simulated sensor,
// opened into layer 1 through the layer dialog and a stand-in builder; a double click near a
// point picks it and shows its values; drags turn and scale the camera by their steps; the
// statistics box; exports of the visible points only; screenshots of the frame, the layer
// dialog and the statistics box.
#include "ruve/LayerPicking.h"
#include "ruve/window/CChildView.h"
#include "ruve/window/CMainFrame.h"
#include "ruve/window/CProgStatusBar.h"
#include "ruve/window/LayerRenderer.h"
#include "ruve/window/PtCloudDlg.h"
#include "ruve/window/layerDlg.h"

#include "point_viewer/window/FileInfoDlg.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/ruve/MessageList.h"
#include "tests/ruve/SurveyTargetLayer.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMatrix4x4>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

// The builder's stand-in: a LAS file goes into the layer at once; a recording is taken (it
// becomes the current file) but builds no points.
struct LoadingBuilder : PointCloudBuilder {
    LayerStore& store;
    CMainFrame* frame = nullptr;
    fs::path path;
    std::string error;
    int rebuilds = 0;
    explicit LoadingBuilder(LayerStore& s) : store(s) {}
    void SetFilePath(const fs::path& p) override { path = p; }
    bool OpenLasFile() override { return true; }
    bool OpenKlrFile() override { return false; }
    bool OpenRawFile() override { return true; }
    void StartBuild(unsigned layer) override
    {
        if (path.extension() == ".las")
            LoadLasIntoLayer(store, layer, path, &error);
        frame->LayerBuilt(layer);
    }
    void RequestRebuild() override { ++rebuilds; }
};

// quillomat_cli's unsaturated LAS file of a short recording of the simulated scene, made once.
fs::path SurveyLas()
{
    // Made once for the test program and removed with it.
    static std::optional<TempDir> dir;
    static fs::path las;
    if (dir)
        return las;
    dir.emplace();
    const auto q = [](const fs::path& p) { return nodetools::Quote(p.string()); };
    const auto program = [](const char* name) {
        for (const char* folder : {"devices", "processing_app"})
            if (fs::exists(testpaths::BinaryDir() / folder / name))
                return testpaths::BinaryDir() / folder / name;
        return fs::path();
    };
    const auto raw = dir->Path() / "in" / "0315_1200.raw";
    fs::create_directories(raw.parent_path());
    const auto pulse = dir->Path() / "mf_pulse.bin";
    const auto out = dir->Path() / "out";
    fs::create_directories(out);
    if (RunWithKvdRoot(q(program("make_synthetic_raw")), "--lines 120 --points 200 " + q(raw), dir->Path()).exitCode != 0 ||
        RunWithKvdRoot(q(program("make_mf_pulse")), q(pulse), dir->Path()).exitCode != 0 ||
        RunWithKvdRoot(q(program("quillomat_cli")),
                       "-q --min-range 0.5 --max-range 15 --peaks 1 --pulse " + q(pulse) + " -t " + q(out) + " " + q(raw),
                       dir->Path())
                .exitCode != 0)
        return las = fs::path();
    return las = out / "0315_1200_u.las";
}

struct RuveWindow : ::testing::Test {
    std::unique_ptr<ScopedKvdRoot> root;
    std::unique_ptr<LayerStore> store;
    std::unique_ptr<LoadingBuilder> builder;
    std::unique_ptr<CMainFrame> frame;
    std::vector<QString> messages;

    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        const fs::path las = SurveyLas();
        ASSERT_FALSE(las.empty()) << "quillomat_cli could not make the survey's LAS file";
        root = std::make_unique<ScopedKvdRoot>();
        fs::create_directories(config_records::RecordPath("layers", "lcfg").parent_path());
        store = std::make_unique<LayerStore>(300'000);
        builder = std::make_unique<LoadingBuilder>(*store);
        frame = std::make_unique<CMainFrame>(*store, *builder);
        builder->frame = frame.get();
        frame->showMessage = [this](const QString& t) { messages.push_back(t); };
        ::LayerSettings& s = store->GetSettings(0).stored;
        s.StartColour = 0x0000FFFFu;  // yellow to white
        s.EndColour = 0x00FFFFFFu;
        s.ColourMode = 1;
        s.PointSize = 2;
        s.ShowSaturated = 1;
        // Open the file into layer 1 as the user would: the layer dialog's Load File.
        frame->runDialog = [&](layerDlg& dialog) {
            dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(las.string())); };
            dialog.Controls(0).load->click();
            return dialog.result();
        };
        frame->resize(1024, 768);
        frame->show();
        frame->OnProcessRawPeak();
        ASSERT_TRUE(builder->error.empty()) << builder->error;
        ASSERT_GT(store->GetPointCount(0), 1000u);
        ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().isValid() && frame->View().FramesPainted() > 0; }));
    }

    void Repaint()
    {
        const int before = frame->View().FramesPainted();
        frame->View().update();
        ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().FramesPainted() > before; }));
    }

    // Where the view draws a point: the same projection, look-at and model transform.
    QPointF Project(const DisplayPoint& p)
    {
        CChildView& view = frame->View();
        ViewCamera& cam = view.Camera();
        QMatrix4x4 m;
        m.perspective(30.0f, float(view.width()) / float(view.height()), 0.001f, 75.0f);
        const auto& c = cam.LookAt();
        m.lookAt({0, 0, 0}, {c[0], c[1], c[2]}, {0, 0, 1});
        const auto t = cam.ModelTransform();
        float f[16];
        for (int i = 0; i < 16; ++i)
            f[i] = float(t[i]);
        m = m * QMatrix4x4(f).transposed();
        const QVector3D ndc = m.map(QVector3D(p.x, p.y, p.z));
        return {(ndc.x() + 1) / 2 * view.width(), (1 - ndc.y()) / 2 * view.height()};
    }
};

}  // namespace

TEST_F(RuveWindow, OpenedLayerIsEnabledNamedAndDrawn)
{
    EXPECT_EQ(+store->GetSettings(0).stored.Enabled, 1);
    EXPECT_EQ(store->GetSettings(0).fileName, SurveyLas().string());
    EXPECT_TRUE(frame->windowTitle().startsWith("KVD View     "));
    // The layer file was written with the dialog's settings; it reads back disabled.
    LayerStore back(4);
    ASSERT_TRUE(back.ReadLayerFile());
    EXPECT_EQ(back.GetSettings(0).stored.StartColour, 0x0000FFFFu);
    EXPECT_EQ(+back.GetSettings(0).stored.Enabled, 0);
    const QImage image = frame->View().GrabFrame();
    int lit = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            lit += (image.pixel(x, y) & 0xFFFFFF) != 0;
    EXPECT_GT(lit, 100);
    frame->grab().save(guitest::ScreenshotPath("ruve_main_window.png"));
}

TEST_F(RuveWindow, DoubleClickNearAPointShowsItsValues)
{
    CChildView& view = frame->View();
    // The drawn point nearest the view's middle.
    const QPointF middle(view.width() / 2.0, view.height() / 2.0);
    DisplayPoint known;
    double best = 1e9;
    for (const DisplayPoint& p : store->Points(0).Points()) {
        const double d = std::hypot(Project(p).x() - middle.x(), Project(p).y() - middle.y());
        if (p.valid && d < best)
            best = d, known = p;
    }
    ASSERT_LT(best, 50.0);
    const QPointF at = Project(known);
    std::optional<std::array<std::string, 4>> shown;
    view.showPointInfo = [&](const std::array<std::string, 4>& lines) { shown = lines; };
    // The view's own boxes are answered here: a box nobody answers would hold the test.
    std::vector<std::string> said;
    view.messageBox = [&](const QString& text, bool) {
        said.push_back(text.toStdString());
        return true;
    };
    view.SetPickMode(kPointInfo);
    // Three pixels off the point.
    const QPoint click(int(std::lround(at.x())) + 3, int(std::lround(at.y())) - 2);
    const std::optional<uint32_t> n = view.PickAt(click);
    ASSERT_TRUE(n);
    const DisplayPoint* picked = FindPointByRunningIndex(*store, *n);
    ASSERT_NE(picked, nullptr);
    const QPointF pickedAt = Project(*picked);
    EXPECT_LE(std::fabs(pickedAt.x() - click.x()), 10.5);
    EXPECT_LE(std::fabs(pickedAt.y() - click.y()), 10.5);
    view.PickPoint(click);
    ASSERT_TRUE(shown) << ruvetest::Listed(said);
    EXPECT_EQ(*shown, PointInfoLines(*picked));

    // As the user sees it: the "Point Information" dialog, each value on its labelled row.
    view.showPointInfo = nullptr;
    bool seen = false;
    // Whatever modal window comes up is answered (closed), so the pick's own event loop always
    // ends; one that is not the point information dialog is named and fails the test.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        auto* dialog = qobject_cast<PtCloudDlg*>(modal);
        if (!dialog) {
            ADD_FAILURE() << "a modal \"" << modal->windowTitle().toStdString() << "\" ("
                          << modal->metaObject()->className() << ") came up instead of the point information";
            modal->close();
            return;
        }
        watcher.stop();
        EXPECT_EQ(dialog->windowTitle(), "Point Information");
        QStringList labels;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            labels << label->text();
        for (const char* label : PtCloudDlg::kLabels)
            EXPECT_TRUE(labels.contains(label)) << label;
        const auto lines = PointInfoLines(*picked);
        for (int row = 0; row < 4; ++row)
            EXPECT_EQ(dialog->Value(row).toStdString(), lines[static_cast<std::size_t>(row)]);
        dialog->grab().save(guitest::ScreenshotPath("ruve_point_information.png"));
        seen = true;
        dialog->accept();
    });
    watcher.start(20);
    view.PickPoint(click);
    EXPECT_TRUE(seen) << ruvetest::Listed(said);
    EXPECT_TRUE(said.empty()) << ruvetest::Listed(said);
}

// The View menu's switches show and hide the toolbar and the status bar, ticked while shown.
TEST_F(RuveWindow, ViewMenuSwitchesTheToolbarAndTheStatusBar)
{
    QMenu* viewMenu = nullptr;
    for (QAction* a : frame->menuBar()->actions())
        if (a->text() == "&View")
            viewMenu = a->menu();
    ASSERT_NE(viewMenu, nullptr);
    QAction* toolbar = nullptr;
    QAction* statusBar = nullptr;
    for (QAction* a : viewMenu->actions()) {
        if (a->text() == "&Toolbar")
            toolbar = a;
        if (a->text() == "&Status Bar")
            statusBar = a;
    }
    ASSERT_NE(toolbar, nullptr);
    ASSERT_NE(statusBar, nullptr);
    QToolBar* bar = frame->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(toolbar->isChecked() && statusBar->isChecked());
    EXPECT_TRUE(bar->isVisible() && frame->Status().isVisible());
    toolbar->trigger();
    statusBar->trigger();
    EXPECT_FALSE(toolbar->isChecked() || statusBar->isChecked());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(frame->Status().isVisible());
    toolbar->trigger();
    statusBar->trigger();
    EXPECT_TRUE(toolbar->isChecked() && statusBar->isChecked());
    EXPECT_TRUE(bar->isVisible() && frame->Status().isVisible());
}

TEST_F(RuveWindow, DragsTurnShiftAndScaleByTheirSteps)
{
    CChildView& view = frame->View();
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(at), view.mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
    };
    frame->View().SetMotionMode(MotionMode::Rotate);
    send(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {310, 300}, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {310, 300}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FLOAT_EQ(view.Camera().az, 3.0f);
    view.SetMotionMode(MotionMode::Translate);
    send(QEvent::MouseButtonPress, {300, 300}, Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, {300, 290}, Qt::NoButton, Qt::RightButton);
    send(QEvent::MouseButtonRelease, {300, 290}, Qt::RightButton, Qt::NoButton);
    EXPECT_FLOAT_EQ(view.Camera().s, 0.9f);
    Repaint();
    frame->OnProgress(40);
    EXPECT_TRUE(frame->Status().Progress()->isVisible());
    EXPECT_EQ(frame->Status().Progress()->value(), 40);
    frame->Status().SetStatusText("busy");
    frame->OnProgress(0);
    EXPECT_EQ(frame->Status().StatusText(), "Ready");
}

TEST_F(RuveWindow, StatisticsOfTheLayer)
{
    const auto pts = store->Points(0).Points();
    const std::size_t first = pts.size() > 80'000 ? 80'000 : pts.size() / 2;
    double el = 0, az = 0, r = 0, n = 0;
    for (const DisplayPoint& p : pts.subspan(first))
        if (p.valid)
            el += p.elevation, az += p.azimuth, r += p.range, ++n;
    double sq = 0;
    for (const DisplayPoint& p : pts.subspan(first))
        if (p.valid)
            sq += (p.range - r / n) * (p.range - r / n);
    char want[160];
    std::snprintf(want, sizeof want, "Ave:  EL:%.4f, AZ:%.4f, Peak Cnt:%.4f, Rng:%.4f m, StdDev Rng: %.4f", el / n, az / n,
                  0.0, r / n, std::sqrt(sq / (n - 1)));
    EXPECT_EQ(frame->OnLayerStatistics().toStdString(), want);
    ASSERT_EQ(messages.size(), 1u);
    QMessageBox box(QMessageBox::Information, "ruve", messages[0], QMessageBox::Ok);
    box.show();
    guitest::SpinFor(50);
    box.grab().save(guitest::ScreenshotPath("ruve_statistics.png"));
}

TEST_F(RuveWindow, ExportsHoldTheVisiblePointsOnly)
{
    uint32_t visible = 0;
    {
        std::lock_guard hold(store->Lock());
        auto pts = store->Points(0).Points();
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (i % 3 == 0)
                pts[i].valid = 0;
            visible += pts[i].valid;
        }
    }
    TempDir dir;
    ASSERT_TRUE(frame->SaveLas(dir.Path() / "out.las"));
    ASSERT_TRUE(frame->SaveXyz(dir.Path() / "out.xyz"));
    LasFile las;
    ASSERT_TRUE(las.OpenRead(dir.Path() / "out.las"));
    EXPECT_EQ(las.ReadablePoints(), visible);
    std::ifstream xyz(dir.Path() / "out.xyz");
    uint32_t lines = 0;
    for (std::string line; std::getline(xyz, line);)
        ++lines;
    EXPECT_EQ(lines, visible);
    EXPECT_FALSE(frame->SaveLas(dir.Path() / "missing/out.las"));
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().contains("out.las"));
}

TEST_F(RuveWindow, LayerDialogScreenshotAndCancel)
{
    layerDlg& dialog = frame->LayerDialog();
    dialog.Reload();
    dialog.show();
    dialog.Controls(1).intensity->click();
    EXPECT_EQ(store->GetSettings(1).rebuild, 1);
    guitest::SpinFor(50);
    dialog.grab().save(guitest::ScreenshotPath("ruve_layer_dialog.png"));
    dialog.reject();
    EXPECT_EQ(store->GetSettings(1).rebuild, 0);
    EXPECT_NE(store->GetSettings(1).stored.ColourMode, 3u);
}

TEST_F(RuveWindow, FileInfoListsTheCurrentRecording)
{
    // The survey's recording becomes the current file (the stand-in builder takes it without
    // building points).
    const fs::path raw = SurveyLas().parent_path().parent_path() / "in" / "0315_1200.raw";
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(raw.string())); };
        dialog.Controls(2).load->click();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_EQ(frame->CurrentFile(), raw);
    QStringList entries;
    frame->runFileInfo = [&](pollenar::FileInfoDlg& dialog) {
        EXPECT_EQ(dialog.parent(), nullptr);
        dialog.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
        entries = dialog.Entries();
        guitest::SpinFor(100);
        dialog.grab().save(guitest::ScreenshotPath("ruve_file_info.png"));
    };
    frame->OnFileInfo();
    ASSERT_EQ(entries.size(), 30);
    EXPECT_EQ(entries[2].toStdString(), raw.string());
    // The dialog lines the values up in one column with blanks (its list has a fixed-pitch font).
    EXPECT_EQ(entries[6].simplified(), QStringLiteral("Job: SYNTHETIC"));
    EXPECT_FALSE(entries[6].contains(QLatin1Char('\t')));
    EXPECT_TRUE(messages.empty());

    // A current file that is no recording (the LAS file) is reported, not listed.
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(SurveyLas().string())); };
        dialog.Controls(0).load->click();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    bool shown = false;
    frame->runFileInfo = [&](pollenar::FileInfoDlg& dialog) {
        shown = true;
        EXPECT_TRUE(dialog.Entries().empty());
    };
    frame->OnFileInfo();
    EXPECT_TRUE(shown);
    ASSERT_EQ(messages.size(), 1u);
}

// The target pick modes on a layer holding a survey target, step by step as the user picks: a
// point with a target found is measured at the target's centre (the point moved there), one
// without is reported and measured where it is.
TEST(RuveTargetPick, ModesSixAndSevenMeasureFromTheTargetCentre)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    LayerStore store(6000);
    const ruvetest::SurveyTargetPicks picks = ruvetest::AddSurveyTarget(store, 0);
    const uint32_t centre = picks.corner;  // anywhere on the plate
    const uint32_t off = picks.offTarget;  // on the wall behind it
    LayerRenderer renderer(store);
    CChildView view;
    view.SetRenderer(&renderer);
    std::vector<std::string> said;
    bool answer = true;
    view.messageBox = [&](const QString& text, bool) {
        said.push_back(text.toStdString());
        return answer;
    };
    const struct {
        const char* what;
        int mode;
        uint32_t n;
        bool ok;  // the user's answer to the measurement box
        bool onTarget;
        int modeAfter;
    } steps[] = {
        {"first point off any target, cancelled", kTargetFirst, off, false, false, kTargetFirst},
        {"first point on the target", kTargetFirst, centre, true, true, kTargetSecond},
        {"second point off the target", kTargetSecond, off, true, false, kTargetSecond},
        {"second point on the target again", kTargetSecond, centre, true, true, kTargetSecond},
    };
    std::optional<DisplayPoint> first;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        said.clear();
        answer = s.ok;
        view.SetPickMode(s.mode);
        const DisplayPoint before = *store.GetPoint(0, s.n);
        view.AnswerPick(s.n);
        const DisplayPoint after = *store.GetPoint(0, s.n);
        std::vector<std::string> want;
        if (s.onTarget) {
            EXPECT_NEAR(after.x, ruvetest::kTargetX, 0.01f);
            EXPECT_NEAR(after.z, ruvetest::kTargetZ, 0.01f);
            EXPECT_EQ((std::array<uint8_t, 3>{after.red, after.green, after.blue}), kTargetMarker);
        } else {
            want.push_back("Unable to find target!");
            EXPECT_EQ(after.x, before.x);
            EXPECT_EQ(after.z, before.z);
        }
        if (s.mode == kTargetFirst) {
            want.push_back(FirstPointText(after));
            if (s.ok)
                first = after;
        } else {
            ASSERT_TRUE(first);
            want.push_back(SecondPointText(after, *first));
        }
        EXPECT_EQ(said, want);
        EXPECT_EQ(view.PickMode(), s.modeAfter);
    }
    // No drawn point with that running index.
    said.clear();
    view.AnswerPick(100000);
    EXPECT_EQ(said, std::vector<std::string>{"Error retrieving point information, please try again!"});
}

// The first start, without a layer file: the maximised window says that no layer is loaded and
// where to load one, and the layer dialog's colour buttons keep readable labels on their black.
TEST(RuveFirstStart, TheEmptyViewSaysWhereToStartAndTheColourLabelsAreReadable)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    ScopedKvdRoot root;
    LayerStore store(1000);
    EXPECT_FALSE(store.ReadLayerFile());
    LoadingBuilder builder(store);
    CMainFrame frame(store, builder);
    builder.frame = &frame;
    frame.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    frame.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame.View().isValid() && frame.View().FramesPainted() > 0; }));
    EXPECT_TRUE(frame.View().Hint().startsWith("No layer is loaded.")) << frame.View().Hint().toStdString();
    guitest::SpinFor(100);
    const QImage shot = frame.grab().toImage();
    shot.save(guitest::ScreenshotPath("ruve_first_start.png"));
    // The hint is drawn: light pixels in the view's top left, where a black view has none.
    const QPoint at = frame.View().mapTo(&frame, QPoint(0, 0));
    int light = 0;
    for (int y = at.y() + 20; y < at.y() + 60; ++y)
        for (int x = at.x() + 20; x < at.x() + 400; ++x)
            light += qGray(shot.pixel(x, y)) > 128;
    EXPECT_GT(light, 50);

    layerDlg& dialog = frame.LayerDialog();
    dialog.Reload();
    dialog.show();
    guitest::SpinFor(100);
    const QImage dialogShot = dialog.grab().toImage();
    dialogShot.save(guitest::ScreenshotPath("ruve_layer_dialog_first_start.png"));
    // A black button with a light label: both ends of the grey scale inside the button.
    QPushButton* start = dialog.Controls(0).startColour;
    const QRect r(start->mapTo(&dialog, QPoint(0, 0)), start->size());
    int dark = 0, bright = 0;
    for (int y = r.top() + 3; y < r.bottom() - 3; ++y)
        for (int x = r.left() + 3; x < r.right() - 3; ++x) {
            const int g = qGray(dialogShot.pixel(x, y));
            dark += g < 40;
            bright += g > 200;
        }
    EXPECT_GT(dark, 20);
    EXPECT_GT(bright, 10);
    dialog.reject();
}

// A layer file that cannot be written (its name taken by a folder) is reported once when the
// layer dialog is confirmed; the dialog's settings still hold for this run.
TEST_F(RuveWindow, ALayerFileThatCannotBeWrittenIsReported)
{
    const fs::path file = config_records::RecordPath("layers", "lcfg");
    fs::remove(file);
    fs::create_directories(file / "taken");
    messages.clear();
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.Controls(2).intensity->click();
        dialog.accept();  // Perform Updates
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith("ERROR: the layer file ")) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains(QString::fromStdString(file.string())));
    EXPECT_EQ(store->GetSettings(2).stored.ColourMode, 3u);
}
