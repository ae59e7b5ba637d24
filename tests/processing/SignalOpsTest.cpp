// The signal layer against a plain double-precision loop (the oracle): every correlation kernel
// this CPU can run, and the FFT path, on random signals of awkward lengths. The direct kernels
// also against the chain of single-precision fused multiply-adds they all compute, bit for bit.
#include "processing/SignalOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// c[m] = sum_j t[j] * x[m + j], x beyond its end counting as 0.
std::vector<double> Oracle(const std::vector<float>& x, const std::vector<float>& t, std::vector<double>* scale) {
    std::vector<double> c(x.size());
    if (scale) scale->assign(x.size(), 0.0);
    for (std::size_t m = 0; m < x.size(); ++m) {
        double sum = 0.0, magnitude = 0.0;
        for (std::size_t j = 0; j < t.size() && m + j < x.size(); ++j) {
            sum += static_cast<double>(t[j]) * x[m + j];
            magnitude += std::fabs(static_cast<double>(t[j]) * x[m + j]);
        }
        c[m] = sum;
        if (scale) (*scale)[m] = magnitude;
    }
    return c;
}

std::vector<float> Random(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& f : v) f = u(rng);
    return v;
}

TEST(SignalOpsTest, CorrelationDefinitionOnAHandExample) {
    const std::vector<float> x{1, 2, 3};
    const std::vector<float> t{1, 10};
    std::vector<float> c(3);
    ASSERT_TRUE(dsp::CrossCorrelateDirect(x, t, c));
    EXPECT_EQ(c, (std::vector<float>{21, 32, 3}));
}

struct KernelCase {
    dsp::CorrelationKernel kernel;
    std::size_t n;
    std::size_t taps;
};

class CorrelationKernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CorrelationKernelTest, MatchesTheScalarOracle) {
    const KernelCase k = GetParam();
    if (!dsp::KernelAvailable(k.kernel)) GTEST_SKIP() << dsp::KernelName(k.kernel) << " not supported by this CPU";
    // Interpolated digitiser counts are within +-2048; the pulse template within +-1.
    const std::vector<float> x = Random(k.n, static_cast<unsigned>(k.n * 31 + k.taps), 2048.0f);
    const std::vector<float> t = Random(k.taps, static_cast<unsigned>(k.taps), 1.0f);
    std::vector<double> scale;
    const std::vector<double> expected = Oracle(x, t, &scale);
    std::vector<float> c(k.n, -12345.0f);
    dsp::Correlator correlator;
    ASSERT_TRUE(correlator.Prepare(t, k.n, k.kernel));
    correlator.Run(x.data(), c.data());
    double largest = 0.0;
    for (double s : scale) largest = std::max(largest, s);
    for (std::size_t m = 0; m < k.n; ++m) {
        // Direct kernels round each of <= 256 products and sums in f32; the FFT spreads the
        // rounding of the whole signal over every output.
        const double tolerance = k.kernel == dsp::CorrelationKernel::Fft ? 2e-5 * largest + 1e-3
                                                                          : 4e-6 * k.taps * scale[m] / 16 + 1e-6;
        ASSERT_NEAR(c[m], expected[m], tolerance) << "m = " << m << " of " << k.n;
    }
}

std::vector<KernelCase> AllCases() {
    std::vector<KernelCase> cases;
    for (auto kernel : {dsp::CorrelationKernel::Sse, dsp::CorrelationKernel::Avx2, dsp::CorrelationKernel::Avx512,
                        dsp::CorrelationKernel::Fft, dsp::CorrelationKernel::Auto})
        for (auto [n, taps] : {std::pair<std::size_t, std::size_t>{1, 1}, {5, 3}, {99, 100}, {100, 100},
                               {101, 100}, {257, 17}, {600 * 4, 100}, {1900 * 4, 100}, {1000, 256}, {333, 129}})
            cases.push_back({kernel, n, taps});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kernels, CorrelationKernelTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                             return std::string(dsp::KernelName(info.param.kernel)) + "_n" +
                                    std::to_string(info.param.n) + "_taps" + std::to_string(info.param.taps);
                         });

// dst[m] = fma(t[taps-1], x[m+taps-1], ... fma(t[1], x[m+1], fma(t[0], x[m], 0)) ...), x beyond its
// end 0: the definition every direct kernel computes, one correctly rounded step per tap.
std::vector<float> FusedChain(const std::vector<float>& x, const std::vector<float>& t) {
    std::vector<float> c(x.size());
    for (std::size_t m = 0; m < x.size(); ++m) {
        float acc = 0.0f;
        for (std::size_t j = 0; j < t.size(); ++j) acc = std::fma(t[j], m + j < x.size() ? x[m + j] : 0.0f, acc);
        c[m] = acc;
    }
    return c;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b, std::size_t& first) {
    for (first = 0; first < a.size(); ++first)
        if (std::memcmp(&a[first], &b[first], sizeof(float)) != 0) return false;
    return a.size() == b.size();
}

const dsp::CorrelationKernel kDirectKernels[] = {dsp::CorrelationKernel::Sse, dsp::CorrelationKernel::Avx2,
                                                 dsp::CorrelationKernel::Avx512};

TEST(SignalOpsTest, EveryDirectKernelGivesTheFusedChainBitForBit) {
    // Lengths around every block edge of every kernel (lanes of 4, 8, 16; blocks of 8, 12 rows;
    // 6 and 8 taps held in registers), signed values over many binades. On the 512-bit unit
    // (L = ceil(n / 16) rounded up to 4 rows a lane) the segments end in every way: one block of
    // 4 rows (n 16, 17), of 8 (120), blocks of 12 only (191, 333), 12s then 8 (511, 2400, 7600)
    // and 12s where the last turns into two 8s (193, 1000, 2560); n 2400 and up also mix whole
    // and clipped transposes.
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {1, 1},      {2, 7},      {15, 3},     {16, 16},    {17, 100},   {120, 5},    {128, 100},
        {191, 6},    {192, 8},    {193, 9},    {333, 129},  {1000, 256}, {2400, 100}, {2560, 100},
        {4000, 100}, {7600, 100}, {7601, 101}, {511, 255}};
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> binade(-20, 11);
    for (auto [n, taps] : sizes) {
        std::vector<float> x(n), t(taps);
        for (float& v : x) v = std::ldexp(mantissa(rng), binade(rng));
        for (float& v : t) v = std::ldexp(mantissa(rng), binade(rng) / 2);
        const std::vector<float> expected = FusedChain(x, t);
        for (auto kernel : kDirectKernels) {
            if (!dsp::KernelAvailable(kernel)) continue;
            std::vector<float> c(n, -12345.0f);
            dsp::Correlator correlator;
            ASSERT_TRUE(correlator.Prepare(t, n, kernel));
            correlator.Run(x.data(), c.data());
            std::size_t at = 0;
            ASSERT_TRUE(SameBits(c, expected, at)) << dsp::KernelName(kernel) << " n " << n << " taps " << taps
                                                   << ": first difference at " << at << ", " << c[at] << " for "
                                                   << expected[at];
            // The free function gives the same values as the prepared correlator.
            std::vector<float> d(n, -1.0f);
            ASSERT_TRUE(dsp::CrossCorrelateDirect(x, t, d, kernel));
            ASSERT_TRUE(SameBits(d, expected, at)) << dsp::KernelName(kernel) << " (free function) n " << n;
        }
    }
}

// Sums that land within a double's rounding of a point halfway between two floats: a double
// sum rounded to float would round twice and give the other neighbour. x[2i] makes the
// accumulator a, x[2i + 1] times the second tap adds p, and c[2i] = round(a + p) is known.
struct TrapCase {
    const char* name;
    float t1, x0, x1;
    float expected;
};

TEST(SignalOpsTest, FusedStepsRoundOnceAtHalfwayPoints) {
    const float u12 = std::ldexp(1.0f, -12), u18 = std::ldexp(1.0f, -18), u23 = std::ldexp(1.0f, -23);
    const TrapCase cases[] = {
        // 1 + 2^-24 + 2^-60: just above the midpoint of 1 and 1 + 2^-23, so up.
        {"above a midpoint", 1.0f + u12, 1.0f, std::ldexp(1.0f - u12 + std::ldexp(1.0f, -24), -24), 1.0f + u23},
        // 1 + 3 * 2^-24 - 2^-60: just below the midpoint of 1 + 2^-23 and 1 + 2^-22, so down.
        {"below a midpoint", 1.0f + u18, 1.0f + u23, std::ldexp(1.0f - u18, -24), 1.0f + u23},
        {"above, negative", 1.0f + u12, -1.0f, -std::ldexp(1.0f - u12 + std::ldexp(1.0f, -24), -24), -1.0f - u23},
        // Below the normal floats, where halfway points lie elsewhere: 3 * 2^-150 + 2^-186, up.
        {"subnormal", std::ldexp(1.0f + u12, -75), std::numeric_limits<float>::denorm_min(),
         std::ldexp(1.0f - u12 + std::ldexp(1.0f, -24), -75), std::ldexp(1.0f, -148)},
    };
    for (const TrapCase& trap : cases) {
        const std::vector<float> t{1.0f, trap.t1};
        std::vector<float> x(64);
        for (std::size_t i = 0; i < x.size(); i += 2) {
            x[i] = trap.x0;
            x[i + 1] = trap.x1;
        }
        ASSERT_EQ(std::fma(trap.t1, trap.x1, trap.x0), trap.expected) << trap.name << ": the case itself";
        for (auto kernel : kDirectKernels) {
            if (!dsp::KernelAvailable(kernel)) continue;
            std::vector<float> c(x.size());
            ASSERT_TRUE(dsp::CrossCorrelateDirect(x, t, c, kernel));
            for (std::size_t m = 0; m + 2 < x.size(); m += 2)
                ASSERT_EQ(c[m], trap.expected) << trap.name << ", " << dsp::KernelName(kernel) << " at " << m;
        }
    }
}

TEST(SignalOpsTest, AutoMeasuresOncePerSizeAndKeepsToPathsWithTheSameResults) {
    // A template the direct kernels run: one of them, whatever the timing said.
    const dsp::CorrelationPlan shortPlan = dsp::Correlator::Plan(100, 2400);
    EXPECT_NE(shortPlan.kernel, dsp::CorrelationKernel::Fft);
    EXPECT_TRUE(dsp::KernelAvailable(shortPlan.kernel));
    // Kept: asking again gives the same answer, and Auto prepares exactly that path.
    for (int i = 0; i < 3; ++i) {
        const dsp::CorrelationPlan again = dsp::Correlator::Plan(100, 2400);
        EXPECT_EQ(again.kernel, shortPlan.kernel);
        EXPECT_EQ(again.fftSize, shortPlan.fftSize);
    }
    dsp::Correlator correlator;
    ASSERT_TRUE(correlator.Prepare(std::vector<float>(100, 0.5f), 2400));
    EXPECT_EQ(correlator.Kernel(), shortPlan.kernel);
    EXPECT_EQ(correlator.Kernel(), dsp::Correlator::Choose(100, 2400));

    // A longer template: an FFT at the power of two or at the smallest 2^a 3^b 5^c size that
    // holds n + taps - 1 = 2699 points (2700 = 2^2 3^3 5^2, or 4096).
    const dsp::CorrelationPlan longPlan = dsp::Correlator::Plan(300, 2400);
    EXPECT_EQ(longPlan.kernel, dsp::CorrelationKernel::Fft);
    EXPECT_TRUE(longPlan.fftSize == 2700 || longPlan.fftSize == 4096) << longPlan.fftSize;
    dsp::Correlator fft;
    ASSERT_TRUE(fft.Prepare(std::vector<float>(300, 0.5f), 2400));
    EXPECT_EQ(fft.Kernel(), dsp::CorrelationKernel::Fft);
    EXPECT_EQ(fft.FftSize(), longPlan.fftSize);
}

TEST(SignalOpsTest, AutoPreparedCorrelatorGivesTheDirectBitsAtEverySizeItIsPreparedFor) {
    // Auto leaves the choice among the direct kernels to the first correlation; one correlator
    // re-prepared from size to size (larger, smaller, sizes no one asked for before) must still
    // give the direct kernels' bits through both entry points, and report the kept plan.
    const std::vector<float> t = Random(100, 11, 1.0f);
    dsp::Correlator correlator;
    struct Step {
        std::size_t samples;  // raw samples; the correlation runs over 4 x as many values
        bool askKernelFirst;  // Kernel() before any run: the same answer the run then keeps
    };
    const Step steps[] = {{1900, false}, {600, true}, {1317, false}, {1900, true}, {27, false}};
    for (const Step& step : steps) {
        const std::size_t n = 4 * step.samples;
        SCOPED_TRACE(n);
        ASSERT_TRUE(correlator.Prepare(t, n));
        EXPECT_EQ(correlator.Length(), n);
        if (step.askKernelFirst) {
            EXPECT_EQ(correlator.Kernel(), dsp::Correlator::Plan(100, n).kernel);
        }

        std::vector<int16_t> samples(step.samples);
        std::mt19937 random(static_cast<unsigned>(step.samples));
        for (int16_t& v : samples) v = static_cast<int16_t>(static_cast<int>(random() % 8192) - 4096);
        std::vector<float> raw(step.samples), interpolated(n), expected(n);
        dsp::WidenAndInterpolateBy4(samples.data(), samples.size(), raw.data(), interpolated.data());
        ASSERT_TRUE(dsp::CrossCorrelateDirect(interpolated, t, expected, dsp::BestDirectKernel()));

        std::vector<float> fused(n, -1.0f), fusedRaw(step.samples), scratch(n), plain(n, -1.0f);
        ASSERT_TRUE(correlator.RunInterpolatedBy4(samples.data(), samples.size(), fusedRaw.data(), scratch.data(),
                                                  fused.data()));
        correlator.Run(interpolated.data(), plain.data());
        EXPECT_EQ(correlator.Kernel(), dsp::Correlator::Plan(100, n).kernel);
        EXPECT_NE(correlator.Kernel(), dsp::CorrelationKernel::Auto);
        EXPECT_EQ(std::memcmp(fused.data(), expected.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(plain.data(), expected.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(fusedRaw.data(), raw.data(), raw.size() * sizeof(float)), 0);
    }
}

TEST(SignalOpsTest, FftTakesAGivenSizeOnlyWhenTheCorrelationFits) {
    const std::vector<float> t = Random(100, 4, 1.0f);
    const std::vector<float> x = Random(2400, 5, 2048.0f);
    dsp::FftCorrelator fft;
    EXPECT_FALSE(fft.Prepare(t, 2400, 2498)) << "one point short of n + taps - 1";
    EXPECT_FALSE(fft.Prepared());
    std::vector<double> scale;
    const std::vector<double> expected = Oracle(x, t, &scale);
    for (std::size_t size : {std::size_t{2499}, std::size_t{2500}, std::size_t{4096}}) {
        ASSERT_TRUE(fft.Prepare(t, 2400, size)) << size;
        EXPECT_EQ(fft.FftSize(), size);
        std::vector<float> c(2400);
        fft.Run(x.data(), c.data());
        double largest = 0.0;
        for (double s : scale) largest = std::max(largest, s);
        for (std::size_t m = 0; m < c.size(); ++m) ASSERT_NEAR(c[m], expected[m], 2e-5 * largest + 1e-3) << size << " at " << m;
    }
    EXPECT_FALSE(fft.Prepare(t, 2400, std::size_t{1} << 40)) << "beyond FFTW's int sizes";
}

TEST(SignalOpsTest, DirectCorrelationRejectsWhatDoesNotFit) {
    const std::vector<float> x(50, 1.0f);
    std::vector<float> shortDst(49);
    EXPECT_FALSE(dsp::CrossCorrelateDirect(x, std::vector<float>(3, 1.0f), shortDst));
    std::vector<float> dst(50);
    EXPECT_FALSE(dsp::CrossCorrelateDirect(x, std::vector<float>(dsp::kMaxDirectTaps + 1, 1.0f), dst));
    // Long templates go to the FFT path instead.
    dsp::Correlator correlator;
    ASSERT_TRUE(correlator.Prepare(std::vector<float>(300, 1.0f), 50));
    EXPECT_EQ(correlator.Kernel(), dsp::CorrelationKernel::Fft);
}

TEST(SignalOpsTest, AlignedFloatsAreAlignedZeroedAndSized) {
    dsp::AlignedFloats buffer;
    EXPECT_FALSE(buffer.Allocate(0));
    EXPECT_TRUE(buffer.empty());
    ASSERT_TRUE(buffer.Allocate(7600));
    EXPECT_EQ(buffer.size(), 7600u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 64, 0u);
    for (float v : buffer.span()) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(buffer.Allocate(SIZE_MAX / 2));
    EXPECT_TRUE(buffer.empty());
}

TEST(SignalOpsTest, StandardDeviationUsesTheSampleDivisor) {
    const std::vector<float> v{2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_FLOAT_EQ(dsp::Mean(v), 5.0f);
    EXPECT_FLOAT_EQ(dsp::StdDev(v), static_cast<float>(std::sqrt(32.0 / 7.0)));
    EXPECT_EQ(dsp::StdDev(std::vector<float>{3.0f}), 0.0f);
    EXPECT_EQ(dsp::StdDev(std::vector<float>(20, 7.0f)), 0.0f);
    EXPECT_EQ(dsp::Mean(std::vector<float>{}), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The scans around the correlation: every vector unit against the plain loop, value for value.

class VectorScanTest : public ::testing::TestWithParam<dsp::VectorUnit> {
protected:
    void SetUp() override {
        if (!dsp::VectorUnitAvailable(GetParam()))
            GTEST_SKIP() << dsp::VectorUnitName(GetParam()) << " not supported by this CPU";
    }
};

std::vector<int16_t> RandomSamples(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> u(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto& s : v) s = static_cast<int16_t>(u(rng));
    if (n > 2) {
        v[0] = -32768;
        v[1] = 32767;
    }
    return v;
}

TEST_P(VectorScanTest, WideningAndInterpolationByFourGiveThePlainLoopsValues) {
    for (std::size_t count : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 600u, 1901u}) {
        const std::vector<int16_t> samples = RandomSamples(count, static_cast<unsigned>(count));
        std::vector<float> raw(count, -1.0f), out(4 * count, -1.0f), widened(count, -1.0f);
        dsp::WidenAndInterpolateBy4(samples.data(), count, raw.data(), out.data(), GetParam());
        dsp::WidenSamples(samples.data(), count, widened.data(), GetParam());
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(raw[i], static_cast<float>(samples[i])) << count << " at " << i;
            ASSERT_EQ(widened[i], static_cast<float>(samples[i])) << count << " at " << i;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const float x0 = raw[i];
            const float d = i + 1 < count ? (raw[i + 1] - x0) * 0.25f : 0.0f;
            for (int j = 0; j < 4; ++j) {
                // volatile: the product rounded on its own, as the processor's definition has it.
                volatile float step = static_cast<float>(j) * d;
                const float expected = i + 1 < count ? x0 + step : x0;
                ASSERT_EQ(out[4 * i + j], expected) << count << " at " << i << "," << j;
            }
        }
    }
}

// The correlation of samples interpolated by 4 in one call: the same raw values and the same
// correlation bits as interpolating first and correlating the result, whether the kernel
// interpolates inside its own layout or not, at lengths around every block and lane boundary.
TEST(SignalOpsTest, CorrelationOfSamplesInterpolatedByFourMatchesTheTwoSteps) {
    const std::size_t counts[] = {1, 2, 3, 4, 5, 15, 16, 17, 25, 26, 31, 32, 33, 47, 63, 64, 65,
                                  100, 255, 256, 257, 599, 600, 601, 1000, 1900, 4097};
    for (std::size_t taps : {1u, 7u, 100u}) {
        const std::vector<float> t = Random(taps, static_cast<unsigned>(taps), 1.0f);
        for (std::size_t count : counts) {
            std::vector<int16_t> samples = RandomSamples(count, static_cast<unsigned>(count + taps));
            // Digitiser-like values, so the sums stay far from overflow.
            for (auto& v : samples) v = static_cast<int16_t>(v / 16);
            std::vector<float> raw(count), interpolated(4 * count), expected(4 * count);
            dsp::WidenAndInterpolateBy4(samples.data(), count, raw.data(), interpolated.data());
            ASSERT_TRUE(dsp::CrossCorrelateDirect(interpolated, t, expected, dsp::CorrelationKernel::Sse));
            for (auto kernel : {dsp::CorrelationKernel::Sse, dsp::CorrelationKernel::Avx2,
                                dsp::CorrelationKernel::Avx512, dsp::CorrelationKernel::Auto}) {
                if (!dsp::KernelAvailable(kernel)) continue;
                SCOPED_TRACE(testing::Message() << dsp::KernelName(kernel) << " S " << count << " taps " << taps);
                dsp::Correlator correlator;
                ASSERT_TRUE(correlator.Prepare(t, 4 * count, kernel));
                std::vector<float> gotRaw(count + 16, -7.0f), gotInterpolated(4 * count, -7.0f),
                    got(4 * count, -7.0f);
                ASSERT_TRUE(correlator.RunInterpolatedBy4(samples.data(), count, gotRaw.data(), gotInterpolated.data(),
                                                          got.data()));
                ASSERT_EQ(std::memcmp(gotRaw.data(), raw.data(), count * sizeof(float)), 0);
                for (std::size_t i = count; i < gotRaw.size(); ++i) ASSERT_EQ(gotRaw[i], -7.0f) << "raw past S";
                ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
                if (correlator.InterpolatesInRows()) {
                    EXPECT_EQ(gotInterpolated, std::vector<float>(4 * count, -7.0f));
                } else {
                    EXPECT_EQ(gotInterpolated, interpolated);
                }
                // Only a signal of 4 x S values fits.
                EXPECT_FALSE(correlator.RunInterpolatedBy4(samples.data(), count + 1, gotRaw.data(),
                                                           gotInterpolated.data(), got.data()));
            }
        }
    }
}

TEST_P(VectorScanTest, GreatestSeparatedPeakMatchesThePlainLoop) {
    constexpr int32_t sp = 27;
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        const int32_t n = 100 + static_cast<int32_t>(rng() % 900);
        // Few distinct values, so equal maxima (the lowest index must win) are common.
        std::vector<float> w(n);
        for (float& v : w) v = static_cast<float>(rng() % 12);
        std::vector<uint8_t> mask(n, 1);
        const bool masked = round % 2 == 1;
        if (masked)
            for (auto& m : mask) m = rng() % 5 ? 1 : 0;
        const int32_t from = sp + static_cast<int32_t>(rng() % 20);
        const int32_t to = n - sp - static_cast<int32_t>(rng() % 20);
        bool expectFound = false;
        int32_t expectIndex = -1;
        float expectValue = 0.0f;
        for (int32_t i = from; i < to; ++i) {
            if (masked && !(mask[i] && mask[i - sp] && mask[i + sp])) continue;
            if (w[i - sp] < w[i] && w[i + sp] < w[i] && (!expectFound || w[i] > expectValue)) {
                expectFound = true;
                expectIndex = i;
                expectValue = w[i];
            }
        }
        int32_t index = -1;
        float value = 0.0f;
        const bool found = dsp::FindGreatestSeparatedPeak(w.data(), masked ? mask.data() : nullptr, from, to, sp,
                                                          index, value, GetParam());
        ASSERT_EQ(found, expectFound) << "round " << round;
        if (found) {
            ASSERT_EQ(index, expectIndex) << "round " << round;
            ASSERT_EQ(value, expectValue) << "round " << round;
        }
    }
}

TEST_P(VectorScanTest, StepBitsAndTheirScanMatchThePlainComparisons) {
    std::mt19937 rng(9);
    for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 66u, 129u, 1000u, 7600u}) {
        std::vector<float> c(n);
        for (float& v : c) v = static_cast<float>(rng() % 4);  // plenty of flat steps
        std::vector<uint64_t> rise(dsp::StepWords(n) + 1, ~uint64_t{0}), fall(dsp::StepWords(n) + 1, ~uint64_t{0});
        dsp::StepBits(c.data(), n, rise.data(), fall.data(), GetParam());
        ASSERT_EQ(rise.back(), ~uint64_t{0}) << "wrote past its words";
        for (std::size_t j = 0; j < 64 * dsp::StepWords(n); ++j) {
            const bool r = (rise[j / 64] >> (j % 64)) & 1, f = (fall[j / 64] >> (j % 64)) & 1;
            ASSERT_EQ(r, j + 1 < n && c[j + 1] > c[j]) << n << " at " << j;
            ASSERT_EQ(f, j + 1 < n && c[j + 1] < c[j]) << n << " at " << j;
        }
        if (n < 2) continue;
        const uint32_t last = static_cast<uint32_t>(n - 2);
        for (uint32_t j = 0; j <= last + 1; ++j) {
            uint32_t expected = j;
            while (expected <= last && !(c[expected + 1] > c[expected])) ++expected;
            ASSERT_EQ(dsp::NextSetBit(rise.data(), j, last), std::min(expected, last + 1)) << n << " from " << j;
        }
    }
}

// Sparse and dense bit sets, so the search meets bits in its first word, in the next one and
// only several words later, and a last bit anywhere in its word.
TEST(SignalOpsTest, NextSetBitFindsTheFirstBitAtOrAfterTheStart) {
    std::mt19937 rng(21);
    for (uint32_t spacing : {1u, 3u, 40u, 70u, 200u, 1000u}) {
        for (uint32_t last : {0u, 1u, 62u, 63u, 64u, 65u, 127u, 128u, 500u, 2047u}) {
            // Exactly the words that hold bits 0 .. last; set bits past last must never be reported.
            std::vector<uint64_t> bits(last / 64 + 1, 0);
            for (uint32_t b = 0; b < 64 * bits.size(); ++b)
                if (rng() % spacing == 0) bits[b / 64] |= uint64_t{1} << (b % 64);
            for (uint32_t j = 0; j <= last + 1; ++j) {
                uint32_t expected = j;
                while (expected <= last && !((bits[expected / 64] >> (expected % 64)) & 1)) ++expected;
                ASSERT_EQ(dsp::NextSetBit(bits.data(), j, last), expected)
                    << "spacing " << spacing << " last " << last << " from " << j;
            }
        }
    }
}

TEST_P(VectorScanTest, LeadingRunCountsMatchThePlainLoop) {
    std::mt19937 rng(13);
    for (int round = 0; round < 300; ++round) {
        const std::size_t count = rng() % 70;
        // One guard value past the end: a count must never look at it.
        std::vector<float> c(count + 1);
        for (float& v : c) v = static_cast<float>(rng() % 8);
        c[count] = round % 2 ? 100.0f : -100.0f;
        const float level = static_cast<float>(rng() % 8);
        for (bool atMost : {true, false}) {
            if (round % 3 == 0)  // long runs, so whole vectors pass
                for (std::size_t i = 0; i + 2 < count; ++i) c[i] = atMost ? level - 1.0f : level + 1.0f;
            std::size_t expected = 0;
            while (expected < count && (atMost ? c[expected] <= level : c[expected] >= level)) ++expected;
            ASSERT_EQ(dsp::CountLeadingWithin(c.data(), count, level, atMost, GetParam()), expected)
                << "round " << round << (atMost ? " at most" : " at least");
        }
    }
}

TEST_P(VectorScanTest, WidthAtLevelIsBothLeadingCounts) {
    std::mt19937 rng(17);
    for (int round = 0; round < 300; ++round) {
        const std::size_t leftCount = rng() % 90, rightCount = rng() % 90;
        // Guard values past both stretches: the width must never look at them.
        std::vector<float> left(leftCount + 1), right(rightCount + 1);
        for (float& v : left) v = static_cast<float>(rng() % 8);
        for (float& v : right) v = static_cast<float>(rng() % 8);
        const float level = static_cast<float>(rng() % 8);
        if (round % 3 == 0) {  // long runs, so whole vectors pass
            for (std::size_t i = 0; i + 2 < leftCount; ++i) left[i] = level - 1.0f;
            for (std::size_t i = 0; i + 2 < rightCount; ++i) right[i] = level + 1.0f;
        }
        left[leftCount] = -100.0f;
        right[rightCount] = 100.0f;
        const std::size_t widest = rng() % 120;
        const std::size_t a = dsp::CountLeadingWithin(left.data(), std::min(leftCount, widest), level, true, GetParam());
        const std::size_t expected =
            a + dsp::CountLeadingWithin(right.data(), std::min(rightCount, widest - a), level, false, GetParam());
        ASSERT_EQ(dsp::WidthAtLevel(left.data(), leftCount, right.data(), rightCount, widest, level, GetParam()),
                  expected)
            << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Units, VectorScanTest,
                         ::testing::Values(dsp::VectorUnit::Sse, dsp::VectorUnit::Avx2, dsp::VectorUnit::Avx512,
                                           dsp::VectorUnit::Auto),
                         [](const auto& info) { return std::string(dsp::VectorUnitName(info.param)); });

}  // namespace
