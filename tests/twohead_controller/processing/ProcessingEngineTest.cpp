/*
 * Checks how raw waveforms become ranges: the engine finds the outgoing pulse T0, then the returns
 * after it, and turns their distance into metres. The fixture tests feed synthetic waveforms
 * through Run and compare the slots with RangeFor, which computes the same range from the known
 * pulse positions. The later tests cover the choice of calibration from the GUI configuration, and
 * a complete line taken from a raw record to a range record with its pool states and error counts.
 * An engine is given its pulse by Allocate first, then configured, and only then processes.
 */
#include "twohead_controller/ProcessingEngine.h"

#include "protocol/NXStatusBlock.h"
#include "tests/support/RecordingSink.h"
#include "tests/twohead_controller/processing/EngineWaveforms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/RecordPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace enginetest;

namespace {

// The engine here has neither pool nor status, so these tests reach only the waveform path. The
// sink is declared before the engine that holds its address and so outlives it.
class EngineTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an engine
    // that has no pulse.
    void SetUp() override { ASSERT_TRUE(engine_.Allocate(Pulse())); }

    // Processes one waveform with the settings; the P slots.
    std::vector<ReturnSlot> Run(const EngineSettings& settings, const std::vector<int16_t>& w, bool* t0 = nullptr)
    {
        // EXPECT because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(engine_.Configure(settings));
        std::vector<ReturnSlot> slots(settings.points);
        const bool found = engine_.ProcessWaveform(w, slots);
        if (t0)
            *t0 = found;
        return slots;
    }

    RecordingSink sink_;
    ProcessingEngine engine_{0, &sink_, nullptr, nullptr};
};

// Builds the GUI side of a scan. The temperature of 35 and the range limits of 1.5 and 10 are
// looked for again in the engine's settings.
GuiConfig ScanConfig(uint8_t gain, uint8_t medium, uint32_t samples = 527, uint32_t points = 1)
{
    GuiConfig c;
    c.bytes[GuiConfig::kGain] = gain;
    c.Set<uint32_t>(GuiConfig::kSamples, samples);
    c.Set<uint32_t>(GuiConfig::kLinesOfSight, 500);
    c.Set<uint32_t>(GuiConfig::kPoints, points);
    c.Set<float>(GuiConfig::kMinRange, 1.5f);
    c.Set<float>(GuiConfig::kMaxRange, 10.0f);
    c.SetMedium(medium);
    c.SetDigitizerTemperature(35.0f);
    return c;
}

// Gives each calibration row its own values, so that a wrong row shows up at once: row 0 (G4000)
// gets t1 10 and ff 0.90, row 3 (G1000) 13 and 0.93, row 5 (G300) 15 and 0.95. Air has a pair
// unlike any of them.
HeadParameters Calibration()
{
    HeadParameters p = DefaultHeadParameters();
    p.t1Air = 1.5f;
    p.ffAir = 0.5f;
    for (int row = 0; row < 6; ++row)
        SetWaterGain(p, row, 10.0f + float(row), 0.9f + 0.01f * float(row));
    p.performTemperatureCompensation = 1;
    p.tempCompPoly0 = 1.0;
    p.tempCompPoly1 = 0.5;
    p.tempCompPoly2 = 0.25;
    p.mfStartProc = 300;
    p.mfT0Position = 200;
    p.t0MinHeightCnts = 150;
    return p;
}

}  // namespace

TEST_F(EngineTest, RangesFromT0ToEachReturn)
{
    struct Case {
        const char* name;
        double delta;  // raw samples after T0
        float ff, t1, index;
        double c0;     // interpolated samples
    };
    const Case cases[] = {
        {"water, no calibration", 100.0, 1.0f, 0.0f, 1.34f, 0.0},
        {"between samples", 250.5, 1.0f, 0.0f, 1.34f, 0.0},
        {"gain calibration", 300.0, 0.98f, 4.0f, 1.34f, 0.0},
        {"air", 180.25, 1.0f, 0.0f, 1.0f, 0.0},
        {"temperature offset of one raw sample", 200.0, 1.0f, 0.0f, 1.34f, 4.0},
        {"near the end", 440.0, 1.0f, 0.0f, 1.34f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettings s = Settings(527, 1);
        s.ff = c.ff;
        s.t1 = c.t1;
        s.index = c.index;
        // The offset counts interpolated samples, four to a raw one. An offset of 4 thus shortens
        // a delta of 200 to 199 raw samples in the expected range.
        s.c0 = c.c0;
        // The delta of 440 puts the return at raw sample 502 of 527, close to the end but with its
        // whole pulse inside.
        const auto w = Waveform(527, {{kT0Raw, 3000}, {kT0Raw + c.delta, 2000}});
        bool t0 = false;
        const auto slots = Run(s, w, &t0);
        ASSERT_TRUE(t0);
        EXPECT_NEAR(slots[0].range, RangeFor(c.delta - c.c0 / 4.0, c.ff, c.t1, c.index), 0.003);
        // The top raw sample of a return between samples lies below the pulse's peak.
        const double off = c.delta - std::round(c.delta);
        // For a delta of 250.5 the nearest samples lie half a sample off the peak, which leaves
        // 2000 x exp(-0.0556), about 1892. The waveform stands on a baseline of 20 counts, so a
        // tolerance of 8 also demands that the amplitude is measured from the baseline.
        EXPECT_NEAR(slots[0].amplitude, 2000 * std::exp(-0.5 * off * off / (kSigmaRaw * kSigmaRaw)), 8);
        EXPECT_GT(slots[0].width, 4);
        EXPECT_EQ(engine_.T0().rawIndex, 62u);
        // The tolerance is in interpolated samples: 0.25 is a sixteenth of a raw sample.
        EXPECT_NEAR(engine_.T0().finePosition, 200.0, 0.25);
    }
}

TEST_F(EngineTest, NoT0Table)
{
    // Rises by 40 counts a sample to 21040 at the last one, below the cap of 30000, so it never
    // turns and holds no peak anywhere.
    std::vector<int16_t> climb(527);
    for (size_t i = 0; i < climb.size(); ++i)
        climb[i] = static_cast<int16_t>(std::min<size_t>(40 * i, 30000));
    struct Case {
        const char* name;
        std::vector<int16_t> w;
        bool t0;
    };
    // The window is counted in interpolated samples: a pulse 10 raw samples late is 40 away from
    // the position of 200 and is refused, one 7 late is 28 away and is taken. The strong return at
    // sample 200 must not stand in for a missing T0.
    const Case cases[] = {
        {"a monotonic climb through the T0 window", climb, false},
        {"T0 below the minimum height", Waveform(527, {{kT0Raw, 100}, {200, 2000}}), false},
        {"T0 more than 30 samples from its position", Waveform(527, {{kT0Raw + 10, 3000}, {200, 2000}}), false},
        {"T0 just inside its window", Waveform(527, {{kT0Raw + 7, 3000}, {200, 2000}}), true},
        {"no pulse at all", Waveform(527, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so a result that was never written fails
        // the check.
        bool t0 = !c.t0;
        const auto slots = Run(Settings(527, 2), c.w, &t0);
        EXPECT_EQ(t0, c.t0);
        if (!c.t0) {
            // Without T0 there is nothing to measure from, so even the clear return at sample 200
            // must leave its slot at zero.
            for (const ReturnSlot& slot : slots) {
                EXPECT_EQ(slot.range, 0.0f);
                EXPECT_EQ(slot.amplitude, 0);
            }
        }
    }
}

TEST_F(EngineTest, T0IsFoundWhateverTheNoiseAfterIt)
{
    // A pulse as wide as the 5 GS/s digitizer sees it, with its noise: the correlation after T0
    // may fall on to the end of the T0 window without turning. T0 is still found every time.
    constexpr double kWide = 4.0;  // raw samples
    // A separate engine, because the fixture's was given the narrow pulse and this test needs a
    // template as wide as its waveforms.
    ProcessingEngine engine(0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(engine.Allocate(Pulse(kWide)));
    ASSERT_TRUE(engine.Configure(Settings(527, 1)));
    std::vector<ReturnSlot> slots(1);
    // The fixed seed makes the generator repeat its sequence in each run. The normal distribution
    // on top of it may still differ between standard libraries.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 12.0);
    int missed = 0;
    for (int n = 0; n < 200; ++n) {
        // Baseline and built-in noise are switched off, so the random noise with its deviation of
        // 12 counts is the only disturbance.
        std::vector<int16_t> w = Waveform(527, {{kT0Raw, 6000}, {kT0Raw + 200, 3000}}, 0.0, 0, kWide);
        for (int16_t& v : w)
            v = static_cast<int16_t>(v + std::lround(noise(random)));
        // Misses are counted rather than asserted, so a failure tells how many of the 200
        // waveforms were lost.
        missed += engine.ProcessWaveform(w, slots) ? 0 : 1;
    }
    EXPECT_EQ(missed, 0);
}

TEST_F(EngineTest, TheMostProminentReturnsAreKeptStrongestFirst)
{
    // Three returns: the nearest is the weakest.
    const auto w = Waveform(527, {{kT0Raw, 3000}, {kT0Raw + 100, 1000}, {kT0Raw + 200, 3000}, {kT0Raw + 300, 2000}});
    // Two slots for three returns: the one at 100, nearest but weakest, has to give way. The order
    // follows strength, so with three slots it comes last although its range is the shortest.
    const auto two = Run(Settings(527, 2), w);
    EXPECT_NEAR(two[0].range, RangeFor(200, 1, 0, 1.34), 0.003);
    EXPECT_NEAR(two[1].range, RangeFor(300, 1, 0, 1.34), 0.003);
    EXPECT_NEAR(two[0].amplitude, 3000, 8);
    EXPECT_NEAR(two[1].amplitude, 2000, 8);

    const auto three = Run(Settings(527, 3), w);
    EXPECT_NEAR(three[2].range, RangeFor(100, 1, 0, 1.34), 0.003);
    const auto one = Run(Settings(527, 1), w);
    EXPECT_NEAR(one[0].range, RangeFor(200, 1, 0, 1.34), 0.003);
}

TEST_F(EngineTest, ReturnsExactlyAtTheRangeLimitsAreDropped)
{
    const auto w = Waveform(527, {{kT0Raw, 3000}, {kT0Raw + 150, 3000}});
    // The range is measured first with wide limits, and that very float then serves as the limit.
    // The comparisons with == below work because the same waveform and calibration give the same
    // float again.
    const float r = Run(Settings(527, 1), w)[0].range;
    ASSERT_NEAR(r, RangeFor(150, 1, 0, 1.34), 0.003);
    struct Case {
        const char* name;
        float minRange, maxRange;
        bool kept;
    };
    // Both limits are exclusive. Moving a limit by one float step with nextafter is enough to let
    // the return in.
    const Case cases[] = {
        {"at the minimum", r, 100.0f, false},
        {"at the maximum", 0.1f, r, false},
        {"just inside the minimum", std::nextafter(r, 0.0f), 100.0f, true},
        {"just inside the maximum", 0.1f, std::nextafter(r, 100.0f), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettings s = Settings(527, 5);
        s.minRange = c.minRange;
        s.maxRange = c.maxRange;
        const auto slots = Run(s, w);
        bool seen = false;
        // With five slots, weaker peaks from the noise may be reported beside the return, so each
        // slot must be empty or strictly inside the limits.
        for (const ReturnSlot& slot : slots) {
            seen = seen || slot.range == r;
            EXPECT_TRUE(slot.range == 0.0f || (slot.range > c.minRange && slot.range < c.maxRange)) << slot.range;
        }
        EXPECT_EQ(seen, c.kept);
        EXPECT_EQ(slots[0].range == r, c.kept);  // the strongest return, when kept, comes first
    }
}

TEST_F(EngineTest, AReturnAtTheWaveformsEndNeverReadsPastIt)
{
    // The waveform is exactly S samples long: a read past it is a sanitizer report.
    for (const double tail : {1.0, 2.0, 3.0, 5.0}) {
        SCOPED_TRACE(tail);
        const uint32_t s = 527;
        const auto w = Waveform(s, {{kT0Raw, 3000}, {double(s) - tail, 8000}});
        bool t0 = false;
        const auto slots = Run(Settings(s, 5), w, &t0);
        ASSERT_TRUE(t0);
        const double last = RangeFor(double(s) - tail - kT0Raw, 1, 0, 1.34);
        for (size_t i = 0; i < CandidateTable::kSize; ++i) {
            const Candidate& k = engine_.Candidates()[i];
            if (k.valid) {
                // For 527 samples the last index allowed is 525, so a candidate always has a
                // sample after it.
                EXPECT_LE(k.rawIndex, s - 2);
            }
        }
        for (const ReturnSlot& slot : slots)
            if (slot.range > last - 0.05) {
                // The pulse reaches 8000 counts above its baseline, so 9000 or more could not come
                // from this waveform.
                EXPECT_LT(slot.amplitude, 9000);
            }
    }
}

TEST_F(EngineTest, LongestWaveformAndRecordLengthsThatDoNotFit)
{
    // Accepted are up to 2500 samples and one to five points; one step beyond either end of the
    // points, or 2501 samples, is refused, and so is a single sample.
    EXPECT_TRUE(engine_.Configure(Settings(2500)));
    EXPECT_FALSE(engine_.Configure(Settings(2501)));
    EXPECT_FALSE(engine_.Configure(Settings(1)));
    EXPECT_FALSE(engine_.Configure(Settings(527, 0)));
    EXPECT_FALSE(engine_.Configure(Settings(527, 6)));
    // A waveform shorter than the configured length gives nothing.
    ASSERT_TRUE(engine_.Configure(Settings(527)));
    const auto w = Waveform(526, {{kT0Raw, 3000}, {200, 2000}});
    std::vector<ReturnSlot> slots(5);
    EXPECT_FALSE(engine_.ProcessWaveform(w, slots));
    // The longest waveform takes the whole buffer.
    const auto longest = Waveform(2500, {{kT0Raw, 3000}, {2400, 2000}});
    // Cut to one slot to match the single point configured next; the slots still had the five of
    // the case before.
    slots.assign(1, ReturnSlot{});
    ASSERT_TRUE(engine_.Configure(Settings(2500, 1)));
    ASSERT_TRUE(engine_.ProcessWaveform(longest, slots));
    EXPECT_NEAR(slots[0].range, RangeFor(2400 - kT0Raw, 1, 0, 1.34), 0.003);
}

TEST(EngineConfigure, CalibrationByMediumAndGain)
{
    struct Case {
        const char* name;
        uint8_t gain;
        uint8_t medium;
        bool ok;
        float t1, ff;
        bool compensated;
    };
    // In water, gains 8 to 12 select row 12 - gain, so gain 9 takes row 3 with t1 13 and ff 0.93,
    // while gains 1 to 7 share row 5. Outside 1 to 12 water is refused; air has its own pair and
    // accepts even gain 0.
    const Case cases[] = {
        {"air ignores the gain code", 0, GuiConfig::kMediumAir, true, 1.5f, 0.5f, false},
        {"water gain 1 (G300)", 1, GuiConfig::kMediumWater, true, 15.0f, 0.95f, true},
        {"water gain 7 (G300)", 7, GuiConfig::kMediumWater, true, 15.0f, 0.95f, true},
        {"water gain 8 (G400)", 8, GuiConfig::kMediumWater, true, 14.0f, 0.94f, true},
        {"water gain 9 (G1000)", 9, GuiConfig::kMediumWater, true, 13.0f, 0.93f, true},
        {"water gain 10 (G2000)", 10, GuiConfig::kMediumWater, true, 12.0f, 0.92f, true},
        {"water gain 11 (G3000)", 11, GuiConfig::kMediumWater, true, 11.0f, 0.91f, true},
        {"water gain 12 (G4000)", 12, GuiConfig::kMediumWater, true, 10.0f, 0.90f, true},
        {"water gain 0", 0, GuiConfig::kMediumWater, false, 0, 0, false},
        {"water gain 13", 13, GuiConfig::kMediumWater, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        HeadStatus status;
        // Starts at 7 so that the reset to zero by a successful Configure can be seen.
        status.Write<uint32_t>(nxstatus::kScanErrorCount, 7);
        ProcessingEngine engine(0, &sink, nullptr, &status);
        ASSERT_TRUE(engine.Allocate(Pulse()));
        EXPECT_EQ(engine.Configure(ScanConfig(c.gain, c.medium), Calibration(), 1.34f), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(sink.Contains("Processing Engine, Invalid Gain."));
            continue;
        }
        const EngineSettings& s = engine.Settings();
        EXPECT_FLOAT_EQ(s.t1, c.t1);
        EXPECT_FLOAT_EQ(s.ff, c.ff);
        // Calibration() switches compensation on for all cases, so the zeros expected for air show
        // that the medium overrides that switch.
        EXPECT_EQ(s.c0, c.compensated ? 1.0 : 0.0);
        EXPECT_EQ(s.c1, c.compensated ? 0.5 : 0.0);
        EXPECT_EQ(s.c2, c.compensated ? 0.25 : 0.0);
        EXPECT_EQ(s.samples, 527u);
        EXPECT_EQ(s.searchStart, 300u);
        EXPECT_EQ(s.t0Position, 200);
        EXPECT_EQ(s.t0MinHeight, 150);
        EXPECT_EQ(s.temperature, 35.0);
        EXPECT_EQ(s.index, 1.34f);
        EXPECT_EQ(s.minRange, 1.5f);
        EXPECT_EQ(s.maxRange, 10.0f);
        EXPECT_EQ(status.Read<uint32_t>(nxstatus::kScanErrorCount), 0u);
        EXPECT_EQ(sink.Contains("Configured for WATER Processing"), c.medium == GuiConfig::kMediumWater);
    }
    RecordingSink sink;
    ProcessingEngine engine(0, &sink, nullptr, nullptr);
    ASSERT_TRUE(engine.Allocate(Pulse()));
    // Switching compensation off is no error: the engine is still configured, with zero
    // coefficients and a warning in the log.
    HeadParameters off = Calibration();
    off.performTemperatureCompensation = 0;
    ASSERT_TRUE(engine.Configure(ScanConfig(5, GuiConfig::kMediumWater), off, 1.34f));
    EXPECT_TRUE(sink.Contains("Warning: Temperature Compensation is Disabled"));
    EXPECT_EQ(engine.Settings().c0, 0.0);
    EXPECT_FALSE(engine.Configure(ScanConfig(5, GuiConfig::kMediumWater, 2501), off, 1.34f));
}

TEST(EngineLine, ALineBecomesARangeRecord)
{
    RecordingSink sink;
    HeadStatus status;
    // The values differ from those in ScanConfig, such as 36 degrees against 35, so the record
    // shows which source it was filled from.
    status.Update([](HeadStatus::Block& b) {
        HeadStatus::SetField(b, nxstatus::kCtdTemperature, 11.0f);
        HeadStatus::SetField(b, nxstatus::kCtdSalinity, 31.0f);
        HeadStatus::SetField(b, nxstatus::kCtdPressure, 501.0f);
        HeadStatus::SetField(b, nxstatus::kRefractiveIndex, 1.34f);
        HeadStatus::SetField(b, nxstatus::kDigitizerTemperature, 36.0f);
        HeadStatus::SetField(b, nxstatus::kTotalErrorCount, uint32_t{10});
    });
    RecordPool pool(&sink, records::PoolBudget{4'000'000, 1'000'000});
    const records::PoolLayout layout{4, 527, 2};
    ASSERT_TRUE(pool.Build(layout));
    pool.Rebuild(layout);

    records::RawRecord raw = pool.TakeFreeRaw();
    ASSERT_TRUE(raw);
    TimeTag tag;
    tag.SetNanoseconds(123000000);
    raw.SetTime(tag);
    raw.SetGain(9);
    // The 0.0 is only a placeholder: the third waveform is built with no pulses at all, just
    // baseline and noise.
    const double deltas[] = {100.0, 200.0, 0.0, 300.0};  // LOS 2 has no T0
    for (uint32_t i = 0; i < 4; ++i) {
        raw.SetAngle(i, -4.0f + float(i));
        raw.SetLineTime(i, 0.0002 * i);
        const auto w = i == 2 ? Waveform(527, {}) : Waveform(527, {{kT0Raw, 3000}, {kT0Raw + deltas[i], 2500}});
        // The lines of sight lie one after another in the record, so the third begins at sample 2
        // x 527 = 1054.
        std::copy(w.begin(), w.end(), raw.Samples16().begin() + size_t{i} * 527);
    }
    // Takes the raw record through the states it has before processing: taken from the free ones,
    // acquired, then processing. ProcessLine ends the path by freeing it.
    ASSERT_TRUE(pool.MarkAcquired(raw.Index()));
    ASSERT_TRUE(pool.SetRawState(raw.Index(), records::kRawProcessing));
    records::RangeRecord range = pool.TakeFreeRange();
    ASSERT_TRUE(range);

    ProcessingEngine engine(0, &sink, &pool, &status);
    ASSERT_TRUE(engine.Allocate(Pulse()));
    HeadParameters params = Calibration();
    SetWaterGain(params, 3, 0.0f, 1.0f);  // G1000: no delay, no scale, so the ranges are plain
    params.performTemperatureCompensation = 0;
    GuiConfig config = ScanConfig(9, GuiConfig::kMediumWater, 527, 2);
    config.Set<float>(GuiConfig::kMinRange, 0.5f);
    // The index given here is 1.0 on purpose while the status holds 1.34. The ranges below are
    // expected with 1.34, so ProcessLine has to take the current index from the status; with 1.0
    // they would come out 1.34 times too long.
    ASSERT_TRUE(engine.Configure(config, params, 1.0f));
    // One line of sight without T0 doesn't fail the line: the call still returns true and the
    // other three keep their ranges.
    EXPECT_TRUE(engine.ProcessLine(raw, range));

    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
            EXPECT_EQ(range.Range(i, 0), 0.0f);
            EXPECT_EQ(range.Amplitude(i, 0), 0);
        } else {
            EXPECT_NEAR(range.Range(i, 0), RangeFor(deltas[i], 1, 0, 1.34), 0.003);
            EXPECT_NEAR(range.Amplitude(i, 0), 2500, 8);
        }
        EXPECT_EQ(range.Angle(i), -4.0f + float(i));
        EXPECT_EQ(range.TimeOffset(i), 0.0002 * i);
    }
    EXPECT_EQ(range.Time(), tag);
    EXPECT_EQ(range.Gain(), 9);
    EXPECT_EQ(range.Value(records::RangeRecord::kCtdTemperature), 11.0f);
    EXPECT_EQ(range.Value(records::RangeRecord::kCtdSalinity), 31.0f);
    EXPECT_EQ(range.Value(records::RangeRecord::kCtdPressure), 501.0f);
    EXPECT_EQ(range.Value(records::RangeRecord::kRefractiveIndex), 1.34f);
    EXPECT_EQ(range.Value(records::RangeRecord::kDigitizerTemperature), 36.0f);
    // The limits come from the configuration, and 0.5 was set above in place of ScanConfig's 1.5.
    EXPECT_EQ(range.Value(records::RangeRecord::kMinimumRange), 0.5f);
    EXPECT_EQ(range.Value(records::RangeRecord::kMaximumRange), 10.0f);
    // One line of sight without T0: both error counts once.
    EXPECT_EQ(status.Read<uint32_t>(nxstatus::kScanErrorCount), 1u);
    EXPECT_EQ(status.Read<uint32_t>(nxstatus::kTotalErrorCount), 11u);
    // The range record is now marked as processed and the raw one is free again. The counters
    // confirm that no raw record stays behind in another state.
    EXPECT_EQ(range.State(), records::kRangeProcessed);
    EXPECT_EQ(pool.Raw(raw.Index()).State(), records::kRawFree);
    const records::PoolCounters counters = pool.Counters();
    EXPECT_EQ(counters.rawFree, counters.rawCount);
    EXPECT_EQ(counters.rawProcessing, 0u);
}
