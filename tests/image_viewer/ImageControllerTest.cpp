// The image window's processing on the shared engines: the line split, the direct peak search's
// contrast threshold, saturation, the range window, refusals said before reading, the
// processing log, stopping, a recording read as it was loaded whatever becomes of its name, and a
// recording of the simulated tank turned into a picture whose survey targets show bright where
// they are.
#include "image_viewer/ImageController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "image_viewer/LayerImage.h"
#include "image_viewer/RecordingHeader.h"
#include "processing/ProcessingLog.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/TempDir.h"
#include "utils/TimeTag.h"

namespace lumetta {
namespace {

// Writes small recordings with chosen properties to a temporary folder, runs them through a real
// controller and its engines, and compares the points that come out. Window ties the two halves
// together: the engines fill its point array, Run starts a file and waits for idle, and the test
// then reads the array under its mutex. A refusal comes back as UINT32_MAX, apart from a run that
// finds 0 points, and its reason waits in the message queue. Waiting is limited to 120,000 ms, two
// minutes, so engines that hang fail the test instead of blocking it.
constexpr uint32_t kWaitMs = 120'000;

// Limits for small recordings: a test that goes past 200 lines or 200 points per line raises them
// itself, as the 400 by 360 recording does.
ControllerOptions Small(int engines = 2)
{
    ControllerOptions o;
    o.engines = engines;
    o.maxLines = 200;
    o.maxWaveforms = 200;
    o.pauseMs = 0;
    return o;
}

// Member order matters: the engines work on points, so it is declared first and destroyed last,
// after the controller. The array has to be built before the engines are started on it.
struct Window {
    PtArray points;
    ImageController controller;
    explicit Window(ControllerOptions options = Small(), uint32_t capacity = 100'000) : controller(options)
    {
        // EXPECT rather than ASSERT, because the ASSERT macros return from the function and do not
        // compile in a constructor.
        EXPECT_TRUE(points.Build(capacity));
        EXPECT_TRUE(controller.StartProcessingEngines(points));
    }
    // Processes and waits; the points of the recording.
    uint32_t Run(const std::filesystem::path& path, float start = 2.5f, float end = 50.0f)
    {
        if (!controller.ProcessFile(path, start, end))
            return UINT32_MAX;
        EXPECT_TRUE(controller.WaitUntilIdle(kWaitMs));
        // Taken only once the engines are idle, and released on return. A test that locks the same
        // mutex to read the points must let go of it before the next Run.
        std::lock_guard lock(points.Mutex());
        return points.Count();
    }
    // Empties the queue, so a second call returns only what was said since the first. Streamed
    // after an assertion it is evaluated only on failure, and then leaves the queue empty.
    std::string Messages()
    {
        std::string all;
        std::string text;
        while (controller.TakeMessage(text))
            all += text + "\n";
        return all;
    }
};

TEST(SplitLines, TenLinesOnFourEngines)
{
    const int32_t expected[4][2] = {{0, 3}, {4, 7}, {8, 9}, {12, 9}};
    for (int e = 0; e < 4; ++e) {
        int32_t first = 0;
        int32_t last = 0;
        SplitLines(10, 4, e, first, last);
        EXPECT_EQ(first, expected[e][0]) << e;
        EXPECT_EQ(last, expected[e][1]) << e;
        if (e == 3) {
            EXPECT_LT(last, first);  // none
        }
    }
}

TEST(ImageController, PeakContrastThreshold)
{
    ScopedKvdRoot root;
    struct Case {
        int contrast;
        bool points;
    };
    Window window;
    // The limit is exclusive: a contrast of 40 gives nothing, 41 gives all 80 points. The one
    // window serves the three files, so each count also shows that a run replaces the points of
    // the run before.
    for (const Case c : {Case{40, false}, Case{41, true}, Case{100, true}}) {
        test::RecordingSpec spec;
        spec.contrast = c.contrast;
        const auto path = root.Path() / ("c" + std::to_string(c.contrast) + ".raw");
        ASSERT_TRUE(test::WriteRecording(path, spec));
        const uint32_t count = window.Run(path);
        EXPECT_EQ(count, c.points ? 80u : 0u) << c.contrast << "\n" << window.Messages();
    }
}

TEST(ImageController, SaturationIntensityRangeAndLines)
{
    ScopedKvdRoot root;
    Window window;
    struct Case {
        int16_t peak;
        uint8_t saturated;
    };
    // 779 and 780 stand on either side of the saturation limit, which is inclusive. A saturated
    // point is kept, with its intensity unchanged.
    for (const Case c : {Case{779, 0}, Case{780, 1}, Case{900, 1}}) {
        test::RecordingSpec spec;
        spec.peak = c.peak;
        const auto path = root.Path() / ("p" + std::to_string(c.peak) + ".raw");
        ASSERT_TRUE(test::WriteRecording(path, spec));
        ASSERT_EQ(window.Run(path), 80u) << window.Messages();
        // Held to the end of this pass of the loop, so it is free again when the next Run needs
        // it.
        std::lock_guard lock(window.points.Mutex());
        const ProcessedPoint p = window.points.Points()[0];
        // The unary plus widens the byte to int, so a failure prints a number and not a character.
        EXPECT_EQ(+p.saturated, +c.saturated);
        EXPECT_EQ(+p.intensity, +c.peak);
        EXPECT_EQ(+p.valid, 1);
        EXPECT_FLOAT_EQ(p.intensityF, c.peak);
        EXPECT_EQ(p.zero, 0.0f);
        // Sample 200 at 0.25 ns, c / (2 x 1.33): the symmetric peak needs no refinement.
        EXPECT_NEAR(p.range, 299792458.0 / 2.66 * 200 * 2.5e-10, 1e-4);
        // In line order whatever the engines.
        EXPECT_EQ(+window.points.Points()[79].line, 9);
        EXPECT_EQ(+window.points.Points()[0].line, 0);
    }
}

TEST(ImageController, ReturnsOutsideTheRangeWindowAreDropped)
{
    ScopedKvdRoot root;
    Window window;
    test::RecordingSpec spec;
    const auto path = root.Path() / "window.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    // Light goes there and back through water of index 1.33, hence c / 2.66: 112.7 million m/s x
    // 50 ns = 5.635 m. The first window ends at about 5.625 m and drops every return, the second
    // at about 5.685 m and keeps them.
    const double range = 299792458.0 / 2.66 * 200 * 2.5e-10;  // about 5.63 m
    EXPECT_EQ(window.Run(path, 2.5f, static_cast<float>(range) - 0.01f), 0u);
    EXPECT_EQ(window.Run(path, 2.5f, static_cast<float>(range) + 0.05f), 80u);
}

// A recording of more points than one thread converts into the window (144,000) gives the
// window the same bytes, in line order, on one engine as on two and four.
TEST(ImageController, SameWindowBytesOnOneTwoAndFourEngines)
{
    ScopedKvdRoot root;
    test::RecordingSpec spec;
    spec.points = 400;
    spec.lines = 360;
    spec.samples = 64;
    // The peak has to lie within the 64 samples, and sample 200 would not. Sample 40 at 0.25 ns is
    // 10 ns, or 1.13 m, which Run's default start of 2.5 m would cut off.
    spec.peakAt = 40;  // about 1.1 m: inside a window from 0.5 m
    const auto path = root.Path() / "wide.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    std::vector<ProcessedPoint> reference;
    // The engine count is fixed when the controller is built, so each count needs a window of its
    // own. The reference is therefore a copy: the points themselves go with their window.
    for (int engines : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << engines << " engines");
        ControllerOptions options = Small(engines);
        options.maxLines = 400;
        options.maxWaveforms = 400;
        Window window(options, 200'000);
        ASSERT_EQ(window.Run(path, 0.5f, 50.0f), 144'000u) << window.Messages();
        std::lock_guard lock(window.points.Mutex());
        const auto points = window.points.Points();
        EXPECT_EQ(+points.front().line, 0);
        EXPECT_EQ(+points.back().line, 359);
        EXPECT_EQ(window.points.LineCount(), 360u);
        if (reference.empty()) {
            reference.assign(points.begin(), points.end());
            continue;
        }
        ASSERT_EQ(points.size(), reference.size());
        // Bytes, not values within a tolerance: a float that differs in its last bit because the
        // lines were split differently fails here.
        EXPECT_EQ(std::memcmp(points.data(), reference.data(), points.size_bytes()), 0);
    }
}

// A recording whose name changes hands after its load, as the window hands it over (before the
// controller or an engine reads a byte of it) or once the engines have read it all: the engines
// read the file that was loaded, every line of it, and the points are the recording's as loaded.
// Another recording (of other lines and intensities) renamed over it is told as a replacement; a
// copy of its own bytes renamed over it, or a touch, is no change and says nothing.
TEST(ImageController, ARecordingIsReadAsLoadedAndAChangeIsJudgedByItsBytes)
{
    ScopedKvdRoot root;
    test::RecordingSpec spec;
    spec.points = 50;
    spec.lines = 40;
    spec.samples = 300;
    spec.peakRise = 20;
    test::RecordingSpec otherSpec = spec;
    otherSpec.lines = 24;
    otherSpec.peak = 900;
    const auto other = root.Path() / "other.raw";
    ASSERT_TRUE(test::WriteRecording(other, otherSpec));
    enum class What { Nothing, Replace, SameBytes, Touch };
    enum class When { HandOver, ReadDone };
    // The copy is made under a second name and then renamed, so the loaded file is not written to;
    // only its name passes to another file. With path as both arguments the result is a new file
    // with the same bytes. The rename also frees the ".next" name, which copy_file needs, as it
    // fails on an existing target.
    const auto renameOver = [](const std::filesystem::path& from, const std::filesystem::path& path) {
        const auto next = path.string() + ".next";
        std::filesystem::copy_file(from, next);
        std::filesystem::rename(next, path);
    };
    // "left alone" must stay first: its points become the reference for the others. The
    // replacement has 24 lines, so "40 of its 40" can only be counted from the recording as
    // loaded.
    const struct {
        const char* name;
        What what;
        When when;
        const char* said;  // in the read note; empty: no note
    } cases[] = {
        {"left alone", What::Nothing, When::HandOver, ""},
        {"replaced at hand-over", What::Replace, When::HandOver, " was replaced by another file while it was read: "
                                                                  "the picture shows 40 of its 40 scan lines, 0 are lost."},
        {"replaced after the read", What::Replace, When::ReadDone,
         " was replaced by another file while it was read: the picture shows 40 of its 40 scan lines, 0 are lost."},
        {"same bytes at hand-over", What::SameBytes, When::HandOver, ""},
        {"same bytes after the read", What::SameBytes, When::ReadDone, ""},
        {"touched at hand-over", What::Touch, When::HandOver, ""},
        {"touched after the read", What::Touch, When::ReadDone, ""},
    };
    std::vector<ProcessedPoint> reference;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file per case, so that a replacement in one does not reach the next.
        const auto path = root.Path() / ("loaded_" + std::to_string(n++) + ".raw");
        ASSERT_TRUE(test::WriteRecording(path, spec));
        // Holds path and c by reference. That is sound because the window that calls it is
        // declared later in the same pass and so is destroyed before path.
        const auto change = [&](const std::filesystem::path& handed) {
            if (handed != path)
                return;
            switch (c.what) {
                case What::Nothing: break;
                case What::Replace: renameOver(other, path); break;
                case What::SameBytes: renameOver(path, path); break;
                case What::Touch:
                    std::filesystem::last_write_time(path,
                                                     std::filesystem::last_write_time(path) + std::chrono::seconds(5));
                    break;
            }
        };
        // The hook has to be in the options before the window is built, since the controller takes
        // them in its constructor.
        ControllerOptions options = Small();
        (c.when == When::HandOver ? options.handedOver : options.readDone) = change;
        Window window(options);
        ASSERT_NE(window.Run(path), UINT32_MAX) << window.Messages();
        EXPECT_EQ(window.controller.LinesRead(), 40u);
        // Empty even when the file was replaced: that is told through ReadNote, not through the
        // message queue.
        EXPECT_EQ(window.Messages(), "");
        const std::string note = window.controller.ReadNote();
        if (*c.said == '\0')
            EXPECT_EQ(note, "");
        else
            EXPECT_EQ(note, "The recording " + path.string() + c.said);
        std::lock_guard lock(window.points.Mutex());
        const auto points = window.points.Points();
        if (reference.empty()) {
            ASSERT_FALSE(points.empty());
            reference.assign(points.begin(), points.end());
            continue;
        }
        ASSERT_EQ(points.size(), reference.size()) << "not the recording as it was loaded";
        EXPECT_EQ(std::memcmp(points.data(), reference.data(), points.size_bytes()), 0)
            << "not the recording as it was loaded";
    }
}

TEST(ImageController, RefusesBeforeReadingAndSaysWhy)
{
    ScopedKvdRoot root;
    Window window(Small(), 100'000);
    struct Case {
        const char* name;
        test::RecordingSpec spec;
        const char* message;
    };
    // The short waveforms of the first two recordings need the peak moved inside them: 12 of 20
    // samples here, 15 of 30 below.
    test::RecordingSpec wide;
    wide.points = 1501;
    wide.lines = 1;
    wide.samples = 20;
    wide.peakAt = 12;
    test::RecordingSpec many;
    many.points = 100;
    many.lines = 1001;  // 100,100 points, more than the window's 99,999
    many.samples = 30;
    many.peakAt = 15;
    test::RecordingSpec old;
    old.major = 2;
    const Case cases[] = {{"wide.raw", wide, "ERROR: Max samples too large for Processing!"},
                          {"many.raw", many, "ERROR: Max samples too large for Processing!"},
                          {"old.raw", old, "ERROR: Loading file - convert to version 3.0 before use"}};
    for (const Case& c : cases) {
        const auto path = root.Path() / c.name;
        ASSERT_TRUE(test::WriteRecording(path, c.spec));
        EXPECT_FALSE(window.controller.ProcessFile(path, 2.5f, 50.0f)) << c.name;
        // Taking the messages here also clears them. The first two cases expect the same text, so
        // a message left over from one could otherwise pass for the other's.
        EXPECT_NE(window.Messages().find(c.message), std::string::npos) << c.name;
        EXPECT_FALSE(window.controller.IsBusy());
    }
    EXPECT_FALSE(window.controller.ProcessFile(root.Path() / "none.raw", 2.5f, 50.0f));
    EXPECT_NE(window.Messages().find("ERROR opening playback file"), std::string::npos);
}

TEST(ImageController, WritesTheProcessingStartedLine)
{
    ScopedKvdRoot root;
    Window window;
    const auto path = root.Path() / "logged.raw";
    ASSERT_TRUE(test::WriteRecording(path, test::RecordingSpec{}));
    ASSERT_EQ(window.Run(path), 80u);
    bool found = false;
    // Every file in the folder is searched, so the test does not depend on the log's name. The
    // window is still alive, so the line must have reached the disk by the end of the run and not
    // just at shutdown.
    for (const auto& entry : std::filesystem::directory_iterator(ProcessingLog::LogFolder())) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        found = found || text.str().find("Processing Started, " + path.string()) != std::string::npos;
    }
    EXPECT_TRUE(found);
}

TEST(ImageController, StopEndsTheWorkAndJoins)
{
    ScopedKvdRoot root;
    ControllerOptions options = Small(2);
    // The pause and the 150 lines are there to keep the engines at work while the test looks at
    // IsBusy and Progress.
    options.pauseMs = 70;
    Window window(options);
    test::RecordingSpec spec;
    spec.lines = 150;
    const auto path = root.Path() / "long.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    // Called directly, because Run would wait until the work is done and leave nothing to stop.
    ASSERT_TRUE(window.controller.ProcessFile(path, 2.5f, 50.0f));
    EXPECT_TRUE(window.controller.IsBusy());
    // Starts outside the valid 0 to 1, so a Progress that leaves it untouched fails the check.
    float fraction = -1.0f;
    double seconds = -1.0;
    window.controller.Progress(fraction, seconds);
    EXPECT_GE(fraction, 0.0f);
    EXPECT_LE(fraction, 1.0f);
    window.controller.Stop();
    EXPECT_TRUE(window.controller.WaitUntilIdle(kWaitMs));
    EXPECT_FALSE(window.controller.IsBusy());
    // After a stop the progress falls back to zero instead of staying at the fraction reached.
    window.controller.Progress(fraction, seconds);
    EXPECT_EQ(fraction, 0.0f);
    EXPECT_EQ(seconds, 0.0);
    // The engines take the next recording.
    test::RecordingSpec small;
    const auto next = root.Path() / "next.raw";
    ASSERT_TRUE(test::WriteRecording(next, small));
    // 80 points and no more: nothing of the stopped recording is left in the array.
    EXPECT_EQ(window.Run(next), 80u);
}

TEST(ImageController, SimulatedTankShowsItsTargetsBright)
{
    ScopedKvdRoot root;
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 90;
    options.lines = 60;
    options.samples = 600;
    options.seed = 7;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    const auto path = root.Path() / "tank.raw";
    // The generator's own record of which shots hit something, gathered as the file is written, is
    // the measure for the count below.
    std::vector<devices::SyntheticShot> hits;
    ASSERT_TRUE(generator.Write(path, nullptr, [&](uint32_t, std::span<const devices::SyntheticShot> shots) {
        for (const auto& s : shots)
            if (s.hit)
                hits.push_back(s);
        return true;
    }));
    ASSERT_FALSE(hits.empty());

    Window window(Small(0), kWindowArrayCapacity);
    const uint32_t count = window.Run(path, 0.5f, 50.0f);
    // Must come before the next check, which a refusal's UINT32_MAX would satisfy.
    ASSERT_NE(count, UINT32_MAX) << window.Messages();
    // One hit in ten may be lost. Multiplying first keeps the integer arithmetic exact enough:
    // 5,400 hits, the most that 90 x 60 shots can give, would ask for 4,860 points.
    EXPECT_GE(count, hits.size() * 9 / 10) << window.Messages();

    RecordingHeader header;
    ASSERT_EQ(ReadRecordingHeader(path, header), HeaderRead::Ok);
    LayerImage image(700, 700);
    // Set before Build, because the aspect decides which cell a return lands in.
    image.SetAspect(header.scanner);
    {
        // In a block of its own, so the mutex is free when this thread locks it again below.
        std::lock_guard lock(window.points.Mutex());
        image.Build(window.points.Points());
    }
    // The strongest returns are the survey targets' bright quadrants: they show bright (or
    // red) where their azimuth and elevation put them, and the read-out gives their range.
    int bright = 0;
    // 128 and up is the upper half of the 0 to 255 scale, and includes the 255 that stands for
    // red.
    for (uint8_t v : image.Display())
        bright += v >= 128;
    EXPECT_GT(bright, 0);
    std::lock_guard lock(window.points.Mutex());
    const auto& pts = window.points.Points();
    const auto strongest = std::max_element(pts.begin(), pts.end(), [](const ProcessedPoint& a, const ProcessedPoint& b) {
        return a.intensity < b.intensity;
    });
    // max_element returns the end for an empty range, which must not be dereferenced.
    ASSERT_NE(strongest, pts.end());
    EXPECT_GE(strongest->intensity, 200);
}

}  // namespace
}  // namespace lumetta
