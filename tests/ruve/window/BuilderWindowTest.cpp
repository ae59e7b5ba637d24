// ruve's windows with the real point-cloud builder: "Process Raw / Peak" on a recording of the
// simulated sensor aimed at the four survey targets builds a layer whose target points lie on
// the scene's hits while the progress moves; LAS and .KLR files open through the same command;
// the builder's dialog shows the recording. Screenshots of the window and of the dialog.
#include "ruve/LayerPicking.h"
#include "ruve/RangerRuve.h"
#include "ruve/window/BuilderMessages.h"
#include "ruve/window/CChildView.h"
#include "ruve/window/CMainFrame.h"
#include "ruve/window/CProgStatusBar.h"
#include "ruve/window/RangerRuveDlg.h"
#include "ruve/window/layerDlg.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/ruve/SurveyTargetLayer.h"
#include "guikit/GraphWidget.h"
#include "processing/KlrWriter.h"
#include "processing/LayerFile.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 240'000;  // a build under the sanitizers on a loaded machine

struct BuilderWindow : ::testing::Test {
    std::unique_ptr<ScopedKvdRoot> root;
    TempDir dir;
    devices::SimWorld world;
    std::vector<devices::SyntheticShot> shots;
    fs::path pulse, raw;
    std::unique_ptr<LayerStore> store;
    std::unique_ptr<RangerRuve> builder;
    std::unique_ptr<CMainFrame> frame;
    std::vector<QString> messages;
    std::set<int> progress;

    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        root = std::make_unique<ScopedKvdRoot>();
        fs::create_directories(config_records::RecordPath("layers", "lcfg").parent_path());
        pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        world.LoadTestTank();
        raw = Recording();
        store = std::make_unique<LayerStore>(300'000);
        for (unsigned layer = 0; layer < kLayerCount; ++layer) {
            ::LayerSettings& s = store->GetSettings(layer).stored;
            s.StartColour = 0x0000FFFFu;  // yellow to white by range
            s.EndColour = 0x00FFFFFFu;
            s.ColourMode = 1;
            s.PointSize = 2;
            s.ShowSaturated = 1;
            s.RangeMin = 0.5f;
            s.RangeMax = 15.0f;
            s.ClutterOn = 0;
        }
        builder = std::make_unique<RangerRuve>(*store, nullptr, dir.Path() / "laserscan.cfg", pulse);
        frame = std::make_unique<CMainFrame>(*store, *builder);
        builder->SetReports(new BuilderMessages(*frame));
        frame->showMessage = [this](const QString& t) { messages.push_back(t); };
        QObject::connect(frame->Status().Progress(), &QProgressBar::valueChanged, [this](int v) { progress.insert(v); });
        frame->resize(1024, 768);
        frame->show();
    }

    void TearDown() override
    {
        if (builder) {
            builder->StopAndWait();
            builder->SetReports(nullptr);
        }
        frame.reset();
        builder.reset();
    }

    fs::path Recording()
    {
        double azMin = 90, azMax = -90, elMin = 90, elMax = -90;
        for (const devices::SurveyTarget& t : world.Targets()) {
            double az = 0, el = 0;
            devices::SimWorld::AnglesToward(t.centre, world.WaterIndex(), az, el);
            azMin = std::min(azMin, az - 2), azMax = std::max(azMax, az + 2);
            elMin = std::min(elMin, el - 2), elMax = std::max(elMax, el + 2);
        }
        devices::SyntheticRecordingOptions o;
        o.points = 120;
        o.lines = 40;
        o.azStartDeg = azMin;
        o.azStopDeg = azMax;
        o.elStartDeg = elMin;
        o.elStopDeg = elMax;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        devices::SyntheticRecording generator(world, o);
        const fs::path path = dir.Path() / "0315_1200.raw";
        std::string error;
        EXPECT_TRUE(generator.Write(path, &error, [&](uint32_t, std::span<const devices::SyntheticShot> line) {
            shots.insert(shots.end(), line.begin(), line.end());
            return true;
        })) << error;
        return path;
    }

    // The layer dialog's Load File of `layer` with `path`, then the command's work; waits until
    // the builder is idle and its posted messages are handled.
    void Open(unsigned layer, const fs::path& path)
    {
        const uint64_t before = builder->Finished();
        frame->runDialog = [&](layerDlg& dialog) {
            dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(path.string())); };
            dialog.Controls(layer).load->click();
            return dialog.result();
        };
        frame->OnProcessRawPeak();
        ASSERT_TRUE(guitest::WaitUntil([&] { return builder->Finished() > before && builder->IsIdle(); }, kWaitMs));
        guitest::SpinFor(200);
        EXPECT_EQ(frame->windowTitle(), QString("KVD View     %1").arg(QString::fromStdString(path.string())));
    }

    // A .KLR file of `lines` lines (line angles `lineStep` degrees apart) of `perLine` points at
    // 3 m, their angles `step` degrees apart; empty when it could not be written.
    fs::path WriteKlr(const char* name, uint16_t lines, int perLine, float lineStep, float step)
    {
        const fs::path path = dir.Path() / name;
        RawFileHeader h{};
        h.Processing.RefractiveIndex = 1.34;
        h.Scanner.Lines = lines;
        KlrWriter out;
        bool ok = out.Open(path, h);
        for (uint16_t line = 0; ok && line < lines; ++line) {
            ok = out.BeginLine(line, line * lineStep);
            std::vector<KlrWritePoint> pts;
            for (int k = 0; k < perLine; ++k)
                pts.push_back({3.0f, -step * perLine / 2.0f + k * step, 200, false});
            ok = ok && out.Write(pts);
        }
        ok = ok && out.Commit();
        EXPECT_TRUE(ok) << out.Error();
        return ok ? path : fs::path();
    }

    std::vector<DisplayPoint> Points(unsigned layer)
    {
        std::lock_guard hold(store->Lock());
        const auto span = store->Points(layer).Points();
        return {span.begin(), span.end()};
    }
};

}  // namespace

TEST_F(BuilderWindow, ProcessRawPeakBuildsTheTargetsWhereTheSceneHasThem)
{
    Open(0, raw);
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    const std::vector<DisplayPoint> points = Points(0);
    ASSERT_GT(points.size(), 40u * 60);
    std::map<std::pair<uint32_t, long>, const devices::SyntheticShot*> byAngle;
    for (const devices::SyntheticShot& s : shots)
        byAngle[{s.line, std::lround(-s.angles.azimuthDeg * 1000)}] = &s;
    std::map<std::string, int> perTarget;
    double worst = 0.0;
    for (const DisplayPoint& p : points) {
        const auto it = byAngle.find({p.scanLine, std::lround(p.elevation * 1000)});
        ASSERT_NE(it, byAngle.end());
        const devices::RayHit hit = world.Cast(it->second->angles.azimuthDeg, it->second->angles.elevationDeg);
        if (!hit.hit || hit.surface.rfind("target", 0) != 0)
            continue;
        ++perTarget[hit.surface];
        worst = std::max(worst, std::hypot(p.x - hit.point.x, p.y - hit.point.y, p.z - hit.point.z));
    }
    EXPECT_EQ(perTarget.size(), 4u);
    EXPECT_LT(worst, 0.02);
    // The progress moved through the build and came back to 0.
    EXPECT_GT(progress.size(), 5u);
    EXPECT_TRUE(progress.count(100));
    EXPECT_EQ(frame->Status().Progress()->value(), 0);
    // The view drew the layer.
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().isValid() && frame->View().FramesPainted() > 0; }));
    const QImage image = frame->View().GrabFrame();
    int lit = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            lit += (image.pixel(x, y) & 0xFFFFFF) != 0;
    EXPECT_GT(lit, 100);
    frame->grab().save(guitest::ScreenshotPath("ruve_builder_raw_build.png"));

    // The builder's dialog (no command opens it) shows the recording and a line's ranges.
    RangerRuveDlg dialog(*builder, frame.get(), pulse);
    dialog.show();
    dialog.StartEdit()->setText("0.5");  // the user's window for the graphs
    dialog.EndEdit()->setText("15");
    dialog.ShowLine(20);
    EXPECT_TRUE(dialog.windowTitle().startsWith("KVD View Dialog: Processing File: "));
    EXPECT_GT(dialog.HeaderList()->count(), 5);
    guitest::SpinFor(200);
    dialog.grab().save(guitest::ScreenshotPath("ruve_builder_dialog.png"));
    dialog.reject();
}

TEST_F(BuilderWindow, LasAndKlrFilesOpenIntoLayers)
{
    // A LAS file: three points.
    const fs::path las = dir.Path() / "three.las";
    {
        LasExtent e;
        e.minX = -1, e.maxX = 1, e.minY = 2, e.maxY = 4, e.minZ = -1, e.maxZ = 1, e.count = 3;
        LasFile out;
        ASSERT_TRUE(out.OpenWrite(las, e));
        ASSERT_TRUE(out.WritePoint(-1, 2, -1, 100, false, 1, 1));
        ASSERT_TRUE(out.WritePoint(0, 3, 0, 200, false, 1, 1));
        ASSERT_TRUE(out.WritePoint(1, 4, 1, 300, false, 1, 1));
        ASSERT_TRUE(out.Close());
    }
    Open(1, las);
    EXPECT_EQ(Points(1).size(), 3u);
    // A .KLR file: two lines of five points.
    const fs::path klr = WriteKlr("two.KLR", 2, 5, 1.0f, 1.0f);
    Open(2, klr);
    EXPECT_EQ(Points(2).size(), 10u);
    EXPECT_TRUE(messages.empty());
    frame->grab().save(guitest::ScreenshotPath("ruve_builder_point_files.png"));
}

// Files cut short or inconsistent with their headers, opened as the user does, with the real
// message boxes: each file raises one box saying what could not be read, never one inside another, and its layer holds
// what the file holds. The first raw case is shown on the maximised window as a screenshot.
TEST_F(BuilderWindow, ACutOrInconsistentFileRaisesOneMessageBox)
{
    frame->showMessage = nullptr;  // the boxes the program shows
    // Maximised, as the program starts (without a window manager: the screen's whole area).
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->isVisible(); }));
    // Every visible message box: counted once, grabbed with the screen for the first case, then
    // answered.
    int boxes = 0, deepest = 0;
    std::set<QMessageBox*> open;
    QStringList hints;  // what the view said behind each box
    QString shot;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        std::set<QMessageBox*> now;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                now.insert(box);
        deepest = std::max(deepest, static_cast<int>(now.size()));
        for (QMessageBox* box : now) {
            if (!open.count(box)) {
                ++boxes;
                hints.push_back(frame->View().Hint());
                if (!shot.isEmpty()) {
                    QApplication::processEvents();
                    QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
                    shot.clear();
                }
            }
            // Answered at every tick it is still shown: a box answered before its own event loop
            // started stays open, and would hold the test until its time-out.
            box->accept();
        }
        open = now;
    });
    watcher.start(30);

    const uint64_t header = sizeof(RawFileHeader);
    const uint64_t record = (fs::file_size(raw) - header - sizeof(RawTrailer)) / 40;
    const auto copy = [&](const fs::path& from, const char* name, uint64_t bytes) {
        const fs::path to = dir.Path() / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::resize_file(to, bytes);
        return to;
    };
    const fs::path claims = copy(raw, "claims.partial.raw", header + 3 * record);
    {
        std::fstream f(claims, std::ios::binary | std::ios::in | std::ios::out);
        const uint16_t lines = 65535;
        f.seekp(offsetof(RawFileHeader, Scanner) + offsetof(ScannerCFG, Lines));
        f.write(reinterpret_cast<const char*>(&lines), 2);
    }
    const fs::path klr = WriteKlr("cut.KLR", 40, 50, 0.2f, 0.2f);
    const fs::path las = dir.Path() / "cut.las";
    {
        LasExtent e;
        e.minX = -1, e.maxX = 1, e.minY = 2, e.maxY = 4, e.minZ = -1, e.maxZ = 1, e.count = 2000;
        LasFile out;
        ASSERT_TRUE(out.OpenWrite(las, e));
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(out.WritePoint(-1 + i * 0.001, 3, 0, 100, false, 1, 1));
        ASSERT_TRUE(out.Close());
    }
    const struct {
        const char* name;
        fs::path path;
        bool somePoints;
    } cases[] = {
        {"recording cut at 10.5 of 40 lines", copy(raw, "cut.partial.raw", header + record * 21 / 2), true},
        {"header of 65,535 lines over 3", claims, true},
        {"recording cut inside its first line", copy(raw, "first.partial.raw", header + record / 2), false},
        {".KLR file cut in half", copy(klr, "half.KLR", fs::file_size(klr) / 2), true},
        {"LAS file cut in half", copy(las, "half.las", fs::file_size(las) / 2), true},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes = 0;
        deepest = 0;
        if (first)
            shot = guitest::ScreenshotPath("ruve_cut_recording.png");
        first = false;
        const uint64_t before = builder->Finished();
        frame->runDialog = [&](layerDlg& dialog) {
            dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(c.path.string())); };
            dialog.Controls(0).load->click();
            return dialog.result();
        };
        frame->OnProcessRawPeak();
        guitest::WaitUntil([&] { return builder->Finished() > before && builder->IsIdle(); }, kWaitMs);
        ASSERT_TRUE(guitest::WaitUntil([&] { return open.empty(); }, kWaitMs));
        guitest::SpinFor(300);
        EXPECT_TRUE(builder->IsIdle());
        // Each says once what it could not read.
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(deepest, 1);
        if (c.somePoints) {
            EXPECT_FALSE(Points(0).empty());
        }
    }
    EXPECT_TRUE(shot.isEmpty());  // grabbed
    // Behind the boxes the view never claimed that no layer was loaded.
    for (const QString& hint : hints)
        EXPECT_FALSE(hint.startsWith("No layer")) << hint.toStdString();
}

// A layer whose range window is empty (as at a first start): the build gives no point and the
// view says why and where to set the window; no message box.
TEST_F(BuilderWindow, AnEmptyRangeWindowIsNamedInTheView)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    store->GetSettings(0).stored.RangeMin = 0.0f;
    store->GetSettings(0).stored.RangeMax = 0.0f;
    Open(0, raw);
    EXPECT_TRUE(Points(0).empty());
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("range window is 0.00 to 0.00 m"); }))
        << frame->View().Hint().toStdString();
    EXPECT_TRUE(frame->View().Hint().contains("Layer Selection Dialog"));
    guitest::SpinFor(200);
    frame->grab().save(guitest::ScreenshotPath("ruve_empty_range_window.png"));
}

// Target 1 on a survey plate as the builder makes it: a pick off the plate's centre moves to the
// centre (within a centimetre), marked, with the edges the fit used marked; the first point's
// box gives the centre. Screenshot of the window with the plate.
TEST_F(BuilderWindow, TargetPickSnapsToTheSurveyPlatesCentre)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    const devices::SurveyTarget target = world.Targets().at(2);
    devices::SyntheticRecordingOptions o = ruvetest::AimedAt(target, world.WaterIndex());
    o.receiverGain = 2.0;
    o.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, o);
    const fs::path path = dir.Path() / "target.raw";
    ASSERT_TRUE(generator.Write(path));
    Open(0, path);
    ASSERT_TRUE(messages.empty()) << messages.front().toStdString();

    // A drawn point on the plate, 8 cm right of and 8 cm above its centre.
    uint32_t n = 0;
    double best = 1e9;
    {
        std::lock_guard hold(store->Lock());
        const std::vector<DisplayPoint*> table = BuildPointTable(*store);
        for (uint32_t i = 0; i < table.size(); ++i) {
            const DisplayPoint& p = *table[i];
            const double d = std::hypot(p.x - (target.centre.x + 0.08), p.y - target.centre.y, p.z - (target.centre.z + 0.08));
            if (d < best)
                best = d, n = i;
        }
    }
    ASSERT_LT(best, 0.05);
    CChildView& view = frame->View();
    std::vector<std::string> said;
    view.messageBox = [&](const QString& text, bool) {
        said.push_back(text.toStdString());
        return true;
    };
    view.SetPickMode(kTargetFirst);
    view.AnswerPick(n);
    std::optional<DisplayPoint> moved;
    {
        std::lock_guard hold(store->Lock());
        if (const DisplayPoint* p = FindPointByRunningIndex(*store, n))
            moved = *p;
    }
    ASSERT_TRUE(moved);
    EXPECT_LT(std::hypot(moved->x - target.centre.x, moved->y - target.centre.y, moved->z - target.centre.z), 0.01);
    EXPECT_EQ((std::array<uint8_t, 3>{moved->red, moved->green, moved->blue}), kTargetMarker);
    ASSERT_EQ(said.size(), 1u) << said.back();
    EXPECT_EQ(said[0], FirstPointText(*moved));
    EXPECT_EQ(view.PickMode(), kTargetSecond);
    view.SetLookAt(static_cast<float>(target.centre.x), static_cast<float>(target.centre.y),
                   static_cast<float>(target.centre.z));
    view.update();
    guitest::SpinFor(300);
    frame->grab().save(guitest::ScreenshotPath("ruve_target_pick.png"));
}

// The layer dialog's changes hold even when the file it chose is refused: a layer switched off
// in the same dialog stops being drawn, and the view says that no layer is loaded only when it
// shows none.
TEST_F(BuilderWindow, ARefusedFileStillAppliesTheDialogsOtherChanges)
{
    Open(0, raw);
    const auto lit = [&] {
        const QImage image = frame->View().GrabFrame();
        int n = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                n += (image.pixel(x, y) & 0xFFFFFF) != 0;
        return n;
    };
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().isValid() && lit() > 100; }));
    const fs::path xyz = dir.Path() / "points.xyz";
    std::ofstream(xyz) << "1.0 2.0 3.0\n";
    const uint64_t before = builder->Finished();
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(xyz.string())); };
        dialog.Controls(0).enabled->click();  // layer 1 off
        dialog.Controls(1).load->click();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_EQ(messages.size(), 1u);  // the refusal
    ASSERT_TRUE(guitest::WaitUntil([&] { return builder->Finished() > before && builder->IsIdle(); }, kWaitMs));
    EXPECT_TRUE(guitest::WaitUntil([&] { return lit() == 0; })) << lit() << " pixels still lit";
    EXPECT_TRUE(frame->View().Hint().startsWith("No layer is loaded")) << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_refused_file_layer_off.png"));
}

// A first start as the user meets it (no layer file: black colours, window 0 to 0): each hint
// the view gives is followed in the window, and each step's view either shows points or says
// what keeps it black.
TEST_F(BuilderWindow, FollowingTheHintsOfAFirstStartShowsThePoints)
{
    for (unsigned layer = 0; layer < kLayerCount; ++layer)
        store->GetSettings(layer).stored = ::LayerSettings{};
    Open(0, raw);
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("range window is 0.00 to 0.00 m"); }))
        << frame->View().Hint().toStdString();
    // The window set, Perform Updates.
    uint64_t before = builder->Finished();
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.Controls(0).rangeMin->setValue(0.5);
        dialog.Controls(0).rangeMax->setValue(15);
        dialog.accept();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_TRUE(guitest::WaitUntil([&] { return builder->Finished() > before && builder->IsIdle(); }, kWaitMs));
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("Load the file again"); }))
        << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_window_set.png"));
    // Loaded again: points, but black on black.
    Open(0, raw);
    ASSERT_FALSE(Points(0).empty());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("drawn in black on the black view"); }))
        << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_black_points.png"));
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
}
