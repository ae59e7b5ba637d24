// The point-cloud builder side by side with its parts, in one run:
// - the four single-scan workers on the waveforms of one line (W = 1500, S = 1900), driven as the
//   builder drives them (ProcessOnWorkers, a return's ratio asked for): the waveform rate the
//   builder can reach;
// - the builder on 100 such lines of a recording of the simulated tank: read, four workers,
//   SNR filter, ray, points into the layer (aim: at least 80% of the workers' waveform rate);
// - the clutter filter (index, pass A twice, pass B) on a layer of 1500 lines x 1500 points
//   (2.25 M, the layer's capacity); aim: under 10% of the time a 1500-line build takes at the
//   builder's measured lines per second (counter "build_1500_lines_s" of the builder's run).
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "ruve/LayerClutterFilter.h"
#include "ruve/ProcessScanThread.h"
#include "ruve/ScanPointBuilder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kWaveforms = 1500;
constexpr uint16_t kSamples = 1900;
constexpr uint16_t kLines = 100;

// The recording and pulse template, made once for the run and removed at its end.
struct Fixture {
    fs::path folder, pulse, raw;
    Fixture()
    {
        folder = fs::temp_directory_path() / ("ruve_builder_bench_" + std::to_string(getpid()));
        fs::create_directories(folder);
        pulse = folder / "mf_pulse.bin";
        devices::WriteMatchedFilterPulse(pulse);
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions o;
        o.points = kWaveforms;
        o.lines = kLines;
        o.samples = kSamples;
        o.receiverGain = 2.0;
        o.fullScaleVolts = 2.0;
        o.processingEnd = 40.0;
        raw = folder / "tank.raw";
        std::string error;
        if (!devices::SyntheticRecording(world, o).Write(raw, &error))
            std::fprintf(stderr, "recording: %s\n", error.c_str());
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

LaserScanCfg Settings()
{
    LaserScanCfg cfg;
    cfg.WaveformCount = kWaveforms;
    cfg.LineCount = kLines;
    cfg.RangeExclusion = 1;
    cfg.RangeStart = 0.5f;
    cfg.RangeEnd = 40.0f;
    return cfg;
}

void BM_FourWorkers(benchmark::State& state)
{
    ruve::PlaybackFile file;
    ReadCapacity capacity;
    capacity.maxSamplesPerLine = ScanPointBuilder::kMaxLineSamples;
    file.SetCapacity(capacity);
    if (!file.Open(Data().raw)) {
        state.SkipWithError("recording");
        return;
    }
    std::vector<int16_t> samples(std::size_t{kWaveforms} * kSamples);
    std::vector<double> offsets(kWaveforms);
    std::vector<float> values(kWaveforms);
    float lineAngle = 0.0f, ta = 0.0f, tb = 0.0f;
    file.ReadLine(kLines / 2, samples, offsets, values, lineAngle);
    file.ReadTrailer(ta, tb);
    std::vector<std::unique_ptr<ProcessScanThread>> owned;
    std::vector<ProcessScanThread*> workers;
    for (int t = 0; t < 4; ++t) {
        owned.push_back(std::make_unique<ProcessScanThread>(nullptr, Data().pulse));
        owned.back()->Start();
        owned.back()->SetConfig(Settings(), file.Digitizer(), file.Processing(), file.Calibration());
        workers.push_back(owned.back().get());
    }
    struct Out {
        float range = 0, position = 0;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, found = 0;
    } out[4];
    double snr = 0.0;
    const auto give = [&](uint32_t k, std::size_t t) {
        out[t] = Out{};
        return workers[t]->Submit(std::span<const int16_t>(samples).subspan(k * kSamples, kSamples), &out[t].range,
                                  &out[t].position, offsets[k], ta, tb, &out[t].amplitude, &out[t].saturated,
                                  &out[t].found);
    };
    const auto take = [&](uint32_t, std::size_t t) { snr += out[t].found ? workers[t]->GetSNR() : 0.0; };
    for (auto _ : state) {
        if (ProcessOnWorkers(workers, kWaveforms, give, take) != kWaveforms)
            state.SkipWithError("a worker refused a waveform");
        benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(snr);
    state.SetItemsProcessed(state.iterations() * kWaveforms);
}
BENCHMARK(BM_FourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildRawLines(benchmark::State& state)
{
    LayerStore store(kLines * kWaveforms + 2);
    {
        ::LayerSettings& s = store.GetSettings(0).stored;
        s.RangeMin = 0.5f;
        s.RangeMax = 40.0f;
    }
    ScanPointBuilder builder(store, nullptr, Data().pulse);
    std::size_t points = 0;
    for (auto _ : state) {
        builder.SetLayer(0);
        builder.SetSettings(Settings());
        if (!builder.OpenRaw(Data().raw)) {
            state.SkipWithError("open");
            return;
        }
        for (uint32_t i = 0; i < kLines; ++i)
            builder.ProcessLine(i);
        builder.CloseRaw();
        points = store.GetPointCount(0);
    }
    state.SetItemsProcessed(state.iterations() * kLines * kWaveforms);
    state.counters["points"] = static_cast<double>(points);
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                                                       benchmark::Counter::kIsRate);
    // A 1500-line scan at this rate, in seconds.
    state.counters["build_1500_lines_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kLines) / 1500.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildRawLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A rough surface 5 m away, 1500 x 1500 points, a few in a thousand of them stray returns in
// the water, in scan order.
std::vector<DisplayPoint> Scan()
{
    std::vector<DisplayPoint> points;
    points.reserve(std::size_t{1500} * 1500);
    for (uint16_t line = 0; line < 1500; ++line)
        for (int k = 0; k < 1500; ++k) {
            DisplayPoint p;
            const float el = -20.0f + k * 40.0f / 1500, az = -20.0f + line * 40.0f / 1500;
            const float r = 5.0f + 0.02f * std::sin(k * 0.05f) + ((k * 7919 + line * 104729) % 997 == 0 ? -2.0f : 0.0f);
            p.x = r * std::sin(el * 0.01745f);
            p.z = r * std::sin(az * 0.01745f);
            p.y = r * std::cos(el * 0.01745f);
            p.elevation = el;
            p.azimuth = az;
            p.scanLine = line;
            p.valid = 1;
            p.runningIndex = static_cast<uint32_t>(points.size());
            points.push_back(p);
        }
    return points;
}

void BM_ClutterFilter(benchmark::State& state)
{
    const std::vector<DisplayPoint> scan = Scan();
    std::vector<DisplayPoint> points;
    LayerClutterFilter filter;
    std::size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        points = scan;
        state.ResumeTiming();
        filter.Run(points, 1500, 0.05);
        kept = 0;
        for (const DisplayPoint& p : points)
            kept += p.valid;
    }
    state.SetItemsProcessed(state.iterations() * scan.size());
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ClutterFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
