// The viewer's processing on all cores, side by side in one run: recordings of 1500 waveforms
// per line of S = 600 samples and of 1413 of S = 1900 (the most the engines' sample buffer of
// 2,685,000 samples a line takes: 1500 x 1900 is refused) through the viewer's processing manager, the quick
// raw-peak pass and the matched-filter pass, on 1, 2, 4 and all engines (merge, conversion to
// the layer and filters included, clutter filter off); the same waveforms through one
// ScanProcessor's ProcessPulse alone; and the viewer's three filters on a full layer of
// 1500 x 1500 points.
//
// Reported:
// - lines_per_s: line records per second of the pass;
// - cpu_ms_per_line: process CPU time per line record (all threads); cpu(1) / cpu(N) is the
//   efficiency the engines themselves allow, apart from cores other programs take;
// - ns_per_waveform: wall time per waveform of the pass times the engines (per-engine cost: on
//   one engine it compares with ProcessPulseAlone's, goal within 1.2x of it);
// - Filters: time of the range gate, SNR filter and clutter filter on 2,250,000 points (goal:
//   under 10% of a 1500-line matched-filter pass on all engines, 1500 / lines_per_s).
// Parallel efficiency on N engines = lines_per_s(N) / (N x lines_per_s(1)).
//
// The recordings (KVD_BENCH_VIEWER_LINES lines, default 48) are written to a temporary folder
// when the first benchmark starts and removed when the program ends. Nothing sleeps: every wait
// is on the manager's job state. Run from the release preset:
// build/release/bench/point_viewer/bench_viewer_processing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "devices/LaserPulse.h"
#include "point_viewer/engines/PointFilter.h"
#include "point_viewer/engines/ProcessingManager.h"
#include "processing/PlaybackFile.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "processing/ScanProcessor.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kMaxWaveforms = 1500;
constexpr uint32_t kMaxLineSamples = 2'685'000;

uint16_t WaveformsFor(uint16_t samples)
{
    return static_cast<uint16_t>(std::min<uint32_t>(kMaxWaveforms, kMaxLineSamples / samples));
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
constexpr uint32_t kLayerPoints = 1500u * 1500u;  // a full layer: 2,250,000 points

uint16_t LineCount()
{
    const char* text = std::getenv("KVD_BENCH_VIEWER_LINES");
    uint16_t lines = 48;
    if (text)
        std::from_chars(text, text + std::strlen(text), lines);
    return std::clamp<uint16_t>(lines, 1, 1500);
}

// Returns of a tank-like scene: one pulse per waveform at a range that drifts along the line,
// over a baseline with a little deterministic noise.
class Recordings {
public:
    Recordings()
    {
        std::error_code ec;
        folder_ = fs::temp_directory_path(ec) / ("kvd_bench_viewer_" + std::to_string(::getpid()));
        fs::create_directories(folder_, ec);
        pulse_ = folder_ / "mf_pulse.bin";
        ok_ = devices::WriteMatchedFilterPulse(pulse_);
        for (uint16_t samples : {uint16_t{600}, uint16_t{1900}})
            ok_ = ok_ && Write(samples);
    }
    ~Recordings()
    {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    bool Ok() const { return ok_; }
    const fs::path& Pulse() const { return pulse_; }
    fs::path Raw(uint16_t samples) const { return folder_ / ("scan_" + std::to_string(samples) + ".raw"); }

private:
    bool Write(uint16_t samples)
    {
        const uint16_t waveforms = WaveformsFor(samples);
        RawFileHeader h{};
        h.Scanner.PointsPerLine = waveforms;
        h.Scanner.RecordMultiplier = 1;
        h.Scanner.Lines = LineCount();
        h.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
        h.Digitizer.NumSamples = samples;
        h.Digitizer.NumWaveforms = waveforms;
        h.Processing.RefractiveIndex = 1.34;
        h.Processing.InterpolationFactor = 4.0;
        h.Processing.ProcessingStart = 0.5;
        h.Processing.ProcessingEnd = 15.0;
        h.Calibration.FF = 1.0f;
        h.Calibration.AZ_AI_NEG_V_TO_DEG = h.Calibration.AZ_AI_POS_V_TO_DEG = 4.0f;
        h.Calibration.EL_AI_NEG_V_TO_DEG = h.Calibration.EL_AI_POS_V_TO_DEG = 4.0f;
        RawFileWriter writer;
        if (!writer.Open(Raw(samples), h))
            return false;
        RawLineRecord r;
        r.Resize(writer.Layout());
        uint32_t noise = 12345;
        for (uint32_t line = 0; line < h.Scanner.Lines; ++line) {
            r.LineAngle = -3.0f + 0.004f * static_cast<float>(line);
            for (uint32_t w = 0; w < waveforms; ++w) {
                r.PerPoint[w] = -3.5f + 7.0f * static_cast<float>(w) / waveforms;
                int16_t* wave = r.Samples.data() + static_cast<std::size_t>(w) * samples;
                const double centre = 150.0 + 250.0 * (0.5 + 0.5 * std::sin(0.004 * w + 0.01 * line));
                for (uint32_t s = 0; s < samples; ++s) {
                    noise = noise * 1664525u + 1013904223u;
                    const double d = (static_cast<double>(s) - centre) / 4.0;
                    wave[s] = static_cast<int16_t>(20.0 + 400.0 * std::exp(-0.5 * d * d) + (noise >> 28));
                }
            }
            if (!writer.WriteRecord(r))
                return false;
        }
        RawTrailer trailer;
        trailer.StartTemperature = 30.0f;
        trailer.EndTemperature = 31.0f;
        return writer.WriteTrailer(trailer) && writer.Close();
    }

    fs::path folder_;
    fs::path pulse_;
    bool ok_ = false;
};

const Recordings& Shared()
{
    static Recordings recordings;
    return recordings;
}

pollenar::JobRequest Request(const fs::path& raw, uint8_t command)
{
    pollenar::JobRequest r;
    r.path = raw.string();
    r.command = command;
    r.filters.rangeMin = 0.5f;
    r.filters.rangeMax = 15.0f;
    return r;
}

bool RunJob(pollenar::ProcessingManager& manager, const pollenar::JobRequest& request)
{
    return manager.ProcessFile(request) && manager.WaitUntilIdle(600'000);
}

// state.range(0): samples per waveform; range(1): engines (0 = one per processor); range(2):
// 0 raw-peak pass, 1 matched-filter pass.
void BM_Pass(benchmark::State& state)
{
    if (!Shared().Ok()) {
        state.SkipWithError("the recordings cannot be written");
        return;
    }
    const auto samples = static_cast<uint16_t>(state.range(0));
    const bool matched = state.range(2) != 0;
    const fs::path raw = Shared().Raw(samples);
    const uint16_t waveforms = WaveformsFor(samples);
    pollenar::ProcessingManager manager(
        pollenar::ManagerOptions{static_cast<int>(state.range(1)), 1500, waveforms, Shared().Pulse()});
    pollenar::PtArray layer;
    if (!manager.Start() || !layer.Build(kLayerPoints)) {
        state.SkipWithError("the engines cannot be started");
        return;
    }
    manager.SetOutputArray(&layer);
    const auto preview = Request(raw, pollenar::kCommandPreview);
    const auto second = Request(raw, pollenar::kCommandMatchedFilter);
    RunJob(manager, preview);  // warm: the file in the page cache, the engines' pages touched
    double cpu = 0.0;
    for (auto _ : state) {
        if (matched) {
            state.PauseTiming();
            RunJob(manager, preview);
            state.ResumeTiming();
        }
        const double before = ProcessCpuSeconds();
        if (!RunJob(manager, matched ? second : preview)) {
            state.SkipWithError(matched ? "the matched-filter pass did not run" : "the raw-peak pass did not run");
            break;
        }
        cpu += ProcessCpuSeconds() - before;
    }
    const double lines = static_cast<double>(LineCount()) * static_cast<double>(state.iterations());
    const int engines = manager.EngineCount();
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["engines"] = engines;
    state.counters["ns_per_waveform"] =
        benchmark::Counter(lines * waveforms / 1e9 / engines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_ms_per_line"] = lines > 0 ? cpu * 1e3 / lines : 0.0;
    state.counters["waveforms"] = waveforms;
    state.counters["points"] = layer.GetCount();
}

void PassArguments(benchmark::internal::Benchmark* b)
{
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int matched : {0, 1})
        for (int samples : {600, 1900})
            for (int engines : {1, 2, 4, all})
                if (engines <= all && (engines != 4 || all > 4))
                    b->Args({samples, engines, matched});
}
BENCHMARK(BM_Pass)->Apply(PassArguments)->ArgNames({"S", "engines", "mf"})->UseRealTime()->Unit(benchmark::kMillisecond);

// The same waveforms through one ScanProcessor's ProcessPulse (the viewer's peak search), read
// whole into memory first: the per-waveform cost an engine adds to.
void BM_ProcessPulseAlone(benchmark::State& state)
{
    if (!Shared().Ok()) {
        state.SkipWithError("the recordings cannot be written");
        return;
    }
    const auto samples = static_cast<uint16_t>(state.range(0));
    const uint16_t waveforms = WaveformsFor(samples);
    PlaybackFile file;
    if (!file.Open(Shared().Raw(samples))) {
        state.SkipWithError("the recording cannot be read");
        return;
    }
    ScanProcessor processor(nullptr, Shared().Pulse());
    processor.SetVariant(WaveformProcessorVariant::Older());
    ProcessingCFG processing = file.Header().Processing;
    processor.SetCFG(file.Header().Digitizer, processing, file.Header().Calibration);
    const uint32_t lines = std::min<uint32_t>(LineCount(), 8);
    std::vector<int16_t> all(static_cast<std::size_t>(lines) * waveforms * samples);
    std::vector<double> offsets(waveforms);
    std::vector<float> values(waveforms), angles(waveforms);
    float lineAngle = 0.0f;
    TimeTag time;
    for (uint32_t line = 0; line < lines; ++line) {
        const std::span<int16_t> part(all.data() + static_cast<std::size_t>(line) * waveforms * samples,
                                      static_cast<std::size_t>(waveforms) * samples);
        file.ReadLine(static_cast<int32_t>(line), part, offsets, values, angles, lineAngle, time);
    }
    uint64_t found = 0;
    for (auto _ : state) {
        for (std::size_t w = 0; w < all.size() / samples; ++w) {
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0;
            uint8_t ok = 0;
            processor.ProcessPulse(std::span<const int16_t>(all.data() + w * samples, samples), position, amplitude,
                                   saturated, ok);
            found += ok;
        }
    }
    benchmark::DoNotOptimize(found);
    const double total = static_cast<double>(all.size() / samples) * static_cast<double>(state.iterations());
    state.counters["ns_per_waveform"] =
        benchmark::Counter(total / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessPulseAlone)->Arg(600)->Arg(1900)->ArgName("S")->UseRealTime()->Unit(benchmark::kMillisecond);

// The viewer's three filters on a full layer: 1500 lines of 1500 points on a gently curved wall
// 5 m away, points 3 mm apart, one in 50 a stray return 30 cm behind it.
void BM_Filters(benchmark::State& state)
{
    pollenar::PtArray layer;
    if (!layer.Build(kLayerPoints + 1)) {
        state.SkipWithError("no room for the layer");
        return;
    }
    std::vector<pollenar::ProcessedPoint> line(1500);
    for (uint16_t l = 0; l < 1500; ++l) {
        for (uint32_t c = 0; c < 1500; ++c) {
            pollenar::ProcessedPoint& p = line[c];
            p = {};
            p.x = -2.25f + 0.003f * static_cast<float>(c);
            p.z = -2.25f + 0.003f * static_cast<float>(l);
            p.y = 5.0f + 0.01f * std::sin(0.01f * static_cast<float>(c)) + ((c * 7 + l * 13) % 50 == 0 ? 0.3f : 0.0f);
            p.range = p.y;
            p.snr = static_cast<float>((c * 31 + l * 17) % 200);
            p.scanAngle = -22.0f + 44.0f * static_cast<float>(c) / 1500.0f;
            p.line = l;
        }
        layer.Append(line);
    }
    pollenar::PointFilter filter;
    filter.Init();
    filter.SetPtArray(layer);
    filter.SetParams(1500, 0.05);
    uint64_t dropped = 0;
    for (auto _ : state) {
        for (pollenar::ProcessedPoint& p : layer.Points())
            p.valid = 1;
        dropped += filter.RangeGate(0.5f, 15.0f);
        dropped += filter.LowIntensityFilter(0);
        dropped += filter.RemoveClutter();
    }
    state.counters["points"] = layer.GetCount();
    state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Filters)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
