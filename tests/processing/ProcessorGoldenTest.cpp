// Everything the waveform processors report, for a fixed set of waveforms, against digests taken
// from a build known to be right: a faster path through the processor must leave every byte as
// it was (single return, SNR, the five records, the correlation, the raw samples, and the
// engines' N-return path with ranges and the after-pulse rule). The digest of each case is
// FNV-1a over those bytes in a fixed order; a failure prints the new digest.
#include "processing/ScanProcessor.h"
#include "processing/SignalOps.h"
#include "processing/WaveformProcessor.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Pulse { Gaussian, Narrow, Overflowing };

struct GoldenCase {
    const char* name;
    uint16_t samples;
    double k;
    Pulse pulse;
    double baseline;
    double noise;  // counts, standard deviation
    std::vector<std::pair<double, double>> returns;  // raw-sample centre, height
    uint64_t digest;
};

std::vector<double> PulseValues(Pulse kind) {
    std::vector<double> pulse(100);
    for (int i = 0; i < 100; ++i) {
        switch (kind) {
            case Pulse::Gaussian: pulse[i] = std::exp(-0.5 * std::pow((i - 48) / 9.2, 2)); break;
            case Pulse::Narrow: pulse[i] = std::exp(-0.5 * std::pow((i - 48) / 3.0, 2)) - 0.01; break;
            // Sums that overflow to both infinities and to NaN where they meet.
            case Pulse::Overflowing: pulse[i] = (i % 3 == 0 ? -3.0e36 : 2.0e36); break;
        }
    }
    return pulse;
}

std::vector<int16_t> Waveform(const GoldenCase& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> w(c.samples);
    for (int i = 0; i < c.samples; ++i) {
        double v = c.baseline + c.noise * noise(rng);
        for (auto [centre, height] : c.returns) v += height * std::exp(-0.5 * std::pow((i - centre) / 2.3, 2));
        w[i] = static_cast<int16_t>(std::lround(std::clamp(v, -2048.0, 2047.0)));
    }
    return w;
}

struct Digest {
    uint64_t value = 1469598103934665603ull;
    void Add(const void* p, std::size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (std::size_t i = 0; i < size; ++i) {
            value ^= b[i];
            value *= 1099511628211ull;
        }
    }
    template <class T>
    void Add(const T& v) {
        Add(&v, sizeof v);
    }
};

void Configure(WaveformProcessor& p, const GoldenCase& c) {
    DigitizerCFG digitizer{};
    digitizer.NumSamples = c.samples;
    ProcessingCFG processing{};
    processing.RefractiveIndex = 1.34;
    processing.InterpolationFactor = c.k;
    processing.ProcessingStart = 0.0;
    processing.ProcessingEnd = 1000.0;
    CalibrationCFG calibration{};
    calibration.FF = 1.0f;
    calibration.T1 = 2.5f;
    calibration.TEMP_COMP_POLY = 0.5;
    calibration.TEMP_COMP_POLY1 = 0.01;
    p.SetCFG(digitizer, processing, calibration);
}

// Both processors on three waveforms of the case (different noise).
uint64_t CaseDigest(const GoldenCase& c, const std::string& pulsePath, dsp::CorrelationKernel kernel) {
    Digest d;
    for (const auto& variant : {WaveformProcessorVariant::Current(), WaveformProcessorVariant::Older()}) {
        WaveformProcessor p(variant);
        p.SetCorrelationKernel(kernel);
        EXPECT_TRUE(p.LoadMFPulse(pulsePath));
        Configure(p, c);
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const std::vector<int16_t> w = Waveform(c, seed);
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            d.Add(p.ProcessPulse(w, position, amplitude, saturated, found));
            d.Add(position);
            d.Add(amplitude);
            d.Add(saturated);
            d.Add(found);
            d.Add(p.ComputeSNR());
            d.Add(p.PeakAboveNoise());
            d.Add(p.GetPeakIndex());
            std::array<PeakRecord, kMaxReturns> records{};
            d.Add(p.ProcessPulseMulti(w, records, found));
            d.Add(found);
            d.Add(records.data(), sizeof records);
            d.Add(p.GetCorrelationBuffer(), p.Length() * sizeof(float));
            d.Add(p.RawData(), c.samples * sizeof(float));
        }
    }
    ScanProcessor scan(nullptr, pulsePath);
    scan.SetCorrelationKernel(kernel);
    Configure(scan, c);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::vector<int16_t> w = Waveform(c, seed);
        for (int n = 0; n <= kMaxReturns; ++n) {
            ScanProcessor::Returns out{};
            uint8_t found = 0;
            scan.ProcessPulseReturns(w, out, 1.0e-9, 12.0, 14.0, found, n);
            d.Add(found);
            d.Add(out.data(), sizeof out);
            d.Add(scan.LastPosition());
            d.Add(scan.LastRange());
        }
        d.Add(scan.GetCorrelationBuffer(), scan.Length() * sizeof(float));
    }
    return d.value;
}

TEST(ProcessorGoldenTest, EveryOutputByteAsBefore) {
    // Digests of the cases with noise were taken again when bumps of the noise stopped filling
    // the five-return records the real returns leave free (the noise-only case then keeps none,
    // and its single-return search finds nothing either); with that step left out the earlier
    // digests came back byte for byte.
    TempDir dir;
    const GoldenCase cases[] = {
        {"1900x4 three returns", 1900, 4, Pulse::Gaussian, 20, 3, {{450.6, 200}, {1200.3, 350}, {1210, 90}}, 0xfd9ada3757c9e15eull},
        {"1000x4 saturated", 1000, 4, Pulse::Gaussian, 20, 3, {{300.2, 120}, {640.9, 900}}, 0x8cbf732d1f8c41f1ull},
        {"600x4 two returns", 600, 4, Pulse::Gaussian, 20, 3, {{200.2, 300}, {420, 60}}, 0x343a63a2302d6c3cull},
        {"600x4 noise only", 600, 4, Pulse::Gaussian, 0, 6, {}, 0xad49a0d9f2f26ce3ull},
        {"601x4 returns at both ends", 601, 4, Pulse::Gaussian, 20, 2, {{3, 500}, {598, 400}}, 0x25997501193643d6ull},
        {"617x4 narrow pulse", 617, 4, Pulse::Narrow, 20, 4, {{100, 300}, {101.5, 250}, {500, 80}}, 0x865458ab0f88f459ull},
        {"25x4 shortest", 25, 4, Pulse::Gaussian, 20, 3, {{12, 300}}, 0xbab4bddf35e61f23ull},
        {"33x4 short", 33, 4, Pulse::Gaussian, 20, 3, {{15, 300}}, 0xef9e7ff2083220cdull},
        {"1900x4 flat", 1900, 4, Pulse::Gaussian, 20, 0, {{900.4, 500}}, 0x4655ab8410b480e9ull},
        {"700x4 overflowing sums", 700, 4, Pulse::Overflowing, 0, 50, {{300, 900}}, 0xf906aa134dc26c83ull},
        {"600x2", 600, 2, Pulse::Gaussian, 20, 3, {{150, 250}, {300.7, 120}}, 0x4232ca3605c32505ull},
        {"1900x3", 1900, 3, Pulse::Gaussian, 20, 3, {{900.4, 500}}, 0xd2cddb5676119dd1ull},
        {"300x8", 300, 8, Pulse::Gaussian, 20, 3, {{100, 400}, {200, 90}}, 0x7082aa892e950b59ull},
        {"800x1", 800, 1, Pulse::Gaussian, 20, 3, {{400, 600}}, 0xbaf0fbe29014475dull},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pulsePath = (dir.Path() / (std::string("pulse") + std::to_string(static_cast<int>(c.pulse)))).string();
        {
            const std::vector<double> pulse = PulseValues(c.pulse);
            std::ofstream out(pulsePath, std::ios::binary);
            out.write(reinterpret_cast<const char*>(pulse.data()), static_cast<std::streamsize>(pulse.size() * sizeof(double)));
        }
        // Every direct kernel gives the same bytes; the slowest (the oracle's order in double
        // precision) and the one Auto measures fastest are both held to the digest.
        for (auto kernel : {dsp::CorrelationKernel::Auto, dsp::CorrelationKernel::Sse}) {
            const uint64_t digest = CaseDigest(c, pulsePath, kernel);
            EXPECT_EQ(digest, c.digest) << dsp::KernelName(kernel) << " digest 0x" << std::hex << digest;
        }
    }
}

// The five-return walk as a plain loop: the first rise from i, the first fall from there, the
// first rise from there; the smaller drop as the height, the width counted value by value at
// half of it (a second time from the rise's own foot when the valley lies far before it), and
// the records kept weakest first by swapping a new one up past weaker ones.
std::array<PeakRecord, kMaxReturns> PlainWalk(const std::vector<float>& c, int32_t gateStart, int returns,
                                              PeakWidthWindow window) {
    std::array<PeakRecord, kMaxReturns> records{};
    const uint32_t n = static_cast<uint32_t>(c.size());
    const uint32_t last = n - 2;
    auto rise = [&](uint32_t j) {
        while (j <= last && !(c[j + 1] > c[j])) ++j;
        return j;
    };
    auto fall = [&](uint32_t j) {
        while (j <= last && !(c[j + 1] < c[j])) ++j;
        return j;
    };
    const int widest = std::clamp(window.maxWidth, 0, std::numeric_limits<int>::max() - 1) + 1;
    for (uint32_t i = static_cast<uint32_t>(std::max(gateStart, 0)); i < n;) {
        const uint32_t start = rise(i);
        if (start > last) break;
        const uint32_t top = fall(start);
        if (top > last) break;
        const uint32_t end = rise(top);
        if (end > last) break;
        i = end + 1;
        const float leftDrop = c[top] - c[start], rightDrop = c[top] - c[end];
        const float height = leftDrop < rightDrop ? leftDrop : rightDrop;
        const float level = c[top] - height / 2.0f;
        if (!(height > records[0].strength)) continue;
        int a = 0;
        while (a < std::min<int>(static_cast<int>(top - start), widest) && c[start + a] <= level) ++a;
        int b = 0;
        while (b < std::min<int>(static_cast<int>(end - top), widest - a) && c[top + b] >= level) ++b;
        if (a + b > window.maxWidth && top > start) {
            // Too wide: counted again from the foot of the steady rise to the top, no lower
            // than a tenth of the left drop above the valley.
            const float foot = c[start] + leftDrop * 0.1f;
            uint32_t from = top;
            while (from > start && c[from - 1] < c[from] && c[from - 1] > foot) --from;
            if (from > start) {
                const uint32_t foot0 = from - 1;
                a = 0;
                while (a < std::min<int>(static_cast<int>(top - foot0), widest) && c[foot0 + a] <= level) ++a;
                b = 0;
                while (b < std::min<int>(static_cast<int>(end - top), widest - a) && c[top + b] >= level) ++b;
            }
        }
        if (!window.Accepts(a + b)) continue;
        PeakRecord& slot = records[0];
        slot.strength = height;
        slot.leftDrop = leftDrop;
        slot.rightDrop = rightDrop;
        slot.peakIndex = top;
        slot.startValley = start;
        slot.endValley = end;
        slot.valid = 1;
        for (int s = 0; s + 1 < returns && records[s + 1].strength < records[s].strength; ++s)
            std::swap(records[s], records[s + 1]);
    }
    return records;
}

// The walk against the plain loop on random correlations: smooth ones with plateaus, rough
// ones with many equal values (ties in height), some with NaN and infinities, every number of
// returns and width windows from narrow to wide.
TEST(ProcessorGoldenTest, FiveReturnWalkMatchesThePlainLoop) {
    const GoldenCase c{"600x4", 600, 4, Pulse::Gaussian, 20, 3, {}, 0};
    WaveformProcessor p;
    Configure(p, c);
    ASSERT_EQ(p.Length(), 2400u);
    std::mt19937 rng(29);
    const PeakWidthWindow windows[] = {{19, 99}, {1, 99}, {3, 12}, {0, 1000}, {9, 9}};
    long kept = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<float> corr(p.Length());
        float v = 0.0f;
        for (float& x : corr) {
            if (round % 2 == 0) {
                // A random walk that often stands still: wide bumps, plateaus and flat valleys.
                const int step = static_cast<int>(rng() % 7) - 3;
                if (rng() % 3) v += static_cast<float>(step);
                x = v;
            } else {
                x = static_cast<float>(rng() % 6);
            }
        }
        if (round % 5 == 0) {
            corr[rng() % corr.size()] = std::numeric_limits<float>::quiet_NaN();
            corr[rng() % corr.size()] = std::numeric_limits<float>::infinity();
            corr[rng() % corr.size()] = -std::numeric_limits<float>::infinity();
        }
        ASSERT_TRUE(p.LoadCorrelation(corr));
        for (const PeakWidthWindow& window : windows) {
            p.SetMultiReturnWidths(window);
            for (int returns = 1; returns <= kMaxReturns; ++returns) {
                p.FindReturns(returns);
                const auto expected = PlainWalk(corr, p.GateStart(), returns, window);
                for (const PeakRecord& r : expected) kept += r.valid;
                ASSERT_EQ(std::memcmp(p.Returns().data(), expected.data(), sizeof expected), 0)
                    << "round " << round << " returns " << returns << " window " << window.minWidth << ".."
                    << window.maxWidth;
            }
        }
    }
    // The cases fill the records (not a comparison of empty ones).
    EXPECT_GT(kept, 300L * 5 * 10) << kept;
}

// The interpolated waveform reads the same whichever kernel ran, also where the kernel never
// wrote the processor's copy (it interpolates inside its own layout).
TEST(ProcessorGoldenTest, InterpolatedWaveformReadsTheSameOnEveryKernel) {
    TempDir dir;
    const std::string pulsePath = (dir.Path() / "pulse").string();
    {
        const std::vector<double> pulse = PulseValues(Pulse::Gaussian);
        std::ofstream out(pulsePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pulse.data()), static_cast<std::streamsize>(pulse.size() * sizeof(double)));
    }
    const GoldenCase c{"601x4", 601, 4, Pulse::Gaussian, 20, 3, {{200, 300}}, 0};
    const std::vector<int16_t> w = Waveform(c, 5);
    std::vector<float> raw(c.samples), expected(4 * c.samples);
    dsp::WidenAndInterpolateBy4(w.data(), c.samples, raw.data(), expected.data());
    for (auto kernel : {dsp::CorrelationKernel::Sse, dsp::CorrelationKernel::Avx2, dsp::CorrelationKernel::Avx512,
                        dsp::CorrelationKernel::Auto}) {
        if (!dsp::KernelAvailable(kernel)) continue;
        WaveformProcessor p;
        p.SetCorrelationKernel(kernel);
        ASSERT_TRUE(p.LoadMFPulse(pulsePath));
        Configure(p, c);
        std::array<PeakRecord, kMaxReturns> records{};
        uint8_t found = 0;
        ASSERT_TRUE(p.ProcessPulseMulti(w, records, found)) << dsp::KernelName(kernel);
        const std::vector<float> got(p.InterpolatedData(), p.InterpolatedData() + p.Length());
        EXPECT_EQ(got, expected) << dsp::KernelName(kernel);
    }
}

}  // namespace
