// Waveforms taken from a recording made the demo's way, through the processing program's
// multi-return path with one point a pulse: each gives its true return (the simulated tank's
// range along its mirror angles) or no point, never a bump of the noise. Among them the ones
// whose start valley lies far before the rise, where the width test used to reject the return
// and the walk then kept a noise bump metres away.
#include "devices/LaserPulse.h"
#include "devices/SimRandom.h"
#include "devices/SimWorld.h"
#include "processing/ScanProcessor.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct DemoWaveform {
    unsigned record = 0;
    unsigned waveform = 0;
    double timeOffset = 0.0;
    double azimuthVolts = 0.0;
    double lineVolts = 0.0;
    bool keptNoiseBefore = false;
    std::vector<int16_t> samples;
};

struct DemoRecording {
    double t1 = 0.0, ff = 0.0, index = 0.0;
    unsigned samples = 0;
    std::vector<DemoWaveform> waveforms;
};

// Numbers of a line, locale-free.
std::vector<double> Numbers(std::string_view line)
{
    std::vector<double> values;
    while (!line.empty()) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const size_t end = std::min(line.find(' '), line.size());
        double v = 0.0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + end, v);
        if (ec == std::errc{} && ptr == line.data() + end)
            values.push_back(v);
        line.remove_prefix(end);
    }
    return values;
}

bool ReadDemoRecording(const std::filesystem::path& path, DemoRecording& out)
{
    std::ifstream in(path);
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (!header) {
            // "T1 <ns> FF <scale> n <index> samples <count>"
            for (const char* key : {"T1 ", " FF ", " n ", " samples "})
                if (const size_t at = line.find(key); at != std::string::npos)
                    line.replace(at, std::string_view(key).size(), " ");
            const std::vector<double> v = Numbers(line);
            if (v.size() != 4)
                return false;
            out.t1 = v[0];
            out.ff = v[1];
            out.index = v[2];
            out.samples = static_cast<unsigned>(v[3]);
            header = true;
            continue;
        }
        const std::vector<double> v = Numbers(line);
        if (v.size() != 6 + out.samples)
            return false;
        DemoWaveform w;
        w.record = static_cast<unsigned>(v[0]);
        w.waveform = static_cast<unsigned>(v[1]);
        w.timeOffset = v[2];
        w.azimuthVolts = v[3];
        w.lineVolts = v[4];
        w.keptNoiseBefore = v[5] != 0.0;
        for (size_t i = 6; i < v.size(); ++i)
            w.samples.push_back(static_cast<int16_t>(v[i]));
        out.waveforms.push_back(std::move(w));
    }
    return header && !out.waveforms.empty();
}

// The recording's blocks as the processing program sets them: its own gate (2.5 to 30 m).
void Configure(ScanProcessor& processor, unsigned samples, double t1, double ff, double index)
{
    DigitizerCFG digitizer{};
    digitizer.NumSamples = static_cast<uint16_t>(samples);
    ProcessingCFG processing{};
    processing.RefractiveIndex = index;
    processing.InterpolationFactor = 4.0;
    processing.ProcessingStart = 2.5;
    processing.ProcessingEnd = 30.0;
    CalibrationCFG calibration{};
    calibration.T1 = static_cast<float>(t1);
    calibration.FF = static_cast<float>(ff);
    processor.SetCFG(digitizer, processing, calibration);
}

TEST(DemoRoadWaveformsTest, EachGivesItsTrueReturnOrNoPoint)
{
    DemoRecording rec;
    ASSERT_TRUE(ReadDemoRecording(testpaths::SourceDir() / "tests/data/processing/demo_road_waveforms.txt", rec));
    TempDir dir;
    const auto pulse = dir.Path() / "mf_pulse.bin";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
    ScanProcessor processor(nullptr, pulse);
    Configure(processor, rec.samples, rec.t1, rec.ff, rec.index);

    devices::SimWorld world(devices::SimWorldOptions{rec.index});
    world.LoadTestTank();
    int faults = 0;
    size_t points = 0;
    for (const DemoWaveform& w : rec.waveforms) {
        SCOPED_TRACE(testing::Message() << "record " << w.record << " waveform " << w.waveform
                                        << (w.keptNoiseBefore ? " (used to give a noise point)" : ""));
        faults += w.keptNoiseBefore ? 1 : 0;
        const devices::RayHit hit = world.Cast(w.azimuthVolts * 4.0, w.lineVolts * 4.0);
        ASSERT_TRUE(hit.hit);
        ScanProcessor::Returns returns{};
        uint8_t found = 0;
        processor.ProcessPulseReturns(w.samples, returns, w.timeOffset, 38.0, 38.0, found, 1);
        const PeakRecord& r = returns[0];
        if (!found || r.valid != 1)
            continue;  // no point is a sound answer too
        EXPECT_NEAR(r.range, hit.range, 0.02) << hit.surface << ", height " << r.rawHeight << " counts";
        // Real returns stand far above the noise: the rule that keeps noise out keeps none of them out.
        EXPECT_GT(r.strength, 2.0f * processor.NoiseStrengthLimit());
        ++points;
    }
    EXPECT_GE(faults, 12) << "the table holds the cases that showed the fault";
    // None of these returns is rejected by the width rule any more.
    EXPECT_EQ(points, rec.waveforms.size());
}

// A waveform as the simulated digitizer makes it (600 samples, trigger delay 0): the outgoing
// pulse through the window 3 ns after the trigger, a return of `height` counts from `range`
// metres of water when height > 0, receiver noise of `noise` counts, converted to whole counts.
struct ShotCase {
    const char* name;
    double noise;        // counts, standard deviation
    double height;       // counts; 0: nothing in the beam
    double range;        // metres
    double spreadNs;     // > 0: the return smeared over this long (a surface at grazing incidence)
};

constexpr unsigned kShotSamples = 600;
constexpr double kShotT1 = 3.0;
constexpr double kShotIndex = 1.342;

std::vector<int16_t> Shot(const ShotCase& c, uint64_t seed)
{
    devices::SimRandom random(seed);
    const double returnNs = kShotT1 + 2.0 * kShotIndex * c.range / 299792458.0 * 1e9;
    std::vector<int16_t> samples(kShotSamples);
    for (unsigned i = 0; i < kShotSamples; ++i) {
        const double t = i * devices::kRawSamplePeriodNs;
        double v = 120.0 * devices::PulseShape(t - kShotT1);
        if (c.height > 0.0 && c.spreadNs <= 0.0)
            v += c.height * devices::PulseShape(t - returnNs);
        if (c.height > 0.0 && c.spreadNs > 0.0) {
            // Evenly spread echoes of the one pulse, scaled so the smear peaks near `height`.
            const int parts = static_cast<int>(c.spreadNs / devices::kRawSamplePeriodNs) + 1;
            for (int p = 0; p < parts; ++p)
                v += c.height / 3.0 * devices::PulseShape(t - returnNs - p * devices::kRawSamplePeriodNs);
        }
        v += c.noise * random.Gaussian();
        samples[i] = static_cast<int16_t>(std::lround(v));
    }
    return samples;
}

// Nothing above the noise gives no point, at any seed and whatever the noise's level; a weak
// return that stands clearly above it gives its point; a return the width rule rejects leaves
// no point behind (the strongest bump of the noise used to take its place). The five-return
// path and the single-return search alike.
TEST(DemoRoadWaveformsTest, NoiseIsNeverTakenForAReturn)
{
    TempDir dir;
    const auto pulse = dir.Path() / "mf_pulse.bin";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
    ScanProcessor processor(nullptr, pulse);
    Configure(processor, kShotSamples, kShotT1, 1.0, kShotIndex);

    const ShotCase cases[] = {
        {"noise only, the demo's level", 0.4, 0.0, 0.0, 0.0},
        {"noise only, ten times the demo's", 4.0, 0.0, 0.0, 0.0},
        {"noise only, forty times", 16.0, 0.0, 0.0, 0.0},
        {"weak return, 4 counts", 0.4, 4.0, 9.0, 0.0},
        {"weak return, 3.5 counts far", 0.4, 3.5, 14.5, 0.0},
        {"weak return in strong noise", 4.0, 30.0, 6.0, 0.0},
        {"return too wide for the rules", 0.4, 40.0, 7.0, 20.0},
    };
    for (const ShotCase& c : cases) {
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            const std::vector<int16_t> samples = Shot(c, seed);
            ScanProcessor::Returns returns{};
            uint8_t found = 0;
            processor.ProcessPulseReturns(samples, returns, 0.0, 38.0, 38.0, found, 1);
            const PeakRecord& r = returns[0];
            const bool point = found == 1 && r.valid == 1;
            // The single-return search of the same program holds to the same rule.
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, single = 0;
            processor.ProcessPulse(samples, position, amplitude, saturated, single);
            float singleRange = 0.0f;
            processor.PeakToRange(position, singleRange);
            if (c.height <= 0.0) {
                EXPECT_FALSE(point) << "a point at " << r.range << " m, strength " << r.strength;
                EXPECT_EQ(single, 0) << "a single return at " << singleRange << " m";
                continue;
            }
            if (c.spreadNs > 0.0) {
                // The rules may reject the smear or take it; a point lies on it or there is none.
                if (point) {
                    const double far = c.range + c.spreadNs * 1e-9 * 299792458.0 / (2.0 * kShotIndex);
                    EXPECT_GE(r.range, c.range - 0.02);
                    EXPECT_LE(r.range, far + 0.02);
                }
                continue;
            }
            ASSERT_TRUE(point);
            EXPECT_NEAR(r.range, c.range, 0.02);
            ASSERT_EQ(single, 1);
            EXPECT_NEAR(singleRange, c.range, 0.02);
            // Asked for five, it gives the one: the spare records stay empty, not noise.
            processor.ProcessPulseReturns(samples, returns, 0.0, 38.0, 38.0, found, kMaxReturns);
            int kept = 0;
            for (const PeakRecord& each : returns)
                kept += each.valid == 1 ? 1 : 0;
            EXPECT_EQ(kept, 1);
            EXPECT_EQ(returns[kMaxReturns - 1].valid, 1);
            EXPECT_NEAR(returns[kMaxReturns - 1].range, c.range, 0.02);
        }
    }
}

// The limit is the waveform's own: it grows in step with the noise the waveform holds, and a
// waveform without noise sets none (every bump of it stands out; there are none to stand).
TEST(DemoRoadWaveformsTest, TheNoiseLimitFollowsTheWaveformsOwnNoise)
{
    TempDir dir;
    const auto pulse = dir.Path() / "mf_pulse.bin";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
    ScanProcessor processor(nullptr, pulse);
    Configure(processor, kShotSamples, kShotT1, 1.0, kShotIndex);

    auto meanLimitPerCount = [&](double noise) {
        double sum = 0.0;
        constexpr int kSeeds = 10;
        for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
            EXPECT_TRUE(processor.Correlate(Shot({"", noise, 0.0, 0.0, 0.0}, seed)));
            sum += processor.NoiseStrengthLimit();
        }
        return sum / kSeeds / noise;
    };
    const double reference = meanLimitPerCount(4.0);
    ASSERT_GT(reference, 0.0);
    for (const double noise : {2.0, 16.0, 64.0})
        EXPECT_NEAR(meanLimitPerCount(noise) / reference, 1.0, 0.15) << noise << " counts of noise";

    ASSERT_TRUE(processor.Correlate(Shot({"", 0.0, 0.0, 0.0, 0.0}, 1)));
    EXPECT_EQ(processor.NoiseStrengthLimit(), 0.0f);
    ScanProcessor::Returns returns{};
    uint8_t found = 0;
    processor.ProcessPulseReturns(Shot({"", 0.0, 0.0, 0.0, 0.0}, 1), returns, 0.0, 38.0, 38.0, found, kMaxReturns);
    EXPECT_EQ(found, 0);
}

}  // namespace
