// Matched-filter correlation and waveform processor throughput, in waveforms per second on one
// core (items_per_second). Run from the release preset. Peers timed in the same run: a plain
// scalar loop and an FFTW correlation (single precision, plans made once).
#include "bench/processing/BenchSignals.h"
#include "processing/SignalOps.h"
#include "processing/WaveformProcessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace benchsignals;

// Raw digitiser samples: noise around a small offset and one return near raw sample S / 3.
std::vector<int16_t> Waveform(int samples, unsigned seed = 7) {
    // The fixed seed gives every benchmark in a run the same noise, so the kernels and both
    // processor paths are timed on identical input.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<int16_t> w(samples);
    // The centre may fall between samples: 600 samples put it at 200.0, 1900 at about 633.33,
    // where sample 633 still gets about 396 of the pulse's 400.
    const double centre = samples / 3.0;
    for (int i = 0; i < samples; ++i) {
        const double pulse = 400.0 * std::exp(-0.5 * std::pow((i - centre) / 2.3, 2));
        // The peak is about 420 counts plus noise with a deviation of 3, far inside the int16_t
        // range, so the cast does not clip. Five samples from the centre the pulse has dropped to
        // about 38.
        w[i] = static_cast<int16_t>(std::lround(20.0 + pulse + noise(rng)));
    }
    return w;
}

std::vector<float> Interpolated(int samples) { return Interpolate(Waveform(samples)); }

void BM_CorrelationScalar(benchmark::State& state) {
    const std::vector<float> x = Interpolated(static_cast<int>(state.range(0)));
    const std::vector<float> t = Pulse();
    std::vector<float> c(x.size());
    const std::size_t n = x.size();
    for (auto _ : state) {
        for (std::size_t m = 0; m < n; ++m) {
            float sum = 0.0f;
            // Near the end fewer samples than taps remain, so the sum is cut short instead of
            // reading past x. At m = n - 1 it is the single product t[0] * x[n - 1].
            const std::size_t taps = std::min<std::size_t>(kTaps, n - m);
            for (std::size_t j = 0; j < taps; ++j) sum += t[j] * x[m + j];
            c[m] = sum;
        }
        benchmark::DoNotOptimize(c.data());
        // Together with the escaped pointer above, this makes the compiler treat the stores to c
        // as observed. Without the pair it could drop the work being timed.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CorrelationDirect(benchmark::State& state, dsp::CorrelationKernel kernel) {
    // Tested before any setup, so an unavailable kernel shows up as an error entry while the other
    // benchmarks still run.
    if (!dsp::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not supported by this CPU");
        return;
    }
    const std::vector<float> x = Interpolated(static_cast<int>(state.range(0)));
    const std::vector<float> t = Pulse();
    std::vector<float> c(x.size());
    dsp::Correlator correlator;  // prepared once: the free function allocates its work space per call
    correlator.Prepare(t, x.size(), kernel);
    for (auto _ : state) {
        // Run gets bare pointers and takes its length from Prepare, so x and c must both hold the
        // x.size() elements prepared for.
        correlator.Run(x.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CorrelationFftw(benchmark::State& state) {
    const std::vector<float> x = Interpolated(static_cast<int>(state.range(0)));
    const std::vector<float> t = Pulse();
    std::vector<float> c(x.size());
    dsp::FftCorrelator fft;
    // Planning stays outside the timed loop, so the figure covers the execution of the correlation
    // alone.
    if (!fft.Prepare(t, x.size())) {
        state.SkipWithError("FFTW planning failed");
        return;
    }
    for (auto _ : state) {
        fft.Run(x.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("fft size " + std::to_string(fft.FftSize()));
}

void BM_CorrelationAuto(benchmark::State& state) {
    const std::vector<float> x = Interpolated(static_cast<int>(state.range(0)));
    const std::vector<float> t = Pulse();
    std::vector<float> c(x.size());
    dsp::Correlator correlator;
    // With no kernel argument the correlator makes the choice itself; the label set after the loop
    // reports which one was timed.
    correlator.Prepare(t, x.size());
    for (auto _ : state) {
        correlator.Run(x.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(dsp::KernelName(correlator.Kernel()));
}

// A processor configured as in water with a gate over the whole waveform (the worst case for
// the peak search).
void Configure(WaveformProcessor& processor, int samples) {
    // The template is widened from float because the pulse file is written as raw doubles.
    std::vector<double> pulse(kTaps);
    const std::vector<float> t = Pulse();
    for (int i = 0; i < kTaps; ++i) pulse[i] = t[i];
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/bench_mf_pulseXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        std::FILE* f = fdopen(fd, "wb");
        std::fwrite(pulse.data(), sizeof(double), pulse.size(), f);
        // Closing flushes the buffered doubles, which must be on file before LoadMFPulse opens it
        // by name. It also closes fd, which the stream took over.
        std::fclose(f);
        processor.LoadMFPulse(path);
        std::remove(path);
    }
    DigitizerCFG digitizer{};
    // The sample count must fit 16 bits; the registered sizes, 1900 and 600, do.
    digitizer.NumSamples = static_cast<uint16_t>(samples);
    ProcessingCFG processing{};
    processing.RefractiveIndex = 1.34;
    processing.InterpolationFactor = kFactor;
    processing.ProcessingStart = 0.0;
    processing.ProcessingEnd = 1000.0;
    CalibrationCFG calibration{};
    calibration.FF = 1.0f;
    processor.SetCFG(digitizer, processing, calibration);
}

void BM_ProcessPulse(benchmark::State& state, dsp::VectorUnit unit) {
    const int samples = static_cast<int>(state.range(0));
    WaveformProcessor processor;
    processor.SetVectorUnit(unit);
    Configure(processor, samples);
    const std::vector<int16_t> w = Waveform(samples);
    double position = 0.0;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
    for (auto _ : state) {
        processor.ProcessPulse(w, position, amplitude, saturated, found);
        benchmark::DoNotOptimize(position);
    }
    // Every iteration processes the same waveform, so the last call's result speaks for all. A run
    // without a return is marked as an error, since its time would not stand for the full path.
    if (!found) state.SkipWithError("no return found");
    state.SetItemsProcessed(state.iterations());
    // The label names the correlation kernel only; the vector unit of the surrounding scans is
    // read from the benchmark's name.
    state.SetLabel(dsp::KernelName(processor.CorrelationKernelInUse()));
}

void BM_ProcessPulseMulti(benchmark::State& state, dsp::VectorUnit unit) {
    const int samples = static_cast<int>(state.range(0));
    WaveformProcessor processor;
    processor.SetVectorUnit(unit);
    Configure(processor, samples);
    const std::vector<int16_t> w = Waveform(samples);
    // One array serves all iterations, so no allocation for results falls inside the timed loop.
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t found = 0;
    for (auto _ : state) {
        processor.ProcessPulseMulti(w, records, found);
        benchmark::DoNotOptimize(records.data());
    }
    if (!found) state.SkipWithError("no return found");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(dsp::KernelName(processor.CorrelationKernelInUse()));
}

}  // namespace

// The arguments count raw samples; the correlations themselves run over the interpolated waveform
// made from them.
BENCHMARK(BM_CorrelationScalar)->Arg(1900)->Arg(600);
// The second macro argument becomes part of the reported name, as in
// BM_CorrelationDirect/sse/1900, and the third is passed on as the kernel.
BENCHMARK_CAPTURE(BM_CorrelationDirect, sse, dsp::CorrelationKernel::Sse)->Arg(1900)->Arg(600);
BENCHMARK_CAPTURE(BM_CorrelationDirect, avx2, dsp::CorrelationKernel::Avx2)->Arg(1900)->Arg(600);
BENCHMARK_CAPTURE(BM_CorrelationDirect, avx512, dsp::CorrelationKernel::Avx512)->Arg(1900)->Arg(600);
BENCHMARK(BM_CorrelationFftw)->Arg(1900)->Arg(600);
BENCHMARK(BM_CorrelationAuto)->Arg(1900)->Arg(600);
// The whole path with the scans around the correlation on the best vector unit, and on the
// SSE baseline every x86-64 machine has (the correlation kernel is the best in both).
BENCHMARK_CAPTURE(BM_ProcessPulse, auto, dsp::VectorUnit::Auto)->Arg(1900)->Arg(600);
BENCHMARK_CAPTURE(BM_ProcessPulse, sse, dsp::VectorUnit::Sse)->Arg(1900)->Arg(600);
BENCHMARK_CAPTURE(BM_ProcessPulseMulti, auto, dsp::VectorUnit::Auto)->Arg(1900)->Arg(600);
BENCHMARK_CAPTURE(BM_ProcessPulseMulti, sse, dsp::VectorUnit::Sse)->Arg(1900)->Arg(600);
