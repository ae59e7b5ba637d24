/*
 * Drives the Scanner against a simulated I/O device and a clock set by the tests, so that
 * voltages, call texts and file names come out exact. A line configuration has to be set before
 * the profile or raster is computed from it. The mirror then goes to the line start, the sweep is
 * armed, one clock edge stands for each laser shot, and only after that is the feedback read.
 * Angles pass through refraction and a degrees-per-volt scale on the way out and through the
 * reverse on the way back. Elevation reads are also judged for noise and jitter, with retries
 * recorded in a dated file.
 */
#include "sensor_controller/scan/Scanner.h"

#include "devices/SimDaq.h"
#include "platform/Clock.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using devices::SimDaq;

constexpr double kPiRadians = 3.14159265358979323846;

// The elevation range is fixed at -5 to 5 degrees, and the raster test builds its expected line
// voltages on it. Fields not set here stay zero through the value initialisation of cfg.
ScannerCFG Line(uint16_t points, float azStart, float azStop, uint16_t percent, uint16_t lines = 2)
{
    ScannerCFG cfg{};
    cfg.PointsPerLine = points;
    cfg.Lines = lines;
    cfg.AzStart = azStart;
    cfg.AzStop = azStop;
    cfg.ElStart = -5.0f;
    cfg.ElStop = 5.0f;
    cfg.AzConstVelocityPercent = percent;
    return cfg;
}

// The drive is asin(n x sin a) divided by the degrees per volt: 1.33 x sin 10 = 0.2310, whose
// arcsine is 13.35 degrees, so a scale of 1.0 gives 13.35 V. That is above 10 V, so DriveVolts
// does not limit its result; ClampDrive does that separately. FeedbackAngle runs the same steps
// backwards and takes the negative scale before the positive one.
TEST(ScanDriveConversion, RefractionAndScales)
{
    // 10 degrees in water (n = 1.33) needs the mirror at 13.35 degrees.
    const float drive = Scanner::DriveVolts(10.0, 1.33, 1.0);
    EXPECT_NEAR(drive, 13.35f, 0.005f);
    EXPECT_NEAR(Scanner::FeedbackAngle(drive, 1.33, 1.0, 1.0), 10.0f, 1e-4);
    EXPECT_NEAR(Scanner::DriveVolts(-15.0, 1.0, 2.2), -6.818f, 5e-4);
    // Below 0 V the negative scale, at or above it the positive one.
    EXPECT_NEAR(Scanner::FeedbackAngle(-1.0, 1.0, 4.0, 3.9), -4.0f, 1e-5);
    EXPECT_NEAR(Scanner::FeedbackAngle(1.0, 1.0, 4.0, 3.9), 3.9f, 1e-5);
    EXPECT_EQ(Scanner::ClampDrive(18.18), 10.0f);
    EXPECT_EQ(Scanner::ClampDrive(-11.0), -10.0f);
    // 1.33 x sin 60 = 1.15 has no arcsine, so the result is NaN. Comparisons with NaN are false,
    // so code that uses the drive has to test for it explicitly.
    EXPECT_TRUE(std::isnan(Scanner::DriveVolts(60.0, 1.33, 2.2)));  // no mirror angle reaches it
}

// Starts with an initialised, powered scanner. The member order matters: the root folder and the
// clock exist before the scanner that uses them, and the device and the log sink outlive it
// because members are destroyed in reverse order.
class ScanDriveTest : public ::testing::Test {
protected:
    ScanDriveTest() : clockScope(clock)
    {
        scanner.SetLogger(&sink);
        scanner.Initialize();
        scanner.EnableScanner(1);  // the mirrors move only while powered
    }

    // Returns an empty list when the file does not exist, because the failed stream ends the loop
    // at once. The date in the name is the one the fixture's clock is set to.
    std::vector<std::string> ErrorFileLines()
    {
        std::ifstream in(root.Path() / "D" / "KVD" / "ScannerError_07142025.csv");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    ScopedKvdRoot root;
    // The day of the month is the fourth field, 14, not the third: the error file name built from
    // this clock reads 07142025.
    platform::ManualClock clock{platform::LocalTime{2025, 7, 1, 14, 9, 30, 0, 0}};
    platform::ScopedTestClock clockScope;
    SimDaq daq;
    RecordingSink sink;
    Scanner scanner{daq};
};

// With 35 percent of 200 points at constant velocity, 70 points are straight and the other 130 are
// shared by two ramps of 65.
TEST_F(ScanDriveTest, ProfileOfTwoHundredPoints)
{
    scanner.SetConfig(Line(200, -15.0f, 15.0f, 35));
    ASSERT_TRUE(scanner.ComputeAzProfile());
    EXPECT_EQ(scanner.ProfileRamp(), 65);
    EXPECT_EQ(scanner.ProfileStraight(), 70);
    const float* p = scanner.GetAzProfile();
    const double vStart = -15.0 / 2.2, vEnd = 15.0 / 2.2;
    EXPECT_NEAR(p[0], vStart, 1e-5);
    for (int i = 1; i < 200; ++i)
        ASSERT_GT(p[i], p[i - 1]) << i;
    // Each ramp covers a volts along a cosine and the straight part covers 70 steps of a x
    // sin(pi/130), the size of the ramp's last step, so the speed does not jump where they join.
    // Here 13.636 V / 3.691 gives a = 3.694 V and a step of about 0.089 V.
    const double a = (vEnd - vStart) / (70 * std::sin(kPiRadians / 130) + 2);
    // The last point lies one ramp step short of the stop voltage, about 1 mV, because the profile
    // holds 200 points and the end value would be the 201st.
    EXPECT_NEAR(p[199], vEnd - a * (1 - std::cos(kPiRadians / 130)), 1e-4);
    // Constant velocity in the middle.
    EXPECT_NEAR(p[100] - p[99], a * std::sin(kPiRadians / 130), 1e-5);
}

// Two ramps and the straight part add up to the whole line. For 150 points, 35 percent leaves
// 48.75 points per ramp, cut to 48, and the straight part takes the remainder: 150 - 96 = 54. At
// 120 and 80 points the configured 35 percent is not used: the straight part falls to 12 and then
// to 0.
TEST_F(ScanDriveTest, ShortLinesUseLessConstantVelocity)
{
    struct Case {
        uint16_t points;
        int ramp;
        int straight;
    } cases[] = {{120, 54, 12}, {80, 40, 0}, {150, 48, 54}};
    for (const auto& c : cases) {
        scanner.SetConfig(Line(c.points, -10.0f, 10.0f, 35));
        ASSERT_TRUE(scanner.ComputeAzProfile()) << c.points;
        EXPECT_EQ(scanner.ProfileRamp(), c.ramp) << c.points;
        EXPECT_EQ(scanner.ProfileStraight(), c.straight) << c.points;
        const float* p = scanner.GetAzProfile();
        for (int i = 1; i < c.points; ++i)
            ASSERT_GT(p[i], p[i - 1]) << c.points << " at " << i;
    }
}

// 100 percent constant velocity leaves no points to accelerate in, and a line of one or zero
// points has no ramp either. The message is checked before the refraction case, so it must come
// from these three refusals.
TEST_F(ScanDriveTest, LinesWithoutARampAreRefused)
{
    for (const ScannerCFG& cfg : {Line(200, -10.0f, 10.0f, 100), Line(1, -10.0f, 10.0f, 35), Line(0, -10.0f, 10.0f, 35)}) {
        scanner.SetConfig(cfg);
        EXPECT_FALSE(scanner.ComputeAzProfile()) << cfg.PointsPerLine;
    }
    EXPECT_TRUE(sink.Contains("ERROR: Scanner line refused"));
    scanner.SetRefractiveIndex(1.33);
    // At index 1.33 the start angle of -60 degrees has no mirror angle, so the profile is refused
    // although 200 points at 35 percent are fine.
    scanner.SetConfig(Line(200, -60.0f, 10.0f, 35));
    EXPECT_FALSE(scanner.ComputeAzProfile());
}

// The full call list is compared, so adding, dropping or reordering a device call in a static move
// breaks this test. The calls are cleared first because the fixture's initialisation and power-up
// have already made some.
TEST_F(ScanDriveTest, StaticMovesClampAndRefract)
{
    daq.ClearCalls();
    ASSERT_TRUE(scanner.SetAzAngle(40.0f));  // 18.2 V asked
    EXPECT_DOUBLE_EQ(daq.OutputVolts(1), 10.0);
    EXPECT_EQ(daq.CallTexts(), (std::vector<std::string>{
                                   "ControlTask(\"ScannerAZ\", 5)",
                                   "ControlTask(\"ScannerEL\", 5)",
                                   "StopTask(\"ScannerAZ\")",
                                   "DisableStartTrigger(\"ScannerAZ\")",
                                   "ConfigureSampleClock(\"ScannerAZ\", \"OnboardClock\", 1000, 10280, 10178, 2)",
                                   "WriteAnalog(\"ScannerAZ\", 2, 1, 0, 0, 2 values)",
                                   "ControlTask(\"ScannerAZ\", 5)",
                                   "ControlTask(\"ScannerEL\", 5)",
                                   "StopTask(\"ScannerAZ\")",
                               }));
    scanner.SetRefractiveIndex(1.33);
    // 10 degrees in water needs the mirror at 13.35 degrees, and at 2.2 degrees per volt that is
    // 6.07 V. Output 0 is elevation, output 1 azimuth.
    ASSERT_TRUE(scanner.SetElAngle(10.0f));
    EXPECT_NEAR(daq.OutputVolts(0), 13.35 / 2.2, 0.003);
    // The mirror now points where the feedback conversion reads 10 degrees again.
    daq.SetFeedbackNoise(0.0, 0.0);
    EXPECT_NEAR(scanner.ReadElAngle(100), 10.0f, 1e-3);
    daq.ClearCalls();
    // An angle without a solution is refused before the device is touched, so the mirror stays
    // where it was.
    EXPECT_FALSE(scanner.SetElAngle(60.0f));
    EXPECT_TRUE(daq.Calls().empty());
}

TEST_F(ScanDriveTest, SweepFeedbackFollowsTheProfileSampleBySample)
{
    daq.SetFeedbackNoise(0.0, 0.0);
    scanner.SetConfig(Line(200, -15.0f, 15.0f, 35));
    ASSERT_TRUE(scanner.ComputeAzProfile());
    ASSERT_TRUE(scanner.SetAzAngle(-15.0f));  // the scans move to the line start first
    for (bool reverse : {false, true}) {
        // The reverse sweep needs no move of its own, because the forward sweep has left the
        // mirror at the far end, where the reversed profile begins.
        ASSERT_TRUE(reverse ? scanner.StartAzSweepReverse() : scanner.StartAzSweep());
        for (int i = 0; i < 200; ++i)
            daq.ClockEdge();  // one laser shot each
        scanner.ReadAzLineVolts();
        const float* p = scanner.GetAzProfile();
        const float* feedback = scanner.GetAzLineVolts();
        // Feedback volts = mirror angle / 4.0; the mirror trails its drive by less than three
        // shots (40 us time constant, 25 us per shot).
        auto drive = [&](int i) { return (reverse ? p[199 - i] : p[i]) * 2.2f / 4.0f; };
        // The profile is in drive volts, so it is scaled by 2.2 degrees per volt and divided by
        // 4.0 to compare with feedback: -6.818 V becomes -3.75 V. Taking the lower and higher of
        // two drive values makes the same window work for rising and falling sweeps. The first
        // three shots have no earlier drive value to compare with.
        for (int i = 3; i < 200; ++i) {
            const float lo = std::min(drive(i - 3), drive(i)) - 0.002f;
            const float hi = std::max(drive(i - 3), drive(i)) + 0.002f;
            ASSERT_GE(feedback[i], lo) << reverse << " " << i;
            ASSERT_LE(feedback[i], hi) << reverse << " " << i;
        }
    }
    const auto texts = daq.CallTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "ConfigureSampleClock(\"ScannerAZIN\", \"/Dev1/PFI7\", 40000, 10280, 10178, 200)"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "WriteAnalog(\"ScannerAZ\", 200, 1, 20, 0, 200 values)"),
              texts.end());
    daq.ClearCalls();
    scanner.ResetAzClock();
    EXPECT_EQ(daq.CallTexts().back(), "ConfigureSampleClock(\"ScannerAZ\", \"OnboardClock\", 7500, 10280, 10178, 2)");
}

// The request for 150 azimuth samples is limited: 101 are taken. The request for 100 elevation
// samples takes 105, as more leading samples are dropped there.
TEST_F(ScanDriveTest, AveragedReadsDropTheirSettlingSamples)
{
    daq.ClearCalls();
    scanner.ReadAzVolts(150);
    EXPECT_EQ(daq.CallTexts()[1], "ConfigureSampleClock(\"ScannerAZIN\", \"OnboardClock\", 7500, 10280, 10178, 101)");
    EXPECT_EQ(daq.CallTexts()[3], "ReadAnalog(\"ScannerAZIN\", 101, 1, 0, 101)");
    daq.ClearCalls();
    scanner.ReadElVolts(100);
    EXPECT_EQ(daq.CallTexts()[2], "ReadAnalog(\"ScannerELIN\", 105, 1, 0, 105)");
}

// The scan is marked busy before the read because both the console text and the file lines carry
// that state. Five noisy attempts leave five lines, numbered retry 0 to 4, and raise the noise
// flag without touching the jitter flag.
TEST_F(ScanDriveTest, NoisyElevationIsRetriedAndRecorded)
{
    daq.SetFeedbackNoise(0.0, 0.05);  // far beyond 0.065 V peak to peak
    scanner.SetScanBusy(true);
    testing::internal::CaptureStdout();
    scanner.ReadElVolts(100);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("ReadElVolts Noise Error, scan busy:yes angle V:"), std::string::npos);
    uint8_t noise = 0, jitter = 0;
    scanner.GetErrorFlags(&noise, &jitter);
    EXPECT_EQ(noise, 1);
    EXPECT_EQ(jitter, 0);
    const auto lines = ErrorFileLines();
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i].rfind("ReadElVolts Noise Error, scan busy:yes, drive V:", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(", retry:" + std::to_string(i)), std::string::npos) << lines[i];
    }
    scanner.SetScanBusy(true);  // a new scan clears the flags
    scanner.GetErrorFlags(&noise, &jitter);
    EXPECT_EQ(noise, 0);
}

TEST_F(ScanDriveTest, JitterAgainstTheScanDirectionIsRetriedAndRecordedOnce)
{
    daq.SetFeedbackNoise(0.0, 0.0);
    scanner.EnableScanner(0);  // elevation rests at 0 V: the offsets are the readings
    // One offset is used up per read. The first read sets 1.000 V as the reference. With direction
    // +1 the next, 0.994 V, has gone 6 mV backwards, so it is read again, and 0.999 V is returned.
    daq.QueueFeedbackOffsets(false, {1.000, 0.994, 0.999});
    testing::internal::CaptureStdout();
    EXPECT_FLOAT_EQ(scanner.ReadElVolts(100, +1, true), 1.000f);
    EXPECT_FLOAT_EQ(scanner.ReadElVolts(100, +1, false), 0.999f);
    testing::internal::GetCapturedStdout();
    uint8_t noise = 0, jitter = 0;
    scanner.GetErrorFlags(&noise, &jitter);
    EXPECT_EQ(jitter, 1);
    // The figures belong to the retry: 0.999 V is the value kept, and 0.999 - 0.994 = 0.005 V is
    // its distance from the rejected one.
    EXPECT_EQ(ErrorFileLines(), (std::vector<std::string>{
                                    "ReadElVolts Jitter Error, scan busy:no, drive V:0.999000, error V:0.005000, retry:0"}));
}

TEST_F(ScanDriveTest, ErrorFileNameCarriesTheDate)
{
    EXPECT_EQ(scanner.ErrorLogName(), "D:\\KVD\\ScannerError_07142025.csv");
}

// Even lines run forwards and odd ones backwards, so each line starts where the one before it
// ended and the azimuth mirror never has to fly back.
TEST_F(ScanDriveTest, RasterDrivesEveryLineItBuilt)
{
    daq.SetFeedbackNoise(0.0, 0.0);
    scanner.SetConfig(Line(100, -10.0f, 10.0f, 35, 5));
    ASSERT_TRUE(scanner.BuildRasterAzProfile());
    const float* sequence = scanner.GetAzProfile();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(sequence[100 + i], sequence[99 - i]);
        ASSERT_EQ(sequence[400 + i], sequence[i]);  // the odd last line runs forwards
    }
    daq.ClearCalls();
    ASSERT_TRUE(scanner.StartRaster());
    // 5 x 100 shots plus one closing sample make 501 per channel, and azimuth and elevation
    // together make 1002 values.
    EXPECT_EQ(daq.CallTexts().back(), "WriteAnalog(\"ScannerAZELOUT\", 501, 1, 3, 1, 1002 values)");
    std::vector<double> elevation;
    for (int k = 0; k < 500; ++k)
        elevation.push_back(daq.ClockEdge().elevationDeg);
    scanner.ReadRasterVolts();
    // Line j is driven at e0 + j x D, D = (e1 - e0) / 5; the stop value itself never.
    const double e0 = -5.0 / 2.2, step = 10.0 / 2.2 / 5.0;
    for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(scanner.GetRasterElVolts()[j * 100 + 99], (e0 + j * step) * 2.2 / 4.0, 1e-3) << j;

    // A raster that does not fit the buffers is refused.
    scanner.SetConfig(Line(1000, -10.0f, 10.0f, 35, 125));
    // 125 lines of 1000 points are 125000 shots. After the refusal StartRaster fails too, so the
    // valid raster built earlier is not driven by mistake.
    EXPECT_FALSE(scanner.BuildRasterAzProfile());
    EXPECT_FALSE(scanner.StartRaster());
}

}  // namespace
