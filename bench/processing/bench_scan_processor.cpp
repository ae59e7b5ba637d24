// The engines' waveform processing next to the shared core it builds on, in waveforms per
// second on one core (items_per_second), at S = 400, 1,000 and 1,790 samples:
// - Core: WaveformProcessor::ProcessPulseMulti (five returns);
// - EngineMulti: ScanProcessor::ProcessPulseMulti, N = 5 (adds return heights and the
//   processing program's finalisation);
// - EngineReturns: ScanProcessor::ProcessPulseReturns, N = 5 (adds ranges and the after-pulse
//   rule): what an engine runs for every waveform.
// - NoiseLimit: WaveformProcessor::NoiseStrengthLimit alone on a correlated waveform: the
//   share of the paths above that tells returns from the waveform's noise.
// The waveforms are those of a synthetic recording of the simulated tank (noise, the window's
// reflection and the scene's returns), read back through PlaybackFile. Run from the release
// preset.
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/PlaybackFile.h"
#include "processing/ScanProcessor.h"
#include "processing/WaveformProcessor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Waveforms {
    PlaybackHeader header{};
    uint32_t samples = 0;
    std::vector<int16_t> data;   // waveform after waveform
    std::vector<double> offsets;
    fs::path pulse;
    std::size_t Count() const { return offsets.size(); }
    std::span<const int16_t> At(std::size_t i) const { return std::span<const int16_t>(data).subspan(i * samples, samples); }
};

// A folder for the bench's files, removed at exit.
const fs::path& Folder() {
    static const struct Holder {
        fs::path path;
        Holder() {
            std::string pattern = (fs::temp_directory_path() / "kvd-bench-XXXXXX").string();
            if (mkdtemp(pattern.data())) path = pattern;
        }
        ~Holder() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } holder;
    return holder.path;
}

const Waveforms& RecordingOf(uint16_t samples) {
    static std::map<uint16_t, std::unique_ptr<Waveforms>> cache;
    auto& slot = cache[samples];
    if (slot) return *slot;
    slot = std::make_unique<Waveforms>();
    Waveforms& w = *slot;
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.samples = samples;
    options.points = 128;
    options.lines = 8;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    const fs::path file = Folder() / ("s" + std::to_string(samples) + ".raw");
    w.pulse = Folder() / "mf_pulse.bin";
    if (!devices::WriteMatchedFilterPulse(w.pulse) || !devices::SyntheticRecording(world, options).Write(file)) return w;
    PlaybackFile reader;
    if (!reader.Open(file)) return w;
    w.header = reader.Header();
    w.samples = samples;
    const std::size_t perLine = options.points;
    w.data.resize(perLine * samples * options.lines);
    w.offsets.resize(perLine * options.lines);
    std::vector<float> values(perLine), angles(perLine);
    float lineAngle = 0.0f;
    TimeTag time;
    for (uint32_t line = 0; line < options.lines; ++line) {
        reader.ReadLine(static_cast<int32_t>(line),
                        std::span<int16_t>(w.data).subspan(line * perLine * samples, perLine * samples),
                        std::span<double>(w.offsets).subspan(line * perLine, perLine), values, angles, lineAngle, time);
    }
    return w;
}

template <typename P>
bool Configure(P& processor, const Waveforms& w) {
    processor.SetCFG(w.header.Digitizer, w.header.Processing, w.header.Calibration);
    return w.Count() > 0 && processor.Length() == static_cast<uint32_t>(w.samples) * 4;
}

void BM_Core(benchmark::State& state) {
    const Waveforms& w = RecordingOf(static_cast<uint16_t>(state.range(0)));
    WaveformProcessor processor(WaveformProcessorVariant::ProcessingProgram());
    processor.LoadMFPulse(w.pulse.string());
    if (!Configure(processor, w)) return state.SkipWithError("no synthetic recording");
    std::array<PeakRecord, kMaxReturns> records{};
    uint8_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        processor.ProcessPulseMulti(w.At(i), records, found);
        benchmark::DoNotOptimize(records);
        if (++i == w.Count()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineMulti(benchmark::State& state) {
    const Waveforms& w = RecordingOf(static_cast<uint16_t>(state.range(0)));
    ScanProcessor processor(nullptr, w.pulse);
    if (!processor.TemplateLoaded() || !Configure(processor, w)) return state.SkipWithError("no synthetic recording");
    ScanProcessor::Returns records{};
    uint8_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        processor.ProcessPulseMulti(w.At(i), records, found, kMaxReturns);
        benchmark::DoNotOptimize(records);
        if (++i == w.Count()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineReturns(benchmark::State& state) {
    const Waveforms& w = RecordingOf(static_cast<uint16_t>(state.range(0)));
    ScanProcessor processor(nullptr, w.pulse);
    if (!processor.TemplateLoaded() || !Configure(processor, w)) return state.SkipWithError("no synthetic recording");
    ScanProcessor::Returns records{};
    uint8_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        processor.ProcessPulseReturns(w.At(i), records, w.offsets[i], 30.0, 31.0, found, kMaxReturns);
        benchmark::DoNotOptimize(records);
        if (++i == w.Count()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NoiseLimit(benchmark::State& state) {
    const Waveforms& w = RecordingOf(static_cast<uint16_t>(state.range(0)));
    WaveformProcessor processor(WaveformProcessorVariant::ProcessingProgram());
    processor.LoadMFPulse(w.pulse.string());
    if (!Configure(processor, w) || !processor.Correlate(w.At(0))) return state.SkipWithError("no synthetic recording");
    for (auto _ : state) benchmark::DoNotOptimize(processor.NoiseStrengthLimit());
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Core)->Arg(400)->Arg(1000)->Arg(1790);
BENCHMARK(BM_EngineMulti)->Arg(400)->Arg(1000)->Arg(1790);
BENCHMARK(BM_EngineReturns)->Arg(400)->Arg(1000)->Arg(1790);
BENCHMARK(BM_NoiseLimit)->Arg(400)->Arg(1000)->Arg(1790);
