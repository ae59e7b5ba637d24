// Files that are cut, or that disagree with their own headers, opened in Pollenar as a user opens
// them (the first argument, the real processing manager, the poll's timer): each load says once
// what it could not read, naming the file, and leaves a view that shows what the file held. The
// message boxes are counted; a screenshot of the frame is kept for each case.
#include "point_viewer/engines/ProcessingManager.h"
#include "point_viewer/files/LasFile.h"
#include "point_viewer/view/PointPicking.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"
#include "point_viewer/window/CProgStatusBar.h"
#include "point_viewer/window/PtCloudApp.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "platform/PathMap.h"
#include "processing/RawFormat.h"
#include "processing/ScanProcessor.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/point_viewer/window/FrameShot.h"
#include "tests/point_viewer/window/TankLayers.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

template <class T>
void Patch(const fs::path& file, std::size_t at, T value)
{
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(at));
    io.write(reinterpret_cast<const char*>(&value), sizeof value);
}

constexpr std::size_t kScanner = offsetof(RawFileHeader, Scanner);
constexpr std::size_t kDigitizer = offsetof(RawFileHeader, Digitizer);

// A recording of the simulated tank, 40 lines of 90 points.
void WriteTank(const fs::path& raw, uint8_t scanMode = 0)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options = tanktest::TankRecording();
    options.scanMode = scanMode;
    devices::SyntheticRecording generator(world, options);
    std::string error;
    ASSERT_TRUE(generator.Write(raw, &error)) << error;
}

// A LAS file of a 100 x 100 grid of points, 1 cm apart, 3 m in front of the scanner.
void WriteGridLas(const fs::path& path)
{
    std::vector<ProcessedPoint> points;
    for (int i = 0; i < 10000; ++i) {
        ProcessedPoint p;
        p.x = 0.01f * static_cast<float>(i % 100) - 0.5f;
        p.y = 3.0f;
        p.z = 0.01f * static_cast<float>(i / 100) - 0.5f;
        p.valid = 1;
        points.push_back(p);
    }
    LasFile las;
    ASSERT_TRUE(las.OpenWrite(path, LasFile::ComputeBounds<ProcessedPoint>(points)));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ProcessedPoint& p = points[i];
        ASSERT_TRUE(las.WritePoint(p.x, p.y, p.z, 400.0f, i == 0 || i + 1 == points.size(), 0.0, 0.0, false));
    }
    ASSERT_TRUE(las.Close());
}

// The layout of the tank recording's line records (scan mode 0): head (18 bytes), line angle
// (float), n per-line floats, W time offsets (double), W values (float), then the samples.
struct TankLines {
    RawFileHeader header{};
    RawLineLayout layout;
    uint64_t record = 0;
    explicit TankLines(const fs::path& raw)
    {
        std::ifstream in(raw, std::ios::binary);
        in.read(reinterpret_cast<char*>(&header), sizeof header);
        layout = RawLineLayout::FromHeader(header);
        record = layout.RecordSize();
    }
    std::size_t Line(uint32_t line) const { return sizeof(RawFileHeader) + line * record; }
    std::size_t TimeOffset(uint32_t line, uint32_t w) const { return Line(line) + 22 + 4 * layout.Points + 8 * w; }
};

// The LAS 1.2 public header's fields that the cases below change.
constexpr std::size_t kLasPointCount = 107;
constexpr std::size_t kLasXOffset = 155;

class DamagedFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        pulse = dir.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        ASSERT_TRUE(tanktest::WriteTankLayerFile());
    }

    // Opens the file as Pollenar's first argument and waits until every job of its load ended
    // and its messages arrived.
    void Open(const fs::path& file)
    {
        job = std::make_unique<ProcessingManager>(ManagerOptions{2, 1500, 1500, pulse});
        ASSERT_TRUE(job->Start());
        app = std::make_unique<PtCloudApp>(*job, 100'000);
        app->SetMessageHandler([this](const QString& text) { messages.push_back(text.toStdString()); });
        ASSERT_TRUE(app->InitInstance({QString::fromStdString(file.string())}));
        CMainFrame& frame = *app->Frame();
        ASSERT_TRUE(guitest::WaitUntil([&] { return frame.isVisible() && frame.View()->FramesPainted() > 0; }));
        ASSERT_TRUE(guitest::WaitUntil(
            [&] {
                return !app->Loads().CommandLinePending() && !job->IsProcessing() && !app->Loads().RawPassPending() &&
                       !app->Loads().LasLoadRunning();
            },
            120000));
        // Late messages and the last recolouring have their chance.
        guitest::SpinFor(1500);
    }

    // The camera is whole and the frame shows something besides the background.
    void ExpectUsableView(const char* screenshot)
    {
        CMainFrame& frame = *app->Frame();
        const auto& camera = frame.View()->Camera();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isfinite(camera.lap[i])) << i;
            EXPECT_TRUE(std::isfinite(camera.eye[i])) << i;
        }
        EXPECT_TRUE(std::isfinite(camera.distance));
        guitest::SpinFor(300);
        const QImage picture = frame.View()->GrabFrame();
        int lit = 0;
        for (int y = 0; y < picture.height(); y += 2)
            for (int x = 0; x < picture.width(); x += 2)
                lit += (picture.pixel(x, y) & 0xFFFFFFu) != 0 ? 1 : 0;
        EXPECT_GT(lit, 100) << "the view is black";
        const QImage shot = messages.empty() ? shots::FrameShot(frame)
                                             : shots::FrameShotWithMessage(frame, QString::fromStdString(messages[0]));
        shot.save(guitest::ScreenshotPath(screenshot));
    }

    uint32_t ShownPoints()
    {
        PtArray& layer = *app->Store().Points(0);
        std::lock_guard lock(layer.Mutex());
        uint32_t shown = 0;
        uint32_t nonFinite = 0;
        for (const ProcessedPoint& p : layer.Points()) {
            nonFinite += std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) ? 0 : 1;
            shown += p.valid ? 1 : 0;
        }
        EXPECT_EQ(nonFinite, 0u) << "points without a position in the layer";
        return shown;
    }

    TempDir dir;
    ScopedKvdRoot root;
    fs::path pulse;
    std::unique_ptr<ProcessingManager> job;
    std::unique_ptr<PtCloudApp> app;
    std::vector<std::string> messages;
};

std::string Joined(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& t : texts)
        all += "[" + t + "] ";
    return all;
}

}  // namespace

TEST_F(DamagedFile, ARecordingCutToHalfItsLinesShowsThemAndSaysSoOnce)
{
    const fs::path raw = dir.Path() / "0315_1200.raw";
    WriteTank(raw);
    RawFileHeader header;
    {
        std::ifstream in(raw, std::ios::binary);
        in.read(reinterpret_cast<char*>(&header), sizeof header);
    }
    const uint64_t record = RawLineLayout::FromHeader(header).RecordSize();
    fs::resize_file(raw, sizeof(RawFileHeader) + 20 * record + record / 3);
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(raw.string()), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("20 of the 40"), std::string::npos) << messages[0];
    EXPECT_GT(ShownPoints(), 500u);
    ExpectUsableView("pollenar_cut_recording.png");
}

TEST_F(DamagedFile, ARecordingWithoutPointsPerLineIsRefusedOnce)
{
    const fs::path raw = dir.Path() / "0315_1201.raw";
    WriteTank(raw);
    Patch<uint16_t>(raw, kScanner + offsetof(ScannerCFG, PointsPerLine), 0);
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(raw.string()), std::string::npos) << messages[0];
    EXPECT_EQ(ShownPoints(), 0u);
    ExpectUsableView("pollenar_no_points_per_line_recording.png");
}

TEST_F(DamagedFile, ARecordingWithHalfItsSamplesIsRefusedOnceAndNeverBlanksTheView)
{
    const fs::path raw = dir.Path() / "0315_1202.raw";
    WriteTank(raw);
    Patch<uint16_t>(raw, kDigitizer + offsetof(DigitizerCFG, NumSamples), 300);
    Open(raw);
    // Every line after the first starts inside another: the file is refused, once.
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(raw.string()), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("does not match"), std::string::npos) << messages[0];
    ShownPoints();
    ExpectUsableView("pollenar_half_samples_recording.png");
    // Ctrl+R brings the default view back with a whole camera.
    app->Frame()->View()->ResetView();
    const auto& camera = app->Frame()->View()->Camera();
    EXPECT_TRUE(std::isfinite(camera.distance));
}

TEST_F(DamagedFile, AScanModeTwoRecordingShowsItsQuickPointsWithoutAMessage)
{
    const fs::path raw = dir.Path() / "0315_1203.raw";
    WriteTank(raw, 2);
    Open(raw);
    EXPECT_TRUE(messages.empty()) << Joined(messages);
    EXPECT_GT(ShownPoints(), 500u);
    ExpectUsableView("pollenar_mode2_recording.png");
}

TEST_F(DamagedFile, ALasFileCutMidRecordShowsItsWholeRecordsAndSaysSoOnce)
{
    const fs::path las = dir.Path() / "grid.las";
    WriteGridLas(las);
    const uintmax_t full = fs::file_size(las);
    fs::resize_file(las, full - 20 * 4000 - 7);  // 5,999 whole records and part of one more
    Open(las);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(las.string()), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("5999 of the 10000"), std::string::npos) << messages[0];
    EXPECT_EQ(app->Store().GetPointCount(0), 5999u);
    ExpectUsableView("pollenar_cut_las.png");
}

// Every load that leaves the view empty says why, in one message naming the file.
TEST_F(DamagedFile, ARecordingWithoutAFiniteTimeOffsetSaysSoInsteadOfAnEmptyView)
{
    const fs::path raw = dir.Path() / "0315_1207.raw";
    WriteTank(raw);
    const TankLines lines(raw);
    const uint32_t waveforms = lines.layout.Waveforms;
    for (uint32_t line = 0; line < lines.header.Scanner.Lines; ++line)
        for (uint32_t w = 0; w < waveforms; ++w)
            Patch<double>(raw, lines.TimeOffset(line, w), std::nan(""));
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(raw.string()), std::string::npos) << messages[0];
    const std::string all = std::to_string(waveforms * lines.header.Scanner.Lines);
    EXPECT_NE(messages[0].find("All " + all + " of the " + all + " waveforms"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("no finite time offset"), std::string::npos) << messages[0];
    EXPECT_EQ(ShownPoints(), 0u);
    shots::FrameShotWithMessage(*app->Frame(), QString::fromStdString(messages[0]))
        .save(guitest::ScreenshotPath("pollenar_nan_time_offsets.png"));
}

// A recording whose waveforms but 40 have no finite time offset (of the middle line's middle):
// the view shows what the 40 give, and the message, in the window and on standard error in
// grab mode (which saves its picture and exits 0), counts the others and names why they are
// not shown.
void KeepFewTimeOffsets(const fs::path& f, uint32_t kept)
{
    WriteTank(f);
    const TankLines lines(f);
    const uint32_t middle = lines.header.Scanner.Lines / 2, first = lines.layout.Waveforms / 2 - kept / 2;
    for (uint32_t line = 0; line < lines.header.Scanner.Lines; ++line)
        for (uint32_t w = 0; w < lines.layout.Waveforms; ++w)
            if (line != middle || w < first || w >= first + kept)
                Patch<double>(f, lines.TimeOffset(line, w), std::nan(""));
}

TEST_F(DamagedFile, AFewFiniteTimeOffsetsAreShownAndTheRestCountedInTheWindowAndInGrabMode)
{
    const fs::path raw = dir.Path() / "0315_1209.raw";
    KeepFewTimeOffsets(raw, 40);
    const TankLines lines(raw);
    const uint64_t waveforms = uint64_t{lines.header.Scanner.Lines} * lines.layout.Waveforms;
    const std::string said =
        std::to_string(waveforms - 40) + " of the " + std::to_string(waveforms) + " waveforms of " + raw.string();
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(said), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("have no finite time offset"), std::string::npos) << messages[0];
    const uint32_t shown = ShownPoints();
    EXPECT_GT(shown, 0u);
    EXPECT_LE(shown, 40u);
    shots::FrameShotWithMessage(*app->Frame(), QString::fromStdString(messages[0]))
        .save(guitest::ScreenshotPath("pollenar_few_finite_time_offsets.png"));
#ifdef POLLENAR_PATH
    const fs::path calibratedPulse = ScanProcessor::DefaultPulseFile();
    fs::create_directories(calibratedPulse.parent_path());
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(calibratedPulse));
    const fs::path picture = dir.Path() / "few.png";
    const ProgramRun run = RunWithKvdRoot("timeout",
                                          "-k 10 200 env ASAN_OPTIONS=detect_leaks=0 KVD_POLLENAR_GRAB=" +
                                              nodetools::Quote(picture.string()) + " " +
                                              nodetools::Quote(POLLENAR_PATH) + " " + nodetools::Quote(raw.string()),
                                          root.Path(), "few.log");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::istringstream out(run.output);
    std::string line;
    int told = 0;
    while (std::getline(out, line))
        told += line.find(said) != std::string::npos && line.find("have no finite time offset") != std::string::npos;
    EXPECT_EQ(told, 1) << run.output;
    const QImage saved(QString::fromStdString(picture.string()));
    ASSERT_FALSE(saved.isNull());
    saved.save(guitest::ScreenshotPath("pollenar_few_finite_time_offsets_grab.png"));
#endif
}

// Lines whose angle is no number give points without a position: the merge of the raw pass
// drops them and counts them; the rest of the recording is shown.
TEST_F(DamagedFile, PointsOfLinesWithoutAnAngleAreDroppedAndCounted)
{
    const fs::path raw = dir.Path() / "0315_1208.raw";
    WriteTank(raw);
    const TankLines lines(raw);
    for (uint32_t line = 10; line < 20; ++line)
        Patch<float>(raw, lines.Line(line) + 18, std::nanf(""));
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(raw.string()), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("have no finite position"), std::string::npos) << messages[0];
    EXPECT_GT(ShownPoints(), 500u);
    ExpectUsableView("pollenar_lines_without_angle.png");
}

TEST_F(DamagedFile, LasFilesThatShowNothingSayWhy)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<const char*> said;
    };
    const std::vector<Case> cases = {
        {"declares_none.las", [](const fs::path& f) { Patch<uint32_t>(f, kLasPointCount, 0); },
         {"declares 0 points", "10000 records follow it"}},
        {"empty.las",
         [](const fs::path& f) {
             Patch<uint32_t>(f, kLasPointCount, 0);
             fs::resize_file(f, fs::file_size(f) - 20 * 10000);
         },
         {"holds no points"}},
        // Georeferenced coordinates: the points lie some 500 km from the scanner.
        {"georeferenced.las", [](const fs::path& f) { Patch<double>(f, kLasXOffset, 500000.0); },
         {"None of the 10000 points", "range window 0.50 to 15.00 m", "their ranges run from 499999.50 to 500000.50 m",
          "lie 500.0 km or more from the scanner, as georeferenced ones do", "and none shows them"}},
        {"cut_in_header.las", [](const fs::path& f) { fs::resize_file(f, 150); },
         {"is cut short", "150 bytes end inside the 227-byte LAS header"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path las = dir.Path() / c.name;
        WriteGridLas(las);
        c.damage(las);
        messages.clear();
        Open(las);
        EXPECT_EQ(messages.size(), 1u) << Joined(messages);
        if (messages.size() != 1u) {
            app.reset();
            job.reset();
            continue;
        }
        EXPECT_NE(messages[0].find(las.string()), std::string::npos) << messages[0];
        for (const char* text : c.said)
            EXPECT_NE(messages[0].find(text), std::string::npos) << messages[0];
        // No advice to set a window that cannot reach the points, in the message or the view.
        EXPECT_EQ(messages[0].find("Range Min"), std::string::npos) << messages[0];
        EXPECT_EQ(app->Frame()->View()->Notice().toStdString().find("Range Min"), std::string::npos);
        EXPECT_EQ(ShownPoints(), 0u);
        shots::FrameShotWithMessage(*app->Frame(), QString::fromStdString(messages[0]))
            .save(guitest::ScreenshotPath((std::string("pollenar_las_") + c.name + ".png").c_str()));
        app.reset();
        job.reset();
    }
}

// A layer whose every point is saturated, loaded while its Saturated box is unticked: the load
// itself is whole (no message), and the view says why it shows nothing, counting the points,
// until the box is ticked.
TEST_F(DamagedFile, ASaturatedLayerWithSaturatedUntickedSaysWhyTheViewIsEmpty)
{
    ASSERT_TRUE(tanktest::WriteTankLayerFile(/*showSaturated=*/false));
    const fs::path las = dir.Path() / "saturated.las";
    {
        LasFile file;
        LasExtent extent;
        extent.minX = -0.5f, extent.maxX = 0.5f, extent.minY = extent.maxY = 3.0f, extent.minZ = -0.5f, extent.maxZ = 0.5f;
        ASSERT_TRUE(file.OpenWrite(las, extent));
        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE(file.WritePoint(0.01 * (i % 100) - 0.5, 3.0, 0.01 * (i / 100) - 0.5, 900.0f, false, 0.0, 0.0, true));
        ASSERT_TRUE(file.Close());
    }
    Open(las);
    EXPECT_TRUE(messages.empty()) << Joined(messages);
    EXPECT_EQ(ShownPoints(), 10000u) << "the points are loaded, only not drawn";
    CChildView& view = *app->Frame()->View();
    const std::string notice = view.Notice().toStdString();
    EXPECT_NE(notice.find("Layer 1 shows none of its 10000 points: all 10000 points are saturated and Saturated is "
                          "unticked."),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Tick its Saturated box"), std::string::npos) << notice;
    guitest::SpinFor(300);
    shots::FrameShot(*app->Frame()).save(guitest::ScreenshotPath("pollenar_saturated_layer_unticked.png"));
    // Ticked, the points show and the notice goes.
    app->Store().GetLayer(0)->stored.ShowSaturated = 1;
    app->Recolour(0);
    EXPECT_TRUE(view.Notice().isEmpty()) << view.Notice().toStdString();
    ExpectUsableView("pollenar_saturated_layer_ticked.png");
}

// A clean recording of the tank, loaded with the clutter filter on at 5 cm (as start-up sets it)
// and no SNR limit: the load says nothing (the file is whole), and the view counts what it shows
// of the layer's points and what the clutter filter left out, naming that filter (not the SNR
// limit, which is off).
TEST_F(DamagedFile, TheViewCountsThePointsTheClutterFilterLeftOut)
{
    const fs::path raw = dir.Path() / "0315_1200.raw";
    WriteTank(raw);
    {
        LayerStore configured(1);
        ASSERT_TRUE(configured.ReadLayerFile(nullptr));
        configured.GetLayer(0)->stored.ClutterOn = 1;
        configured.GetLayer(0)->stored.ClutterMinDistance = 0.05;
        configured.GetLayer(0)->stored.SnrLimit = 0.0f;
        ASSERT_TRUE(configured.WriteLayerFile());
    }
    Open(raw);
    EXPECT_TRUE(messages.empty()) << Joined(messages);
    uint32_t held = 0, shown = 0, clutter = 0;
    {
        PtArray& layer = *app->Store().Points(0);
        std::lock_guard lock(layer.Mutex());
        for (const ProcessedPoint& p : layer.Points()) {
            ++held;
            shown += p.valid ? 1 : 0;
            clutter += !p.valid && p.range >= 0.5f && p.range <= 15.0f ? 1 : 0;
        }
    }
    ASSERT_GT(clutter, 0u) << "the clutter filter leaves none of the tank's points out";
    ASSERT_GT(shown, 0u);
    CChildView& view = *app->Frame()->View();
    const std::string notice = view.Notice().toStdString();
    EXPECT_EQ(notice.rfind("Layer 1 shows " + std::to_string(shown) + " of its " + std::to_string(held) + " points: ", 0),
              0u)
        << notice;
    EXPECT_NE(notice.find(std::to_string(clutter) + (clutter == 1 ? " point is" : " points are") +
                          " left out by its clutter filter (no close neighbour within 0.050 m)."),
              std::string::npos)
        << notice;
    EXPECT_EQ(notice.find("SNR"), std::string::npos) << notice;
    guitest::SpinFor(300);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    shots::FrameShot(*app->Frame())
        .save(guitest::ScreenshotPath(("pollenar_clutter_count_" + std::to_string(screen.width()) + "x" +
                                       std::to_string(screen.height()) + ".png")
                                          .c_str()));
    // Every point shown again (as with the filter off), the count goes.
    {
        PtArray& layer = *app->Store().Points(0);
        std::lock_guard lock(layer.Mutex());
        for (ProcessedPoint& p : layer.Points())
            p.valid = 1;
    }
    app->Store().GetLayer(0)->stored.ClutterOn = 0;
    app->Recolour(0);
    EXPECT_TRUE(view.Notice().isEmpty()) << view.Notice().toStdString();
}

TEST(DamagedFileSmall, TheClutterCountFitsA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "DamagedFile.TheViewCountsThePointsTheClutterFilterLeftOut");
}

// In the program, on the tank's recording: a survey-target pick on the far wall finds no target,
// says so, and the measurement takes the picked point where it is.
TEST_F(DamagedFile, ATargetPickOnThePlainWallKeepsThePointAndSaysSo)
{
    const fs::path raw = dir.Path() / "0315_1209.raw";
    WriteTank(raw);
    Open(raw);
    ASSERT_TRUE(messages.empty()) << Joined(messages);
    CChildView& view = *app->Frame()->View();
    std::vector<std::string> asked;
    view.messageBox = [&](const QString& text, bool) {
        asked.push_back(text.toStdString());
        return true;
    };
    // The far wall's point nearest (1.635, 9.0, -0.6), away from every plate, looked at from
    // close by. (The finder's own tests pick every part of a denser tank scan.)
    std::optional<ProcessedPoint> wall;
    const auto off = [](const ProcessedPoint& p) { return std::hypot(p.x - 1.635f, p.z + 0.6f); };
    {
        PtArray& layer = *app->Store().Points(0);
        std::lock_guard lock(layer.Mutex());
        for (const ProcessedPoint& p : layer.Points())
            if (p.valid && p.y > 8.5f && (!wall || off(p) < off(*wall)))
                wall = p;
    }
    ASSERT_TRUE(wall) << "the scan holds no point of the far wall";
    ViewCamera& camera = view.Camera();
    camera.lap = {wall->x, wall->y, wall->z};
    camera.azimuth = std::atan2(-static_cast<double>(wall->y), -static_cast<double>(wall->x));
    camera.elevation = 0.0;
    camera.distance = 2.0;
    camera.UpdateEyePoint();
    app->Renderer().MarkDirty(-1);
    const int before = view.FramesPainted();
    view.Redraw();
    ASSERT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > before; }));
    const QPoint middle(view.ClientWidth() / 2, view.ClientHeight() / 2);
    const std::optional<uint32_t> k = view.PickAt(middle);
    ASSERT_TRUE(k);
    const ProcessedPoint picked = *app->Renderer().FindDisplayedPoint(*k);
    ASSERT_GT(picked.y, 8.5f);
    view.SetDblClickMode(kLeicaRuler1);
    view.DoubleClickAt(middle);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "Unable to find target!");
    // The pick measured where it was made, not moved.
    EXPECT_EQ(asked[1], FirstPointText(picked.x, picked.y, picked.z));
    EXPECT_FALSE(view.TargetCentreMarker());
    shots::FrameShotWithMessage(*app->Frame(), QString::fromStdString(asked[0]))
        .save(guitest::ScreenshotPath("pollenar_target_pick_on_wall.png"));
}

TEST_F(DamagedFile, FilesCutInsideTheirHeadersAreRefusedOnce)
{
    const fs::path las = dir.Path() / "short.las";
    WriteGridLas(las);
    fs::resize_file(las, 150);
    const fs::path raw = dir.Path() / "0315_1206.raw";
    WriteTank(raw);
    fs::resize_file(raw, 300);
    for (const fs::path& file : {las, raw}) {
        SCOPED_TRACE(file.string());
        messages.clear();
        Open(file);
        ASSERT_EQ(messages.size(), 1u) << Joined(messages);
        EXPECT_NE(messages[0].find(file.string()), std::string::npos) << messages[0];
        app.reset();
        job.reset();
    }
}

TEST_F(DamagedFile, AMissingFileAndAnOlderRecordingGetTheirOwnMessages)
{
    const fs::path missing = dir.Path() / "gone.raw";
    Open(missing);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_EQ(messages[0], "ERROR opening playback file: " + missing.string());
    ExpectUsableView("pollenar_missing_recording.png");
}

TEST_F(DamagedFile, AVersionFourRecordingIsAskedToBeConverted)
{
    const fs::path raw = dir.Path() / "0315_1204.raw";
    WriteTank(raw);
    Patch<uint16_t>(raw, 0, 4);
    Open(raw);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_EQ(messages[0], "ERROR: Loading file - convert to version 3.0 before use\n" + raw.string());
}

TEST_F(DamagedFile, PointsWithoutAFinitePositionNeverReachTheLayerOrTheCamera)
{
    // An x scale factor no float can take: every point off the x offset lands at infinity.
    const fs::path las = dir.Path() / "overflow.las";
    WriteGridLas(las);
    constexpr std::size_t kXScale = 131;  // LAS 1.2 public header
    Patch<double>(las, kXScale, 1e300);
    Open(las);
    ASSERT_EQ(messages.size(), 1u) << Joined(messages);
    EXPECT_NE(messages[0].find(las.string()), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("have no finite position"), std::string::npos) << messages[0];
    EXPECT_LT(app->Store().GetPointCount(0), 10000u);
    ShownPoints();
    ExpectUsableView("pollenar_overflowing_las.png");
}

// The picture the program saves for demos (KVD_POLLENAR_GRAB) shows the recording's points
// filling the view, not a speck in its middle: the coloured points' box spans at least half the
// view's width or height and stays inside the view.
TEST_F(DamagedFile, TheSavedPictureFramesTheCloud)
{
#ifndef POLLENAR_PATH
    GTEST_SKIP() << "the program's path is not known to this build";
#else
    const fs::path raw = dir.Path() / "0315_1205.raw";
    WriteTank(raw);
    const fs::path picture = dir.Path() / "pollenar.png";
    // The leaks the X and GL libraries leave at exit are not this test's subject.
    const ProgramRun run = RunWithKvdRoot("env",
                                          "ASAN_OPTIONS=detect_leaks=0 KVD_POLLENAR_GRAB=" +
                                              nodetools::Quote(picture.string()) + " " +
                                              nodetools::Quote(POLLENAR_PATH) + " " + nodetools::Quote(raw.string()),
                                          root.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull());
    // The view lies between the toolbar and the status bar; the legend and mode lines sit in its
    // upper left corner, so the points are looked for to their right and below.
    // The rows of the view's notice at its foot (the count of what the filters left out), whose
    // box is the dark yellow of many pixels of a row, are not looked at.
    const int top = 120, bottom = image.height() - 40, left = 120;
    std::vector<bool> notice(static_cast<size_t>(image.height()), false);
    for (int y = top; y < bottom; ++y) {
        int box = 0;
        for (int x = left; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            box += std::abs(qRed(c) - qGreen(c)) <= 8 && qRed(c) >= 25 && qRed(c) <= 55 && qBlue(c) <= 15 ? 1 : 0;
        }
        // The notice stands at the view's foot: from its box's first row down is the notice.
        notice[static_cast<size_t>(y)] = notice[static_cast<size_t>(y - 1)] || box > (image.width() - left) / 3;
    }
    int x0 = image.width(), x1 = -1, y0 = image.height(), y1 = -1;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < image.width() && !notice[static_cast<size_t>(y)]; ++x) {
            const QRgb c = image.pixel(x, y);
            const int hi = std::max({qRed(c), qGreen(c), qBlue(c)}), lo = std::min({qRed(c), qGreen(c), qBlue(c)});
            if (hi - lo < 100)
                continue;  // black, the grey grid and the white axes
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    ASSERT_GE(x1, x0) << "no coloured point in the picture";
    const double width = double(x1 - x0) / (image.width() - left), height = double(y1 - y0) / (bottom - top);
    ::testing::Test::RecordProperty("cloud_width_percent", static_cast<int>(width * 100));
    ::testing::Test::RecordProperty("cloud_height_percent", static_cast<int>(height * 100));
    EXPECT_GE(std::max(width, height), 0.5) << "the cloud spans " << width << " x " << height << " of the view";
    EXPECT_GT(x0, left + 2);
    EXPECT_LT(x1, image.width() - 3);
    EXPECT_GT(y0, top + 2);
    EXPECT_LT(y1, bottom - 3);
    image.save(guitest::ScreenshotPath("pollenar_saved_picture.png"));
#endif
}

// With KVD_POLLENAR_GRAB, a first file the viewer refuses (before its load starts, or inside the
// processing job) ends the program at once with status 3 and the reason on one line of standard
// error, instead of saving a picture of nothing or waiting for a load that never comes. One run
// of the program per case, each its own test, so a slow start on a loaded machine is borne by
// that case alone.
struct RefusedFile {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* said;
};

void PrintTo(const RefusedFile& c, std::ostream* out) { *out << c.name; }

class GrabModeRefusal : public DamagedFile, public ::testing::WithParamInterface<RefusedFile> {};

void NanTimeOffsets(const fs::path& f)
{
    WriteTank(f);
    const TankLines lines(f);
    for (uint32_t line = 0; line < lines.header.Scanner.Lines; ++line)
        for (uint32_t w = 0; w < lines.layout.Waveforms; ++w)
            Patch<double>(f, lines.TimeOffset(line, w), std::nan(""));
}

const RefusedFile kRefusedFiles[] = {
    {"gone.raw", [](const fs::path&) {}, "ERROR opening playback file"},
    {"0315_1300.raw", [](const fs::path& f) { WriteTank(f); Patch<uint16_t>(f, 0, 4); }, "convert to version 3.0"},
    {"empty.las", [](const fs::path& f) { std::ofstream(f, std::ios::binary); },
     "is empty: its 0 bytes end before the 227-byte LAS header"},
    {"text.las", [](const fs::path& f) { std::ofstream(f) << "x y z\n1 2 3\n"; }, "is not a LAS file"},
    // LAS files the reader opens but that give the view nothing: refused before any load.
    {"cut_in_header.las", [](const fs::path& f) { WriteGridLas(f); fs::resize_file(f, 150); },
     "is cut short: its 150 bytes end inside the 227-byte LAS header"},
    {"declares_none.las", [](const fs::path& f) { WriteGridLas(f); Patch<uint32_t>(f, kLasPointCount, 0); },
     "its header declares 0 points, yet 10000 records follow it"},
    {"0315_1301.raw",
     [](const fs::path& f) { WriteTank(f); Patch<uint16_t>(f, kScanner + offsetof(ScannerCFG, PointsPerLine), 0); },
     "0 points per line"},
    {"0315_1302.raw",
     [](const fs::path& f) { WriteTank(f); Patch<uint16_t>(f, kScanner + offsetof(ScannerCFG, Lines), 65535); },
     "65535 scan lines"},
    {"0315_1303.raw",
     [](const fs::path& f) { WriteTank(f); Patch<uint16_t>(f, kDigitizer + offsetof(DigitizerCFG, NumWaveforms), 65535); },
     ""},
    // Recordings refused inside the processing job.
    {"0315_1304.raw",
     [](const fs::path& f) { WriteTank(f); Patch<uint16_t>(f, kDigitizer + offsetof(DigitizerCFG, NumSamples), 300); },
     "the header does not match the file"},
    {"0315_1305.raw", [](const fs::path& f) { WriteTank(f); fs::resize_file(f, 300); }, "file shorter than the 542-byte raw header"},
    {"0315_1306.raw", NanTimeOffsets, "have no finite time offset"},
    // A first start (no layer file: every layer's range window 0 to 0 m): the recording's own
    // fault is the reason, not the window.
    {"0315_1308.raw",
     [](const fs::path& f) {
         NanTimeOffsets(f);
         fs::remove(config_records::RecordPath("layers", "lcfg"));
     },
     "have no finite time offset"},
    {"one_record.las",
     [](const fs::path& f) {
         WriteGridLas(f);
         uint32_t offset = 0;
         uint16_t length = 0;
         {
             std::ifstream in(f, std::ios::binary);
             in.seekg(96);
             in.read(reinterpret_cast<char*>(&offset), sizeof offset);
             in.seekg(105);
             in.read(reinterpret_cast<char*>(&length), sizeof length);
         }
         fs::resize_file(f, offset + length);
         Patch<uint32_t>(f, kLasPointCount, 0);
     },
     "its header declares 0 points, yet 1 record follows it"},
    // The quick pass takes it; the engines refuse its matched-filter pass.
    {"0315_1307.raw",
     [](const fs::path& f) {
         WriteTank(f);
         Patch<double>(f, offsetof(RawFileHeader, Processing) + offsetof(ProcessingCFG, InterpolationFactor), 0.0);
     },
     "the processing block cannot be processed"},
};

TEST_P(GrabModeRefusal, EndsAtOnceWithItsReasonAndNoPicture)
{
#ifndef POLLENAR_PATH
    GTEST_SKIP() << "the program's path is not known to this build";
#else
    const RefusedFile& c = GetParam();
    // The calibration folder holds the matched-filter pulse: both passes run.
    const fs::path calibratedPulse = ScanProcessor::DefaultPulseFile();
    fs::create_directories(calibratedPulse.parent_path());
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(calibratedPulse));
    const fs::path file = dir.Path() / c.name;
    c.make(file);
    const fs::path picture = dir.Path() / "refused.png";
    // Bounded well inside the run's own time-out: a program that waits for a load, or in a
    // box, is ended (status 124) and this test says so itself.
    constexpr int kBoundSeconds = 200;
    const ProgramRun run = RunWithKvdRoot("timeout",
                                          "-k 10 " + std::to_string(kBoundSeconds) +
                                              " env ASAN_OPTIONS=detect_leaks=0 KVD_POLLENAR_GRAB=" +
                                              nodetools::Quote(picture.string()) + " " +
                                              nodetools::Quote(POLLENAR_PATH) + " " + nodetools::Quote(file.string()),
                                          root.Path(), std::string("refused_") + c.name + ".log");
    ASSERT_NE(run.exitCode, 124) << "Pollenar did not end within " << kBoundSeconds << " s:\n" << run.output;
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // The reason is one line, naming the file and what is wrong with it.
    std::istringstream lines(run.output);
    std::string line;
    bool named = false;
    while (std::getline(lines, line))
        named = named || (line.find(file.string()) != std::string::npos && line.find(c.said) != std::string::npos);
    EXPECT_TRUE(named) << run.output;
    EXPECT_FALSE(fs::exists(picture));
#endif
}

INSTANTIATE_TEST_SUITE_P(DamagedFile, GrabModeRefusal, ::testing::ValuesIn(kRefusedFiles),
                         [](const ::testing::TestParamInfo<RefusedFile>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });
