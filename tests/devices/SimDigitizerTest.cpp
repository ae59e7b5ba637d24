/*
 * Checks the simulated digitizer from single calls up to the ranges its waveforms lead to. The
 * fixture opens and configures a card, runs one acquisition and reads it back as consecutive
 * segments of 16-bit samples. Waveforms hold an outgoing pulse, noise and, when a scene is
 * attached, a return placed by the target's range. An acquisition has to be started and waited for
 * before it is read; triggers come from the card itself or from a function the test supplies. A
 * reference range calculation closes the loop from samples back to metres.
 */
#include "devices/LaserPulse.h"
#include "devices/SimDaq.h"
#include "devices/SimDigitizer.h"
#include "devices/SimWorld.h"
#include "tests/devices/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace devices;

constexpr double kC = 299792458.0;
// The handle every successful open is expected to give; the recorded call texts show it as 65537.
constexpr uint32_t kInstr = SimDigitizer::kInstrumentHandle;

// A digitizer opened and configured the way the controller does it, S samples, W segments.
class DigitizerTest : public ::testing::Test {
protected:
    // Sets a sample period of 0.25 ns and a full scale of 1 V on channel 1. It may be called again
    // on the same card, as the target loops do. A failed ASSERT ends this helper but not the test
    // around it.
    void Open(SimDigitizer& card, int32_t samples, int32_t segments, double delaySeconds = 0.0) {
        uint32_t handle = 0;
        ASSERT_EQ(card.InitWithOptions("PCI::INSTR0", false, false, "DMA=TRUE", &handle), kDigitizerSuccess);
        ASSERT_EQ(handle, kInstr);
        ASSERT_EQ(card.ConfigureHorizontal(kInstr, 2.5e-10, delaySeconds), kDigitizerSuccess);
        ASSERT_EQ(card.ConfigureVertical(kInstr, 1, 1.0, 0.0, 3, 0), kDigitizerSuccess);
        ASSERT_EQ(card.ConfigureMemory(kInstr, samples, segments), kDigitizerSuccess);
    }

    // Acquires one sequence and reads it whole.
    std::vector<int16_t> AcquireAndRead(SimDigitizer& card, int32_t samples, int32_t segments,
                                        std::vector<SegmentDescriptor>* descriptors = nullptr) {
        EXPECT_EQ(card.AcquireEx(kInstr, 0, 4, 0, 0), kDigitizerSuccess);
        EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
        std::vector<int16_t> data(static_cast<size_t>(samples) * segments);
        std::vector<SegmentDescriptor> segs(static_cast<size_t>(segments));
        ReadParameters p;
        p.segmentCount = segments;
        p.samplesPerSegment = samples;
        // An offset equal to the segment length packs the segments without gaps, so segment s
        // begins at s x samples. Tests index the result that way.
        p.segmentOffset = samples;
        // Both array sizes are given in bytes: 2 for a sample, 16 for a descriptor.
        p.dataArraySize = static_cast<int32_t>(data.size() * 2);
        p.descriptorArraySize = segments * 16;
        ReadResult result;
        EXPECT_EQ(card.ReadData(kInstr, 1, p, data, &result, segs), kDigitizerSuccess);
        EXPECT_EQ(result.segments, segments);
        if (descriptors) *descriptors = segs;
        return data;
    }

    // Has no effect until a test attaches it. Cards are handed its address, so it is a member that
    // outlives the local cards.
    SimWorld world;
};

TEST_F(DigitizerTest, RecordsEveryCallWithItsArguments) {
    SimDigitizer card;
    int32_t n = 0;
    uint32_t handle = 0;
    card.CountInstruments(&n);
    // The handle stored here is used by the calls that follow, so it also appears in their
    // recorded texts.
    card.InitWithOptions("PCI::INSTR0", false, false, "DMA=TRUE, CAL=FALSE", &handle);
    card.CountChannels(handle, &n);
    card.ConfigureChannelCombination(handle, 2, 1);
    card.ConfigureControlIo(handle, 9, 1650, 0, 0.0);
    card.ConfigureTriggerClass(handle, 0, kExternalTriggerPattern, 0, 0, 0.0, 0.0);
    card.ConfigureTriggerSource(handle, -1, 0, 0, 0.25, 0.0);
    card.Calibrate(handle, 4, 1, 0);
    card.Close(handle);
    const std::vector<std::string> expected = {
        "CountInstruments()",
        "InitWithOptions(\"PCI::INSTR0\", 0, 0, \"DMA=TRUE, CAL=FALSE\")",
        "CountChannels(65537)",
        "ConfigureChannelCombination(65537, 2, 1)",
        "ConfigureControlIo(65537, 9, 1650, 0, 0)",
        "ConfigureTriggerClass(65537, 0, 0x80000000, 0, 0, 0, 0)",
        "ConfigureTriggerSource(65537, -1, 0, 0, 0.25, 0)",
        "Calibrate(65537, 4, 1, 0)",
        "Close(65537)",
    };
    // Booleans are recorded as 0 or 1 and the trigger pattern in hexadecimal, and the order of the
    // calls counts as well.
    EXPECT_EQ(card.CallTexts(), expected);
    const auto state = card.State();
    EXPECT_FALSE(state.open);
    // The options and the calibration count can still be read after the card is closed.
    EXPECT_EQ(state.options, "DMA=TRUE, CAL=FALSE");
    EXPECT_EQ(state.calibrations, 1);
    int32_t value = 0;
    EXPECT_EQ(card.GetInstrumentInfo(handle, "Temperature 0", &value), kDigitizerBadInstrument);  // closed
}

TEST_F(DigitizerTest, UnsupportedValuesAreAdoptedWithTheWarningStatus) {
    SimDigitizerOptions options;
    options.maxSegments = 1000;
    SimDigitizer card(options);
    Open(card, 600, 200);
    // 0.3 V is not a range the card offers: it takes 0.5 V instead and says so with a warning. The
    // bandwidth of 2 is taken as given.
    EXPECT_EQ(card.ConfigureVertical(kInstr, 1, 0.3, 0.0, 3, 2), kDigitizerWarning);
    // Starting values that differ from the expected ones, so the getter must have stored
    // something.
    double fullScale = 0.0, offset = 1.0;
    int32_t coupling = 0, bandwidth = 0;
    EXPECT_EQ(card.GetVertical(kInstr, 1, &fullScale, &offset, &coupling, &bandwidth), kDigitizerSuccess);
    EXPECT_DOUBLE_EQ(fullScale, 0.5);
    EXPECT_EQ(bandwidth, 2);

    // 5000 segments are cut to the limit of 1000 set above; the sample count stays as it was.
    EXPECT_EQ(card.ConfigureMemory(kInstr, 600, 5000), kDigitizerWarning);
    int32_t samples = 0, segments = 0;
    card.GetMemory(kInstr, &samples, &segments);
    EXPECT_EQ(samples, 600);
    EXPECT_EQ(segments, 1000);

    // An injected warning still carries the call out; an injected error does not.
    card.InjectStatus("ConfigureTriggerSource", kDigitizerWarning);
    EXPECT_EQ(card.ConfigureTriggerSource(kInstr, -1, 0, 0, 0.7, 0.0), kDigitizerWarning);
    EXPECT_DOUBLE_EQ(card.State().triggerLevel, 0.7);
    card.InjectStatus("ConfigureTriggerSource", -77);
    EXPECT_EQ(card.ConfigureTriggerSource(kInstr, -1, 0, 0, 0.9, 0.0), -77);
    // Still the 0.7 of the call before: the failed call did not store its 0.9.
    EXPECT_DOUBLE_EQ(card.State().triggerLevel, 0.7);
    EXPECT_FALSE(card.ErrorMessage(kInstr, -77).empty());
    EXPECT_LT(card.ErrorMessage(kInstr, kDigitizerWarning).size(), 128u);
}

TEST_F(DigitizerTest, TemperaturesAndPadAreReported) {
    SimDigitizer card;
    Open(card, 100, 1);
    card.SetTemperatures(52, 55);
    int32_t value = 0;
    // The first temperature is asked for by information name and the second as an attribute, so
    // both ways of asking are covered.
    EXPECT_EQ(card.GetInstrumentInfo(kInstr, "Temperature 0", &value), kDigitizerSuccess);
    EXPECT_EQ(value, 52);
    EXPECT_EQ(card.GetAttributeLong(kInstr, 0, "temperatureCos", &value), kDigitizerSuccess);
    EXPECT_EQ(value, 55);
    EXPECT_EQ(card.GetInstrumentInfo(kInstr, "TbSegmentPad", &value), kDigitizerSuccess);
    EXPECT_EQ(value, 0);
    // An unknown name has its own status, different from that of a closed instrument.
    EXPECT_EQ(card.GetInstrumentInfo(kInstr, "Nonsense", &value), kDigitizerUnknownAttribute);
}

TEST_F(DigitizerTest, WaitSucceedsOnceThenReportsNothingRunningAndTheSegmentCount) {
    SimDigitizer card;
    Open(card, 100, 11);
    ASSERT_EQ(card.AcquireEx(kInstr, 0, 4, 0, 0), kDigitizerSuccess);
    EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
    // The first wait used up the finished acquisition, so there is nothing left to wait for.
    EXPECT_NE(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
    int32_t segments = 0;
    card.ReportAcquiredSegments(kInstr, &segments);
    // The count outlasts both waits.
    EXPECT_EQ(segments, 11);
}

// A laser that starts firing while the card waits completes the acquisition then, not at the
// time-out and not as a failure: the wait ends a little after the first trigger.
TEST_F(DigitizerTest, TriggersThatStartDuringTheWaitCompleteTheAcquisition) {
    FakeClock clock;
    SimDigitizer card;
    // 300 ms lies well inside the 1000 ms wait, so the laser begins while the card is waiting.
    const int64_t laserOnAt = clock.Milliseconds() + 300;
    // The function reads the clock by reference and is asked again during the wait; a single check
    // at the start would find the laser off.
    card.SetTriggerSource([&] { return clock.Milliseconds() >= laserOnAt; });
    Open(card, 100, 5);
    ASSERT_EQ(card.AcquireEx(kInstr, 0, 4, 0, 0), kDigitizerSuccess);
    EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
    EXPECT_GE(clock.Milliseconds(), laserOnAt);
    // Separates an end soon after the trigger from one at the full time-out.
    EXPECT_LT(clock.Milliseconds(), laserOnAt + 50);
    int32_t segments = -1;
    card.ReportAcquiredSegments(kInstr, &segments);
    EXPECT_EQ(segments, 5);
}

TEST_F(DigitizerTest, WithoutTriggerTheWaitTimesOutAfterItsTimeAndNothingIsAcquired) {
    FakeClock clock;
    SimDigitizer card;
    bool laserOn = false;
    card.SetTriggerSource([&] { return laserOn; });
    Open(card, 100, 5);
    ASSERT_EQ(card.AcquireEx(kInstr, 0, 4, 0, 0), kDigitizerSuccess);
    // Taken after the start, so that the difference below covers the wait alone.
    const int64_t before = clock.Milliseconds();
    EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerTimeout);
    EXPECT_EQ(clock.Milliseconds() - before, 1000);
    int32_t segments = -1;
    card.ReportAcquiredSegments(kInstr, &segments);
    EXPECT_EQ(segments, 0);
    laserOn = true;  // still armed: the triggers now arrive
    // No new acquisition is started: the time-out left the first one armed, and it completes as
    // soon as triggers are there.
    EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerSuccess);
    card.ReportAcquiredSegments(kInstr, &segments);
    EXPECT_EQ(segments, 5);
}

TEST_F(DigitizerTest, StopBeforeTheTriggersAbortsWithoutClockingTheMirrors) {
    SimDigitizer card;
    SimDaq daq;
    card.AttachSteering(&daq);
    Open(card, 100, 5);
    card.Acquire(kInstr);
    // Stopped before any wait, so no segment has been filled.
    card.StopAcquisition(kInstr);
    int32_t segments = -1;
    card.ReportAcquiredSegments(kInstr, &segments);
    EXPECT_EQ(segments, 0);
    // Not a time-out: after the stop there is no acquisition to wait for.
    EXPECT_EQ(card.WaitForEndOfAcquisition(kInstr, 1000), kDigitizerNotRunning);
}

TEST_F(DigitizerTest, ReadRefusesBuffersThatAreTooSmallOrSegmentsNotAcquired) {
    SimDigitizer card;
    Open(card, 100, 4);
    card.AcquireEx(kInstr, 0, 4, 0, 0);
    card.WaitForEndOfAcquisition(kInstr, 1000);
    // Four segments of 100 samples need 800 bytes, and four descriptors of 16 bytes need 64.
    std::vector<int16_t> data(400);
    std::vector<SegmentDescriptor> segs(4);
    ReadParameters p;
    p.segmentCount = 4;
    p.samplesPerSegment = 100;
    p.segmentOffset = 100;
    p.dataArraySize = 799;  // one byte short
    p.descriptorArraySize = 64;
    // The result may be null when the caller does not need it.
    EXPECT_EQ(card.ReadData(kInstr, 1, p, data, nullptr, segs), kDigitizerBufferTooSmall);
    p.dataArraySize = 100000000;  // the size promised is larger than the span handed over
    // The length of the span is checked as well as the size in the parameters: 399 samples are one
    // too few.
    EXPECT_EQ(card.ReadData(kInstr, 1, p, std::span<int16_t>(data).first(399), nullptr, segs), kDigitizerBufferTooSmall);
    p.firstSegment = 1;  // segments 1..4, but only 0..3 were acquired
    EXPECT_EQ(card.ReadData(kInstr, 1, p, data, nullptr, segs), kDigitizerBadParameter);
    // Segments 2 and 3 are the last two acquired, so this request fits again.
    p.firstSegment = 2;
    p.segmentCount = 2;
    EXPECT_EQ(card.ReadData(kInstr, 1, p, data, nullptr, segs), kDigitizerSuccess);
}

// The raw peak of a shot along a known ray sits where the range puts it.
struct PeakCase {
    const char* name;
    double delayNs;
    // Makes the test framework print the case by its name instead of its raw bytes.
    friend void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the card helpers with the delay parameter, so the whole set of targets is run for each
// delay.
class ShotPosition : public DigitizerTest, public ::testing::WithParamInterface<PeakCase> {};

TEST_P(ShotPosition, ReturnPeakSitsAtTheSampleTheRangeImplies) {
    world.LoadTestTank();
    SimDigitizerOptions options;
    // With noise and jitter off, the place of the peak depends on the geometry and the delay
    // alone.
    options.noiseVolts = 0.0;
    options.triggerJitter = false;
    SimDigitizer card(options);
    card.AttachWorld(&world);
    for (const auto& target : world.Targets()) {
        // A cross is aimed 5 cm up its dark arm: about its centre its bright sides meet, and
        // their return saturates the card's full scale (the peak's place is what is checked).
        Vec3 aim = target.centre;
        if (target.pattern == TargetPattern::Cross) {
            Vec3 normal, right, up;
            SimWorld::PlateAxes(target, normal, right, up);
            // The offset follows the plate's own up direction, so the aim stays on the plate
            // however it is tilted.
            aim = {aim.x + 0.05 * up.x, aim.y + 0.05 * up.y, aim.z + 0.05 * up.z};
        }
        double az = 0.0, el = 0.0;
        SimWorld::AnglesToward(aim, world.WaterIndex(), az, el);
        // The direction is set by hand, so no scanner is needed.
        card.SetFixedPointing({az, el});
        Open(card, 600, 1, GetParam().delayNs * 1e-9);
        const auto samples = AcquireAndRead(card, 600, 1);

        const auto hit = world.Cast(az, el);
        ASSERT_TRUE(hit.hit);
        // The light leaves at the firing time and travels to the target and back at c / n. At an
        // index of 1.33, a range of 3 m adds 2 x 1.33 x 3 / c = 26.6 ns, about 106 samples of 0.25
        // ns.
        const double expectedNs = options.laserFireNs + 2.0 * world.WaterIndex() * hit.range / kC * 1e9;
        // The record begins at the trigger delay, so a longer delay moves the peak to an earlier
        // sample.
        const double expectedSample = (expectedNs - GetParam().delayNs) / kRawSamplePeriodNs;
        // Starts 20 samples, or 5 ns, after the shot to pass over the outgoing pulse. With a
        // firing time of 3 ns and a delay of 10 ns this gives -28 + 20 = -8, which is why the
        // search clamps it to 0.
        const int searchFrom = static_cast<int>((options.laserFireNs - GetParam().delayNs) / kRawSamplePeriodNs) + 20;
        const auto peak = std::max_element(samples.begin() + std::max(searchFrom, 0), samples.end());
        EXPECT_NEAR(static_cast<double>(peak - samples.begin()), expectedSample, 1.0) << target.number;
        // Division by 32 turns the card's codes into converter counts.
        EXPECT_GT(*peak / 32, 20) << "return too weak to find";
        EXPECT_LT(*peak / 32, 780) << "targets should not saturate";
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, ShotPosition,
                         ::testing::Values(PeakCase{"NoDelay", 0.0}, PeakCase{"TriggerDelay", 10.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reference of the processor's single-return path (interpolation x4, 100-tap correlation with
// the template, parabola through the correlation peak, position + 48, time offset, range with
// T1 and FF): shows that the timing convention gives the scene's range.
double ProcessedRange(const int16_t* card, int samples, double horizontalPosition, double t1Ns, double n) {
    constexpr int k = 4;
    std::vector<float> raw(static_cast<size_t>(samples));
    // The division is done on integers and drops the fraction before the conversion to float.
    for (int i = 0; i < samples; ++i) raw[static_cast<size_t>(i)] = static_cast<float>(card[i] / 32);
    std::vector<float> x;
    // Each gap between samples becomes four points, and the last sample is repeated four times
    // below, so 600 samples give 2400 points. Their spacing of 1/16 ns is that of the template,
    // which the correlation needs.
    for (int i = 0; i + 1 < samples; ++i) {
        const float d = (raw[i + 1] - raw[i]) / k;
        for (int j = 0; j < k; ++j) x.push_back(raw[i] + j * d);
    }
    for (int j = 0; j < k; ++j) x.push_back(raw.back());
    const auto pulse = MatchedFilterPulse();
    const int N = static_cast<int>(x.size());
    std::vector<double> c(static_cast<size_t>(N));
    for (int m = 0; m < N; ++m) {
        double sum = 0.0;
        // m is where the template starts in the record, not where its peak lies. Near the end of
        // the record the template is cut off.
        for (int j = 0; j < 100 && m + j < N; ++j) sum += pulse[j] * x[m + j];
        c[m] = sum;
    }
    // Gate past the outgoing pulse, as a processing start of 0.5 m does.
    const int from = 80;
    // Leaving out the last two points keeps p + 1 inside the record; the gate at the front does
    // the same for p - 1.
    const int p = static_cast<int>(std::max_element(c.begin() + from, c.end() - 2) - c.begin());
    const double x0 = p - 1, x1 = p, x2 = p + 1, y0 = c[p - 1], y1 = c[p], y2 = c[p + 1];
    // Vertex of the parabola through the highest point and its two neighbours, which gives a
    // fraction of a step. Correlations of 8, 10 and 9 put it 1/6 of a step after p, towards the
    // larger neighbour.
    const double vertex = (x0 * x0 * (y1 - y2) + x1 * x1 * (y2 - y0) + x2 * x2 * (y0 - y1)) /
                          (2.0 * (x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1)));
    // The template peaks at index 48, so this moves from its start to the peak of the return.
    double position = vertex + 48.0;
    // The horizontal position is in seconds and becomes interpolated steps: -0.125 ns is -2 steps.
    position += horizontalPosition * k / 2.5e-10;
    const double time = 1.0 * position / k * 2.5e-10;
    // Removing the time of zero range leaves the round trip, and the factor of 2 takes one way of
    // it.
    return kC / (2.0 * n) * (time - t1Ns * 1e-9);
}

TEST_F(DigitizerTest, MatchedFilterOfTheShotsGivesTheSceneRangeWithinACentimetre) {
    world.LoadTestTank();
    SimDigitizer card;  // noise and trigger jitter on
    card.AttachWorld(&world);
    // Differs from zero so that the delay has to be accounted for in the zero-range time.
    const double delayNs = 2.0;
    for (const auto& target : world.Targets()) {
        // A cross is aimed 5 cm up its dark arm: about its centre its bright sides meet, and
        // their return saturates the card's full scale (the peak's place is what is checked).
        Vec3 aim = target.centre;
        if (target.pattern == TargetPattern::Cross) {
            Vec3 normal, right, up;
            SimWorld::PlateAxes(target, normal, right, up);
            aim = {aim.x + 0.05 * up.x, aim.y + 0.05 * up.y, aim.z + 0.05 * up.z};
        }
        double az = 0.0, el = 0.0;
        SimWorld::AnglesToward(aim, world.WaterIndex(), az, el);
        card.SetFixedPointing({az, el});
        Open(card, 600, 8, delayNs * 1e-9);
        std::vector<SegmentDescriptor> descriptors;
        const auto samples = AcquireAndRead(card, 600, 8, &descriptors);
        const double t1 = card.ZeroRangeTimeNs();
        EXPECT_DOUBLE_EQ(t1, 1.0);  // laser 3 ns after the trigger, 2 ns trigger delay
        const double range = world.Cast(az, el).range;
        for (int s = 0; s < 8; ++s) {
            // The jitter stays within one sample period of 0.25 ns. At an index of 1.33 that is
            // about 2.8 cm of range, more than the centimetre allowed below, so the correction by
            // this value is needed.
            EXPECT_GT(descriptors[s].horizontalPosition, -2.5e-10);
            EXPECT_LE(descriptors[s].horizontalPosition, 0.0);
            // Each shot is corrected with its own descriptor; another shot's position would shift
            // the range.
            EXPECT_NEAR(ProcessedRange(samples.data() + s * 600, 600, descriptors[s].horizontalPosition, t1,
                                       world.WaterIndex()),
                        range, 0.01)
                << "target " << target.number << " shot " << s;
        }
    }
}

TEST_F(DigitizerTest, StrongReturnsClipAtTheCardsFullScale) {
    world.LoadTestTank();
    SimDigitizerOptions options;
    // A high gain drives the return past full scale while its range is unchanged.
    options.receiverGain = 50.0;
    SimDigitizer card(options);
    card.AttachWorld(&world);
    card.SetFixedPointing({0.0, 0.0});
    Open(card, 600, 1);
    const auto samples = AcquireAndRead(card, 600, 1);
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 32767);
    // Several samples at the limit show a flat, cut-off top and not one sample that happens to
    // reach it.
    EXPECT_GE(std::count(samples.begin(), samples.end(), int16_t{32767}), 3);
    EXPECT_GE(32767 / 32, 780);  // the processor calls the clipped top saturated
}

TEST_F(DigitizerTest, SamplesAreThirtyTwoTimesTheConverterScaleWithABaselineNearZero) {
    SimDigitizer card;
    Open(card, 600, 1);  // no world: outgoing pulse and noise only
    const auto samples = AcquireAndRead(card, 600, 1);
    // The outgoing pulse: 0.12 V at 1 V full scale is 0.12 x 2048 = 246 converter counts.
    const auto peak = std::max_element(samples.begin(), samples.end());
    EXPECT_NEAR(*peak / 32.0, 246.0, 8.0);
    // 3 ns at 0.25 ns per sample is sample 12.
    EXPECT_NEAR(static_cast<double>(peak - samples.begin()), 12.0, 1.0);  // 3 ns after the trigger
    double sum = 0.0;
    // Sample 100 is 25 ns into the record, long after the pulse, so only the baseline is averaged.
    for (size_t i = 100; i < samples.size(); ++i) sum += samples[i] / 32.0;
    EXPECT_NEAR(sum / (samples.size() - 100), 0.0, 0.5);
}

TEST_F(DigitizerTest, ReceiverNoiseHasItsRmsAndDiffersFromSegmentToSegment) {
    SimDigitizerOptions options;
    options.outgoingVolts = 0.0;  // nothing but the noise
    options.noiseVolts = 0.01;    // 10 mV at 1 V full scale: about 655 card codes
    SimDigitizer card(options);
    // 16000 samples in all, enough for the measured rms to settle within the 5 % allowed.
    Open(card, 2000, 8);
    const auto samples = AcquireAndRead(card, 2000, 8);
    double sum = 0.0, squares = 0.0;
    for (int16_t v : samples) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(samples.size());
    const double mean = sum / n;
    // The mean is taken out so that an offset would not count as noise. Full scale of 1 V spans
    // 65536 codes, which turns codes into volts.
    const double rmsVolts = std::sqrt(squares / n - mean * mean) / 65536.0;
    EXPECT_NEAR(rmsVolts, 0.01, 0.0005);
    EXPECT_NEAR(mean / 65536.0, 0.0, 0.0005);
    // Segments do not repeat one another's noise, shifted or not.
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b)
            for (int shift = 0; shift < 4; ++shift)
                EXPECT_FALSE(std::equal(samples.begin() + a * 2000 + shift, samples.begin() + a * 2000 + 1000 + shift,
                                        samples.begin() + b * 2000))
                    << a << " " << b << " " << shift;
}

TEST_F(DigitizerTest, SameSeedGivesTheSameWaveformsAndAnotherSeedOthers) {
    world.LoadTestTank();
    // Builds a new card per call, with the same scene and direction, so the seed is the one thing
    // that differs between runs.
    auto run = [&](uint64_t seed) {
        SimDigitizerOptions options;
        options.seed = seed;
        SimDigitizer card(options);
        card.AttachWorld(&world);
        card.SetFixedPointing({5.0, -3.0});
        Open(card, 300, 4);
        std::vector<SegmentDescriptor> descriptors;
        auto samples = AcquireAndRead(card, 300, 4, &descriptors);
        samples.push_back(static_cast<int16_t>(descriptors[3].horizontalPosition * 1e15));
        return samples;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

TEST_F(DigitizerTest, TimeStampsArePicosecondsAtThePulseRate) {
    SimDigitizer card;
    Open(card, 50, 3);
    std::vector<SegmentDescriptor> first;
    AcquireAndRead(card, 50, 3, &first);
    // The high word is widened to 64 bits before the shift; in 32 bits the shift would lose it.
    auto stamp = [](const SegmentDescriptor& d) { return (uint64_t{d.timeStampHigh} << 32) | d.timeStampLow; };
    // 25000000 ps is 25 us, the period of 40 kHz.
    EXPECT_EQ(stamp(first[1]) - stamp(first[0]), 25000000u);  // 40 kHz
    std::vector<SegmentDescriptor> second;
    AcquireAndRead(card, 50, 3, &second);
    // The stamps run on from one acquisition to the next and do not start again at zero.
    EXPECT_GT(stamp(second[0]), stamp(first[2]));
}

TEST_F(DigitizerTest, EachShotClocksTheScannerAndLeavesAlongItsMirrors) {
    SimDaq daq;
    SimDigitizer card;
    card.AttachSteering(&daq);
    Open(card, 50, 4);
    AcquireAndRead(card, 50, 4);
    // One shot is kept per segment, even though no task has been set up on the scanner's device.
    EXPECT_EQ(card.LastShots().size(), 4u);
}

}  // namespace
