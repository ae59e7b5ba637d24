// Lumetta's core side by side in one run:
// - Engines/N: a recording of 1500 pulses per line (S = 600) through the window's controller on
//   1, 2, 4 and all engines, the 70 ms pause after each group of lines left out. Reported:
//   lines_per_s, and lines_per_s_per_engine; the efficiency on N engines is
//   lines_per_s(N) / (N x lines_per_s(1)) (goal: at least 85% on all cores); cpu_ms_per_line,
//   the process's CPU time per line, shows whether more engines add work of their own.
// - BuildLargest / PlainCells: the largest picture, 955 x 955 cells from a 1500 x 1500 scan
//   (2,250,000 points), against a plain loop that writes the same 912,025 cells (goal: at most
//   2x).
// - ReadHeaderAndLines / PlainRead: the recording's header and line records as the engines read
//   them, against a plain sequential read of the same file (goal: at least 80% of its speed).
// The recording (KVD_BENCH_LUMETTA_LINES lines, default 48) is written to a temporary folder
// once and removed at the end. Run from the release preset:
// build/release/bench/image_viewer/bench_image_viewer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>
#include <thread>
#include <vector>

#include "image_viewer/ImageController.h"
#include "image_viewer/ImagePoint.h"
#include "image_viewer/LayerImage.h"
#include "image_viewer/RecordingHeader.h"
#include "processing/PlaybackFile.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"

namespace {

namespace fs = std::filesystem;

uint16_t LineCount()
{
    const char* text = std::getenv("KVD_BENCH_LUMETTA_LINES");
    uint16_t lines = 48;
    if (text)
        std::from_chars(text, text + std::strlen(text), lines);
    return std::clamp<uint16_t>(lines, 1, 1500);
}

// One return per pulse at a range that drifts along the line, over a noisy baseline.
class Recording {
public:
    Recording()
    {
        folder_ = fs::temp_directory_path() / ("kvd-bench-lumetta-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        path_ = folder_ / "scan.raw";
        RawFileHeader h;
        h.Scanner.PointsPerLine = 1500;
        h.Scanner.Lines = LineCount();
        h.Scanner.AzStart = 20.0f;
        h.Scanner.AzStop = -20.0f;
        h.Scanner.ElStart = -15.0f;
        h.Scanner.ElStop = 15.0f;
        h.Digitizer.NumSamples = 600;
        h.Digitizer.NumWaveforms = 1500;
        h.Processing.RefractiveIndex = 1.33;
        h.Processing.InterpolationFactor = 4.0;
        h.Calibration.FF = 1.0f;
        h.Calibration.AZ_AI_NEG_V_TO_DEG = 1.0f;
        h.Calibration.AZ_AI_POS_V_TO_DEG = 1.0f;
        h.Calibration.EL_AI_NEG_V_TO_DEG = 1.0f;
        h.Calibration.EL_AI_POS_V_TO_DEG = 1.0f;
        RawFileWriter writer;
        writer.Open(path_, h);
        RawLineRecord record;
        record.Resize(RawLineLayout::FromHeader(h));
        std::mt19937 noise(3);
        for (uint16_t line = 0; line < h.Scanner.Lines; ++line) {
            record.LineAngle = -15.0f + 30.0f * line / std::max(1, h.Scanner.Lines - 1);
            for (int i = 0; i < 1500; ++i) {
                record.PerPoint[static_cast<std::size_t>(i)] = 20.0f - 40.0f * i / 1499.0f;
                record.Positions[static_cast<std::size_t>(i)] = 0.0;
                int16_t* wave = record.Samples.data() + static_cast<std::size_t>(i) * 600;
                const int at = 150 + (i + line) % 300;
                for (int k = 0; k < 600; ++k) {
                    const int d = std::abs(k - at);
                    wave[k] = static_cast<int16_t>(100 + static_cast<int>(noise() % 8) + (d < 12 ? 400 - 30 * d : 0));
                }
            }
            writer.WriteRecord(record);
        }
        writer.WriteTrailer(RawTrailer{});
        writer.Close();
    }
    ~Recording()
    {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path folder_;
    fs::path path_;
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const Recording& TheRecording()
{
    static Recording recording;
    return recording;
}

void Engines(benchmark::State& state)
{
    const auto& recording = TheRecording();
    lumetta::ControllerOptions options;
    options.engines = static_cast<int>(state.range(0));
    options.pauseMs = 0;
    lumetta::PtArray points;
    points.Build(lumetta::kWindowArrayCapacity);
    lumetta::ImageController controller(options);
    if (!controller.StartProcessingEngines(points)) {
        state.SkipWithError("no engines");
        return;
    }
    const int engines = controller.EngineCount();
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!controller.ProcessFile(recording.Path(), 0.5f, 50.0f) || !controller.WaitUntilIdle(600'000)) {
            state.SkipWithError("not processed");
            return;
        }
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    const double lines = static_cast<double>(LineCount()) * static_cast<double>(state.iterations());
    // CPU time of the whole process per line: flat over the engine counts when more engines add
    // no work of their own, whatever a loaded machine does to the wall-clock rates.
    state.counters["cpu_ms_per_line"] = 1000.0 * cpu / lines;
    state.counters["lines_per_s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
    state.counters["lines_per_s_per_engine"] =
        benchmark::Counter(lines / engines, benchmark::Counter::kIsRate);
    state.counters["engines"] = engines;
}
BENCHMARK(Engines)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<lumetta::ProcessedPoint> FullScan()
{
    std::vector<lumetta::ProcessedPoint> points(1500u * 1500u);
    for (int l = 0; l < 1500; ++l)
        for (int i = 0; i < 1500; ++i) {
            lumetta::ProcessedPoint& p = points[static_cast<std::size_t>(l) * 1500 + i];
            p.imageAz = -20.0f + 40.0f * i / 1499.0f;
            p.imageEl = -20.0f + 40.0f * l / 1499.0f;
            p.refractedAz = -p.imageAz;
            p.refractedEl = p.imageEl;
            p.range = 5.0f + static_cast<float>(i % 100) * 0.01f;
            p.intensity = static_cast<int16_t>(100 + (i + l) % 700);
            p.valid = 1;
        }
    return points;
}

void BuildLargest(benchmark::State& state)
{
    const auto points = FullScan();
    ScannerCFG scanner;
    scanner.PointsPerLine = 1500;
    scanner.Lines = 1500;
    scanner.AzStart = 20.0f;
    scanner.AzStop = -20.0f;
    scanner.ElStart = -20.0f;
    scanner.ElStop = 20.0f;
    lumetta::LayerImage image(955, 955);
    image.SetAspect(scanner);
    for (auto _ : state) {
        image.Build(points);
        benchmark::DoNotOptimize(image.Display().data());
    }
    state.counters["cells"] = 955.0 * 955.0;
}
BENCHMARK(BuildLargest)->Unit(benchmark::kMillisecond);

// The same 912,025 cells written once each from the same points, with nothing else.
void PlainCells(benchmark::State& state)
{
    const auto points = FullScan();
    std::vector<int16_t> cells(955u * 955u);
    for (auto _ : state) {
        std::fill(cells.begin(), cells.end(), int16_t{-9999});
        for (const auto& p : points) {
            const int column = std::clamp(static_cast<int>((p.imageAz + 20.0f) / 40.0f * 955.0f), 0, 954);
            const int row = std::clamp(static_cast<int>((p.imageEl + 20.0f) / 40.0f * 955.0f), 0, 954);
            cells[static_cast<std::size_t>(row) * 955 + column] = p.intensity;
        }
        benchmark::DoNotOptimize(cells.data());
    }
    state.counters["cells"] = 955.0 * 955.0;
}
BENCHMARK(PlainCells)->Unit(benchmark::kMillisecond);

// The pixel fill of a 955 x 955 picture of a scan of 100 points per line (the automatic fill size,
// 10 rings), with as many returns placed as the argument, spread evenly: an empty picture, a few
// returns (the pictures of recordings that lost most of their lines of sight), every cell of a
// 100 x 100 grid.
void FillPicture(benchmark::State& state)
{
    ScannerCFG scanner;
    scanner.PointsPerLine = 100;
    scanner.Lines = 100;
    scanner.AzStart = 20.0f;
    scanner.AzStop = -20.0f;
    scanner.ElStart = -20.0f;
    scanner.ElStop = 20.0f;
    const auto returns = static_cast<int>(state.range(0));
    std::vector<lumetta::ProcessedPoint> points(static_cast<std::size_t>(returns));
    for (int k = 0; k < returns; ++k) {
        const int side = std::max(static_cast<int>(std::sqrt(static_cast<double>(returns))), 1);
        lumetta::ProcessedPoint& p = points[static_cast<std::size_t>(k)];
        p.imageAz = -19.0f + 38.0f * static_cast<float>(k % side) / static_cast<float>(side);
        p.imageEl = -19.0f + 38.0f * static_cast<float>(k / side) / static_cast<float>(side);
        p.refractedAz = -p.imageAz;
        p.refractedEl = p.imageEl;
        p.range = 5.0f;
        p.intensity = static_cast<int16_t>(100 + k % 700);
        p.valid = 1;
    }
    lumetta::LayerImage image(955, 955);
    image.SetAspect(scanner);
    image.Build(points);
    image.SetFillSize(-1);
    for (auto _ : state) {
        image.ComputeDisplay();
        benchmark::DoNotOptimize(image.Fill());
    }
    state.counters["cells"] = 955.0 * 955.0;
}
BENCHMARK(FillPicture)->Arg(0)->Arg(40)->Arg(10000)->Unit(benchmark::kMillisecond);

void ReadHeaderAndLines(benchmark::State& state)
{
    const auto& recording = TheRecording();
    std::vector<int16_t> samples(1500u * 600u);
    std::vector<double> offsets(1500);
    std::vector<float> values(1500);
    std::vector<float> angles(1500);
    for (auto _ : state) {
        lumetta::RecordingHeader header;
        lumetta::ReadRecordingHeader(recording.Path(), header);
        PlaybackFile file;
        if (!file.Open(recording.Path())) {
            state.SkipWithError("cannot open");
            return;
        }
        float lineAngle = 0.0f;
        TimeTag time;
        for (uint16_t line = 0; line < LineCount(); ++line)
            file.ReadLine(line, samples, offsets, values, angles, lineAngle, time);
        file.Close();
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(recording.Path())) * state.iterations());
}
BENCHMARK(ReadHeaderAndLines)->Unit(benchmark::kMillisecond);

void PlainRead(benchmark::State& state)
{
    const auto& recording = TheRecording();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        std::ifstream in(recording.Path(), std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(recording.Path())) * state.iterations());
}
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond);

}  // namespace
