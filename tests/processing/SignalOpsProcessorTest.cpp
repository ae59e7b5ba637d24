// The waveform processor on every direct correlation kernel this CPU runs: the results must be
// the same bytes (position, amplitude, the five-return records and the correlation itself), so
// a recording processed on any machine, or with any kernel Auto measured fastest, gives the same
// point cloud.
#include "processing/SignalOps.h"
#include "processing/WaveformProcessor.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace {

// Builds synthetic return waveforms, runs each through a fresh WaveformProcessor once per
// available kernel, and compares everything it outputs as raw bytes. A case fixes the sample
// count, the interpolation factor and the echoes; Waveform turns it into samples, and Results
// turns samples plus a kernel into one byte string. The Sse string is the reference for the
// others, so the test proves agreement between kernels, not that the values are right.
struct ProcessorCase {
    uint16_t samples;
    double k;
    std::vector<std::pair<double, double>> returns;  // raw-sample centre, height
};

// Baseline 20, Gaussian returns, noise of 3 counts, clipped to the digitiser's 12 bits.
std::vector<int16_t> Waveform(const ProcessorCase& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<int16_t> w(c.samples);
    for (int i = 0; i < c.samples; ++i) {
        double v = 20.0 + noise(rng);
        // Width 2.3 is in raw samples; interpolated by 4 it becomes 9.2, the width of the stored
        // pulse, so the k = 4 cases correlate echoes with a template of their own shape.
        for (auto [centre, height] : c.returns) v += height * std::exp(-0.5 * std::pow((i - centre) / 2.3, 2));
        w[i] = static_cast<int16_t>(std::lround(std::min(v, 2047.0)));
    }
    return w;
}

std::vector<uint8_t> Results(const std::string& pulsePath, const ProcessorCase& c, dsp::CorrelationKernel kernel,
                             const std::vector<int16_t>& w) {
    WaveformProcessor processor;
    processor.SetCorrelationKernel(kernel);
    EXPECT_TRUE(processor.LoadMFPulse(pulsePath));
    DigitizerCFG digitizer{};
    digitizer.NumSamples = c.samples;
    ProcessingCFG processing{};
    processing.RefractiveIndex = 1.34;
    processing.InterpolationFactor = c.k;
    processing.ProcessingStart = 0.0;
    processing.ProcessingEnd = 1000.0;
    CalibrationCFG calibration{};
    calibration.FF = 1.0f;
    processor.SetCFG(digitizer, processing, calibration);
    // Auto may settle on any kernel, so only an explicit request can be checked. Without this
    // check, a fallback to another kernel would go unnoticed because the bytes would still match.
    if (kernel != dsp::CorrelationKernel::Auto) {
        EXPECT_EQ(processor.CorrelationKernelInUse(), kernel);
    }

    double position = 0.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
    EXPECT_TRUE(processor.ProcessPulse(w, position, amplitude, saturated, found)) << dsp::KernelName(kernel);
    const double snr = processor.ComputeSNR();
    std::vector<uint8_t> bytes;
    // Appending field by field keeps padding between separate variables out of the comparison, and
    // comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
    auto append = [&bytes](const void* p, std::size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + size);
    };
    append(&position, sizeof position);
    append(&amplitude, sizeof amplitude);
    append(&saturated, sizeof saturated);
    append(&snr, sizeof snr);
    // Value-initialised, because the whole array is compared, including slots beyond the returns
    // found.
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t multiFound = 0;
    EXPECT_TRUE(processor.ProcessPulseMulti(w, records, multiFound)) << dsp::KernelName(kernel);
    append(records.data(), sizeof records);
    append(processor.GetCorrelationBuffer(), processor.Length() * sizeof(float));
    return bytes;
}

TEST(SignalOpsProcessorTest, EveryDirectKernelGivesTheProcessorTheSameBytes) {
    TempDir dir;
    const std::string pulsePath = (dir.Path() / "mf_pulse.bin").string();
    {
        // The transmit pulse as the sensor stores it: f64, peak at index 48.
        std::vector<double> pulse(100);
        for (int i = 0; i < 100; ++i) pulse[i] = std::exp(-0.5 * std::pow((i - 48) / 9.2, 2));
        // The stream must close at the end of this block, so that all 800 bytes are on disk before
        // Results loads the file.
        std::ofstream out(pulsePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pulse.data()), static_cast<std::streamsize>(pulse.size() * sizeof(double)));
    }
    // The first case puts a weak echo 9.7 samples after a strong one; the k = 2 and k = 3 cases
    // cover factors other than 4.
    const ProcessorCase cases[] = {
        {1900, 4, {{450.6, 200.0}, {1200.3, 350.0}, {1210.0, 90.0}}},
        {1000, 4, {{300.2, 120.0}, {640.9, 900.0}}},
        {600, 4, {{200.2, 300.0}, {420.0, 60.0}}},
        {600, 2, {{150.0, 250.0}, {300.7, 120.0}}},
        {1900, 3, {{900.4, 500.0}}},
    };
    unsigned seed = 1;
    for (const ProcessorCase& c : cases) {
        // One waveform per case, shared by all kernels, so a difference can't come from the noise.
        const std::vector<int16_t> w = Waveform(c, seed++);
        SCOPED_TRACE(testing::Message() << "S " << c.samples << " k " << c.k);
        const std::vector<uint8_t> reference = Results(pulsePath, c, dsp::CorrelationKernel::Sse, w);
        for (auto kernel : {dsp::CorrelationKernel::Avx2, dsp::CorrelationKernel::Avx512, dsp::CorrelationKernel::Auto}) {
            if (!dsp::KernelAvailable(kernel)) continue;
            EXPECT_TRUE(Results(pulsePath, c, kernel, w) == reference) << dsp::KernelName(kernel) << " differs from sse";
        }
    }
}

}  // namespace
