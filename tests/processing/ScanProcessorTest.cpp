// The processing engines' waveform processor: template refusal, the multi-return path for N
// returns (widths, ranking, return heights, saturation), ranges with the after-pulse rule, the
// older single-return peak search, and bounded indices at the ends of the buffers.
#include "processing/ScanProcessor.h"

#include "platform/PathMap.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace {

using Returns = ScanProcessor::Returns;

template <typename T>
T V(T v) { return v; }  // copies a packed member so gtest can bind it

std::vector<double> GaussianPulse(double sigma = 9.2) {
    std::vector<double> pulse(100);
    for (int i = 0; i < 100; ++i) pulse[i] = std::exp(-0.5 * std::pow((i - 48) / sigma, 2));
    return pulse;
}

void WritePulse(const std::filesystem::path& path, const std::vector<double>& values) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Raw samples: a baseline of 20 with a one-count ripple (real waveforms have noise, so the feet
// of a return are local minima), Gaussian returns (raw-sample centre, height), clipped.
std::vector<int16_t> Waveform(int samples, std::vector<std::pair<double, double>> returns, bool ripple = true,
                              double clip = 2047.0) {
    std::vector<int16_t> w(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        double v = 20.0 + (ripple ? i % 2 : 0);
        for (auto [centre, height] : returns) v += height * std::exp(-0.5 * std::pow((i - centre) / 2.3, 2));
        w[static_cast<std::size_t>(i)] = static_cast<int16_t>(std::lround(std::min(v, clip)));
    }
    return w;
}

// A valley-peak-valley bump starting at s whose width, as the walk counts it, is a + b; returns
// the index of its top.
int Bump(std::vector<float>& c, int s, int a, int b, float height) {
    c[s] = 0.0f;
    // A steady rise from the valley: every value of it belongs to the return's width.
    for (int i = 1; i < a; ++i) c[s + i] = height * (0.1f + 0.3f * static_cast<float>(i) / static_cast<float>(a));
    const int rise = 5;
    for (int i = 0; i < rise; ++i) c[s + a + i] = height * (0.6f + 0.39f * i / rise);
    const int t = s + a + rise;
    c[t] = height;
    for (int d = 1; d < b; ++d) c[t + d] = height * (1.0f - 0.4f * d / b);
    for (int d = 0; d < 3; ++d) c[t + b + d] = height * (0.1f - 0.03f * d);
    c[t + b + 3] = -0.5f;
    return t;
}

// One correlation hump at p for the single-return search, width left + right.
std::vector<float> Hump(std::vector<float> c, int p, int left, int right, float height) {
    for (int d = 1; d < left; ++d) c[p - d] = height - 0.001f * d;
    for (int d = 1; d < right; ++d) c[p + d] = height - 0.001f * d;
    c[p] = height;
    c[p - left] = 1.0f;
    c[p - left - 1] = 0.5f;
    c[p + right] = 1.0f;
    c[p + right + 1] = 0.5f;
    return c;
}

// The raw sample a correlation top at t points at (factor 4, template peak 48), plus one.
double RawCentreFor(int top) { return (top + 48) / 4 + 1; }

class ScanProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        pulse_ = dir_.Path() / "mf_pulse.bin";
        WritePulse(pulse_, GaussianPulse());
        processor_ = std::make_unique<ScanProcessor>(&sink_, pulse_);
        ASSERT_TRUE(processor_->TemplateLoaded());
        Configure();
    }

    void Configure(double n = 1.34, float t1 = 0.0f, double tempC0 = 0.0) {
        DigitizerCFG digitizer{};
        digitizer.NumSamples = 1900;
        ProcessingCFG processing{};
        processing.RefractiveIndex = n;
        processing.InterpolationFactor = 4.0;
        processing.ProcessingStart = 0.5;
        processing.ProcessingEnd = 100.0;
        CalibrationCFG calibration{};
        calibration.FF = 1.0f;
        calibration.T1 = t1;
        calibration.TEMP_COMP_POLY = tempC0;
        processor_->SetCFG(digitizer, processing, calibration);
        ASSERT_EQ(processor_->Length(), 7600u);
    }

    // Runs the steps after the correlation on the given raw samples and correlation.
    bool Collect(const std::vector<int16_t>& raw, const std::vector<float>& c, Returns& out, uint8_t& found, int n) {
        EXPECT_TRUE(processor_->Correlate(raw));
        EXPECT_TRUE(processor_->LoadCorrelation(c));
        return processor_->CollectReturns(out, found, n);
    }

    TempDir dir_;
    std::filesystem::path pulse_;
    RecordingSink sink_;
    std::unique_ptr<ScanProcessor> processor_;
};

bool AllZero(const Returns& r) {
    const PeakRecord zero{};
    for (const PeakRecord& p : r)
        if (std::memcmp(&p, &zero, sizeof p) != 0) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------

struct TemplateCase {
    const char* name;
    std::vector<double> values;  // empty: no file
    bool usable;
};

TEST(ScanProcessorTemplate, RefusesToProcessWithoutAUsableTemplate) {
    TempDir dir;
    std::vector<double> nan = GaussianPulse();
    nan[10] = std::numeric_limits<double>::quiet_NaN();
    const TemplateCase cases[] = {
        {"no file", {}, false},
        {"all zero", std::vector<double>(100, 0.0), false},
        {"99 values", std::vector<double>(99, 1.0), false},
        {"not a number", nan, false},
        {"pulse", GaussianPulse(), true},
    };
    const std::vector<int16_t> w = Waveform(1900, {{800.4, 400.0}});
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.Path() / "pulse.bin";
        std::filesystem::remove(path);
        if (!c.values.empty()) WritePulse(path, c.values);
        RecordingSink sink;
        ScanProcessor processor(&sink, path);
        DigitizerCFG digitizer{};
        digitizer.NumSamples = 1900;
        ProcessingCFG processing{};
        processing.RefractiveIndex = 1.34;
        processing.InterpolationFactor = 4.0;
        processing.ProcessingEnd = 100.0;
        processor.SetCFG(digitizer, processing, CalibrationCFG{});
        EXPECT_EQ(processor.TemplateLoaded(), c.usable);
        EXPECT_EQ(processor.CheckTemplate(), c.usable);
        Returns out{};
        uint8_t found = 7;
        EXPECT_EQ(processor.ProcessPulseMulti(w, out, found, 1), c.usable);
        EXPECT_EQ(found, c.usable ? 1 : 0);
        double position = 0;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, single = 0;
        EXPECT_EQ(processor.ProcessPulse(w, position, amplitude, saturated, single), c.usable);
        // One message, not one per waveform.
        EXPECT_EQ(sink.Entries().size(), c.usable ? 0u : 1u);
        if (!c.usable) {
            EXPECT_TRUE(sink.Contains("ERROR, Processing, no usable matched-filter pulse in " + path.string()));
        }
    }
}

TEST(ScanProcessorTemplate, ReadFromTheCalibrationFolderAndSizedForTheEngines) {
    ScopedKvdRoot root;
    WritePulse(platform::MapPath("C:\\KVD\\CAL") / "mf_pulse.bin", GaussianPulse());
    EXPECT_EQ(ScanProcessor::DefaultPulseFile(), root.Path() / "C" / "KVD" / "CAL" / "mf_pulse.bin");
    ScanProcessor processor(nullptr);
    EXPECT_TRUE(processor.TemplateLoaded());
    EXPECT_EQ(processor.Samples(), 1900);
    EXPECT_EQ(processor.Factor(), 4);
    EXPECT_EQ(processor.Length(), 7600u);
    EXPECT_FLOAT_EQ(processor.MFPulse()[48], 1.0);
}

struct ReturnWidthCase {
    int width;
    int n;
    bool kept;
};

TEST_F(ScanProcessorTest, ReturnWidthWindowForEveryN) {
    const ReturnWidthCase cases[] = {{18, 1, false}, {19, 1, true}, {99, 1, true},  {100, 1, false},
                                     {19, 3, true},  {18, 5, false}, {19, 5, true}, {100, 5, false}};
    for (const ReturnWidthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " N " << c.n);
        std::vector<float> corr(7600, 0.0f);
        const int top = Bump(corr, 1000, c.width / 2, c.width - c.width / 2, 100.0f);
        const auto raw = Waveform(1900, {{RawCentreFor(top), 300.0}});
        Returns out{};
        uint8_t found = 9;
        EXPECT_EQ(Collect(raw, corr, out, found, c.n), c.kept);
        EXPECT_EQ(found, c.kept ? 1 : 0);
        if (!c.kept) {
            // A walk whose every triple failed keeps nothing: false, and nothing reported.
            EXPECT_TRUE(AllZero(out));
            continue;
        }
        const PeakRecord strongest = out[c.n - 1];
        EXPECT_EQ(strongest.valid, 1);
        EXPECT_EQ(V(strongest.peakIndex), static_cast<uint32_t>(top));
        for (int s = 0; s < c.n - 1; ++s) EXPECT_EQ(V(out[s].strength), 0.0f) << s;
        for (int s = c.n; s < kMaxReturns; ++s) EXPECT_EQ(out[s].valid, 0) << s;
    }
}

TEST_F(ScanProcessorTest, KeepsTheNStrongestWeakestFirst) {
    std::vector<float> corr(7600, 0.0f);
    std::vector<std::pair<double, double>> humps;
    int tops[3];
    const float strengths[] = {5, 9, 7};
    for (int r = 0; r < 3; ++r) {
        tops[r] = Bump(corr, 1000 + 1000 * r, 15, 15, strengths[r]);  // strength = the left drop, h
        humps.push_back({RawCentreFor(tops[r]), 200.0});
    }
    Returns out{};
    uint8_t found = 0;
    ASSERT_TRUE(Collect(Waveform(1900, humps), corr, out, found, 2));
    EXPECT_NEAR(V(out[0].strength), 7.0f, 1e-4);
    EXPECT_EQ(V(out[0].peakIndex), static_cast<uint32_t>(tops[2]));
    EXPECT_NEAR(V(out[1].strength), 9.0f, 1e-4);
    EXPECT_EQ(V(out[1].peakIndex), static_cast<uint32_t>(tops[1]));
    for (int s = 2; s < kMaxReturns; ++s) EXPECT_EQ(V(out[s].strength), 0.0f);

    // Two returns of equal strength with N = 1: the earlier one stays.
    std::vector<float> equal(7600, 0.0f);
    const int first = Bump(equal, 1000, 15, 15, 50.0f);
    const int second = Bump(equal, 3000, 15, 15, 50.0f);
    ASSERT_TRUE(Collect(Waveform(1900, {{RawCentreFor(first), 200.0}, {RawCentreFor(second), 200.0}}), equal, out,
                        found, 1));
    EXPECT_EQ(V(out[0].peakIndex), static_cast<uint32_t>(first));
}

struct HeightCase {
    const char* name;
    double centreShift;   // raw hump centre relative to the sample the peak points at
    bool ripple;
    int expectedValid;
    bool expectHeight;    // a raw height above 250 counts
};

TEST_F(ScanProcessorTest, ReturnHeightInTheRawSamples) {
    const HeightCase cases[] = {
        {"clean return", 0.0, true, 1, true},
        // The sample before the one the peak points at already falls on both sides behind it:
        // no top of its own, the height is 0 and the return stays.
        {"falling slope", -4.0, true, 1, false},
        // Nothing but rising or level samples down to index 0: no left foot, dropped.
        {"no left foot", 0.0, false, 0, false},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> corr(7600, 0.0f);
        const int top = Bump(corr, 2000, 15, 15, 100.0f);
        const auto raw = Waveform(1900, {{RawCentreFor(top) + c.centreShift, 300.0}}, c.ripple);
        Returns out{};
        uint8_t found = 0;
        ASSERT_TRUE(Collect(raw, corr, out, found, 1));
        EXPECT_EQ(out[0].valid, c.expectedValid);
        if (c.expectHeight) {
            EXPECT_GT(V(out[0].rawHeight), 250u);
            EXPECT_LE(V(out[0].rawHeight), 320u);
            EXPECT_EQ(V(out[0].rawIndex), static_cast<uint32_t>(RawCentreFor(top)));
        } else {
            EXPECT_EQ(V(out[0].rawHeight), 0u);
        }
    }
}

TEST_F(ScanProcessorTest, SaturatedReturnReports780) {
    const auto w = Waveform(1900, {{800.0, 1500.0}}, true, 1000.0);
    Returns out{};
    uint8_t found = 0;
    ASSERT_TRUE(processor_->ProcessPulseMulti(w, out, found, 1));
    EXPECT_EQ(out[0].saturated, 1);
    EXPECT_EQ(V(out[0].amplitude), 780);
    // The controller's core reports the raw value itself.
    std::array<PeakRecord, kMaxReturns> core{};
    ASSERT_TRUE(processor_->WaveformProcessor::ProcessPulseMulti(w, core, found));
    EXPECT_EQ(V(core[4].amplitude), 1000);
}

struct AfterPulseWaveformCase {
    const char* name;
    double strongHeight;
    double behindMetres;
    bool weakDropped;
};

// Ranges and the after-pulse rule on real waveforms: a strong return at raw sample 400 and a
// weaker one at a given distance behind it (n = 1.34).
TEST_F(ScanProcessorTest, RangesAndTheAfterPulseRule) {
    const AfterPulseWaveformCase cases[] = {
        {"0.4 m behind a strong return", 600.0, 0.4, true},
        {"2 m behind", 600.0, 2.0, false},
        {"in front", 600.0, -0.6, false},
        {"behind a return of 300 counts", 300.0, 0.4, false},
    };
    const double samplesPerMetre = 2.0 * 1.34 / 299792458.0 / 2.5e-10;
    for (const AfterPulseWaveformCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double weakCentre = 400.0 + c.behindMetres * samplesPerMetre;
        const auto w = Waveform(1900, {{400.0, c.strongHeight}, {weakCentre, 120.0}});
        Returns out{};
        uint8_t found = 0;
        processor_->ProcessPulseReturns(w, out, 0.0, 20.0, 21.0, found, 2);
        ASSERT_EQ(found, 1);
        const PeakRecord strong = out[1], weak = out[0];
        ASSERT_GT(V(weak.strength), 0.0f);
        EXPECT_NEAR(V(strong.range), 400.0 / samplesPerMetre, 0.01);
        EXPECT_NEAR(V(weak.range) - V(strong.range), c.behindMetres, 0.03);
        EXPECT_EQ(strong.valid, 1);
        EXPECT_EQ(weak.valid, c.weakDropped ? 0 : 1);
        EXPECT_EQ(processor_->LastRange(), V(out[1].range));  // the last record converted
    }
}

struct RuleCase {
    const char* name;
    int n;
    int32_t amplitude;              // of the strongest, record N - 1 at 10.0 m
    std::vector<float> ranges;      // records 0 .. N - 2
    int dropped;                    // record that loses valid, -1 none
};

TEST(ScanProcessorAfterPulse, RuleForNReturns) {
    const RuleCase cases[] = {
        {"381, 0.4 m behind", 2, 381, {10.4f}, 0},
        {"380, 0.4 m behind", 2, 380, {10.4f}, -1},
        {"381, 1.5 m behind", 2, 381, {11.5f}, -1},
        {"381, in front", 2, 381, {9.6f}, -1},
        {"saturated, 0.4 m behind", 2, 780, {10.4f}, 0},
        {"two behind: the weaker end", 3, 381, {10.4f, 10.2f}, 0},
        {"first behind only at 1", 3, 381, {8.0f, 10.2f}, 1},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        Returns records{};
        for (int s = 0; s < c.n; ++s) records[s].valid = 1;
        for (int s = 0; s + 1 < c.n; ++s) records[s].range = c.ranges[s];
        records[c.n - 1].range = 10.0f;
        records[c.n - 1].amplitude = c.amplitude;
        ScanProcessor::SuppressAfterPulse(records, c.n);
        for (int s = 0; s < c.n; ++s) EXPECT_EQ(records[s].valid, s == c.dropped ? 0 : 1) << s;
    }
}

TEST_F(ScanProcessorTest, TimeOffsetAndTemperatureCompensationMoveTheRange) {
    const auto w = Waveform(1900, {{400.0, 500.0}});
    Returns plain{}, moved{};
    uint8_t found = 0;
    processor_->ProcessPulseReturns(w, plain, 0.0, 20.0, 20.0, found, 1);
    ASSERT_EQ(found, 1);
    // 1 ns later adds 16 interpolated samples; a compensation of 8 samples takes 8 off.
    Configure(1.34, 0.0f, 8.0);
    processor_->ProcessPulseReturns(w, moved, 1e-9, 20.0, 20.0, found, 1);
    ASSERT_EQ(found, 1);
    EXPECT_NEAR(V(moved[0].position) - V(plain[0].position), 8.0, 1e-9);
    float expected = 0.0f;
    processor_->PeakToRange(V(moved[0].position), expected);
    EXPECT_EQ(V(moved[0].range), expected);
    EXPECT_NEAR(V(moved[0].range) - V(plain[0].range), 299792458.0 / (2 * 1.34) * 0.5e-9, 1e-4);
}

TEST_F(ScanProcessorTest, OlderPeakSearchTakesWidth25AfterWidth9) {
    // Candidates come highest first: a width-9 peak (refused by the 19..99 window) and a lower
    // width-25 peak.
    std::vector<float> corr = Hump(std::vector<float>(7600, 5.0f), 3000, 5, 4, 200.0f);
    corr = Hump(corr, 5000, 13, 12, 100.0f);
    const auto raw = Waveform(1900, {});
    ASSERT_TRUE(processor_->Correlate(raw));
    ASSERT_TRUE(processor_->LoadCorrelation(corr));
    int32_t peak = -1;
    ASSERT_TRUE(processor_->FindPeak(peak));
    EXPECT_EQ(peak, 5000);
}

TEST_F(ScanProcessorTest, ReturnsAtTheEndsOfTheBuffersStayInside) {
    // A correlation rising to its last values and a raw return on the last sample: every index
    // stays inside the M correlation values and the S raw samples (the sanitizers watch).
    std::vector<float> corr(7600, 0.0f);
    for (int i = 7500; i < 7600; ++i) corr[static_cast<std::size_t>(i)] = static_cast<float>((i % 40) * (i % 40));
    const auto raw = Waveform(1900, {{1899.0, 900.0}, {0.0, 900.0}});
    Returns out{};
    uint8_t found = 0;
    Collect(raw, corr, out, found, 5);
    for (int n = 1; n <= 5; ++n) processor_->ProcessPulseReturns(raw, out, 1e-9, 20.0, 20.0, found, n);
    uint8_t none = 3;
    EXPECT_FALSE(processor_->ProcessPulseMulti(raw, out, none, 0));  // N = 0 keeps nothing
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(AllZero(out));
}

}  // namespace
