// A picture that shows nothing says why: recordings whose every return is dropped (a refractive
// index, T1 or FF that is not a number, time offsets or line angles that are not numbers, an
// angle calibration that is not a number), a recording whose returns all lie before the start
// distance, one without scan lines, and one whose returns share one intensity. Each is
// processed by the real engines; the reason names the cause it has and no other.
#include "image_viewer/EmptyPicture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "image_viewer/ImageController.h"
#include "image_viewer/LayerImage.h"
#include "image_viewer/RecordingHeader.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What every explanation of the other causes says; a reason holds only its own.
const char* const kCauses[] = {"refractive index", "calibration T1", "calibration FF", "time offset",
                               "angles",           "between",        "no scan lines",  "intensity"};

struct Case {
    const char* name;
    void (*change)(test::RecordingSpec&);
    float start;
    const char* says;         // the hint and the message
    const char* cause;        // the one of kCauses it names
    uint32_t nonFinitePoints; // points the picture counted and did not place
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Processes the recording at `path` with the real engines from `start` to 50 m, builds its
// picture into `image` (200 x 200) and describes it.
void ProcessAndDescribe(const std::filesystem::path& path, float start, LayerImage& image, PictureNote& note)
{
    PtArray points;
    ASSERT_TRUE(points.Build(10'000));
    ControllerOptions options;
    options.engines = 2;
    options.maxLines = 200;
    options.maxWaveforms = 200;
    options.pauseMs = 0;
    ImageController controller(options);
    ASSERT_TRUE(controller.StartProcessingEngines(points));
    ASSERT_TRUE(controller.ProcessFile(path, start, 50.0f));
    ASSERT_TRUE(controller.WaitUntilIdle(120'000));

    RecordingHeader header;
    ASSERT_EQ(ReadRecordingHeader(path, header), HeaderRead::Ok);
    TakeLinesTheFileHolds(path, header);
    image.SetAspect(header.scanner);
    {
        std::lock_guard lock(points.Mutex());
        image.Build(points.Points());
    }
    note = DescribePicture(path, header, {controller.LinesOfSightRead(), controller.NonFiniteTimeOffsetsRead()}, image,
                           start, 50.0f);
}

class AllDroppedRecordings : public ::testing::TestWithParam<Case> {};

TEST_P(AllDroppedRecordings, SayWhyAndNothingElse)
{
    const Case& c = GetParam();
    ScopedKvdRoot root;
    test::RecordingSpec spec;  // 10 lines of 8 pulses, returns at 5.63 m
    c.change(spec);
    const auto path = root.Path() / "rec.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));

    LayerImage image(200, 200);
    PictureNote note;
    ASSERT_NO_FATAL_FAILURE(ProcessAndDescribe(path, c.start, image, note));
    EXPECT_EQ(image.NonFinitePoints(), c.nonFinitePoints);
    EXPECT_NE(note.hint.find(c.says), std::string::npos) << note.hint;
    for (const char* cause : kCauses)
        if (std::string(cause) != c.cause) {
            EXPECT_EQ(note.hint.find(cause), std::string::npos) << "blames " << cause << ": " << note.hint;
        }
    if (image.PlacedPoints() == 0) {
        EXPECT_FALSE(image.ShowsAnything());
        EXPECT_EQ(note.message, note.hint) << "said once in a message too";
    } else {
        EXPECT_TRUE(note.message.empty()) << note.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AllDroppedRecordings,
    ::testing::Values(
        Case{"RefractiveIndexNaN", [](test::RecordingSpec& s) { s.refractiveIndex = kNaN; }, 2.5f,
             "every one of the 80 lines of sight of rec.raw is dropped: its refractive index is nan",
             "refractive index", 0},
        Case{"T1Infinite", [](test::RecordingSpec& s) { s.t1 = kInf; }, 2.5f, "dropped: its calibration T1 is inf",
             "calibration T1", 0},
        Case{"FFNaN", [](test::RecordingSpec& s) { s.ff = kNaN; }, 2.5f, "dropped: its calibration FF is nan",
             "calibration FF", 0},
        Case{"TimeOffsetsNaN", [](test::RecordingSpec& s) { s.timeOffset = kNaN; }, 2.5f,
             "dropped: their time offsets are not finite numbers", "time offset", 0},
        Case{"LineAnglesNaN", [](test::RecordingSpec& s) { s.nanLineAngles = true; }, 2.5f,
             "dropped: the angles of their returns are not finite numbers", "angles", 80},
        Case{"AngleCalibrationNaN",
             [](test::RecordingSpec& s) {
                 s.azNegScale = s.azPosScale = s.elNegScale = s.elPosScale = kNaN;
             },
             2.5f, "dropped: the angles of their returns are not finite numbers", "angles", 80},
        Case{"AllBeforeTheStartDistance", [](test::RecordingSpec&) {}, 10.0f,
             "No picture: no return of rec.raw between 10.00 m and 50.00 m", "between", 0},
        // Made without CTD values: processed in air, whatever index the header holds.
        Case{"NoCtdValuesAndAllBeforeTheStartDistance",
             [](test::RecordingSpec& s) {
                 s.refractiveIndex = kNaN;
                 s.ctdTemperature = -100.0;
             },
             10.0f, "No picture: no return of rec.raw between 10.00 m and 50.00 m", "between", 0},
        Case{"OneIntensity", [](test::RecordingSpec&) {}, 2.5f,
             "Black picture: all 80 returns of rec.raw have the intensity 500", "intensity", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Recordings where values that are not numbers drop some lines of sight and the rest give a
// picture, or no return in the range window: what is dropped is counted, and the cause named
// first is the values, not the range window.
struct CountedCase {
    const char* name;
    void (*change)(test::RecordingSpec&);
    float start;
    uint32_t placed;
    const char* hint;
    const char* message;
};

void PrintTo(const CountedCase& c, std::ostream* os) { *os << c.name; }

class PartlyDroppedRecordings : public ::testing::TestWithParam<CountedCase> {};

TEST_P(PartlyDroppedRecordings, CountWhatWasDroppedAndNameItsCauseFirst)
{
    const CountedCase& c = GetParam();
    ScopedKvdRoot root;
    test::RecordingSpec spec;  // 10 lines of 8 pulses, returns at 5.63 m
    c.change(spec);
    const auto path = root.Path() / "rec.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));

    LayerImage image(200, 200);
    PictureNote note;
    ASSERT_NO_FATAL_FAILURE(ProcessAndDescribe(path, c.start, image, note));
    EXPECT_EQ(image.PlacedPoints(), c.placed);
    EXPECT_EQ(note.hint, c.hint);
    EXPECT_EQ(note.message, c.message);
    EXPECT_EQ(image.ShowsAnything(), c.placed > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PartlyDroppedRecordings,
    ::testing::Values(
        // 40 pulses with a time offset among 9,000: their 40 returns are shown, the rest counted.
        CountedCase{"FewFiniteTimeOffsets",
                    [](test::RecordingSpec& s) {
                        s.points = 100;
                        s.lines = 90;
                        s.timeOffset = kNaN;
                        s.finitePulses = 40;
                        s.peakRise = 20;
                    },
                    2.5f, 40, "", "8960 of the 9000 lines of sight of rec.raw not shown: time offsets not finite numbers"},
        // Every line angle not a number, half the lines without a return: the angles come first.
        CountedCase{"LineAnglesNaNAndLinesWithoutAReturn",
                    [](test::RecordingSpec& s) {
                        s.nanLineAngles = true;
                        s.flatLines = 5;
                    },
                    2.5f, 0,
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 40 returns found have angles "
                    "that are not finite numbers (line angles or angle calibration); the other 40 have no return "
                    "between 2.50 m and 50.00 m (the start distance and the end of the range window)",
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 40 returns found have angles "
                    "that are not finite numbers (line angles or angle calibration); the other 40 have no return "
                    "between 2.50 m and 50.00 m (the start distance and the end of the range window)"},
        CountedCase{"ScannerScalesNaNAndLinesWithoutAReturn",
                    [](test::RecordingSpec& s) {
                        s.azNegScale = s.azPosScale = s.elNegScale = s.elPosScale = kNaN;
                        s.flatLines = 3;
                    },
                    2.5f, 0,
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 56 returns found have angles "
                    "that are not finite numbers (line angles or angle calibration); the other 24 have no return "
                    "between 2.50 m and 50.00 m (the start distance and the end of the range window)",
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 56 returns found have angles "
                    "that are not finite numbers (line angles or angle calibration); the other 24 have no return "
                    "between 2.50 m and 50.00 m (the start distance and the end of the range window)"},
        // Half the time offsets not numbers, the other half's returns before the start distance.
        CountedCase{"TimeOffsetsNaNAndTheRestBeforeTheStartDistance",
                    [](test::RecordingSpec& s) {
                        s.timeOffset = kNaN;
                        s.finitePulses = 40;
                    },
                    10.0f, 0,
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 40 have time offsets that are "
                    "not finite numbers; the other 40 have no return between 10.00 m and 50.00 m (the start "
                    "distance and the end of the range window)",
                    "No picture: nothing of rec.raw is shown: of its 80 lines of sight, 40 have time offsets that are "
                    "not finite numbers; the other 40 have no return between 10.00 m and 50.00 m (the start "
                    "distance and the end of the range window)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Some returns lost, the rest shown: no hint, the count in one message.
TEST(EmptyPicture, SomeNonFinitePointsAreCountedInTheMessage)
{
    LayerImage image(100, 100);
    ScannerCFG scanner{};
    scanner.AzStart = 10.0f;
    scanner.AzStop = -10.0f;
    scanner.ElStart = -10.0f;
    scanner.ElStop = 10.0f;
    image.SetAspect(scanner);
    std::vector<ProcessedPoint> points(4);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i].valid = 1;
        points[i].range = 5.0f;
        points[i].imageAz = -5.0f + static_cast<float>(i);
        points[i].intensity = static_cast<int16_t>(100 + 100 * i);
    }
    points[1].imageEl = kNaN;
    points[2].range = kInf;
    image.Build(points);
    EXPECT_EQ(image.ValidPoints(), 4u);
    EXPECT_EQ(image.NonFinitePoints(), 2u);
    EXPECT_EQ(image.PlacedPoints(), 2u);
    EXPECT_TRUE(image.ShowsAnything());
    RecordingHeader header;
    header.scanner.Lines = 1;
    header.scanner.PointsPerLine = 4;
    header.digitizer.NumWaveforms = 4;
    const PictureNote note = DescribePicture("part.raw", header, {4, 0}, image, 2.5f, 50.0f);
    EXPECT_EQ(note.hint, "");
    EXPECT_EQ(note.message, "2 returns of part.raw not shown: angles or range not finite numbers");
}

// A recording without scan lines: nothing was there to show.
TEST(EmptyPicture, ARecordingWithoutLinesSaysSo)
{
    ScopedKvdRoot root;
    test::RecordingSpec spec;
    spec.lines = 0;
    const auto path = root.Path() / "empty.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    RecordingHeader header;
    ASSERT_EQ(ReadRecordingHeader(path, header), HeaderRead::Ok);
    TakeLinesTheFileHolds(path, header);
    LayerImage image(100, 100);
    image.Build({});
    const PictureNote note = DescribePicture(path, header, {}, image, 2.5f, 50.0f);
    EXPECT_EQ(note.hint, "No picture: empty.raw holds no scan lines");
    EXPECT_EQ(note.message, note.hint);
}

}  // namespace
}  // namespace lumetta
