// The signal layer against a plain double-precision loop (the oracle): every correlation kernel
// this CPU can run, and the FFT path, on random signals of awkward lengths.
#include "processing/SignalOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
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

}  // namespace
