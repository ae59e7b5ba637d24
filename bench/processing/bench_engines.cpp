// Whole-recording processing on the engines, against the number of engines: a 500-line
// recording of the simulated tank through the controller's pass 1 (multi-return, N = 1) with
// 1, 2, 4 and all cores, merge and filters included, outputs off. Every round of a run times,
// one after the other in this process, the N-engine pass, a one-engine pass and the same
// waveforms through one ScanProcessor alone, so the ratios compare moments alike on a machine
// shared with other work. Reported per run:
// - items_per_second: waveforms per second of the N engines;
// - efficiency: one engine's pass time over N x the N engines' of the same round (goal >= 0.85
//   on all cores), the median of the rounds; efficiency_best: the best round's;
// - one_vs_alone: ScanProcessorAlone's time over one engine's of the same round (one engine
//   should be within 15% of it: above 0.87), median of the rounds;
// - cpu_s: process CPU seconds per N-engine pass, and cpu_ratio: one engine's CPU seconds over
//   N engines' (1.0 when the engines add no work of their own such as lock or cache contention).
//   On a machine shared with other work the wall-clock efficiency falls with the cores others
//   take; the CPU ratio separates that from the engines' own cost.
// - Reference/ScanProcessorAlone: the same waveforms through one ScanProcessor's
//   ProcessPulseReturns on one thread, read line by line, no engine around it.
// - Controller/EnginesBesideABusyCore: all cores again while one more thread of this process
//   spins, as another program busy on one core would. Nine threads on eight cores leave the
//   engines at most 8/9 of the machine (efficiency 0.89 against the quiet one-engine run); a
//   pass whose engines could not share lines would wait for the engine sharing a core and fall
//   towards half.
// Run from the release preset: build/release/bench/processing/bench_engines.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Median.h"
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/PlaybackFile.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ScanProcessor.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kLines = 500;
constexpr uint16_t kPoints = 150;
constexpr uint16_t kSamples = 600;

struct Recording {
    fs::path folder;
    fs::path raw;
    fs::path pulse;
    bool ok = false;
    ~Recording()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
};

const Recording& TheRecording()
{
    static Recording r = [] {
        Recording rec;
        std::string pattern = (fs::temp_directory_path() / "kvd-bench-engines-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return rec;
        rec.folder = pattern;
        rec.raw = rec.folder / "tank500.raw";
        rec.pulse = rec.folder / "mf_pulse.bin";
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions options;
        options.lines = kLines;
        options.points = kPoints;
        options.samples = kSamples;
        options.receiverGain = 2.0;
        options.fullScaleVolts = 2.0;
        devices::SyntheticRecording generator(world, options);
        rec.ok = generator.Write(rec.raw) && devices::WriteMatchedFilterPulse(rec.pulse);
        return rec;
    }();
    return r;
}

ProcessingParams Settings()
{
    ProcessingParams p;
    ProcessingSettings& s = p.outputs;
    std::strcpy(s.SourceFolder, TheRecording().folder.c_str());
    std::strcpy(s.TargetFolder, TheRecording().folder.c_str());
    s.WriteLas = s.WriteKlr = s.WriteE57 = 0;
    p.engine.minRange = p.filter.minRange = 0.5f;
    p.engine.maxRange = p.filter.maxRange = 15.0f;
    p.engine.returns = 1;
    return p;
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
constexpr double kWaveforms = double(kLines) * kPoints;

// A controller with its engines started on the recording's sizes.
struct Engines {
    explicit Engines(int count)
        : engines(ProcessingMCoreThread::ResolveEngineCount(count)), controller(nullptr, {}, TheRecording().pulse)
    {
        const uint64_t room = uint64_t(engines) * ProcessingMCoreThread::EngineRoom(engines, kLines, kPoints) * 5 + 1;
        ok = main.Build(static_cast<uint32_t>(room)) && controller.StartEngines(main, engines, kLines, kPoints);
    }
    // Seconds of one pass (CPU seconds of the process in cpu); negative when it failed.
    double Pass(double& cpu)
    {
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        if (controller.ProcessFile(TheRecording().raw, Settings(), kFlagClearEngines | kFlagPass1) !=
                HandOverResult::Started ||
            !controller.WaitUntilIdle(600000))
            return -1.0;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = ProcessCpuSeconds() - cpu0;
        return s;
    }
    int engines;
    PtArray main;
    ProcessingMCoreThread controller;
    bool ok = false;
};

double ProcessorAlonePass();

void RunEngines(benchmark::State& state)
{
    const Recording& rec = TheRecording();
    if (!rec.ok) {
        state.SkipWithError("no recording");
        return;
    }
    Engines many(static_cast<int>(state.range(0)));
    Engines one(1);
    if (!many.ok || !one.ok) {
        state.SkipWithError("engines did not start");
        return;
    }
    std::vector<double> efficiency, vsAlone;
    double best = 1e30, bestOne = 1e30, cpu = 0.0, cpuOne = 0.0;
    for (auto _ : state) {
        double c = 0.0, c1 = 0.0;
        const double s = many.Pass(c);
        const double s1 = one.Pass(c1);
        const double alone = ProcessorAlonePass();
        if (s < 0.0 || s1 < 0.0 || alone < 0.0) {
            state.SkipWithError("pass failed");
            return;
        }
        state.SetIterationTime(s);
        cpu += c;
        cpuOne += c1;
        best = std::min(best, s);
        bestOne = std::min(bestOne, s1);
        efficiency.push_back(s1 / (s * many.engines));
        vsAlone.push_back(alone / s1);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["cpu_s"] = cpu / rounds;
    state.counters["cpu_ratio"] = cpuOne / cpu;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWaveforms));
    state.counters["engines"] = many.engines;
    state.counters["points"] = many.controller.LastResult().points;
    state.counters["efficiency"] = bench::Median(efficiency);
    state.counters["efficiency_best"] = bestOne / (best * many.engines);
    state.counters["one_vs_alone"] = bench::Median(vsAlone);
}

// Another program's thread, busy on a core for as long as it lives.
class BusyThread {
public:
    BusyThread()
        : m_thread([this] {
              uint64_t n = 0;
              while (!m_stop.load(std::memory_order_relaxed))
                  benchmark::DoNotOptimize(++n);
          })
    {
    }
    ~BusyThread()
    {
        m_stop.store(true);
        m_thread.join();
    }
    BusyThread(const BusyThread&) = delete;
    BusyThread& operator=(const BusyThread&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void EnginesBesideABusyCore(benchmark::State& state)
{
    BusyThread busy;
    RunEngines(state);
}

// Seconds of the recording's waveforms through one ScanProcessor on this thread; negative when
// the recording or the pulse cannot be read.
double ProcessorAlonePass()
{
    const Recording& rec = TheRecording();
    PlaybackFile file;
    ScanProcessor processor(nullptr, rec.pulse);
    if (!rec.ok || !file.Open(rec.raw) || !processor.CheckTemplate())
        return -1.0;
    ProcessingCFG processing = file.Processing();
    processing.ProcessingStart = 0.5;
    processing.ProcessingEnd = 15.0;
    processor.SetCFG(file.Digitizer(), processing, file.Calibration());
    RawTrailer trailer;
    file.ReadTrailer(trailer);
    std::vector<int16_t> samples(size_t(kPoints) * kSamples);
    std::vector<double> offsets(kPoints);
    std::vector<float> values(kPoints), angles(kPoints);
    float lineAngle = 0.0f;
    TimeTag time;
    ScanProcessor::Returns returns{};
    uint64_t found = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int line = 0; line < kLines; ++line) {
        file.ReadLine(line, samples, offsets, values, angles, lineAngle, time);
        for (uint32_t i = 0; i < kPoints; ++i) {
            uint8_t f = 0;
            processor.ProcessPulseReturns(std::span<const int16_t>(samples).subspan(size_t(i) * kSamples, kSamples),
                                          returns, offsets[i], trailer.StartTemperature, trailer.EndTemperature, f, 1);
            found += f;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(found);
    return s;
}

void ScanProcessorAlone(benchmark::State& state)
{
    for (auto _ : state) {
        const double s = ProcessorAlonePass();
        if (s < 0.0) {
            state.SkipWithError("recording or pulse unreadable");
            return;
        }
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWaveforms));
}

}  // namespace

BENCHMARK(ScanProcessorAlone)->Name("Reference/ScanProcessorAlone")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// 0: one engine per core.
BENCHMARK(RunEngines)->Name("Controller/Engines")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(EnginesBesideABusyCore)->Name("Controller/EnginesBesideABusyCore")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
