// Waveform processor: gate, single return, peak search widths, multi-return path, conversions,
// temperature compensation, seawater index and bad input.
#include "processing/WaveformProcessor.h"

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

namespace {

// The distance light covers in a vacuum during one raw sample period of 0.25 ns. A range step is
// half of this per raw sample, because the pulse goes out and back, so the gate cases that give a
// distance as x periods expect a raw index near 2x.
constexpr double kRawPeriodMetres = 299792458.0 * 2.5e-10;  // 0.0749481145 m

// Transmit pulse as the sensor stores it: a Gaussian peaked at template index 48. sigma is in
// interpolated samples.
std::vector<double> TransmitPulse(double sigma = 9.2) {
    // The default sigma of 9.2 matches the raw returns built by RawWaveform: 2.3 raw samples times
    // the interpolation factor 4. At index 48 the exponent is 0, so the peak value is exactly 1.
    std::vector<double> pulse(100);
    for (int i = 0; i < 100; ++i) pulse[i] = std::exp(-0.5 * std::pow((i - 48) / sigma, 2));
    return pulse;
}

// Writes bare doubles in the machine's own byte order with no header, so the full template of 100
// values takes 800 bytes. Opening the stream truncates, which lets a test overwrite the template
// and load it again from the same path.
void WritePulseFile(const std::filesystem::path& path, const std::vector<double>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Raw samples: baseline, Gaussian returns (raw-sample centre, height), optional noise, clipped
// to the digitiser's range.
std::vector<int16_t> RawWaveform(int samples, std::vector<std::pair<double, double>> returns, double noise = 0.0,
                                 double clip = 2047.0) {
    // The fixed seed gives the same noise on every call, so repeated runs over one waveform can be
    // compared and the tolerances do not depend on chance.
    std::mt19937 rng(11);
    // A normal distribution needs a positive deviation, so 1.0 stands in when no noise is wanted;
    // nothing is drawn from it in that case.
    std::normal_distribution<double> n(0.0, noise > 0 ? noise : 1.0);
    std::vector<int16_t> w(samples);
    for (int i = 0; i < samples; ++i) {
        double v = 20.0;
        for (auto [centre, height] : returns) v += height * std::exp(-0.5 * std::pow((i - centre) / 2.3, 2));
        if (noise > 0) v += n(rng);
        // The limit is applied after baseline, returns and noise are summed, and only at the top.
        // A return of height 1500 on the baseline of 20 with clip 780 therefore becomes a flat top
        // at exactly 780.
        w[i] = static_cast<int16_t>(std::lround(std::min(v, clip)));
    }
    return w;
}

// Shared set-up for the tests that need a configured processor. SetUp only writes the template to
// disk; Configure loads it and passes the three blocks on, so a test can change the file or a
// calibration field first and have the next Configure pick it up.
class WaveformProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulsePath_ = dir_.Path() / "mf_pulse.bin";
        WritePulseFile(pulsePath_, TransmitPulse());
        processor_.SetMessageHook(&sink_, 2);
    }

    // S samples, factor k, refractive index n, gate in metres.
    void Configure(uint16_t samples, double k, double n, double start, double end, float ff = 1.0f, float t1 = 0.0f) {
        // A failed assertion in this helper returns from Configure, not from the calling test. The
        // template is read again on every call, so the current contents of the file at pulsePath_
        // count.
        ASSERT_TRUE(processor_.LoadMFPulse(pulsePath_.string()));
        digitizer_.NumSamples = samples;
        processing_.RefractiveIndex = n;
        processing_.InterpolationFactor = k;
        processing_.ProcessingStart = start;
        processing_.ProcessingEnd = end;
        calibration_.FF = ff;
        calibration_.T1 = t1;
        // Fields that have no parameter here keep what the test last put into the blocks, as the
        // temperature polynomial does.
        processor_.SetCFG(digitizer_, processing_, calibration_);
    }

    TempDir dir_;
    std::filesystem::path pulsePath_;
    // Declared before processor_ and so destroyed after it, which keeps the hook's pointer valid
    // for the processor's whole life.
    RecordingSink sink_;
    WaveformProcessor processor_;
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    CalibrationCFG calibration_{};
};

// The lengths are samples times factor: 1900 * 4 = 7600 for the default variant and 600 * 4 = 2400
// for the older one.
TEST_F(WaveformProcessorTest, SetDefaultsSizesBuffersLoadsTemplateAndComputesGate) {
    ASSERT_TRUE(processor_.LoadMFPulse(pulsePath_.string()));
    ASSERT_TRUE(processor_.SetDefaults());
    EXPECT_EQ(processor_.Samples(), 1900);
    EXPECT_EQ(processor_.Factor(), 4);
    EXPECT_EQ(processor_.Length(), 7600u);
    EXPECT_EQ(processor_.Capacity(), 7600u);
    // Zero-filled processing block: start and end 0 m.
    EXPECT_EQ(processor_.GateStart(), 20);
    // A raw end of 0 still leaves a margin of 100 interpolated samples, the length of the
    // template, so the end is 0 * 4 + 100.
    EXPECT_EQ(processor_.GateEnd(), 100);
    EXPECT_FLOAT_EQ(processor_.MFPulse()[48], 1.0f);

    WaveformProcessor older(WaveformProcessorVariant::Older());
    ASSERT_TRUE(older.SetDefaults());
    EXPECT_EQ(older.Samples(), 600);
    EXPECT_EQ(older.Length(), 2400u);
}

// Inputs first, then the expected gate twice: rawStart and rawEnd count raw samples, gateStart and
// gateEnd count interpolated ones. The two pairs are not plain multiples of each other, because
// the template's length is taken off the start and added to the end before the limits apply.
struct GateCase {
    double n, start, end, k;
    uint16_t samples;
    int rawStart, rawEnd, gateStart, gateEnd;
};

// First row: 0.5 m at index 1.34 is 8.9 periods, cut to 8 and doubled to raw 16; 16 * 4 - 100 is
// negative, so the start becomes 20. The end, 10 m, is 178.8 periods, cut to 178 and doubled to
// 356, and 356 * 4 + 100 = 1524.
TEST_F(WaveformProcessorTest, GateTable) {
    const GateCase cases[] = {
        {1.34, 0.5, 10.0, 4, 1900, 16, 356, 20, 1524},
        {1.34, 0.0, 0.0, 4, 1900, 0, 0, 20, 100},
        // Raw start 36 (interpolated 44) becomes 20; 38 (52) is kept; with k = 2, 74 (48) gives 20.
        {1.0, 18.5 * kRawPeriodMetres, 0.0, 4, 1900, 36, 0, 20, 100},
        {1.0, 19.5 * kRawPeriodMetres, 0.0, 4, 1900, 38, 0, 52, 100},
        {1.0, 37.5 * kRawPeriodMetres, 0.0, 2, 1900, 74, 0, 20, 100},
        // An end beyond the waveform: raw S, interpolated N.
        {1.34, 0.5, 100.0, 4, 1900, 16, 1900, 20, 7600},
        // Far enough in water to pass the 16-bit range: limited, not wrapped negative.
        {1.34, 0.5, 2000.0, 4, 1900, 16, 1900, 20, 7600},
    };
    // One processor serves all rows, so each Configure must also replace the gate left by the row
    // before it.
    for (const GateCase& c : cases) {
        Configure(c.samples, c.k, c.n, c.start, c.end);
        SCOPED_TRACE(testing::Message() << "n " << c.n << " start " << c.start << " end " << c.end << " k " << c.k);
        EXPECT_EQ(processor_.RawGateStart(), c.rawStart);
        EXPECT_EQ(processor_.RawGateEnd(), c.rawEnd);
        EXPECT_EQ(processor_.GateStart(), c.gateStart);
        EXPECT_EQ(processor_.GateEnd(), c.gateEnd);
    }
}

// One interpolated sample is 0.25 ns / 4 = 0.0625 ns. Position 1000 is thus 62.5 ns of flight, and
// half of that path is 9.3685 m in air; dividing by 1.34 gives 6.9914 m in water.
TEST_F(WaveformProcessorTest, RangeAndTimeOffsetConversions) {
    Configure(1900, 4, 1.0, 0.5, 10.0);
    float range = 0.0f;
    processor_.PeakToRange(1000.0, range);
    EXPECT_FLOAT_EQ(range, 9.3685143f);
    Configure(1900, 4, 1.34, 0.5, 10.0);
    processor_.PeakToRange(1000.0, range);
    EXPECT_FLOAT_EQ(range, 6.9914286f);
    // T1 in nanoseconds is subtracted from the time of flight.
    Configure(1900, 4, 1.0, 0.5, 10.0, 1.0f, 62.5f);
    // A T1 of 62.5 ns equals the whole time of flight, so nothing remains. The tolerance is
    // absolute because a relative comparison against 0 would allow next to no rounding error.
    processor_.PeakToRange(1000.0, range);
    EXPECT_NEAR(range, 0.0f, 1e-6);

    double position = 100.0;
    // The offset is in seconds and the position in interpolated samples: 1 ns / 0.0625 ns = 16
    // samples, added to 100.
    processor_.AddTimeOffset(position, 1e-9);
    EXPECT_DOUBLE_EQ(position, 116.0);
    processor_.AddTimeOffset(position, 0.0);
    EXPECT_DOUBLE_EQ(position, 116.0);
}

TEST_F(WaveformProcessorTest, SyntheticReturnGivesItsRange) {
    Configure(1900, 4, 1.34, 0.5, 50.0);
    const double centre = 600.25;  // raw samples
    const auto w = RawWaveform(1900, {{centre, 300.0}}, 2.0);
    double position = 0.0;
    uint16_t amplitude = 0;
    // saturated starts at 9 and found at 0, the opposite of what is expected, so the checks show
    // that the call writes both.
    uint8_t saturated = 9, found = 0;
    ASSERT_TRUE(processor_.ProcessPulse(w, position, amplitude, saturated, found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(saturated, 0);
    // The template's peak sits at index 48, so the position is the return's centre in
    // interpolated samples.
    EXPECT_NEAR(position, centre * 4, 0.5);
    EXPECT_EQ(processor_.RawIndex(), 600u);
    // Baseline plus height. The raw sample nearest the centre is 0.25 away and reaches about 318
    // before noise, which the tolerance of 8 covers.
    EXPECT_NEAR(amplitude, 320, 8);
    float range = 0.0f;
    processor_.PeakToRange(position, range);
    EXPECT_NEAR(range, 299792458.0 / (2 * 1.34) * centre * 2.5e-10, 0.01);
    EXPECT_GT(processor_.ComputeSNR(), 1000.0);
    EXPECT_GT(processor_.PeakAboveNoise(), 100.0);
    // The whole-number peak must agree with the refined one after rounding, so callers can use
    // either without being a sample apart.
    EXPECT_EQ(processor_.GetPeakIndex(), static_cast<int32_t>(std::lround(processor_.RefinedPeak())));
}

// Runs one noisy waveform through each kernel this CPU offers. The agreement asked for is 0.001 of
// an interpolated sample rather than equal bits, since the kernels may add in a different order
// and round differently.
TEST_F(WaveformProcessorTest, EveryCorrelationKernelFindsTheSameReturn) {
    const auto w = RawWaveform(1900, {{450.6, 200.0}, {1200.3, 350.0}}, 3.0);
    std::vector<double> positions;
    for (auto kernel : {dsp::CorrelationKernel::Sse, dsp::CorrelationKernel::Avx2, dsp::CorrelationKernel::Avx512,
                        dsp::CorrelationKernel::Fft}) {
        if (!dsp::KernelAvailable(kernel)) continue;
        // Chosen before Configure, and then read back, so that a silent fallback to another kernel
        // cannot make the comparison pass.
        processor_.SetCorrelationKernel(kernel);
        Configure(1900, 4, 1.34, 0.5, 100.0);
        ASSERT_EQ(processor_.CorrelationKernelInUse(), kernel);
        double position = 0.0;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, found = 0;
        ASSERT_TRUE(processor_.ProcessPulse(w, position, amplitude, saturated, found)) << dsp::KernelName(kernel);
        positions.push_back(position);
    }
    for (double p : positions) EXPECT_NEAR(p, positions.front(), 1e-3);
    // Of the two returns the higher one, 350 at raw 1200.3, has to win, although the one at 450.6
    // comes first.
    EXPECT_NEAR(positions.front(), 1200.3 * 4, 0.5);
}

// The five samples from 698 to 702 lie above 780 before clipping, so the return has a flat top and
// the reported amplitude is the clip level rather than 1520.
TEST_F(WaveformProcessorTest, SaturatedReturnAndItsSnr) {
    Configure(1900, 4, 1.34, 0.5, 50.0);
    const auto w = RawWaveform(1900, {{700.0, 1500.0}}, 0.0, 780.0);  // clipped at exactly 780
    double position = 0.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
    ASSERT_TRUE(processor_.ProcessPulse(w, position, amplitude, saturated, found));
    EXPECT_EQ(saturated, 1);
    EXPECT_EQ(amplitude, 780);
    EXPECT_EQ(processor_.ComputeSNR(), 8999999488.0);
}

// A correlation with one hump at p: the values fall below half height exactly L samples to the
// left and R to the right (where the feet are), so the measured width is L + R.
std::vector<float> Hump(std::size_t n, int p, int left, int right, float height = 100.0f) {
    // The background of 5.0 lies above the feet at 1.0 and 0.5, so each foot is a true local
    // minimum and a walk outwards ends there. The caller must leave room: p - left - 1 and p +
    // right + 1 have to be inside the vector.
    std::vector<float> c(n, 5.0f);
    // The slope of 0.001 per sample keeps the plateau above half height while making p the single
    // highest value. With left 4 the neighbours are 99.999, 99.998 and 99.997, then the drop to
    // 1.0.
    for (int d = 1; d < left; ++d) c[p - d] = height - 0.001f * d;
    for (int d = 1; d < right; ++d) c[p + d] = height - 0.001f * d;
    c[p] = height;
    c[p - left] = 1.0f;
    c[p - left - 1] = 0.5f;
    c[p + right] = 1.0f;
    c[p + right + 1] = 0.5f;
    return c;
}

// Two parts: complete runs compared byte for byte, then the candidate search alone on a
// correlation made to force rejections and ties.
TEST_F(WaveformProcessorTest, EveryVectorUnitGivesIdenticalResults) {
    // The scans around the correlation (conversion, interpolation, candidate search, step walk)
    // must not change a single bit of what the processor reports, whatever the CPU.
    struct Case {
        uint16_t samples;
        double k;
        std::vector<std::pair<double, double>> returns;
    };
    // The interpolated lengths are 7600, 2400 and 1200, with both factors 4 and 2, so the vector
    // loops meet different sizes and step widths. The first case also has a weak return close
    // behind the strongest.
    const std::vector<Case> cases = {
        {1900, 4, {{450.6, 200.0}, {1200.3, 350.0}, {1210.0, 90.0}}},
        {600, 4, {{200.2, 300.0}, {420.0, 60.0}}},
        {600, 2, {{150.0, 250.0}, {300.7, 120.0}}},
    };
    for (const Case& c : cases) {
        const auto w = RawWaveform(c.samples, c.returns, 3.0);
        std::vector<std::vector<uint8_t>> results;
        for (auto unit : {dsp::VectorUnit::Sse, dsp::VectorUnit::Avx2, dsp::VectorUnit::Avx512}) {
            if (!dsp::VectorUnitAvailable(unit)) continue;
            processor_.SetCorrelationKernel(dsp::CorrelationKernel::Sse);  // the same correlation for all
            processor_.SetVectorUnit(unit);
            // An end of 1000 m lies far beyond the waveform, so the gate is cut to its length and
            // the scans run right up to the last sample.
            Configure(c.samples, c.k, 1.34, 0.0, 1000.0);
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            ASSERT_TRUE(processor_.ProcessPulse(w, position, amplitude, saturated, found)) << dsp::VectorUnitName(unit);
            std::array<PeakRecord, kMaxReturns> records{};
            uint8_t multiFound = 0;
            ASSERT_TRUE(processor_.ProcessPulseMulti(w, records, multiFound));
            // Position, amplitude and the records go to fixed offsets, followed by the
            // interpolated waveform. Comparing bytes instead of values also catches a difference
            // in the last bit or in the sign of a zero.
            std::vector<uint8_t> bytes(sizeof position + sizeof amplitude + sizeof records);
            std::memcpy(bytes.data(), &position, sizeof position);
            std::memcpy(bytes.data() + sizeof position, &amplitude, sizeof amplitude);
            std::memcpy(bytes.data() + sizeof position + sizeof amplitude, records.data(), sizeof records);
            const float* interpolated = processor_.InterpolatedData();
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(interpolated),
                         reinterpret_cast<const uint8_t*>(interpolated + processor_.Length()));
            results.push_back(std::move(bytes));
        }
        // The first available unit is the reference for the others; with a single unit on the CPU
        // the comparison is trivially true.
        for (const auto& r : results) EXPECT_TRUE(r == results.front()) << c.samples << " x " << c.k;
    }

    // The candidate search with a blanking mask (first candidates rejected), on a correlation with
    // many equal values.
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    std::mt19937 rng(3);
    std::vector<float> corr(7600);
    // Whole numbers from 0 to 15 over 7600 samples give long runs of ties, where a vector search
    // could easily pick another index than a scalar one.
    for (float& v : corr) v = static_cast<float>(rng() % 16);
    // Three humps are higher (300) but only 3 + 3 = 6 wide and must be rejected; the one at 4000
    // is lower (150) but 24 wide. The search therefore has to discard three candidates before it
    // reaches the right one.
    for (int centre : {1000, 2500, 4000, 6100}) {
        const std::vector<float> hump = Hump(7600, centre, centre == 4000 ? 12 : 3, centre == 4000 ? 12 : 3,
                                             centre == 4000 ? 150.0f : 300.0f);
        // Adding 16 lifts the copied window, feet included, above the largest background value of
        // 15, so the random values around it cannot change the measured widths.
        for (int i = centre - 40; i < centre + 40; ++i) corr[i] = hump[i] + 16.0f;
    }
    std::vector<int32_t> peaks;
    for (auto unit : {dsp::VectorUnit::Sse, dsp::VectorUnit::Avx2, dsp::VectorUnit::Avx512}) {
        if (!dsp::VectorUnitAvailable(unit)) continue;
        processor_.SetVectorUnit(unit);
        // Loaded afresh for each unit, so each search starts from the same values.
        ASSERT_TRUE(processor_.LoadCorrelation(corr));
        int32_t peak = -1;
        ASSERT_TRUE(processor_.FindPeak(peak));
        peaks.push_back(peak);
    }
    for (int32_t p : peaks) EXPECT_EQ(p, 4000);
}

// left and right are the distances from the peak to its feet, and their sum is the width that gets
// tested.
struct WidthCase {
    int left, right;
    bool controller;   // accepted by the 9..99 window
    bool older;        // accepted by the 19..99 window
};

// The sums are 8, 9, 18, 19, 99 and 100, one on each side of every limit, which shows that both
// windows include their end values.
TEST_F(WaveformProcessorTest, PeakWidthWindows) {
    const WidthCase cases[] = {
        {4, 4, false, false}, {5, 4, true, false}, {9, 9, true, false}, {10, 9, true, true},
        {50, 49, true, true}, {50, 50, false, false},
    };
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.left + c.right);
        ASSERT_TRUE(processor_.LoadCorrelation(Hump(7600, 3000, c.left, c.right)));
        int32_t peak = -1;
        processor_.SetSingleReturnWidths(WaveformProcessorVariant::Current().singleReturnWidths);
        // Both window checks search the same loaded correlation, so the first search must not
        // leave anything behind that changes the second.
        EXPECT_EQ(processor_.FindPeak(peak), c.controller);
        // The index is compared only for an accepted peak; a rejected search promises nothing
        // about it here.
        if (c.controller) {
            EXPECT_EQ(peak, 3000);
        }
        processor_.SetSingleReturnWidths(WaveformProcessorVariant::ProcessingProgram().singleReturnWidths);
        EXPECT_EQ(processor_.FindPeak(peak), c.older);
    }
}

// The higher peak is 6 wide and falls outside the window, so the search must go on to the peak of
// width 20 instead of giving up.
TEST_F(WaveformProcessorTest, RejectedWidestPeakLeavesTheNextCandidate) {
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    // A narrow (rejected) higher peak and an acceptable lower one far away.
    std::vector<float> c = Hump(7600, 3000, 3, 3, 200.0f);
    const std::vector<float> second = Hump(7600, 5000, 10, 10, 100.0f);
    // The 40 copied samples contain the whole second hump with both feet, at 4989 and 4990 on the
    // left and 5010 and 5011 on the right.
    for (int i = 4980; i < 5020; ++i) c[i] = second[i];
    ASSERT_TRUE(processor_.LoadCorrelation(c));
    int32_t peak = -1;
    ASSERT_TRUE(processor_.FindPeak(peak));
    EXPECT_EQ(peak, 5000);
    // Two equal acceptable maxima: the lower index wins.
    for (int i = 2980; i < 3020; ++i) c[i] = second[i + 2000];
    ASSERT_TRUE(processor_.LoadCorrelation(c));
    ASSERT_TRUE(processor_.FindPeak(peak));
    EXPECT_EQ(peak, 3000);
}

TEST_F(WaveformProcessorTest, PeakAtTheGateEndReadsNothingBeyondTheBuffer) {
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    ASSERT_EQ(processor_.GateEnd(), 7600);
    // A rising correlation up to the very end: the right-foot walk runs into the buffer's end.
    std::vector<float> c(7600);
    // Zero up to 7560, then one more per sample, so the maximum of 39 sits on the last element,
    // 7599, and has no right foot at all.
    for (int i = 0; i < 7600; ++i) c[i] = static_cast<float>(i < 7560 ? 0 : i - 7560);
    ASSERT_TRUE(processor_.LoadCorrelation(c));
    int32_t peak = -1;
    processor_.FindPeak(peak);  // whatever the outcome: no out-of-bounds read (sanitizers)
    SUCCEED();
}

// ---------------------------------------------------------------------------------------------
// Multi-return path

// A valley-peak-valley bump starting at s: width (as the multi-return path counts it) a + b.
int MultiReturnBump(std::vector<float>& c, int s, int a, int b, float height) {
    // Both outer ends are minima, the 0 here and the -0.5 at the far end, and they bound the
    // return. The caller must leave a + b + 9 elements from s onwards.
    c[s] = 0.0f;
    // A steady rise from the valley: every value of it belongs to the return's width.
    for (int i = 1; i < a; ++i) c[s + i] = height * (0.1f + 0.3f * static_cast<float>(i) / static_cast<float>(a));
    const int rise = 5;
    // Five samples from 0.6 to just under the full height. The first is the first one above half
    // height, so a is the distance from the valley to that crossing, and these five samples do not
    // enter a + b.
    for (int i = 0; i < rise; ++i) c[s + a + i] = height * (0.6f + 0.39f * i / rise);
    const int t = s + a + rise;
    c[t] = height;
    // Stays above 0.6 of the height for b - 1 samples and then falls to 0.1, so the crossing on
    // the right is exactly b samples after the top.
    for (int d = 1; d < b; ++d) c[t + d] = height * (1.0f - 0.4f * d / b);
    for (int d = 0; d < 3; ++d) c[t + b + d] = height * (0.1f - 0.03f * d);
    const int e = t + b + 3;
    // Below the zeros that follow it, so the next sample is a rise and the end valley is closed.
    c[e] = -0.5f;
    return t;
}

// Accepts 19 to 99 inclusive. Width 19 splits into 9 and 10, which puts the top at 1000 + 9 + 5 =
// 1014.
TEST_F(WaveformProcessorTest, MultiReturnWidths) {
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    const std::pair<int, bool> cases[] = {{18, false}, {19, true}, {99, true}, {100, false}};
    for (auto [width, kept] : cases) {
        std::vector<float> c(7600, 0.0f);
        const int top = MultiReturnBump(c, 1000, width / 2, width - width / 2, 100.0f);
        ASSERT_TRUE(processor_.LoadCorrelation(c));
        // True even for the rejected widths, so success does not mean that a return was kept; the
        // valid flag in the records tells that.
        ASSERT_TRUE(processor_.FindReturns()) << width;
        // Records are ordered by rising strength, so a lone return is found in the last of the
        // five slots.
        const PeakRecord last = processor_.Returns()[4];
        EXPECT_EQ(last.valid, kept ? 1 : 0) << width;
        if (kept) {
            EXPECT_EQ(last.peakIndex, static_cast<uint32_t>(top));
        }
    }
}

// A return whose start valley is a dip of the noise far before its rise: the stretch at the
// noise level between them is not part of its width, so the return is kept rather than a
// weaker bump of the noise. A return wide in itself stays rejected.
TEST_F(WaveformProcessorTest, MultiReturnWidthCountsFromTheRiseNotFromAFarValley) {
    // Without leaving out the flat stretch, the first case would fail: the dip is at 1000 and the
    // rise starts at 1092, passing half height at 1120. That is 120 samples on the left side
    // alone, beyond the limit of 99.
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    struct Case {
        const char* what;
        int stretch;  // samples between the dip and the rise
        float creep;  // the stretch's rise per sample
        int rise;     // samples of the return's own rise from the noise level to its top
        int fall;
        bool kept;
    };
    const Case cases[] = {
        {"flat noise level after the dip", 90, 0.0f, 40, 14, true},
        {"level creeping up after the dip", 90, 0.002f, 40, 14, true},
        {"next to the dip, as the rule always took it", 0, 0.0f, 40, 14, true},
        {"a return wide in itself", 0, 0.0f, 140, 140, false},
        {"a wide return after a flat stretch", 90, 0.0f, 140, 140, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<float> c(7600, 0.0f);
        int i = 1000;
        c[i++] = -2.0f;  // the dip
        c[i++] = -1.0f;
        float level = 0.0f;
        // The assignment adds the creep and stores the running level, so 90 samples at 0.002 end
        // at 0.18, and the rise then starts from there.
        for (int j = 0; j < k.stretch; ++j, ++i) c[i] = level += k.creep;
        const float base = level;
        // A quadratic rise starts slowly, so there is no sharp edge between noise level and
        // return. With a rise of 140 it takes 99 samples to reach half height, which together with
        // the fall is too wide in itself.
        for (int j = 1; j <= k.rise; ++j, ++i)
            c[i] = base + 100.0f * static_cast<float>(j * j) / static_cast<float>(k.rise * k.rise);
        const int top = i - 1;
        for (int j = 1; j <= k.fall; ++j, ++i)
            c[i] = c[top] * (1.0f - static_cast<float>(j) / static_cast<float>(k.fall));
        c[i] = -0.5f;
        // A bump of the noise later on, as narrow as a return.
        for (int j = 0; j <= 40; ++j) c[3000 + j] = 4.0f - std::fabs(static_cast<float>(j) - 20.0f) * 0.2f;
        c[3041] = -0.2f;
        ASSERT_TRUE(processor_.LoadCorrelation(c));
        // With room for one return, the strongest that passes the width test goes to slot 0. A
        // record is thus valid in every case, and its index tells whether it is the return or the
        // bump.
        processor_.FindReturns(1);
        const PeakRecord kept = processor_.Returns()[0];
        EXPECT_EQ(kept.valid, 1);
        if (k.kept)
            EXPECT_EQ(kept.peakIndex, static_cast<uint32_t>(top));
        else
            EXPECT_NE(kept.peakIndex, static_cast<uint32_t>(top));
    }
}

// Six bumps of width 30, spaced 800 apart, compete for five slots, so the weakest, 10, is dropped.
// The slots follow strength, not range: slot 0 holds the bump of 30 at the front and slot 1 the
// one of 50 from much further on.
TEST_F(WaveformProcessorTest, MultiReturnKeepsTheFiveHighestInAscendingOrder) {
    Configure(1900, 4, 1.0, 0.0, 1000.0);
    std::vector<float> c(7600, 0.0f);
    const float heights[] = {30, 90, 10, 70, 50, 110};
    for (int r = 0; r < 6; ++r) MultiReturnBump(c, 500 + 800 * r, 15, 15, heights[r]);
    ASSERT_TRUE(processor_.LoadCorrelation(c));
    ASSERT_TRUE(processor_.FindReturns());
    const float expected[] = {30, 50, 70, 90, 110};
    for (int s = 0; s < 5; ++s) {
        const PeakRecord r = processor_.Returns()[s];
        EXPECT_EQ(r.valid, 1);
        EXPECT_NEAR(r.strength, expected[s], 1e-3) << s;
    }
}

// The same path from raw samples onwards: the centre 800.4 becomes position 3201.6 and the nearest
// raw sample is 800.
TEST_F(WaveformProcessorTest, MultiReturnOnAWaveform) {
    Configure(1900, 4, 1.34, 0.5, 100.0);
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t found = 0;
    // The walk needs a rise after the return to close its end valley: a step of one count.
    std::vector<int16_t> w = RawWaveform(1900, {{800.4, 400.0}});
    for (int i = 1200; i < 1900; ++i) ++w[i];
    ASSERT_TRUE(processor_.ProcessPulseMulti(w, records, found));
    EXPECT_EQ(found, 1);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(records[s].valid, 0) << s;
    const PeakRecord strongest = records[4];
    EXPECT_EQ(strongest.valid, 1);
    EXPECT_NEAR(strongest.position, 800.4 * 4, 0.5);
    EXPECT_EQ(strongest.rawIndex, 800u);
    EXPECT_NEAR(strongest.amplitude, 414, 2);  // 20 + 400 exp(-0.5 (0.4 / 2.3)^2)
    EXPECT_EQ(strongest.saturated, 0);

    // A flat waveform has no rise at all: false, found 0, all records zero.
    records[2].valid = 7;
    EXPECT_FALSE(processor_.ProcessPulseMulti(std::vector<int16_t>(1900, 20), records, found));
    EXPECT_EQ(found, 0);
    const PeakRecord zero{};
    for (const PeakRecord& r : records) EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
}

// amplitude belongs to the strongest return. A range of 0 in the other slots lies in front of 10
// m, so those entries are not candidates for dropping.
struct AfterPulseCase {
    const char* name;
    int32_t amplitude;
    std::vector<float> ranges;  // slots 0..3; the strongest (slot 4) is at 10.0 m
    std::vector<int> dropped;
};

// A return is dropped when the strongest has an amplitude above 380 and the return lies behind it
// by more than 0 and less than 1.5 m. In the last row both 10.9 and 10.3 qualify, yet just slot 1
// goes, so one call removes at most the first match.
TEST(WaveformProcessorAfterPulse, Table) {
    const AfterPulseCase cases[] = {
        {"amplitude 380 keeps all", 380, {10.7f, 0, 0, 0}, {}},
        {"0.7 m behind dropped", 381, {10.7f, 0, 0, 0}, {0}},
        {"exactly 1.5 m kept", 381, {11.5f, 0, 0, 0}, {}},
        {"same range kept", 381, {10.0f, 0, 0, 0}, {}},
        {"in front kept", 381, {9.3f, 0, 0, 0}, {}},
        {"only the lower slot of two", 381, {0, 10.9f, 10.3f, 0}, {1}},
    };
    for (const AfterPulseCase& c : cases) {
        std::array<PeakRecord, kMaxReturns> records{};
        for (int s = 0; s < 5; ++s) records[s].valid = 1;
        for (int s = 0; s < 4; ++s) records[s].range = c.ranges[s];
        records[4].range = 10.0f;
        records[4].amplitude = c.amplitude;
        WaveformProcessor::SuppressAfterPulse(records);
        for (int s = 0; s < 5; ++s) {
            const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), s) != c.dropped.end();
            EXPECT_EQ(records[s].valid, dropped ? 0 : 1) << c.name << " slot " << s;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Temperature compensation and seawater index

TEST_F(WaveformProcessorTest, TemperatureCompensation) {
    // Set before Configure, which hands the calibration block to the processor. With a linear
    // coefficient of 1 and the others 0, the offset equals the mean of the two temperatures, (20 +
    // 30) / 2 = 25 interpolated samples.
    calibration_.TEMP_COMP_POLY2 = 0.0;
    calibration_.TEMP_COMP_POLY1 = 1.0;
    calibration_.TEMP_COMP_POLY = 0.0;
    Configure(1900, 4, 1.34, 0.5, 10.0);
    EXPECT_EQ(processor_.TempCompEnabled(), 1);
    EXPECT_DOUBLE_EQ(processor_.TempCompOffset(20.0, 30.0), 25.0);
    double position = 100.0;
    processor_.ApplyTempComp(position, 20.0, 30.0);
    // The offset is subtracted from the position: 100 - 25 = 75.
    EXPECT_DOUBLE_EQ(position, 75.0);
    processor_.SetTempCompAllowed(0);
    EXPECT_EQ(processor_.TempCompOffset(20.0, 30.0), 0.0);
    // Allowed again so that the zero offset below comes from the refractive index of 1.0 and not
    // from this switch.
    processor_.SetTempCompAllowed(1);
    // In air SetCFG switches it off.
    Configure(1900, 4, 1.0, 0.5, 10.0);
    EXPECT_EQ(processor_.TempCompEnabled(), 0);
    EXPECT_EQ(processor_.TempCompOffset(20.0, 30.0), 0.0);
}

// The arguments are the wavelength in micrometres, temperature, salinity and pressure. The second
// value differs from the first in pressure alone, and the index rises with it by about 0.0015.
TEST(WaveformProcessorSeawater, MillardSeaverValues) {
    EXPECT_NEAR(WaveformProcessor::ComputeSeawaterIndex(0.532, 20, 35, 0), 1.34148, 5e-6);
    EXPECT_NEAR(WaveformProcessor::ComputeSeawaterIndex(0.532, 20, 35, 1000), 1.34293, 5e-6);
    EXPECT_NEAR(WaveformProcessor::ComputeSeawaterIndex(0.532, 0, 0, 0), 1.33599, 5e-6);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(WaveformProcessorTest, PulseFileMissingOrShort) {
    // A failed load must leave the old template in place; here nothing was loaded before, so the
    // value is still 0.
    EXPECT_FALSE(processor_.LoadMFPulse((dir_.Path() / "missing.bin").string()));
    EXPECT_EQ(processor_.MFPulse()[48], 0.0);  // unchanged
    ASSERT_TRUE(processor_.LoadMFPulse(pulsePath_.string()));
    // 400 bytes: the first 50 values change, the rest stay; the call succeeds with a warning.
    const auto shortPath = dir_.Path() / "short.bin";
    WritePulseFile(shortPath, std::vector<double>(50, 2.0));
    EXPECT_TRUE(processor_.LoadMFPulse(shortPath.string()));
    EXPECT_EQ(processor_.MFPulse()[49], 2.0);
    EXPECT_EQ(processor_.MFPulse()[50], TransmitPulse()[50]);
    EXPECT_TRUE(sink_.Contains("holds only 50 of 100 pulse values"));
    // 404 bytes: the partial 51st value is not taken.
    std::ofstream(shortPath, std::ios::binary | std::ios::app).write("\x01\x02\x03\x04", 4);
    // The full template goes back in first, so that index 50 holds a known value which a partly
    // read double would disturb.
    WritePulseFile(pulsePath_, TransmitPulse());
    ASSERT_TRUE(processor_.LoadMFPulse(pulsePath_.string()));
    EXPECT_TRUE(processor_.LoadMFPulse(shortPath.string()));
    EXPECT_EQ(processor_.MFPulse()[50], TransmitPulse()[50]);
}

// A null block is refused with a message instead of being read. The older variant ends its text
// with an exclamation mark, and the single entry is reported at level 1, the value given to its
// hook.
TEST_F(WaveformProcessorTest, AbsentBlocksAreReported) {
    EXPECT_FALSE(processor_.SetDigitizerCFG(nullptr));
    EXPECT_FALSE(processor_.SetProcessingCFG(nullptr));
    EXPECT_TRUE(sink_.Contains("ERROR, Invalid Processing, invalid digitizer CFG"));
    EXPECT_TRUE(sink_.Contains("ERROR, Invalid Processing, invalid processing CFG"));
    RecordingSink olderSink;
    WaveformProcessor older(WaveformProcessorVariant::Older());
    older.SetMessageHook(&olderSink, 1);
    EXPECT_FALSE(older.SetDigitizerCFG(nullptr));
    ASSERT_EQ(olderSink.Entries().size(), 1u);
    EXPECT_EQ(olderSink.Entries()[0].text, "ERROR, Invalid Processing, invalid digitizer CFG!");
    EXPECT_EQ(olderSink.Entries()[0].level, 1);
}

// 0 * 4 and 24 * 4 = 96 fall short of the 100 template values; the factors 2.5, 0 and NaN cannot
// be used at all. Configuring reports the problem, and both processing calls must then refuse to
// run.
TEST_F(WaveformProcessorTest, UnusableSizesAreRejectedAndNothingIsProcessed) {
    struct Case {
        uint16_t samples;
        double k;
        const char* message;
    };
    const Case cases[] = {
        {0, 4.0, "below the 100-value pulse template"},
        {24, 4.0, "below the 100-value pulse template"},
        {1900, 2.5, "invalid interpolation factor"},
        {1900, 0.0, "invalid interpolation factor"},
        {1900, std::numeric_limits<double>::quiet_NaN(), "invalid interpolation factor"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message left by the case before cannot satisfy the check.
        sink_.Clear();
        Configure(c.samples, c.k, 1.34, 0.5, 10.0);
        EXPECT_TRUE(sink_.Contains(c.message)) << c.samples << " x " << c.k;
        // position and found start with values other than 0, so the checks show that a refused
        // call resets them.
        double position = 5.0;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, found = 1;
        EXPECT_FALSE(processor_.ProcessPulse(RawWaveform(1900, {{500, 300}}), position, amplitude, saturated, found));
        EXPECT_EQ(found, 0);
        EXPECT_EQ(position, 0.0);
        std::array<PeakRecord, kMaxReturns> records{};
        EXPECT_FALSE(processor_.ProcessPulseMulti(RawWaveform(1900, {{500, 300}}), records, found));
    }
    // 25 samples x 4 is exactly the template: accepted.
    Configure(25, 4.0, 1.34, 0.5, 10.0);
    EXPECT_EQ(processor_.Length(), 100u);
}

TEST_F(WaveformProcessorTest, ShortWaveformAndStaleConfigurationAreRefused) {
    Configure(1900, 4, 1.34, 0.5, 10.0);
    double position = 0.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 1;
    EXPECT_FALSE(processor_.ProcessPulse(RawWaveform(1000, {{500, 300}}), position, amplitude, saturated, found));
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(sink_.Contains("waveform of 1000 samples, 1900 expected"));
    // S grows without AllocateBuffers: refused instead of running past the buffers.
    DigitizerCFG bigger = digitizer_;
    // 4000 * 4 = 16000 interpolated samples against buffers for 7600. Setting the block succeeds
    // on its own; AllocateBuffers has to follow before a pulse can be processed.
    bigger.NumSamples = 4000;
    ASSERT_TRUE(processor_.SetDigitizerCFG(&bigger));
    EXPECT_FALSE(processor_.ProcessPulse(RawWaveform(4000, {{500, 300}}), position, amplitude, saturated, found));
    ASSERT_TRUE(processor_.AllocateBuffers());
    EXPECT_EQ(processor_.Capacity(), 16000u);
    // The return sits at raw 300, interpolated 1200, because the 10 m gate ends at 1524; one at
    // 500 would come out at 2000, behind the gate.
    EXPECT_TRUE(processor_.ProcessPulse(RawWaveform(4000, {{300, 300}}), position, amplitude, saturated, found));
    // Buffers never shrink.
    Configure(600, 4, 1.34, 0.5, 10.0);
    // The capacity keeps the largest size seen, while Length follows the current configuration:
    // 600 * 4 = 2400.
    EXPECT_EQ(processor_.Capacity(), 16000u);
    EXPECT_EQ(processor_.Length(), 2400u);
}

TEST_F(WaveformProcessorTest, NonFiniteTemplateFindsNothingAndDoesNotCrash) {
    std::vector<double> pulse = TransmitPulse();
    // The file is rewritten before Configure, which is what loads it. A product with NaN is NaN
    // even for a zero sample, so one bad value spreads to each correlation sum that uses index 10.
    pulse[10] = std::numeric_limits<double>::quiet_NaN();
    WritePulseFile(pulsePath_, pulse);
    Configure(1900, 4, 1.34, 0.5, 100.0);
    double position = 1.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 1;
    EXPECT_FALSE(processor_.ProcessPulse(RawWaveform(1900, {{700, 300}}), position, amplitude, saturated, found));
    EXPECT_EQ(found, 0);
    std::array<PeakRecord, kMaxReturns> records{};
    EXPECT_FALSE(processor_.ProcessPulseMulti(RawWaveform(1900, {{700, 300}}), records, found));
    EXPECT_EQ(found, 0);
}

// The centre is the last raw sample, interpolated 7596 of 7600. A position of 7599 divided by 4 is
// 1899.75 and would round to 1900, one past the end, so the raw index needs a limit. Whether a
// return is found does not matter here.
TEST_F(WaveformProcessorTest, ReturnAtTheVeryEndKeepsTheRawIndexInsideTheWaveform) {
    Configure(1900, 4, 1.34, 0.0, 1000.0);
    double position = 0.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
    processor_.ProcessPulse(RawWaveform(1900, {{1899.0, 400}}), position, amplitude, saturated, found);
    EXPECT_LT(processor_.RawIndex(), 1900u);
    std::array<PeakRecord, kMaxReturns> records{};
    processor_.ProcessPulseMulti(RawWaveform(1900, {{1899.0, 400}}), records, found);
    for (const PeakRecord& r : records) {
        const uint32_t rawIndex = r.rawIndex;  // packed: read by value
        EXPECT_LT(rawIndex, 1900u);
    }
}

// The vertex is i + 0.5 * (right - left) / (2 * middle - left - right), so the index needs a
// neighbour on both sides. For 10, 20, 15 that is 2 + 0.5 * 5 / 15 = 2.167, shifted towards the
// higher neighbour; for three equal values the divisor is 0 and the index is returned as it is.
TEST(WaveformProcessorRefine, ParabolaVertex) {
    const std::vector<int16_t> samples{0, 10, 20, 10, 0, 5, 5, 5};
    double vertex = 0.0;
    WaveformProcessor::RefineRawPeak(samples, 2, vertex);
    EXPECT_DOUBLE_EQ(vertex, 2.0);
    const std::vector<int16_t> skewed{0, 10, 20, 15};
    WaveformProcessor::RefineRawPeak(skewed, 2, vertex);
    EXPECT_NEAR(vertex, 2.0 + 0.5 * (15 - 10) / (2.0 * 20 - 10 - 15), 1e-12);
    // Three equal values: the index itself.
    WaveformProcessor::RefineRawPeak(samples, 6, vertex);
    EXPECT_DOUBLE_EQ(vertex, 6.0);
}

}  // namespace
