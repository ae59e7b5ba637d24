// The matched filter against the machine's limits, on one core unless said otherwise (run from
// the release preset, pinned: taskset -c N bench_correlation). Sizes S = 600, 1000, 1900 raw
// samples at k = 4 (N = 2400, 4000, 7600 interpolated samples, 100 taps).
//
// Counters, each path timed in rounds of 20 calls interleaved with rounds of the FFTW peer in
// the same process (30 rounds each), so a shared machine disturbs both alike:
//   best_us, med_us  microseconds per call, best and median round
//   fma_share   the correlation's useful multiply-adds, K x (N - K + 1) for the N - K + 1 lags the
//               whole template overlaps the signal, per second of the median round, over the
//               core's measured FMA peak (BM_FmaPeak: a loop of independent fused multiply-adds
//               on registers only, widest vector unit)
//   vs_fftw     the FFTW peer's median round over this one's (above 1: faster than the peer);
//               vs_fftw_best the same from the best rounds
//   vs_corr     ProcessPulseMulti's time over the correlation's the processor runs (Auto)
//   efficiency  BM_ProcessorsOnAllCores: waveforms per second of all threads over the thread
//               count times one thread's rate, from wall time (eff_wall) and from each thread's
//               own CPU time (eff_cpu: what the cores gave while they ran, whatever else the
//               machine ran)
// The FMA peak is measured once per process, the best of several timings.
#include "bench/processing/BenchSignals.h"
#include "bench/support/Median.h"
#include "processing/SignalOps.h"
#include "processing/WaveformProcessor.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchsignals;

// Raw samples: noise around a small offset, a return near S / 3 and a weaker one near 2S / 3.
std::vector<int16_t> Waveform(int samples, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    std::vector<int16_t> w(samples);
    for (int i = 0; i < samples; ++i) {
        const double first = 400.0 * std::exp(-0.5 * std::pow((i - samples / 3.0) / 2.3, 2));
        const double second = 120.0 * std::exp(-0.5 * std::pow((i - 2.0 * samples / 3.0) / 2.3, 2));
        w[i] = static_cast<int16_t>(std::lround(20.0 + first + second + noise(rng)));
    }
    return w;
}

std::vector<float> Interpolated(int samples) { return Interpolate(Waveform(samples)); }

// Best seconds per call of f over `rounds` timings of `calls` calls each.
template <class F>
double BestSecondsPerCall(F&& f, int calls, int rounds) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < calls; ++c) f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, s / calls);
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// The core's FMA peak: twelve independent accumulators (more than latency x pipes on any
// current core), registers only, 16 single-precision lanes per zmm instruction.

constexpr long kPeakLoops = 200000;
constexpr int kPeakFmasPerLoop = 12;

__attribute__((target("avx512f"))) void FmaLoop512(long loops) {
    __asm__ volatile(
        "vxorps %%xmm0, %%xmm0, %%xmm0\n"
        ".irp r,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n vmovaps %%zmm0, %%zmm\\r\n .endr\n"
        "1:\n"
        ".irp r,4,5,6,7,8,9,10,11,12,13,14,15\n vfmadd231ps %%zmm1, %%zmm2, %%zmm\\r\n .endr\n"
        "dec %0\n"
        "jnz 1b\n"
        : "+r"(loops)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

__attribute__((target("avx2,fma"))) void FmaLoop256(long loops) {
    __asm__ volatile(
        "vxorps %%xmm0, %%xmm0, %%xmm0\n"
        ".irp r,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n vmovaps %%ymm0, %%ymm\\r\n .endr\n"
        "1:\n"
        ".irp r,4,5,6,7,8,9,10,11,12,13,14,15\n vfmadd231ps %%ymm1, %%ymm2, %%ymm\\r\n .endr\n"
        "dec %0\n"
        "jnz 1b\n"
        "vzeroupper\n"
        : "+r"(loops)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15", "cc");
}

// Single-precision multiply-adds per second of the widest unit (lanes x instructions).
double FmaPeak() {
    static const double peak = [] {
        if (dsp::KernelAvailable(dsp::CorrelationKernel::Avx512))
            return 16.0 * kPeakFmasPerLoop * kPeakLoops /
                   BestSecondsPerCall([] { FmaLoop512(kPeakLoops); }, 1, 40);
        if (dsp::KernelAvailable(dsp::CorrelationKernel::Avx2))
            return 8.0 * kPeakFmasPerLoop * kPeakLoops /
                   BestSecondsPerCall([] { FmaLoop256(kPeakLoops); }, 1, 40);
        return 0.0;
    }();
    return peak;
}

void BM_FmaPeak(benchmark::State& state, int lanes) {
    if ((lanes == 16 && !dsp::KernelAvailable(dsp::CorrelationKernel::Avx512)) ||
        (lanes == 8 && !dsp::KernelAvailable(dsp::CorrelationKernel::Avx2))) {
        state.SkipWithError("unit not supported by this CPU");
        return;
    }
    for (auto _ : state) lanes == 16 ? FmaLoop512(kPeakLoops) : FmaLoop256(kPeakLoops);
    state.counters["fma_per_s"] =
        benchmark::Counter(static_cast<double>(lanes) * kPeakFmasPerLoop * kPeakLoops * state.iterations(),
                           benchmark::Counter::kIsRate);
    state.counters["peak_fma_per_s"] = FmaPeak();
}

// ---------------------------------------------------------------------------------------------
// The peer: an FFTW correlation written the straightforward way, as strong as FFTW makes it.
// The lags the whole template overlaps the signal (0 .. n - taps) need a circular correlation
// of n points only, so the transform is the smallest size of at least n: the smallest power of
// two or the smallest 2^a 3^b 5^c (FFTW's fast sizes), whichever FFTW runs faster here. Plans
// made once, the conjugated template spectrum made once, then per signal: copy in, r2c,
// product, c2r, the n - taps + 1 valid values out (scaled).

std::size_t SmallestPowerOfTwo(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

std::size_t SmallestSmooth(std::size_t n) {
    for (std::size_t size = std::max<std::size_t>(n, 1);; ++size) {
        std::size_t m = size;
        for (std::size_t p : {2, 3, 5})
            while (m % p == 0) m /= p;
        if (m == 1) return size;
    }
}

class FftwPeer {
public:
    FftwPeer(const std::vector<float>& taps, std::size_t n, std::size_t size)
        : n_(n), valid_(n >= taps.size() ? n - taps.size() + 1 : 0), size_(size) {
        in_ = fftwf_alloc_real(size_);
        out_ = fftwf_alloc_real(size_);
        spectrum_ = fftwf_alloc_complex(size_ / 2 + 1);
        taps_ = fftwf_alloc_complex(size_ / 2 + 1);
        forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size_), in_, spectrum_, FFTW_MEASURE);
        inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(size_), spectrum_, out_, FFTW_MEASURE);
        std::fill(in_, in_ + size_, 0.0f);
        std::copy(taps.begin(), taps.end(), in_);
        fftwf_execute_dft_r2c(forward_, in_, taps_);
        for (std::size_t b = 0; b <= size_ / 2; ++b) taps_[b][1] = -taps_[b][1];
    }
    ~FftwPeer() {
        fftwf_destroy_plan(forward_);
        fftwf_destroy_plan(inverse_);
        fftwf_free(in_);
        fftwf_free(out_);
        fftwf_free(spectrum_);
        fftwf_free(taps_);
    }
    FftwPeer(const FftwPeer&) = delete;
    FftwPeer& operator=(const FftwPeer&) = delete;

    void Run(const float* x, float* dst) {
        std::copy(x, x + n_, in_);
        std::fill(in_ + n_, in_ + size_, 0.0f);
        fftwf_execute(forward_);
        for (std::size_t b = 0; b <= size_ / 2; ++b) {
            const float sr = spectrum_[b][0], si = spectrum_[b][1], tr = taps_[b][0], ti = taps_[b][1];
            spectrum_[b][0] = sr * tr - si * ti;
            spectrum_[b][1] = sr * ti + si * tr;
        }
        fftwf_execute(inverse_);
        const float scale = 1.0f / static_cast<float>(size_);
        for (std::size_t m = 0; m < valid_; ++m) dst[m] = out_[m] * scale;
    }
    std::size_t Size() const { return size_; }

private:
    std::size_t n_;
    std::size_t valid_;
    std::size_t size_;
    float* in_;
    float* out_;
    fftwf_complex* spectrum_;
    fftwf_complex* taps_;
    fftwf_plan forward_;
    fftwf_plan inverse_;
};

// The peer for signals of n: the faster of the two smallest sizes, chosen once per n.
FftwPeer& Peer(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<FftwPeer>> peers;
    auto found = peers.find(n);
    if (found != peers.end()) return *found->second;
    const std::vector<float> x(n, 1.0f);
    std::vector<float> c(n);
    auto best = std::make_unique<FftwPeer>(Pulse(), n, SmallestPowerOfTwo(n));
    const std::size_t smooth = SmallestSmooth(n);
    if (smooth != best->Size()) {
        auto other = std::make_unique<FftwPeer>(Pulse(), n, smooth);
        const double a = BestSecondsPerCall([&] { best->Run(x.data(), c.data()); }, 20, 20);
        const double b = BestSecondsPerCall([&] { other->Run(x.data(), c.data()); }, 20, 20);
        if (b < a) best = std::move(other);
    }
    return *(peers[n] = std::move(best));
}

double AutoSeconds(int samples) {
    static std::map<int, double> seconds;
    auto found = seconds.find(samples);
    if (found != seconds.end()) return found->second;
    const std::vector<float> x = Interpolated(samples);
    std::vector<float> c(x.size());
    dsp::Correlator correlator;
    correlator.Prepare(Pulse(), x.size());
    correlator.Run(x.data(), c.data());
    return seconds[samples] = BestSecondsPerCall([&] { correlator.Run(x.data(), c.data()); }, 50, 40);
}

// Counters from rounds of this path interleaved with rounds of the FFTW peer on the same signal:
// microseconds per call, share of the FMA peak, speed against the peer.
template <class Run>
void ReportCorrelation(benchmark::State& state, int samples, Run&& run) {
    state.SetItemsProcessed(state.iterations());
    const std::vector<float> x = Interpolated(samples);
    std::vector<float> c(x.size());
    FftwPeer& peer = Peer(x.size());
    constexpr int kCalls = 20;
    constexpr int kRounds = 30;
    std::vector<double> own, peers;
    for (int r = 0; r < kRounds; ++r) {
        own.push_back(BestSecondsPerCall(run, kCalls, 1));
        peers.push_back(BestSecondsPerCall([&] { peer.Run(x.data(), c.data()); }, kCalls, 1));
    }
    const double median = bench::Median(own);
    const double best = *std::min_element(own.begin(), own.end());
    const double macs = static_cast<double>(kTaps) * static_cast<double>(x.size() - kTaps + 1);
    state.counters["best_us"] = best * 1e6;
    state.counters["med_us"] = median * 1e6;
    state.counters["fma_share"] = macs / median / FmaPeak();
    state.counters["vs_fftw"] = bench::Median(peers) / median;
    state.counters["vs_fftw_best"] = *std::min_element(peers.begin(), peers.end()) / best;
    state.counters["peer_size"] = static_cast<double>(peer.Size());
}

void BM_FftwPeer(benchmark::State& state) {
    const int samples = static_cast<int>(state.range(0));
    const std::vector<float> x = Interpolated(samples);
    std::vector<float> c(x.size());
    FftwPeer& peer = Peer(x.size());
    for (auto _ : state) {
        peer.Run(x.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    ReportCorrelation(state, samples, [&] { peer.Run(x.data(), c.data()); });
    state.SetLabel("fft size " + std::to_string(peer.Size()));
}

// The project's correlator on a given path (kernel; FFT size 0 = smallest 2^a 3^b 5^c).
void BM_Correlator(benchmark::State& state, dsp::CorrelationKernel kernel, bool powerOfTwo) {
    if (!dsp::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not supported by this CPU");
        return;
    }
    const int samples = static_cast<int>(state.range(0));
    const std::vector<float> x = Interpolated(samples);
    std::vector<float> c(x.size());
    dsp::Correlator correlator;
    bool prepared = false;
    if (kernel == dsp::CorrelationKernel::Auto) {
        prepared = correlator.Prepare(Pulse(), x.size());
    } else {
        std::size_t size = 0;
        if (powerOfTwo)
            for (size = 1; size < x.size() + kTaps - 1; size *= 2) {
            }
        prepared = correlator.Prepare(Pulse(), x.size(), dsp::CorrelationPlan{kernel, size});
    }
    if (!prepared) {
        state.SkipWithError("preparation failed");
        return;
    }
    for (auto _ : state) {
        correlator.Run(x.data(), c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    ReportCorrelation(state, samples, [&] { correlator.Run(x.data(), c.data()); });
    std::string label = dsp::KernelName(correlator.Kernel());
    if (correlator.Kernel() == dsp::CorrelationKernel::Fft) label += " size " + std::to_string(correlator.FftSize());
    state.SetLabel(label);
}

// ---------------------------------------------------------------------------------------------
// The whole five-return path next to the correlation it runs.

bool Configure(WaveformProcessor& processor, int samples) {
    std::vector<double> pulse(kTaps);
    const std::vector<float> t = Pulse();
    for (int i = 0; i < kTaps; ++i) pulse[i] = t[i];
    char path[] = "/tmp/bench_mf_pulseXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) return false;
    std::fwrite(pulse.data(), sizeof(double), pulse.size(), f);
    std::fclose(f);
    const bool loaded = processor.LoadMFPulse(path);
    std::remove(path);
    DigitizerCFG digitizer{};
    digitizer.NumSamples = static_cast<uint16_t>(samples);
    ProcessingCFG processing{};
    processing.RefractiveIndex = 1.34;
    processing.InterpolationFactor = kFactor;
    processing.ProcessingStart = 0.0;
    processing.ProcessingEnd = 1000.0;
    CalibrationCFG calibration{};
    calibration.FF = 1.0f;
    processor.SetCFG(digitizer, processing, calibration);
    return loaded && processor.Length() == static_cast<uint32_t>(samples * kFactor);
}

void BM_ProcessPulseMulti(benchmark::State& state) {
    const int samples = static_cast<int>(state.range(0));
    WaveformProcessor processor;
    if (!Configure(processor, samples)) {
        state.SkipWithError("configuration failed");
        return;
    }
    const std::vector<int16_t> w = Waveform(samples);
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t found = 0;
    for (auto _ : state) {
        processor.ProcessPulseMulti(w, records, found);
        benchmark::DoNotOptimize(records.data());
    }
    if (!found) state.SkipWithError("no return found");
    state.SetItemsProcessed(state.iterations());
    // Best time per waveform over the best time of the correlation the processor runs.
    const double best = BestSecondsPerCall([&] { processor.ProcessPulseMulti(w, records, found); }, 20, 30);
    state.counters["best_us"] = best * 1e6;
    state.counters["vs_corr"] = best / AutoSeconds(samples);
    state.SetLabel(dsp::KernelName(processor.CorrelationKernelInUse()));
}

// ---------------------------------------------------------------------------------------------
// One processor per thread on every core this process may use, each thread pinned to its own
// core, each processing the same number of waveforms. Also run with one thread for the base.

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct RunResult {
    double wall = 0.0;          // seconds, first start to last end
    double cpuPerThread = 0.0;  // mean of the threads' own CPU seconds
};

RunResult RunProcessors(const std::vector<int>& cpus, int samples, int waveforms) {
    const std::vector<int16_t> w = Waveform(samples);
    std::vector<double> cpu(cpus.size(), 0.0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cpus.size(); ++i)
        threads.emplace_back([&, i] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[i], &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            WaveformProcessor processor;
            Configure(processor, samples);
            std::array<PeakRecord, kMaxReturns> records{};
            uint8_t found = 0;
            processor.ProcessPulseMulti(w, records, found);  // warm
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const double start = ThreadCpuSeconds();
            for (int k = 0; k < waveforms; ++k) {
                processor.ProcessPulseMulti(w, records, found);
                benchmark::DoNotOptimize(records.data());
            }
            cpu[i] = ThreadCpuSeconds() - start;
        });
    while (ready.load() < static_cast<int>(cpus.size())) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& t : threads) t.join();
    RunResult result;
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (double c : cpu) result.cpuPerThread += c / static_cast<double>(cpus.size());
    return result;
}

void BM_ProcessorsOnAllCores(benchmark::State& state) {
    const int samples = static_cast<int>(state.range(0));
    constexpr int kWaveforms = 20000;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    // Best of three runs each, alone and on every core.
    RunResult one{1e30, 1e30}, all{1e30, 1e30};
    for (auto _ : state) {
        for (int r = 0; r < 3; ++r) {
            const RunResult a = RunProcessors({cpus.front()}, samples, kWaveforms);
            one.wall = std::min(one.wall, a.wall);
            one.cpuPerThread = std::min(one.cpuPerThread, a.cpuPerThread);
            const RunResult b = RunProcessors(cpus, samples, kWaveforms);
            all.wall = std::min(all.wall, b.wall);
            all.cpuPerThread = std::min(all.cpuPerThread, b.cpuPerThread);
        }
    }
    const double threads = static_cast<double>(cpus.size());
    state.counters["threads"] = threads;
    state.counters["wf_per_s_1"] = kWaveforms / one.wall;
    state.counters["wf_per_s_all"] = threads * kWaveforms / all.wall;
    state.counters["cpu_s_per_thread"] = all.cpuPerThread;
    state.counters["wall_s"] = all.wall;
    // Rate of all threads over threads x the lone thread's rate.
    state.counters["eff_wall"] = one.wall / all.wall;
    state.counters["eff_cpu"] = one.cpuPerThread / all.cpuPerThread;
}

}  // namespace

BENCHMARK_CAPTURE(BM_FmaPeak, zmm, 16);
BENCHMARK_CAPTURE(BM_FmaPeak, ymm, 8);
BENCHMARK(BM_FftwPeer)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, auto, dsp::CorrelationKernel::Auto, false)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, avx512, dsp::CorrelationKernel::Avx512, false)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, avx2, dsp::CorrelationKernel::Avx2, false)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, sse, dsp::CorrelationKernel::Sse, false)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, fft_smooth, dsp::CorrelationKernel::Fft, false)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK_CAPTURE(BM_Correlator, fft_pow2, dsp::CorrelationKernel::Fft, true)->Arg(600)->Arg(1000)->Arg(1900);
BENCHMARK(BM_ProcessPulseMulti)->Arg(600)->Arg(1000)->Arg(1900);
// 600 samples as the engines benchmark runs them: the ceiling of bare processors for its
// all-core efficiency on the same machine.
BENCHMARK(BM_ProcessorsOnAllCores)->Arg(600)->Arg(1900)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
