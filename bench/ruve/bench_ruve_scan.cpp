// ruve's single-scan processing and raw reading, side by side in one run:
// - waveforms a second through four ProcessScanThread workers (driven line by line as the
//   builder drives them: ProcessOnWorkers, each worker given the next waveform as soon as it is
//   free, a return's signal-to-noise ratio asked for), through one worker driven the same way,
//   and through the processor called directly (with the ratio of each return, as the builder's
//   own processor gives it), all on the same waveforms of a recording of the simulated tank
//   (goals: four workers at least 85% parallel efficiency against one on four cores; one worker
//   within 1.2x of the direct call);
// - one worker against the processor called directly, in turns on the same runs of waveforms
//   (BM_OneWorkerAgainstDirect): its "per_waveform" counter is the median over the pairs of the
//   worker's time over the direct call's (goal: at most 1.2), "unloaded" the same ratio from
//   each run's fastest time on either side over all iterations (what a machine without other
//   load gives, once there are a few iterations); taking both in turns keeps a load that comes
//   and goes on the machine from favouring either;
// - a recording read line by line with ruve::PlaybackFile::ReadLine against a plain read of the
//   same file in record-sized blocks (goal: at least 80% of the plain read).
// Compare the items_per_second counters of each group.
#include "ruve/LaserScanCfg.h"
#include "ruve/PlaybackFile.h"
#include "ruve/ProcessScanThread.h"
#include "ruve/ScanProcessor.h"

#include "bench/support/Median.h"
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kPoints = 400;
constexpr uint16_t kLines = 40;
constexpr uint16_t kSamples = 600;

// A recording of the simulated tank and its pulse template, made once for the run, with every
// waveform in memory.
struct Scene {
    fs::path folder;
    fs::path raw;
    fs::path pulse;
    DigitizerCFG digitizer{};
    ProcessingCFG processing{};
    CalibrationCFG calibration{};
    ruve::LaserScanCfg settings;
    float ta = 0.0f, tb = 0.0f;
    std::vector<int16_t> samples;  // every waveform of every line
    std::vector<double> offsets;
    uint32_t waveforms = 0;

    Scene()
    {
        char pattern[] = "/tmp/bench_ruve_scan.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            std::abort();
        folder = made;
        raw = folder / "tank.raw";
        pulse = folder / "mf_pulse.bin";
        if (!devices::WriteMatchedFilterPulse(pulse))
            std::abort();
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions o;
        o.points = kPoints;
        o.lines = kLines;
        o.samples = kSamples;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        if (!devices::SyntheticRecording(world, o).Write(raw))
            std::abort();
        ruve::PlaybackFile file;
        if (!file.Open(raw))
            std::abort();
        digitizer = file.Digitizer();
        processing = file.Processing();
        calibration = file.Calibration();
        settings.RangeStart = 0.5f;
        settings.RangeEnd = 15.0f;
        file.ReadTrailer(ta, tb);
        waveforms = uint32_t{kPoints} * kLines;
        samples.resize(std::size_t{waveforms} * kSamples);
        offsets.resize(waveforms);
        std::vector<float> values(kPoints);
        for (uint32_t line = 0; line < kLines; ++line) {
            float angle = 0.0f;
            if (!file.ReadLine(line, std::span<int16_t>(samples).subspan(std::size_t{line} * kPoints * kSamples),
                               std::span<double>(offsets).subspan(std::size_t{line} * kPoints), values, angle))
                std::abort();
        }
    }
    ~Scene() { fs::remove_all(folder); }

    std::span<const int16_t> Waveform(uint32_t i) const
    {
        return std::span<const int16_t>(samples).subspan(std::size_t{i} * kSamples, kSamples);
    }
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

struct Result {
    float range = 0.0f, position = 0.0f;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
};

void BM_ProcessorDirect(benchmark::State& state)
{
    Scene& s = TheScene();
    ruve::ScanProcessor processor(nullptr, s.pulse);
    processor.SetCFG(s.digitizer, s.processing, s.calibration);
    processor.SetProcessingRange(s.settings.RangeStart, s.settings.RangeEnd);
    uint64_t found = 0;
    double snr = 0.0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < s.waveforms; ++i) {
            const ruve::PulseResult r = processor.ProcessPulseRangeAndPosition(s.Waveform(i), s.offsets[i], s.ta, s.tb);
            found += r.found;
            snr += r.found ? processor.ComputeSNR() : 0.0;
            benchmark::DoNotOptimize(r);
        }
    }
    benchmark::DoNotOptimize(snr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.waveforms);
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

// Workers driven as the builder drives its four: one line at a time through ProcessOnWorkers,
// each result taken (with a return's signal-to-noise ratio) as its worker finishes.
struct Driven {
    std::vector<std::unique_ptr<ruve::ProcessScanThread>> owned;
    std::vector<ruve::ProcessScanThread*> workers;
    std::vector<Result> results;
    uint64_t found = 0;
    double snr = 0.0;

    Driven(const Scene& s, uint32_t count) : results(count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            owned.push_back(std::make_unique<ruve::ProcessScanThread>(nullptr, s.pulse));
            owned.back()->SetConfig(s.settings, s.digitizer, s.processing, s.calibration);
            owned.back()->Start();
            workers.push_back(owned.back().get());
        }
    }

    // Waveforms first to first + count - 1; false when one was not taken.
    bool Process(const Scene& s, uint32_t first, uint32_t count)
    {
        const auto give = [&](uint32_t k, std::size_t t) {
            Result& r = results[t];
            const uint32_t i = first + k;
            return workers[t]->Submit(s.Waveform(i), &r.range, &r.position, s.offsets[i], s.ta, s.tb, &r.amplitude,
                                      &r.saturated, &r.found);
        };
        const auto take = [&](uint32_t, std::size_t t) {
            found += results[t].found;
            snr += results[t].found ? workers[t]->GetSNR() : 0.0;
        };
        return ruve::ProcessOnWorkers(workers, count, give, take) == count;
    }
};

void BM_Workers(benchmark::State& state)
{
    Scene& s = TheScene();
    Driven driven(s, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        for (uint32_t first = 0; first < s.waveforms; first += kPoints)
            if (!driven.Process(s, first, kPoints))
                state.SkipWithError("a worker refused a waveform");
    }
    benchmark::DoNotOptimize(driven.snr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.waveforms);
    state.counters["found"] = static_cast<double>(driven.found) / static_cast<double>(state.iterations());
}

// Runs of kRun waveforms (a line's) through the processor directly and through one worker, in
// turns (which goes first alternates); the ratio of each pair's times. A run is long enough that
// the worker's wake-up after the direct half (it blocks while idle) costs little per waveform.
constexpr uint32_t kRun = kPoints;

void BM_OneWorkerAgainstDirect(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    Scene& s = TheScene();
    ruve::ScanProcessor processor(nullptr, s.pulse);
    processor.SetCFG(s.digitizer, s.processing, s.calibration);
    processor.SetProcessingRange(s.settings.RangeStart, s.settings.RangeEnd);
    Driven worker(s, 1);
    uint64_t foundDirect = 0;
    double snrDirect = 0.0;
    const auto direct = [&](uint32_t first) {
        for (uint32_t i = first; i < first + kRun; ++i) {
            const ruve::PulseResult r = processor.ProcessPulseRangeAndPosition(s.Waveform(i), s.offsets[i], s.ta, s.tb);
            foundDirect += r.found;
            snrDirect += r.found ? processor.ComputeSNR() : 0.0;
            benchmark::DoNotOptimize(r);
        }
    };
    const auto viaWorker = [&](uint32_t first) {
        if (!worker.Process(s, first, kRun))
            state.SkipWithError("the worker refused a waveform");
    };
    std::vector<double> ratios;
    const uint32_t runs = s.waveforms / kRun;
    std::vector<double> fastestDirect(runs, 1e30), fastestWorker(runs, 1e30);
    uint32_t iteration = 0;
    for (auto _ : state) {
        ++iteration;
        for (uint32_t run = 0; run < runs; ++run) {
            // Which goes first alternates from run to run and, for a run, from one iteration to
            // the next.
            const bool workerFirst = (run + iteration) % 2 != 0;
            const uint32_t first = run * kRun;
            const Clock::time_point t0 = Clock::now();
            if (workerFirst) viaWorker(first); else direct(first);
            const Clock::time_point t1 = Clock::now();
            if (workerFirst) direct(first); else viaWorker(first);
            const Clock::time_point t2 = Clock::now();
            const double firstTime = std::chrono::duration<double>(t1 - t0).count();
            const double secondTime = std::chrono::duration<double>(t2 - t1).count();
            const double workerTime = workerFirst ? firstTime : secondTime;
            const double directTime = workerFirst ? secondTime : firstTime;
            ratios.push_back(workerTime / directTime);
            fastestWorker[run] = std::min(fastestWorker[run], workerTime);
            fastestDirect[run] = std::min(fastestDirect[run], directTime);
        }
    }
    if (foundDirect != worker.found || snrDirect != worker.snr)
        state.SkipWithError("the worker found other returns than the direct call");
    state.counters["per_waveform"] = bench::Median(ratios);
    double sumDirect = 0.0, sumWorker = 0.0;
    for (uint32_t run = 0; run < runs; ++run) {
        sumDirect += fastestDirect[run];
        sumWorker += fastestWorker[run];
    }
    state.counters["unloaded"] = ratios.empty() ? 0.0 : sumWorker / sumDirect;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.waveforms * 2);
}

void BM_ReadLineByLine(benchmark::State& state)
{
    Scene& s = TheScene();
    ruve::PlaybackFile file;
    if (!file.Open(s.raw)) {
        state.SkipWithError("open");
        return;
    }
    std::vector<int16_t> samples(std::size_t{kPoints} * kSamples);
    std::vector<double> offsets(kPoints);
    std::vector<float> values(kPoints);
    for (auto _ : state) {
        for (uint32_t line = 0; line < kLines; ++line) {
            float angle = 0.0f;
            if (!file.ReadLine(line, samples, offsets, values, angle))
                state.SkipWithError("read");
            benchmark::DoNotOptimize(samples.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines *
                            static_cast<int64_t>(file.LineRecordSize()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}

// The same bytes with a plain read of the file, one record-sized block at a time.
void BM_PlainRead(benchmark::State& state)
{
    Scene& s = TheScene();
    const uint64_t record = ruve::PlaybackFile::LineRecordSize(ScannerCFG{kPoints, 1, kLines}, [] {
        DigitizerCFG d{};
        d.NumSamples = kSamples;
        d.NumWaveforms = kPoints;
        return d;
    }());
    std::vector<uint8_t> buffer(record);
    std::FILE* f = std::fopen(s.raw.c_str(), "rb");
    if (!f) {
        state.SkipWithError("open");
        return;
    }
    for (auto _ : state) {
        std::fseek(f, 542, SEEK_SET);
        for (uint32_t line = 0; line < kLines; ++line) {
            if (std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size())
                state.SkipWithError("read");
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines * static_cast<int64_t>(record));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
}

}  // namespace

BENCHMARK(BM_ProcessorDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Workers)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneWorkerAgainstDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLineByLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
