// ruve's windows with the real point-cloud builder: "Process Raw / Peak" on a recording of the
// simulated sensor aimed at the survey targets builds a layer whose target points lie on
// the scene's hits while the progress moves; LAS and .KLR files open through the same command;
// the builder's dialog shows the recording. Screenshots of the window and of the dialog.
#include "ruve/LayerPicking.h"
#include "ruve/RangerRuve.h"
#include "ruve/window/BuilderMessages.h"
#include "ruve/window/CChildView.h"
#include "ruve/window/CMainFrame.h"
#include "ruve/window/CProgStatusBar.h"
#include "ruve/window/MFPulseDlg.h"
#include "ruve/window/ProcGraphDlg.h"
#include "ruve/window/PtCloudDlg.h"
#include "ruve/window/RangerRuveDlg.h"
#include "ruve/window/layerDlg.h"

#include "point_viewer/window/FileInfoDlg.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/ruve/MessageList.h"
#include "tests/ruve/SurveyTargetLayer.h"
#include "guikit/GraphWidget.h"
#include "processing/KlrWriter.h"
#include "processing/LayerFile.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/support/TempDir.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QLabel>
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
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

    // The command just run handed the builder work (it is busy, or has finished a command since
    // `before`), and the builder finished it within the bound. A command that handed it nothing
    // fails at once instead of waiting out the bound.
    ::testing::AssertionResult BuilderRan(uint64_t before)
    {
        // Idle first: a command finishes (counted) in the same step that makes the builder idle.
        const bool idle = builder->IsIdle();
        if (idle && builder->Finished() == before)
            return ::testing::AssertionFailure() << "the command gave the builder nothing to do; messages: "
                                                 << Listed(messages);
        if (!guitest::WaitUntil([&] { return builder->Finished() > before && builder->IsIdle(); }, kWaitMs))
            return ::testing::AssertionFailure() << "the builder was still busy after " << kWaitMs / 1000 << " s";
        return ::testing::AssertionSuccess();
    }

    static std::string Listed(const std::vector<QString>& texts)
    {
        std::vector<std::string> plain;
        for (const QString& t : texts)
            plain.push_back(t.toStdString());
        return ruvetest::Listed(plain);
    }

    // Pixels of the view that are not the background, every second one in each direction.
    int Lit()
    {
        const QImage image = frame->View().GrabFrame();
        int n = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                n += (image.pixel(x, y) & 0xFFFFFF) != 0;
        return n;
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
        ASSERT_TRUE(BuilderRan(before));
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

// The screens the program is made for: the suite's, and the small one of the viewers.
const QSize kScreen(1280, 1024);
const QSize kSmallScreen(1024, 768);

// The window fits the screen whole (guitest::ExpectFitsTheScreen), and no label is narrower than
// its longest line or word (but those made to be cut, which say so by their size policy); then
// its screenshot.
void ExpectWholeOnTheScreen(QWidget& window, const char* shot, bool maximised = false)
{
    guitest::ExpectFitsTheScreen(window, maximised, [](const QWidget& c) {
        const auto* label = qobject_cast<const QLabel*>(&c);
        if (label && !label->text().isEmpty() && label->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) {
            EXPECT_LE(label->minimumSizeHint().width(), label->width())
                << guitest::Named(c) << " is cut: it needs " << label->minimumSizeHint().width() << " px";
        }
    });
    // The suite's screen keeps the pictures' old names; the small one's are named for it.
    const QSize screen = guitest::ScreenSize();
    std::string name = shot;
    if (screen != kScreen)
        name.insert(name.size() - 4, "_" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()));
    window.grab().save(guitest::ScreenshotPath(name.c_str()));
}

// Runs `open`, which opens a modal window and waits in its event loop: the window, once shown,
// is looked at and closed. The titles of the windows that came up, in order.
std::vector<QString> AnswerModal(const std::function<void()>& open, const std::function<void(QWidget&)>& look)
{
    std::vector<QString> seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        seen.push_back(w->windowTitle());
        look(*w);
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        else
            w->close();
    });
    watcher.start(30);
    open();
    return seen;
}

}  // namespace

// Every window of the program at the size it opens with, on the 1280 x 1024 screen the program
// is made for: the maximised frame (after building a recording of a long name, which the status
// bar shows), the Layer Selection Dialog (with a long file name in every layer), the processing
// graphs dialog from its menu, the matched-filter pulse dialog, the point information dialog,
// the builder's dialog, File Info and the About box. Each fits with its frame, lies on the
// screen and shows every control whole.
// The same test runs again on a 1,024 x 768 screen (BuilderWindowSmall below).
TEST_F(BuilderWindow, EveryWindowFitsA1280By1024Screen)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    if (screen.size() != kScreen && screen.size() != kSmallScreen)
        GTEST_SKIP() << "made for a 1280 x 1024 screen (xvfb-run -a -s '-screen 0 1280x1024x24') or a 1024 x 768 "
                        "one; this one is "
                     << screen.width() << " x " << screen.height();
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->isVisible(); }));
    // A recording of a long name (the longest a layer keeps) built into layer 1, and the same
    // name on every other layer.
    const std::size_t folder = dir.Path().string().size() + 1;
    ASSERT_LT(folder + 40, 127u) << dir.Path();
    const fs::path named = dir.Path() / (std::string(127 - folder - 14, 'n') + "_0315_1200.raw");
    fs::copy_file(raw, named);
    std::string status;
    QObject::connect(frame->Status().Progress(), &QProgressBar::valueChanged, [&](int v) {
        if (v > 0)
            status = frame->Status().StatusText().toStdString();
    });
    Open(0, named);
    ASSERT_EQ(status, named.string());  // shown in the status bar while it was built
    for (unsigned layer = 1; layer < kLayerCount; ++layer)
        store->SetFileName(layer, named.string());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().isValid() && frame->View().FramesPainted() > 0; }));
    ExpectWholeOnTheScreen(*frame, "ruve_screen_frame.png", true);

    frame->runDialog = [&](layerDlg& dialog) {
        dialog.show();
        EXPECT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
        guitest::SpinFor(100);
        ExpectWholeOnTheScreen(dialog, "ruve_screen_layer_dialog.png");
        dialog.reject();
        return dialog.result();
    };
    frame->OnProcessRawPeak();

    const auto menu = [&](const char* text) {
        QAction* found = nullptr;
        for (QAction* a : frame->findChildren<QAction*>())
            if (a->text() == text)
                found = a;
        return found;
    };
    for (const auto& [entry, shot] : {std::pair{"Processing Graphs", "ruve_screen_processing_graphs.png"},
                                      std::pair{"&About mesh...", "ruve_screen_about.png"}}) {
        QAction* action = menu(entry);
        ASSERT_NE(action, nullptr) << entry;
        const std::vector<QString> seen = AnswerModal([&] { action->trigger(); }, [&](QWidget& w) {
            guitest::SpinFor(100);
            ExpectWholeOnTheScreen(w, shot);
        });
        EXPECT_EQ(seen.size(), 1u) << entry << ": " << seen.size() << " windows came up";
    }

    MFPulseDlg pulseDialog(named.string(), 0.5f, 15.0f, pulse);
    pulseDialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return pulseDialog.isVisible(); }));
    guitest::SpinFor(100);
    ExpectWholeOnTheScreen(pulseDialog, "ruve_screen_mf_pulse.png");
    pulseDialog.reject();

    PtCloudDlg& info = frame->View().PointInfoDialog();
    ASSERT_FALSE(Points(0).empty());
    info.SetPoint(Points(0).front());
    info.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return info.isVisible(); }));
    guitest::SpinFor(100);
    ExpectWholeOnTheScreen(info, "ruve_screen_point_information.png");
    info.accept();

    RangerRuveDlg builderDialog(*builder, frame.get(), pulse);
    builderDialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return builderDialog.isVisible(); }));
    builderDialog.ShowLine(20);
    guitest::SpinFor(100);
    ExpectWholeOnTheScreen(builderDialog, "ruve_screen_builder_dialog.png");
    builderDialog.reject();

    bool fileInfoShown = false;
    frame->runFileInfo = [&](pollenar::FileInfoDlg& dialog) {
        dialog.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.isVisible(); }));
        guitest::SpinFor(100);
        ExpectWholeOnTheScreen(dialog, "ruve_screen_file_info.png");
        fileInfoShown = true;
    };
    frame->OnFileInfo();
    EXPECT_TRUE(fileInfoShown);
    EXPECT_TRUE(messages.empty()) << Listed(messages);

    // The box of a refused file of a long name, as the program shows it.
    frame->showMessage = nullptr;
    fs::path refused = named;
    refused.replace_extension(".xyz");
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(refused.string())); };
        dialog.Controls(1).load->click();
        return dialog.result();
    };
    const uint64_t before = builder->Finished();
    const std::vector<QString> seen = AnswerModal([&] { frame->OnProcessRawPeak(); }, [&](QWidget& box) {
        guitest::SpinFor(100);
        ExpectWholeOnTheScreen(box, "ruve_screen_refused_file.png");
    });
    EXPECT_EQ(seen.size(), 1u) << seen.size() << " windows came up";
    EXPECT_TRUE(BuilderRan(before));
}

// Every window of ruve also fits a 1,024 x 768 screen: the test above, run by this binary again
// on an X server of that size.
TEST(BuilderWindowSmall, EveryWindowFitsA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    guitest::ExpectPassedOnScreen(kSmallScreen, "BuilderWindow.EveryWindowFitsA1280By1024Screen");
}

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
    EXPECT_EQ(perTarget.size(), world.Targets().size());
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

// A file refused after another was loaded leaves the program on the loaded one: the title and
// File Info (and the export names) keep to the file the view shows, for a file of a kind the
// program does not take and for one its reader refuses.
TEST_F(BuilderWindow, ARefusedFileLeavesTitleAndFileInfoOnTheLoadedOne)
{
    Open(0, raw);
    const QString title = frame->windowTitle();
    const fs::path unsupported = dir.Path() / "0315_1201.xyz";
    std::ofstream(unsupported) << "1 2 3\n";
    const fs::path broken = dir.Path() / "0315_1202.las";
    std::ofstream(broken) << "LASF but nothing more";
    for (const fs::path& refused : {unsupported, broken}) {
        SCOPED_TRACE(refused.filename().string());
        messages.clear();
        const uint64_t before = builder->Finished();
        frame->runDialog = [&](layerDlg& dialog) {
            dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(refused.string())); };
            dialog.Controls(1).load->click();
            return dialog.result();
        };
        frame->OnProcessRawPeak();
        if (!builder->IsIdle() || builder->Finished() != before) {
            ASSERT_TRUE(BuilderRan(before));
        }
        guitest::SpinFor(100);
        EXPECT_FALSE(messages.empty()) << "the refusal is told";
        EXPECT_EQ(frame->windowTitle(), title);
        std::string listed;
        frame->runFileInfo = [&](pollenar::FileInfoDlg& dialog) { listed = dialog.FileName(); };
        frame->OnFileInfo();
        EXPECT_EQ(listed, raw.string());
    }
}

// The builder's reports passed on to the windows, with the recording changed behind the builder's
// back at a moment chosen by its state: as the build is handed to its thread (the status text,
// after the open and before the builder reads anything), or once it has announced the line of
// `percent` (the change falls between two lines' reads, on the builder's own thread). It also
// keeps, for each message, whether the layer built from the lines read had been handed to the
// view before it.
struct ChangeAt final : BuilderReports {
    BuilderReports& to;
    std::function<void()> change;
    int percent = -1;  // -1: at the hand-over
    bool changed = false;
    bool linesRead = false, published = false;
    std::vector<bool> publishedAtMessage;

    explicit ChangeAt(BuilderReports& windows) : to(windows) {}
    void Change()
    {
        if (!changed && change) {
            change();
            changed = true;
        }
    }
    void Progress(unsigned p) override
    {
        if (percent >= 0 && p >= static_cast<unsigned>(percent))
            Change();
        if (p > 0) {
            linesRead = true;
            published = false;
        }
        to.Progress(p);
    }
    void LayersChanged() override
    {
        published = linesRead;
        to.LayersChanged();
    }
    void LookAt(float x, float y, float z) override { to.LookAt(x, y, z); }
    void StatusText(const std::string& text) override
    {
        if (percent < 0)
            Change();
        to.StatusText(text);
    }
    void Message(const std::string& text) override
    {
        publishedAtMessage.push_back(published);
        to.Message(text);
    }
};

// Files cut short or inconsistent with their headers, opened as the user does, with the real
// message boxes: each file raises one box saying what could not be read, never one inside another, and its layer holds
// what the file holds. The first raw case is shown on the maximised window as a screenshot.
TEST_F(BuilderWindow, ACutOrInconsistentFileRaisesOneMessageBox)
{
    frame->showMessage = nullptr;  // the boxes the program shows
    // What the windows hear, in order: a box about a recording comes after its layer.
    auto* windows = new BuilderMessages(*frame);
    ChangeAt order(*windows);
    builder->SetReports(&order);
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
        bool layerBeforeBox;  // a recording whose lines were read: its layer comes before its box
    } cases[] = {
        {"recording cut at 10.5 of 40 lines", copy(raw, "cut.partial.raw", header + record * 21 / 2), true, true},
        {"header of 65,535 lines over 3", claims, true, true},
        {"recording cut inside its first line", copy(raw, "first.partial.raw", header + record / 2), false, false},
        {".KLR file cut in half", copy(klr, "half.KLR", fs::file_size(klr) / 2), true, false},
        {"LAS file cut in half", copy(las, "half.las", fs::file_size(las) / 2), true, false},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes = 0;
        deepest = 0;
        order.linesRead = order.published = false;
        order.publishedAtMessage.clear();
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
        ASSERT_TRUE(BuilderRan(before));
        ASSERT_TRUE(guitest::WaitUntil([&] { return open.empty(); })) << open.size() << " message box(es) still open";
        guitest::SpinFor(300);
        EXPECT_TRUE(builder->IsIdle());
        // Each says once what it could not read.
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(deepest, 1);
        if (c.somePoints) {
            EXPECT_FALSE(Points(0).empty());
        }
        if (c.layerBeforeBox) {
            ASSERT_EQ(order.publishedAtMessage.size(), 1u);
            EXPECT_TRUE(order.publishedAtMessage[0]) << "the box came before the layer was handed to the view";
        }
    }
    builder->SetReports(windows);
    EXPECT_TRUE(shot.isEmpty());  // grabbed
    // Behind the boxes the view never claimed that no layer was loaded.
    for (const QString& hint : hints)
        EXPECT_FALSE(hint.startsWith("No layer")) << hint.toStdString();
}

// A recording changed while layer 1 is built from it, at a moment chosen by the builder's state:
// cut after 10 of its 40 lines (one message that names the file and counts the lines the layer
// holds and the lines lost, not the reader's bare "reading line 10 failed"); replaced by another
// recording (of other lines) as the build is handed over or midway (told once, the layer built
// whole from the file that was opened). Touched midway, or with a copy of its own bytes renamed
// over it, it says nothing and the layer is as built from the recording left alone. Every message comes
// after the layer it speaks of is handed to the view.
TEST_F(BuilderWindow, ARecordingChangedWhileItIsBuiltIsToldOnceByItsBytes)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    auto* windows = new BuilderMessages(*frame);
    ChangeAt changer(*windows);
    constexpr uint64_t kLines = 40;
    constexpr uint64_t kKept = 10;
    const uint64_t header = sizeof(RawFileHeader);
    const uint64_t record = (fs::file_size(raw) - header - sizeof(RawTrailer)) / kLines;
    // Line i is announced as (i + 1) / 40 of the build before it is read.
    const int midway = static_cast<int>((kKept + 1.0) / kLines * 100.0);
    // Another recording of the tank, of 20 lines over other angles, to rename over the one built.
    const fs::path other = dir.Path() / "other.raw";
    {
        devices::SyntheticRecordingOptions o;
        o.points = 120;
        o.lines = 20;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        o.seed = 11;
        devices::SyntheticRecording generator(world, o);
        ASSERT_TRUE(generator.Write(other));
    }
    const auto renameOver = [](const fs::path& from, const fs::path& path) {
        const fs::path next = path.string() + ".next";
        fs::copy_file(from, next);
        fs::rename(next, path);
    };
    enum class What { Nothing, Cut, Touch, SameBytes, Replace, Rewrite };
    const struct {
        const char* name;
        What what;
        int percent;
        const char* said;  // after "The recording <path>"; empty: no message
    } cases[] = {
        // The builder's first build in a process has been seen to keep 8 returns of 4,799 more
        // than its later builds of the same bytes: the layer left alone is built second, as the
        // layers it is compared with are.
        {"cut midway", What::Cut, midway, " was cut while layer 1 was built from it ("},
        {"left alone", What::Nothing, -1, ""},
        {"touched midway", What::Touch, midway, ""},
        {"same bytes midway", What::SameBytes, midway, ""},
        {"replaced at hand-over", What::Replace, -1,
         " was replaced by another file while layer 1 was built from it: the layer holds the points of 40 of its 40 "
         "scan lines, 0 are lost; they are the recording's as it was opened."},
        {"replaced midway", What::Replace, midway,
         " was replaced by another file while layer 1 was built from it: the layer holds the points of 40 of its 40 "
         "scan lines, 0 are lost; they are the recording's as it was opened."},
        // Cut to half and written back to its size with other lines (copies of the first half's),
        // the header kept, before the build reads them: the bytes read are the file's now, and
        // the write itself tells it.
        {"cut and written back at hand-over", What::Rewrite, -1,
         " was written to after it was opened, before layer 1 was built from it: the layer holds the points of 40 of "
         "its 40 scan lines, 0 are lost; they are the recording's as it was written then, not as it was opened."},
    };
    std::vector<DisplayPoint> whole;  // the layer built from the recording left alone
    const auto sameLayer = [&](const std::vector<DisplayPoint>& built) -> ::testing::AssertionResult {
        if (built.size() != whole.size())
            return ::testing::AssertionFailure() << built.size() << " points, not " << whole.size();
        for (std::size_t i = 0; i < built.size(); ++i) {
            const DisplayPoint& a = built[i];
            const DisplayPoint& b = whole[i];
            if (a.x != b.x || a.y != b.y || a.z != b.z || a.scanLine != b.scanLine || a.range != b.range)
                return ::testing::AssertionFailure() << "point " << i << " of line " << a.scanLine << " at " << a.x
                                                     << ", " << a.y << ", " << a.z << ", not of line " << b.scanLine
                                                     << " at " << b.x << ", " << b.y << ", " << b.z;
        }
        return ::testing::AssertionSuccess();
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.Path() / ("changed_while_built_" + std::to_string(n++) + ".raw");
        fs::copy_file(raw, path);
        const uint64_t cutBytes = header + kKept * record + record / 3;
        changer.changed = false;
        changer.linesRead = changer.published = false;
        changer.publishedAtMessage.clear();
        changer.percent = c.percent;
        changer.change = [&, path] {
            switch (c.what) {
                case What::Nothing: break;
                case What::Cut: fs::resize_file(path, cutBytes); break;
                case What::Touch: fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); break;
                case What::SameBytes: renameOver(path, path); break;
                case What::Replace: renameOver(other, path); break;
                case What::Rewrite: {
                    const uint64_t size = fs::file_size(path);
                    const uint64_t half = header + kLines / 2 * record;
                    std::string bytes(size, '\0');
                    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
                    fs::resize_file(path, half);
                    std::ofstream out(path, std::ios::binary | std::ios::app);
                    out.write(bytes.data() + header, static_cast<std::streamsize>(half - header));
                    out.write(bytes.data() + 2 * half - header, static_cast<std::streamsize>(size - (2 * half - header)));
                    break;
                }
            }
        };
        messages.clear();
        builder->SetReports(&changer);
        Open(0, path);
        builder->SetReports(windows);
        EXPECT_TRUE(changer.changed);
        ASSERT_TRUE(guitest::WaitUntil([&] { return !c.said[0] || !messages.empty(); }));
        guitest::SpinFor(200);
        if (!c.said[0]) {
            EXPECT_TRUE(messages.empty()) << Listed(messages);
            if (c.what == What::Nothing) {
                whole = Points(0);
                EXPECT_FALSE(whole.empty());
            } else {
                EXPECT_TRUE(sameLayer(Points(0))) << "the layer is not the recording's as it was opened";
            }
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << Listed(messages);
        ASSERT_EQ(changer.publishedAtMessage.size(), 1u);
        EXPECT_TRUE(changer.publishedAtMessage[0]) << "the message came before the layer was handed to the view";
        const std::string said = messages[0].toStdString();
        if (c.what == What::Cut) {
            EXPECT_EQ(said, "The recording " + path.string() + " was cut while layer 1 was built from it (" +
                                std::to_string(fs::file_size(raw)) + " bytes then, " + std::to_string(cutBytes) +
                                " now): the layer holds the points of 10 of its 40 scan lines, 30 are lost (reading "
                                "line 10 failed).");
            EXPECT_FALSE(Points(0).empty());
            for (const DisplayPoint& p : Points(0))
                EXPECT_LT(p.scanLine, kKept);
            frame->grab().save(guitest::ScreenshotPath("ruve_cut_while_built.png"));
        } else if (c.what == What::Rewrite) {
            EXPECT_EQ(said, "The recording " + path.string() + c.said);
            EXPECT_FALSE(sameLayer(Points(0))) << "the layer is of the bytes written, not of those opened";
        } else {
            EXPECT_EQ(said, "The recording " + path.string() + c.said);
            EXPECT_TRUE(sameLayer(Points(0))) << "the layer is not the recording's as it was opened";
            if (c.percent < 0)
                frame->grab().save(guitest::ScreenshotPath("ruve_replaced_at_hand_over.png"));
        }
    }
}

// The status bar and its tool tip keep the path being built by characters: a CJK path of 112
// characters (336 bytes) whole, and a longer text cut at 255 characters, never inside one.
TEST_F(BuilderWindow, TheStatusBarKeepsThePathByCharacters)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    const std::string folder = dir.Path().string() + "/";
    const std::size_t folderChars = QString::fromStdString(folder).toUcs4().size();
    ASSERT_LT(folderChars, 60u) << folder;
    // A folder and a file name (each below the 255 bytes a name may have).
    std::string sub, name;
    const std::size_t letters = 112 - folderChars - 5;
    for (std::size_t i = 0; i < letters; ++i)
        (i < letters / 2 ? sub : name) += "\xE5\x9C\xB0";  // U+5730, three bytes in UTF-8
    fs::create_directories(folder + sub);
    const fs::path named = folder + sub + "/" + name + ".raw";
    ASSERT_EQ(QString::fromStdString(named.string()).toUcs4().size(), 112);
    ASSERT_GT(named.string().size(), 255u);
    fs::copy_file(raw, named);
    QString status, tip;
    QObject::connect(frame->Status().Progress(), &QProgressBar::valueChanged, [&](int v) {
        if (v > 0) {
            status = frame->Status().StatusText();
            tip = frame->Status().StatusToolTip();
        }
    });
    Open(0, named);
    EXPECT_EQ(status.toStdString(), named.string());
    EXPECT_EQ(tip.toStdString(), named.string());

    // Longer than the frame keeps: the first 255 characters, whole.
    BuilderMessages direct(*frame);
    std::string longer;
    for (int i = 0; i < 300; ++i)
        longer += "\xF0\xA0\x80\x80";  // U+20000, four bytes in UTF-8
    direct.StatusText(longer);
    direct.Progress(50);
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->Status().StatusText().startsWith(QChar(0xD840)); }));
    const QString shown = frame->Status().StatusText();
    EXPECT_EQ(shown.toUcs4().size(), 255);
    EXPECT_FALSE(shown.contains(QChar(0xFFFD)));
    EXPECT_EQ(shown, QString::fromStdString(longer).left(510));
    EXPECT_EQ(frame->Status().StatusToolTip(), shown);
    frame->grab().save(guitest::ScreenshotPath("ruve_status_cjk_path.png"));
}

// Layer 1 drawn, layer 2 switched on and empty (its range window lets nothing through): the hint
// that says why layer 2 is empty never stands over layer 1's points; it is the view's tool tip.
// With layer 1 switched off the view is black, and the hint stands over it.
TEST_F(BuilderWindow, AnEmptyLayersHintNeverCoversAnotherLayersPoints)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    Open(0, raw);
    ASSERT_FALSE(Points(0).empty());
    ASSERT_TRUE(guitest::WaitUntil([&] { return Lit() > 100; }));
    {
        std::lock_guard hold(store->Lock());
        ::LayerSettings& s = store->GetSettings(1).stored;
        s.Enabled = 1;
        s.RangeMin = 0.0f;
        s.RangeMax = 0.0f;
    }
    const auto hintLabel = [&]() -> QLabel* {
        for (QLabel* label : frame->View().findChildren<QLabel*>())
            if (!label->text().isEmpty() && label->text() == frame->View().Hint())
                return label;
        return nullptr;
    };
    frame->View().OnLayersChanged();
    ASSERT_TRUE(frame->View().Hint().startsWith("Layer 2 shows no points")) << frame->View().Hint().toStdString();
    QLabel* label = hintLabel();
    EXPECT_FALSE(frame->View().HintShown());
    EXPECT_TRUE(label == nullptr || !label->isVisible()) << "the hint stands over layer 1's points";
    EXPECT_EQ(frame->View().toolTip(), frame->View().Hint());
    guitest::SpinFor(200);
    frame->grab().save(guitest::ScreenshotPath("ruve_empty_layer_2_over_layer_1.png"));

    {
        std::lock_guard hold(store->Lock());
        store->GetSettings(0).stored.Enabled = 0;
    }
    frame->View().OnLayersChanged();
    EXPECT_TRUE(frame->View().HintShown());
    label = hintLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    guitest::SpinFor(200);
    frame->grab().save(guitest::ScreenshotPath("ruve_empty_layer_2_alone.png"));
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
    ASSERT_EQ(said.size(), 1u) << ruvetest::Listed(said);
    EXPECT_EQ(said[0], FirstPointText(*moved));
    EXPECT_EQ(view.PickMode(), kTargetSecond);
    view.SetLookAt(static_cast<float>(target.centre.x), static_cast<float>(target.centre.y),
                   static_cast<float>(target.centre.z));
    view.update();
    guitest::SpinFor(300);
    frame->grab().save(guitest::ScreenshotPath("ruve_target_pick.png"));
}

// The layer dialog's changes hold even when the file it chose is refused, and the view shows
// them at once, behind the box that says why. The refusal leaves the loaded layers as they were:
// a layer left on is still drawn under the box; a layer switched off in the same dialog is no
// longer drawn, and the view says the layers are switched off, not that none is loaded. The
// same without a file (Perform Updates); then the hint is followed and the points come back.
// The maximised window, as the program starts.
TEST_F(BuilderWindow, ARefusedFileStillAppliesTheDialogsOtherChanges)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    Open(0, raw);
    const std::size_t loaded = Points(0).size();
    ASSERT_GT(loaded, 100u);
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().isValid() && Lit() > 100; })) << Lit() << " pixels lit";
    const fs::path xyz = dir.Path() / "points.xyz";
    std::ofstream(xyz) << "1.0 2.0 3.0\n";
    const std::string off = "Every layer is switched off: layer 1 holds " + std::to_string(loaded) + " points.";
    const struct {
        const char* name;
        bool switchOff;  // layer 1's Enabled box clicked off in the dialog
        bool refused;    // a file chosen that cannot be opened, else Perform Updates
        const char* shot;
    } cases[] = {
        {"refused file, layer 1 left on", false, true, "ruve_refused_file_layer_on.png"},
        {"refused file, layer 1 switched off", true, true, "ruve_refused_file_layer_off.png"},
        {"layer 1 switched off, Perform Updates", true, false, "ruve_layer_switched_off.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        // What the view draws and says while the refusal box is up.
        std::optional<int> litUnderBox;
        QString hintUnderBox;
        frame->showMessage = [&](const QString& t) {
            messages.push_back(t);
            litUnderBox = Lit();
            hintUnderBox = frame->View().Hint();
            frame->grab().save(guitest::ScreenshotPath(c.shot));
        };
        uint64_t before = builder->Finished();
        frame->runDialog = [&](layerDlg& dialog) {
            if (c.switchOff)
                dialog.Controls(0).enabled->click();
            if (c.refused) {
                dialog.browseForFile = [&] { return std::optional<QString>(QString::fromStdString(xyz.string())); };
                dialog.Controls(1).load->click();
            } else {
                dialog.accept();  // Perform Updates
            }
            return dialog.result();
        };
        frame->OnProcessRawPeak();
        ASSERT_EQ(messages.size(), c.refused ? 1u : 0u) << Listed(messages);
        if (c.refused) {
            ASSERT_TRUE(litUnderBox);
            EXPECT_TRUE(messages[0].contains("points.xyz")) << messages[0].toStdString();
            if (c.switchOff) {
                EXPECT_EQ(*litUnderBox, 0) << "pixels of the switched-off layer still drawn under the refusal box";
                EXPECT_TRUE(hintUnderBox.startsWith(QString::fromStdString(off))) << hintUnderBox.toStdString();
            } else {
                EXPECT_GT(*litUnderBox, 100) << "the loaded layer is not drawn under the refusal box";
                EXPECT_EQ(hintUnderBox.toStdString(), "");
            }
        }
        ASSERT_TRUE(BuilderRan(before));
        EXPECT_EQ(Points(0).size(), loaded);  // still loaded
        if (!c.switchOff) {
            EXPECT_GT(Lit(), 100);
            EXPECT_EQ(frame->View().Hint().toStdString(), "");
            continue;
        }
        EXPECT_TRUE(guitest::WaitUntil([&] {
            return Lit() == 0 && frame->View().Hint().startsWith(QString::fromStdString(off));
        })) << Lit() << " pixels still lit; the view says: " << frame->View().Hint().toStdString();
        EXPECT_TRUE(frame->View().Hint().contains("Enabled box")) << frame->View().Hint().toStdString();
        if (!c.refused)
            frame->grab().save(guitest::ScreenshotPath(c.shot));
        // The hint followed: layer 1 switched on again with Perform Updates.
        before = builder->Finished();
        frame->runDialog = [&](layerDlg& dialog) {
            dialog.Controls(0).enabled->click();
            dialog.accept();
            return dialog.result();
        };
        frame->OnProcessRawPeak();
        ASSERT_TRUE(BuilderRan(before));
        EXPECT_TRUE(guitest::WaitUntil([&] { return Lit() > 100 && frame->View().Hint().isEmpty(); }))
            << Lit() << " pixels lit after switching on; the view says: " << frame->View().Hint().toStdString();
    }
}

// A first start as the user meets it, in the maximised window (no layer file: black colours,
// window 0 to 0): the first build holds no point, so the hint sends the user to set the window
// and load the file again (Perform Updates has nothing to show); one who presses Perform Updates
// anyway is told to load the file again; loaded again, the points are black on black and the
// hint names the colours; chosen, the points are seen and the view says nothing more.
TEST_F(BuilderWindow, FollowingTheHintsOfAFirstStartShowsThePoints)
{
    frame->setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    for (unsigned layer = 0; layer < kLayerCount; ++layer)
        store->GetSettings(layer).stored = ::LayerSettings{};
    Open(0, raw);
    ASSERT_TRUE(Points(0).empty());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("range window is 0.00 to 0.00 m"); }))
        << frame->View().Hint().toStdString();
    EXPECT_TRUE(frame->View().Hint().contains("load the file again with its layer's Load File button"))
        << frame->View().Hint().toStdString();
    EXPECT_FALSE(frame->View().Hint().contains("or press Perform Updates")) << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_empty_window.png"));
    // The window set, Perform Updates alone.
    uint64_t before = builder->Finished();
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.Controls(0).rangeMin->setValue(0.5);
        dialog.Controls(0).rangeMax->setValue(15);
        dialog.accept();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_TRUE(BuilderRan(before));
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("Load the file again"); }))
        << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_window_set.png"));
    // Loaded again: points, but black on black.
    Open(0, raw);
    ASSERT_FALSE(Points(0).empty());
    ASSERT_TRUE(guitest::WaitUntil([&] { return frame->View().Hint().contains("drawn in black on the black view"); }))
        << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_black_points.png"));
    // Colours the black view shows, Perform Updates.
    before = builder->Finished();
    frame->runDialog = [&](layerDlg& dialog) {
        dialog.Model().SetValue(0, LayerControl::StartColour, 0x0000FFFFu);
        dialog.Model().SetValue(0, LayerControl::EndColour, 0x00FFFFFFu);
        dialog.accept();
        return dialog.result();
    };
    frame->OnProcessRawPeak();
    ASSERT_TRUE(BuilderRan(before));
    EXPECT_TRUE(guitest::WaitUntil([&] { return Lit() > 100 && frame->View().Hint().isEmpty(); }))
        << Lit() << " pixels lit; the view says: " << frame->View().Hint().toStdString();
    frame->grab().save(guitest::ScreenshotPath("ruve_first_start_points.png"));
    EXPECT_TRUE(messages.empty()) << Listed(messages);
}
