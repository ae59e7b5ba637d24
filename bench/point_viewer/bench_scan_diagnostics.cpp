// The scan diagnostics after a slide move: one group re-processed and drawn by the dialog, side
// by side with the same waveforms through the processor alone (held in memory), at 1,500 pulses
// of 1,790 samples (the most the viewer's reader takes at that width), one line and thirteen
// lines a group. What the dialog adds beyond the processor (reading the lines, the tables, the
// graphs) is the difference of the two.
// Drawn on Qt's offscreen platform.
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/ViewerDialogs.h"

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/RawFileReader.h"
#include "processing/RawLineRecord.h"
#include "processing/ScanProcessor.h"
#include "processing/WaveformVariant.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace fs = std::filesystem;
using namespace pollenar;

namespace {

constexpr uint16_t kPulses = 1500;
// The viewer's reader takes at most 2,685,000 samples a line: 1,790 a pulse at 1,500 pulses.
constexpr uint16_t kSamples = 1790;

class NoDialogs final : public ViewerDialogs {
public:
    std::string OpenFileName(QWidget*, const QString&) override { return {}; }
    std::string SaveFileName(QWidget*, const QString&) override { return {}; }
    bool Ask(QWidget*, const QString&) override { return false; }
};

// Thirteen lines of the simulated tank, once, and a copy per group size.
class Recordings {
public:
    static Recordings& Get()
    {
        static Recordings recordings;
        return recordings;
    }
    ~Recordings()
    {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    const fs::path& Pulse() const { return pulse_; }
    fs::path ForGroup(uint16_t group)
    {
        auto found = byGroup_.find(group);
        if (found != byGroup_.end())
            return found->second;
        const fs::path copy = folder_ / ("g" + std::to_string(group) + ".raw");
        fs::copy_file(base_, copy, fs::copy_options::overwrite_existing);
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        const uint16_t lines = static_cast<uint16_t>(13 / group);
        file.seekp(static_cast<std::streamoff>(offsetof(RawFileHeader, Scanner)) + 2);
        file.write(reinterpret_cast<const char*>(&group), 2);
        file.write(reinterpret_cast<const char*>(&lines), 2);
        return byGroup_[group] = copy;
    }

private:
    Recordings()
    {
        std::error_code ec;
        folder_ = fs::temp_directory_path(ec) / ("kvd_bench_diagnostics_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        pulse_ = folder_ / "mf_pulse.bin";
        devices::WriteMatchedFilterPulse(pulse_);
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions options;
        options.points = kPulses;
        options.samples = kSamples;
        options.lines = 13;
        base_ = folder_ / "base.raw";
        std::string error;
        if (!devices::SyntheticRecording(world, options).Write(base_, &error))
            std::fprintf(stderr, "bench_scan_diagnostics: %s\n", error.c_str());
    }

    fs::path folder_;
    fs::path pulse_;
    fs::path base_;
    std::map<uint16_t, fs::path> byGroup_;
};

void BM_DiagnosticsGroup(benchmark::State& state)
{
    const auto group = static_cast<uint16_t>(state.range(0));
    NoDialogs dialogs;
    std::string problem;
    ProcGraphDlg dialog(dialogs, [&](const std::string& text) { problem = text; }, Recordings::Get().Pulse());
    dialog.show();
    if (!dialog.LoadRecording(Recordings::Get().ForGroup(group).string())) {
        state.SkipWithError(("the recording was refused: " + problem).c_str());
        return;
    }
    for (auto _ : state) {
        dialog.ProcessScanLine(0);
        benchmark::DoNotOptimize(dialog.AverageRanges().data());
    }
    state.SetItemsProcessed(state.iterations() * group * kPulses);
}

// The same G x W waveforms through one processor: what the dialog cannot do faster.
void BM_ProcessorAlone(benchmark::State& state)
{
    const auto group = static_cast<uint16_t>(state.range(0));
    RawFileReader reader;
    if (!reader.Open(Recordings::Get().ForGroup(group))) {
        state.SkipWithError("the recording cannot be read");
        return;
    }
    std::vector<RawLineRecord> lines(group);
    for (uint16_t i = 0; i < group; ++i)
        reader.ReadRecord(i, lines[i]);
    ::ScanProcessor processor(nullptr, Recordings::Get().Pulse());
    processor.SetVariant(WaveformProcessorVariant::Older());
    ProcessingCFG processing = reader.Header().Processing;
    processing.ProcessingStart = ProcGraphDlg::kDefaultStart;
    processing.ProcessingEnd = ProcGraphDlg::kDefaultEnd;
    processor.SetCFG(reader.Header().Digitizer, processing, reader.Header().Calibration);
    std::vector<float> ranges(kPulses);
    for (auto _ : state) {
        for (const RawLineRecord& line : lines)
            for (uint32_t j = 0; j < kPulses; ++j) {
                double position = 0.0;
                uint16_t amplitude = 0;
                uint8_t saturated = 0, found = 0;
                processor.ProcessPulse(std::span<const int16_t>(line.Samples.data() + size_t{j} * kSamples, kSamples),
                                       position, amplitude, saturated, found);
                if (found) {
                    processor.AddTimeOffset(position, line.Positions[j]);
                    processor.PeakToRange(position, ranges[j]);
                }
            }
        benchmark::DoNotOptimize(ranges.data());
    }
    state.SetItemsProcessed(state.iterations() * group * kPulses);
}

BENCHMARK(BM_DiagnosticsGroup)->Arg(1)->Arg(13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessorAlone)->Arg(1)->Arg(13)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
