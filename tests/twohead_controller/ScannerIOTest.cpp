// The head's azimuth mirror and power board: the sweep's shape, the conversions, and what the
// simulated DAQ was driven with and read back.
#include "twohead_controller/ScannerIO.h"

#include "devices/SimDaq.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "twohead_controller/HeadStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// ---- the waveform rule ------------------------------------------------------------------------

struct AccelerationCase {
    // Picks the acceleration share, separately from the length of the ramp it is applied to.
    uint32_t linesOfSight;
    // Samples in the ramp being built. It equals the lines of sight for a sweep and is 1000 for
    // the park.
    std::size_t count;
    // Expected number of acceleration samples.
    int off;
};

// The table brackets the point where the share changes. On a 1000-sample ramp, 150 lines of sight
// give 292 acceleration samples and 120 give 405. The neighbours 149 and 150 fall on opposite
// sides, so the shorter line gets the longer acceleration, 22 samples against 16.
TEST(ScannerIOWaveform, AccelerationSamplesFollowTheShareOfTheLinesOfSight)
{
    const AccelerationCase cases[] = {
        {2500, 2500, 780}, {1000, 1000, 292}, {149, 149, 22}, {150, 150, 16},
        // The park ramp always has 1000 samples; its acceleration follows the scan's N.
        {500, 1000, 292},  {150, 1000, 292},  {120, 1000, 405}, {100, 1000, 405},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScannerIO::AccelerationSamples(c.linesOfSight, c.count), c.off) << c.linesOfSight << " " << c.count;
}

// Cuts a 2500-sample line into four stretches and counts the samples that behave as their stretch
// demands. One sample out of place lowers a count, so the four totals check the shape without a
// stored reference curve.
TEST(ScannerIOWaveform, FullLineRampsCruisesDeceleratesAndHolds)
{
    constexpr uint32_t n = 2500;
    std::vector<double> q(n);
    // The span picks the double version of the ramp. The tight tolerances below need that
    // precision.
    ASSERT_TRUE(ScannerIO::BuildRamp(-4.0, 4.0, n, std::span<double>(q)));
    const int off = 780, d = 2400;
    EXPECT_DOUBLE_EQ(q[0], -4.0);
    // The mirror image stops one (tiny) first step short of the end.
    EXPECT_NEAR(q[d - 1], 4.0 - (q[1] - q[0]), 1e-12);
    // Step leading into sample i, so i must be at least 1. The loops that compare step(i) with
    // step(i - 1) must start at 2 or later, or they would read before the buffer.
    auto step = [&](int i) { return q[i] - q[i - 1]; };
    const double c = step(off);
    // Acceleration: samples 0 and 1 open it, every later one takes a longer step than the last,
    // all shorter than the cruise.
    int accelerating = 2, cruising = 0, decelerating = 1, holding = 0;
    // Samples 0 and 1 have no earlier step to compare with and are already in the starting value
    // 2. The loop adds 778 for samples 2 to 779, which makes 780.
    for (int i = 2; i < off; ++i)
        accelerating += step(i) > step(i - 1) && step(i) < c ? 1 : 0;
    // Runs from 780 to 2400 - 780 = 1620 with both ends included, hence 841 samples. Sample 1621
    // still leaves at cruise speed and is the 1 that the deceleration count starts from.
    for (int i = off; i <= d - off; ++i)
        cruising += std::fabs(step(i) - c) < 1e-12 ? 1 : 0;
    // Deceleration: the mirror image, the first sample leaving at cruise speed.
    for (int i = d - off + 2; i < d; ++i)
        decelerating += step(i) < step(i - 1) ? 1 : 0;
    // The last 100 samples repeat sample 2399 exactly, which gives the mirror a standstill before
    // the next line begins.
    for (int i = d; i < static_cast<int>(n); ++i)
        holding += q[i] == q[d - 1] ? 1 : 0;
    EXPECT_EQ(accelerating, 780);
    EXPECT_EQ(cruising, 841);
    EXPECT_EQ(decelerating, 779);
    EXPECT_EQ(holding, 100);
    EXPECT_EQ(accelerating + cruising + decelerating + holding, 2500);
    // The deceleration must be the acceleration read backwards: j = 0 pairs sample 1621 with 779,
    // and j = 778 pairs 2399 with 1. The acceleration is a quarter cosine, so its first step
    // divided by 1 - cos(pi / (2 * off)) gives back its full height. Subtracting the climb already
    // made at the paired sample leaves the distance covered since sample 1620.
    for (int j = 0; j <= off - 2; ++j)
        ASSERT_NEAR(q[d - off + 1 + j] - q[d - off], (-4.0 - q[off - 1 - j]) + (q[1] - q[0]) / (1 - std::cos(3.14159265359 / (2 * off))), 1e-9) << j;

    // The float ramp must equal the double ramp narrowed sample by sample. Exact comparison holds
    // only if the arithmetic stays in double until the last step; sums accumulated in float would
    // drift and fail here.
    std::vector<float> single(n);
    ASSERT_TRUE(ScannerIO::BuildRamp(-4.0, 4.0, n, single));
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(single[i], static_cast<float>(q[i])) << i;
}

// The ends lie far outside the range, so both limits must be reached and neither passed. 9 is
// exact in single precision, which allows comparison without a tolerance.
TEST(ScannerIOWaveform, SamplesStayWithinNineVolts)
{
    std::vector<float> q(500);
    ASSERT_TRUE(ScannerIO::BuildRamp(-20.0, 20.0, 500, q));
    EXPECT_EQ(*std::min_element(q.begin(), q.end()), -9.0f);
    EXPECT_EQ(*std::max_element(q.begin(), q.end()), 9.0f);
}

TEST(ScannerIOWaveform, TooFewLinesOfSightBuildNothing)
{
    // 102 is the longest line that is refused and 103 the first that builds. With n = 0 the buffer
    // is empty and the check on its contents passes trivially, so there the return value carries
    // the test.
    for (const uint32_t n : {0u, 50u, 100u, 101u, 102u}) {
        // The 7 marks untouched samples: a refused call must leave the caller's buffer as it was,
        // not half filled.
        std::vector<float> q(n, 7.0f);
        EXPECT_FALSE(ScannerIO::BuildRamp(-1.0, 1.0, n, q)) << n;
        EXPECT_TRUE(std::all_of(q.begin(), q.end(), [](float v) { return v == 7.0f; })) << n;
    }
    std::vector<float> q(103);
    EXPECT_TRUE(ScannerIO::BuildRamp(-1.0, 1.0, 103, q));
}

// ---- conversions ------------------------------------------------------------------------------

struct ShiftCase {
    // Shift in samples, which may be fractional.
    double shift;
    std::vector<float> expected;
};

// A fractional shift interpolates between neighbours: 0.5 turns the first angle into 5, halfway
// between 0 and 10. Samples at the end keep their own angles, so 2.5 changes samples 0 to 2 into
// 25, 35 and 45 and leaves 3 to 5 alone. A shift of 1.0 leaves two samples unchanged, not one.
// Zero, a negative shift, and 5.0 on these six samples change nothing.
TEST(ScannerIOConversion, ShiftMovesAnglesTowardsLaterSamples)
{
    const std::vector<float> read = {0, 10, 20, 30, 40, 50};
    const ShiftCase cases[] = {
        {0.0, {0, 10, 20, 30, 40, 50}},  {5.0, {0, 10, 20, 30, 40, 50}},  {-1.0, {0, 10, 20, 30, 40, 50}},
        {0.5, {5, 15, 25, 35, 45, 50}},  {1.0, {10, 20, 30, 40, 40, 50}}, {2.5, {25, 35, 45, 30, 40, 50}},
        {4.0, {40, 50, 20, 30, 40, 50}}, {3.5, {35, 45, 20, 30, 40, 50}},
    };
    for (const auto& c : cases) {
        // ApplyShift works in place, so each case starts from a fresh copy of the readings.
        std::vector<float> a = read;
        ScannerIO::ApplyShift(a, c.shift);
        EXPECT_EQ(a, c.expected) << "shift " << c.shift;
    }
}

// The angle is the voltage times a polynomial in that voltage, with the constant term first.
// Coefficients {1, 0, 0, 0, 0} therefore return the voltage itself, which the simulated-DAQ tests
// below rely on.
TEST(ScannerIOConversion, PolynomialPicksTheSideOfTheVoltage)
{
    HeadParameters p = DefaultHeadParameters();
    const double identity[5] = {1, 0, 0, 0, 0};
    std::copy(identity, identity + 5, p.scannerNegPolynom);
    std::copy(identity, identity + 5, p.scannerPosPolynom);
    EXPECT_DOUBLE_EQ(ScannerIO::FeedbackAngle(-3.25, p), -3.25);
    EXPECT_DOUBLE_EQ(ScannerIO::FeedbackAngle(4.5, p), 4.5);
    // The two sides get different coefficients so that a mix-up shows. At -2 V the factor is 2 +
    // 0.5 * -2 = 1, giving -2. At +2 V it is 1 + 0.1 * 16 = 2.6, giving 5.2.
    const double neg[5] = {2, 0.5, 0, 0, 0};
    const double pos[5] = {1, 0, 0, 0, 0.1};
    std::copy(neg, neg + 5, p.scannerNegPolynom);
    std::copy(pos, pos + 5, p.scannerPosPolynom);
    EXPECT_DOUBLE_EQ(ScannerIO::FeedbackAngle(-2.0, p), -2.0 * (2.0 - 1.0));
    EXPECT_DOUBLE_EQ(ScannerIO::FeedbackAngle(2.0, p), 2.0 * (1.0 + 1.6));
    EXPECT_DOUBLE_EQ(ScannerIO::FeedbackAngle(0.0, p), 0.0);
}

// Builds 800 samples of a pulse train that is high for the first duty * period samples of each
// period. With duty 0.4, period 200 and first rise 30, samples 30 to 109 are high and the pattern
// repeats every 200.
std::vector<double> Square(double duty, std::size_t period, std::size_t firstRise, double high = 3.3)
{
    std::vector<double> s(800);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The period is added before the subtraction because the operands are unsigned. For i = 0
        // and a rise at 30 this gives phase 170, which is low, instead of wrapping below zero.
        const std::size_t phase = (i + period - firstRise % period) % period;
        s[i] = phase < duty * period ? high : 0.0;
    }
    return s;
}

// Covers both halves of the reading: samples to duty, then duty to temperature or humidity. Since
// a flat signal counts as duty 1, a dead input yields 128.87 degrees instead of an error.
TEST(ScannerIOConversion, PowerBoardPulseWidths)
{
    // A signal that never crosses the threshold reads as duty 1.
    const std::vector<double> low(800, 0.0), high(800, 3.3);
    EXPECT_DOUBLE_EQ(ScannerIO::PulseDuty(low, 1.5), 1.0);
    EXPECT_DOUBLE_EQ(ScannerIO::PulseDuty(high, 1.5), 1.0);
    EXPECT_NEAR(ScannerIO::TemperatureOfDuty(1.0), 128.87f, 1e-4);
    // 200-sample period, 40 % high, first rise at sample 30.
    EXPECT_DOUBLE_EQ(ScannerIO::PulseDuty(Square(0.4, 200, 30), 1.5), 0.4);
    // Between this point and duty 1 the reading climbs 98.87 degrees over 0.5626 of duty, about
    // 175.7 per unit. One sample in a 200-sample period is then worth about 0.88 degrees, which
    // explains the 1-degree tolerance used with the simulated board.
    EXPECT_NEAR(ScannerIO::TemperatureOfDuty(0.4374), 30.0, 0.01);
    EXPECT_NEAR(ScannerIO::HumidityOfDuty(0.368), 40.0, 0.01);
    // A signal that rises and never falls again: duty 1 as well.
    std::vector<double> step(800, 0.0);
    // There is one rising edge and no falling one, so the buffer holds no complete pulse to
    // measure.
    std::fill(step.begin() + 100, step.end(), 3.3);
    EXPECT_DOUBLE_EQ(ScannerIO::PulseDuty(step, 1.5), 1.0);
    EXPECT_FLOAT_EQ(ScannerIO::TemperatureOfDuty(-1.0), 10.0f);
    EXPECT_FLOAT_EQ(ScannerIO::HumidityOfDuty(-1.0), 10.0f);
}

TEST(ScannerIOConversion, DriveVoltsRefractAndClamp)
{
    // 7 degrees in water at n = 1.34 is 9.3988 degrees in air: 4.2722 V at 2.2 degrees a volt.
    EXPECT_NEAR(ScannerIO::DriveVolts(7.0, 1.34, 2.2), 4.2722, 1e-4);
    EXPECT_NEAR(ScannerIO::DriveVolts(-7.0, 1.34, 2.2), -4.2722, 1e-4);
    // The sine after refraction would be 0.985 * 1.34, about 1.32, which has no arcsine. The
    // result must still be the 9 V limit and not a NaN sent to the mirror.
    EXPECT_EQ(ScannerIO::DriveVolts(80.0, 1.34, 2.2), 9.0);  // beyond total reflection: clamped
    // An index of 1 means no refraction, so 30 degrees at 1 degree a volt asks for 30 V and meets
    // the same limit by plain size.
    EXPECT_EQ(ScannerIO::DriveVolts(30.0, 1.0, 1.0), 9.0);
}

// ---- against the simulated DAQ ----------------------------------------------------------------

constexpr double kDegreesPerVolt = 2.2;

// An ideal mirror: with no noise and no lag, the feedback follows the drive at once. That is what
// lets the tests compare read angles with the sweep to within 1e-4.
devices::SimDaqOptions HeadDaq()
{
    devices::SimDaqOptions options;
    options.device = "DAQ1";
    options.mirrorsNeedEnable = false;
    options.feedbackNoiseVolts = 0.0;
    options.mirrorTimeConstantSeconds = 0.0;
    // The feedback reads the angle in degrees: v = angle / 1.0.
    options.azimuth = {kDegreesPerVolt, 1.0, 1.0};
    return options;
}

// Uses the same degrees per volt as the simulated mirror and the identity polynomials on both
// sides, so a feedback voltage reads directly as degrees. Changing the gain here or in the
// simulation alone would break the angle comparisons.
HeadParameters ScannerParameters(float shift = 0.0f)
{
    HeadParameters p = DefaultHeadParameters();
    p.azAoDegToVolt = static_cast<float>(kDegreesPerVolt);
    p.scannerShiftCts = shift;
    const double identity[5] = {1, 0, 0, 0, 0};
    std::copy(identity, identity + 5, p.scannerNegPolynom);
    std::copy(identity, identity + 5, p.scannerPosPolynom);
    return p;
}

// The width is the distance from the centre to one end: 7 means a sweep from -7 to +7 degrees in
// the water.
NXGuiConfig ScanConfig(uint32_t linesOfSight, float width = 7.0f)
{
    NXGuiConfig config;
    config.start = 1;
    config.linesOfSight = linesOfSight;
    config.recordLength = 400;
    config.pointsPerLineOfSight = 1;
    config.scanWidthDeg = width;
    return config;
}

// Declaration order matters. The scaled clock is installed before the DAQ and the scanner are
// built, and destruction runs backwards, so the scanner goes first while the DAQ, log and status
// it was given still exist.
class ScannerIOSim : public ::testing::Test {
protected:
    // Prepare converts angles in water to drive volts with this index, so it has to be in the
    // status before a test prepares a scan. The expected values use the same 1.34.
    ScannerIOSim() { status.Write(nxstatus::kRefractiveIndex, 1.34f); }

    // The park's settle waits (3 s of head time) pass quickly.
    platform::ScaledClock clock{40.0};
    platform::ScopedTestClock useClock{clock};
    devices::SimDaq daq{HeadDaq()};
    RecordingSink log;
    HeadStatus status;
    ScannerIO scanner{daq, &log, status};
};

TEST_F(ScannerIOSim, InitCreatesTheTasksAndMeasuresThePowerBoardAtOnce)
{
    daq.SetBoardTemperature2(30.0);
    daq.SetBoardHumidity(40.0);
    daq.SetSupplies(5.02, 3.31);
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    const auto in = daq.Task(ScannerIO::kTaskAzIn);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->channels, std::vector<std::string>{"ai4"});
    EXPECT_EQ(in->terminal, devices::daq::kDifferential);
    EXPECT_EQ(in->lowpassCutoff, 40000.0);
    for (const char* name : {ScannerIO::kTask5V, ScannerIO::kTask3V, ScannerIO::kTaskTemperature, ScannerIO::kTaskHumidity})
        EXPECT_EQ(daq.Task(name)->terminal, devices::daq::kReferencedSingleEnded) << name;
    EXPECT_EQ(daq.Task(ScannerIO::kTaskTemperature)->channels, std::vector<std::string>{"ai14"});
    EXPECT_EQ(daq.Task(ScannerIO::kTaskHumidity)->channels, std::vector<std::string>{"ai3"});

    // The first measurement finishes on its own time after Init returns, so the counter is waited
    // for before the status is read.
    ASSERT_TRUE(WaitUntil([&] { return scanner.Measurements() >= 1; }, 10s));
    // The sim's pulse trains have a 200-sample period, so one sample is half a percent of duty.
    EXPECT_NEAR(status.Read<float>(nxstatus::kPowerBoardTemperature), 30.0f, 1.0f);
    EXPECT_NEAR(status.Read<float>(nxstatus::kPowerBoardHumidity), 40.0f, 1.0f);
    EXPECT_NEAR(status.Read<float>(nxstatus::kPowerBoard5V), 5.02f, 0.01f);
    EXPECT_NEAR(status.Read<float>(nxstatus::kPowerBoard3V), 3.31f, 0.01f);
    const auto temperature = daq.Task(ScannerIO::kTaskTemperature);
    EXPECT_EQ(temperature->rate, 100000.0);
    EXPECT_EQ(temperature->samplesPerChannel, 800u);
}

TEST_F(ScannerIOSim, TemperatureThatNeverCrossesTheThresholdReads128Point87)
{
    // 0.2 V on ai14, the temperature input, stays below the threshold. The duty becomes 1 and the
    // conversion gives its value for that.
    daq.SetInputConstant(14, 0.2);
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(WaitUntil([&] { return scanner.Measurements() >= 1; }, 10s));
    EXPECT_NEAR(status.Read<float>(nxstatus::kPowerBoardTemperature), 128.87f, 1e-3);
}

TEST_F(ScannerIOSim, FailedTaskCreationIsReportedAndNothingIsMeasured)
{
    daq.InjectError("", "CreateTask", -1110, "no such device");
    EXPECT_FALSE(scanner.Init(ScannerParameters()));
    EXPECT_TRUE(log.Contains("   Error Initializing DAQ Subsystem"));
    EXPECT_TRUE(log.Contains("DAQmx Error: -1110: "));
    // 50 ms is 2 s on the clock running 40 times faster, enough for a measurement started by
    // mistake to show up in the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(scanner.Measurements(), 0u);
}

TEST_F(ScannerIOSim, LabelledCreationErrorsNameTheirTask)
{
    // One failing task out of several must fail the whole Init, and the log has to say which one
    // it was.
    daq.InjectError(ScannerIO::kTaskHumidity, "CreateTask", -1110, "no such device");
    EXPECT_FALSE(scanner.Init(ScannerParameters()));
    EXPECT_TRUE(log.Contains("DAQmxCreateTask PowerBrd Humid, DAQmx Error: -1110: "));
}

TEST_F(ScannerIOSim, ParkRampsFromWhereTheMirrorIsToTheStartOfTheSwath)
{
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(WaitUntil([&] { return scanner.Measurements() >= 1; }, 10s));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(500), ScannerParameters()));
    EXPECT_TRUE(scanner.ScanArmed());
    // After Prepare the output task holds the park ramp. Arm later loads the same task with the
    // sweep, so these samples must be read before arming.
    const std::vector<double> park = daq.WrittenSamples(ScannerIO::kTaskAzOut);
    ASSERT_EQ(park.size(), 1000u);
    const double end = ScannerIO::DriveVolts(-7.0, 1.34, kDegreesPerVolt);
    EXPECT_NEAR(park.front(), 0.0, 1e-6);  // the mirror rested at 0 degrees
    EXPECT_NEAR(park.back(), end, 1e-4);  // the ramp is built in single precision
    EXPECT_NEAR(daq.OutputVolts(1), end, 1e-4);
    const auto out = daq.Task(ScannerIO::kTaskAzOut);
    // 1000 samples at 2000 a second make the park move last half a second.
    EXPECT_EQ(out->rate, 2000.0);
    EXPECT_EQ(out->samplesPerChannel, 1000u);
    // The sweep goes from -W to +W in the water.
    const std::vector<float> sweep = scanner.Sweep();
    ASSERT_EQ(sweep.size(), 500u);
    EXPECT_NEAR(sweep.front(), end, 1e-5);
    // The tolerance is wider than at the front because the ramp ends one first step short of its
    // target.
    EXPECT_NEAR(sweep.back(), -end, 1e-3);
}

TEST_F(ScannerIOSim, ConfigurationsTheSweepCannotTakeAreRefusedBeforeTheMirrorMoves)
{
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    // A measurement makes DAQ calls of its own. It must be finished before the call log is
    // cleared, or the check for an empty log below would fail.
    ASSERT_TRUE(WaitUntil([&] { return scanner.Measurements() >= 1; }, 10s));
    daq.ClearCalls();
    EXPECT_FALSE(scanner.Prepare(ScanConfig(102), ScannerParameters()));
    EXPECT_FALSE(scanner.Prepare(ScanConfig(2501), ScannerParameters()));
    // NaN makes ordinary range comparisons false, so it could slip through a check written as "too
    // small or too large".
    EXPECT_FALSE(scanner.Prepare(ScanConfig(500, std::nanf("")), ScannerParameters()));
    HeadParameters noGain = ScannerParameters();
    // The drive voltage is an angle divided by this gain, so zero must be caught before the
    // conversion.
    noGain.azAoDegToVolt = 0.0f;
    EXPECT_FALSE(scanner.Prepare(ScanConfig(500), noGain));
    EXPECT_TRUE(daq.Calls().empty());
    EXPECT_FALSE(scanner.ScanArmed());
}

// Follows a scan through its required order: Init, Prepare, Arm, then one ReadLine for each n
// shots. The same external line starts the output and clocks it, so one shot moves the mirror by
// exactly one sample.
TEST_F(ScannerIOSim, ArmedScanReadsOneAnglePerShotForwardThenBackward)
{
    constexpr uint32_t n = 200;
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(n), ScannerParameters()));
    ASSERT_TRUE(scanner.Arm());
    const auto out = daq.Task(ScannerIO::kTaskAzOut);
    EXPECT_TRUE(out->continuous);
    EXPECT_EQ(out->clockSource, "/DAQ1/PFI7");
    EXPECT_EQ(out->startTrigger, "/DAQ1/PFI7");
    EXPECT_EQ(out->samplesPerChannel, 2u * n);
    EXPECT_EQ(daq.Task(ScannerIO::kTaskAzIn)->startTrigger, "/DAQ1/PFI7");

    const std::vector<float> sweep = scanner.Sweep();
    const std::vector<double> written = daq.WrittenSamples(ScannerIO::kTaskAzOut);
    ASSERT_EQ(written.size(), 2u * n);
    // The buffer is the sweep followed by its mirror image. With n = 200, samples 199 and 200 are
    // both the sweep's last value, so the mirror turns round without a jump.
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(written[i], sweep[i]);
        EXPECT_EQ(written[2 * n - 1 - i], sweep[i]);
    }

    // Three lines of shots: forward, backward, and forward again (the output regenerates).
    std::vector<float> line(n);
    for (int l = 0; l < 3; ++l) {
        for (uint32_t i = 0; i < n; ++i)
            daq.ClockEdge();
        ASSERT_EQ(scanner.ReadLine(line), AngleRead::Read) << l;
        for (uint32_t i = 0; i < n; ++i) {
            const float drive = l % 2 == 0 ? sweep[i] : sweep[n - 1 - i];
            ASSERT_NEAR(line[i], drive * kDegreesPerVolt, 1e-4) << "line " << l << " sample " << i;
        }
    }
    const std::vector<double> driven = daq.ClockedDrive(1);
    ASSERT_EQ(driven.size(), 3u * n);
    // Edge 400 is the first after the 400-sample buffer, so the drive must be back at the start of
    // the sweep.
    EXPECT_EQ(driven[2 * n], sweep[0]);

    // A stop request that comes before a line's feedback is all there: the read disarms without
    // waiting and leaves the angles alone, so no line is given another sweep's angles.
    for (uint32_t i = 0; i < n / 2; ++i)
        daq.ClockEdge();
    scanner.RequestStop();
    // 123 cannot be a real angle here: 9 V at 2.2 degrees a volt reaches 19.8 degrees at most.
    std::vector<float> untouched(n, 123.0f);
    // Cleared after RequestStop, so the disarming calls found below come from the read.
    // RequestStop merely asks; the next ReadLine carries it out.
    daq.ClearCalls();
    EXPECT_EQ(scanner.ReadLine(untouched), AngleRead::Stopped);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float a) { return a == 123.0f; }));
    EXPECT_FALSE(scanner.ScanArmed());
    const auto calls = daq.CallTexts();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ControlTask(\"Sc_AZOut1\", 1)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DisableStartTrigger(\"Sc_AZIN1\")"), calls.end());
    // Disarmed, a later read has nothing to take.
    EXPECT_EQ(scanner.ReadLine(untouched), AngleRead::Stopped);
    EXPECT_EQ(untouched.front(), 123.0f);
}

TEST_F(ScannerIOSim, LineFetchedBeforeTheStopKeepsItsOwnAngles)
{
    // The digitizer took the whole line (every shot clocked the mirror) before the stop reached
    // the mirror: the read after the stop request still gives that line's own angles, not the
    // previous line's (which sweep the other way), and disarms.
    constexpr uint32_t n = 200;
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(n), ScannerParameters()));
    ASSERT_TRUE(scanner.Arm());
    const std::vector<float> sweep = scanner.Sweep();
    std::vector<float> line(n);
    for (uint32_t i = 0; i < n; ++i)
        daq.ClockEdge();
    ASSERT_EQ(scanner.ReadLine(line), AngleRead::Read);
    for (uint32_t i = 0; i < n; ++i)
        daq.ClockEdge();
    // All 200 samples of the second line are already in, which makes this read return Read where
    // the half-finished line in the previous test returned Stopped.
    scanner.RequestStop();
    ASSERT_EQ(scanner.ReadLine(line), AngleRead::Read);
    // The buffer still holds the forward line's angles, so a read that left it unchanged would
    // fail at sample 0, where sweep[199] is expected.
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(line[i], sweep[n - 1 - i] * kDegreesPerVolt, 1e-4) << i;
    EXPECT_FALSE(scanner.ScanArmed());
    EXPECT_FALSE(daq.Task(ScannerIO::kTaskAzIn)->started);
}

TEST_F(ScannerIOSim, ShiftIsAppliedToTheAnglesOfALine)
{
    constexpr uint32_t n = 150;
    ASSERT_TRUE(scanner.Init(ScannerParameters(1.0f)));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(n), ScannerParameters(1.0f)));
    ASSERT_TRUE(scanner.Arm());
    for (uint32_t i = 0; i < n; ++i)
        daq.ClockEdge();
    std::vector<float> line(n);
    ASSERT_EQ(scanner.ReadLine(line), AngleRead::Read);
    const std::vector<float> sweep = scanner.Sweep();
    // Ends at sample 147, which takes the angle of 148. Sample 148 keeps its own although 149
    // exists, as in the 1.0 row of the shift table.
    for (uint32_t i = 0; i + 2 < n; ++i)
        ASSERT_NEAR(line[i], sweep[i + 1] * kDegreesPerVolt, 1e-4) << i;
    // The last two keep their own angles.
    EXPECT_NEAR(line[n - 2], sweep[n - 2] * kDegreesPerVolt, 1e-4);
    EXPECT_NEAR(line[n - 1], sweep[n - 1] * kDegreesPerVolt, 1e-4);
}

TEST_F(ScannerIOSim, ShortLineReportsTheCables)
{
    constexpr uint32_t n = 150;
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(n), ScannerParameters()));
    ASSERT_TRUE(scanner.Arm());
    // 40 of 150 shots arrive and nobody asks for a stop, so the missing feedback counts as a fault
    // and the read returns Failed, not Stopped.
    for (uint32_t i = 0; i < 40; ++i)
        daq.ClockEdge();
    std::vector<float> line(n);
    EXPECT_EQ(scanner.ReadLine(line), AngleRead::Failed);
    EXPECT_TRUE(log.Contains("Error: Check external cables, insufficient samples taken 40 of 150 expected"));
}

TEST_F(ScannerIOSim, ArmingErrorsCarryTheirLabelAndFailTheArm)
{
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(300), ScannerParameters()));
    // Injected after Prepare because the park move uses the same output task and could otherwise
    // take the error meant for Arm.
    daq.InjectError(ScannerIO::kTaskAzOut, "ControlTask", -1110, "trigger line busy");
    EXPECT_FALSE(scanner.Arm());
    EXPECT_TRUE(log.Contains("ArmScan, DAQmxTaskControl AZOut start, DAQmx Error: -1110: "));
    // The input was still armed: the sequence goes on after a failed step.
    EXPECT_TRUE(daq.Task(ScannerIO::kTaskAzIn)->started);
}

TEST_F(ScannerIOSim, NoMeasurementWhileAScanIsArmed)
{
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(WaitUntil([&] { return scanner.Measurements() >= 1; }, 10s));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(300), ScannerParameters()));
    // Prepare alone already marks the scan as armed, so measurements must hold off from here on
    // even though Arm is not called.
    const uint64_t before = scanner.Measurements();
    // More than a minute of head time passes while armed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(scanner.Measurements(), before);
    // The request does not release the scan by itself. The ReadLine below disarms, and measuring
    // resumes after that.
    scanner.RequestStop();
    std::vector<float> line(300);
    EXPECT_EQ(scanner.ReadLine(line), AngleRead::Stopped);
    EXPECT_TRUE(WaitUntil([&] { return scanner.Measurements() > before; }, 10s));
}

TEST_F(ScannerIOSim, LinesFollowAShotClockOnItsOwnThread)
{
    constexpr uint32_t n = 250;
    ASSERT_TRUE(scanner.Init(ScannerParameters()));
    ASSERT_TRUE(scanner.Prepare(ScanConfig(n), ScannerParameters()));
    ASSERT_TRUE(scanner.Arm());
    // Edges are counted from this point, so line l is complete once n * (l + 1) more have passed.
    const uint64_t armedAt = daq.ClockEdges();
    std::atomic<bool> firing{true};
    std::thread shots([&] {
        while (firing.load()) {
            // Bursts of 50 edges fill a 250-shot line in five rounds. The shots do not wait for
            // the reader, so finished lines can queue up and must still come out in order.
            for (int i = 0; i < 50; ++i)
                daq.ClockEdge();
            std::this_thread::sleep_for(1ms);
        }
    });
    // The thread always ends, whatever fails below.
    const std::unique_ptr<void, std::function<void(void*)>> joiner(&firing, [&](void*) {
        // The flag has to drop before the join, or the loop would never end. The guard covers
        // early returns from a failed ASSERT, where destroying a joinable thread would terminate
        // the program. It points at firing because unique_ptr skips its deleter for a null
        // pointer.
        firing.store(false);
        shots.join();
    });
    std::vector<float> line(n);
    for (int l = 0; l < 4; ++l) {
        // The read's own time-out is short in this test's fast clock: on a loaded machine the
        // line's shots are waited for first.
        ASSERT_TRUE(WaitUntil([&] { return daq.ClockEdges() - armedAt >= uint64_t{n} * (l + 1); }, 30s)) << l;
        ASSERT_EQ(scanner.ReadLine(line), AngleRead::Read) << l;
        // Forward lines rise from -W to +W, backward lines fall.
        const bool forward = l % 2 == 0;
        EXPECT_EQ(line.front() < line.back(), forward) << l;
        // (the sweep stops one first step short of its far end)
        EXPECT_NEAR(std::fabs(line.front()), ScannerIO::DriveVolts(7.0, 1.34, kDegreesPerVolt) * kDegreesPerVolt, 0.01);
    }
    scanner.RequestStop();
    // The shots keep coming, so the stop may meet a full line or a partial one. Read and Stopped
    // are both right.
    EXPECT_NE(scanner.ReadLine(line), AngleRead::Failed);
    EXPECT_FALSE(scanner.ScanArmed());
}

}  // namespace
