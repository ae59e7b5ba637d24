// What the folder job's check of a finished E57 output costs (processing_app/OutputFileCheck.h):
// the whole file read and every page's CRC-32C, on a scan of 1,500 lines of 1,500 points written
// by the program's E57 export. The file lies in TMPDIR (/dev/shm by default) and is read from the
// page cache: the figure is the check's own cost; a cold file on a disk adds the disk's reading
// time. Counters: file_mb, the file's size; mb_per_s, its bytes over the check's time.
// Run from the release preset: build/release/bench/processing_app/bench_output_check.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e57export/E57FileManager.h"
#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"
#include "processing_app/OutputFileCheck.h"

namespace {

constexpr uint32_t kLines = 1500;
constexpr uint32_t kPerLine = 1500;

std::filesystem::path BenchFile()
{
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/dev/shm";
    if (!std::filesystem::is_directory(dir))
        dir = "/tmp";
    return dir / ("bench_output_check_" + std::to_string(::getpid()) + ".e57");
}

void BM_E57OutputCheck(benchmark::State& state)
{
    PtArray points;
    points.Build(kLines * kPerLine);
    for (uint32_t i = 0; i < kLines * kPerLine; ++i) {
        ProcessedPoint p;
        p.lineNum = static_cast<uint16_t>(i / kPerLine);
        p.x = static_cast<float>(i % kPerLine) * 0.01f;
        p.y = 5.0f + static_cast<float>(i / kPerLine) * 0.001f;
        p.z = -1.0f + static_cast<float>(i % 7) * 0.1f;
        p.scanAz = static_cast<float>(i % kPerLine) * 0.02f - 15.0f;
        p.scanEl = static_cast<float>(i / kPerLine) * 0.02f - 15.0f;
        p.intensity = static_cast<float>(i % 800);
        p.valid = 1;
        points.Append(p);
    }
    const std::filesystem::path file = BenchFile();
    E57FileManager manager("7.1");
    ProcessingSettings settings;
    double start = 0.0;
    float pan = 0.0f, tilt = 0.0f;
    if (!manager.WriteScanFile(points, "u_bench", file.string(), &start, &pan, &tilt, &settings, 1, false)) {
        state.SkipWithError("write failed");
        return;
    }
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    for (auto _ : state) {
        const std::string fault = OutputFileFault(file);
        if (!fault.empty())
            state.SkipWithError(fault.c_str());
    }
    state.counters["file_mb"] = bytes / 1e6;
    state.counters["mb_per_s"] = benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(BM_E57OutputCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
