// What the folder job's check of a finished E57 output costs (processing_app/OutputFileCheck.h):
// the whole file read and every page's CRC-32C, on a scan of 1,500 lines of 1,500 points written
// by the program's E57 export. The file lies in TMPDIR (/dev/shm by default) and is read from the
// page cache: the figure is the check's own cost; a cold file on a disk adds the disk's reading
// time. Counters: file_mb, the file's size; mb_per_s, its bytes over the check's time.
//
// And what the folder job's look at its folder costs for each recording there whose outputs are
// made (FolderLook/N, N = 100 and 1,000 recordings, source and target one folder): the outputs
// of every recording checked as a look checks them (CheckOutputs, the verdicts of the files
// remembered from the looks before), once per look; the job looks again after every recording
// it processes. Counter: us_per_recording.
// Run from the release preset: build/release/bench/processing_app/bench_output_check.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e57export/E57FileManager.h"
#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"
#include "processing_app/OutputFileCheck.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"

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

// A folder of `n` recordings whose outputs are all there: each output a copy of one whole file
// of its format (the checks read what a file holds, not whose it is).
struct ProcessedFolder {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> recordings;
    ProcessingSettings job{};
    ~ProcessedFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

bool MakeProcessedFolder(ProcessedFolder& made, int n)
{
    const std::filesystem::path base = BenchFile();
    made.folder = base.parent_path() / (base.stem().string() + "_look_" + std::to_string(n));
    std::error_code ec;
    std::filesystem::create_directories(made.folder, ec);
    ReadControls(DefaultControls(), made.job);
    SwitchAllOutputs(made.job, true);
    CopyTextField(made.job.SourceFolder, made.folder.string());
    CopyTextField(made.job.TargetFolder, made.folder.string());
    // One whole E57 file, written by the program's export, for every recording's E57 output.
    PtArray points;
    points.Build(1000);
    for (uint32_t i = 0; i < 1000; ++i) {
        ProcessedPoint p;
        p.lineNum = static_cast<uint16_t>(i / 100);
        p.x = static_cast<float>(i % 100) * 0.01f;
        p.y = 5.0f;
        p.z = static_cast<float>(i / 100) * 0.1f;
        p.intensity = 100.0f;
        p.valid = 1;
        p.saturated = i % 10 == 0;
        points.Append(p);
    }
    const std::filesystem::path first = made.folder / "r0000.raw";
    const std::optional<std::vector<std::filesystem::path>> outputs = OutputFiles(first, made.job);
    if (!outputs)
        return false;
    E57FileManager manager("7.1");
    double start = 0.0;
    float pan = 0.0f, tilt = 0.0f;
    const std::filesystem::path model = made.folder / "model.e57";
    if (!manager.WriteScanFile(points, "u_bench", model.string(), &start, &pan, &tilt, &made.job, 1, false))
        return false;
    for (int r = 0; r < n && !ec; ++r) {
        char name[32];
        std::snprintf(name, sizeof name, "r%04d.raw", r);
        const std::filesystem::path recording = made.folder / name;
        made.recordings.push_back(recording);
        const std::optional<std::vector<std::filesystem::path>> files = OutputFiles(recording, made.job);
        if (!files)
            return false;
        for (const std::filesystem::path& output : *files) {
            // LAS and KLR files of any content are looked at as cheaply once remembered; the E57
            // file is a whole one, so the remembered verdict is "whole".
            if (output.extension() == ".e57")
                std::filesystem::copy_file(model, output, ec);
            else
                std::ofstream(output, std::ios::binary) << "not read again once remembered";
        }
    }
    return !ec;
}

void BM_FolderLook(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    ProcessedFolder made;
    if (!MakeProcessedFolder(made, n)) {
        state.SkipWithError("folder not made");
        return;
    }
    OutputFileChecks checks;  // the job's, for its lifetime
    for (const std::filesystem::path& recording : made.recordings) {
        CaseFreeFiles files;
        CheckOutputs(recording, made.job, std::nullopt, files, checks);
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        CaseFreeFiles files;  // each look's own
        for (const std::filesystem::path& recording : made.recordings)
            benchmark::DoNotOptimize(CheckOutputs(recording, made.job, std::nullopt, files, checks));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["us_per_recording"] = seconds * 1e6 / (static_cast<double>(state.iterations()) * n);
}

}  // namespace

BENCHMARK(BM_E57OutputCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FolderLook)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
