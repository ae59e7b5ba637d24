// What the outputs record (".quillomat-outputs", RecordingFiles.h) adds to each recording of a
// target that holds N recordings already (N = 100, 1,000 and 10,000; three outputs each, written
// as the programs write them): under the recording's lock the makers of its outputs are looked up
// (a new OutputMakers, as a job does for each recording), and once it is processed it is recorded
// as their maker (RecordOutputsMade with the processing's digest). Each iteration is a recording
// the target did not hold, so the target grows by one recording an iteration.
// - Record/InProcess: one process takes recording after recording (the folder pass, the window's
//   job). The time is that of one recording (wall time).
// - Record/ProcessEach: a process of its own for each recording (quillomat_cli one at a time), the
//   record never read in it before; the fork and the wait are in the time, the same before and after.
//   Such a process looks its recording's outputs up through the record's index (OutputsIndex.h).
// - Record/ProcessBare: the same process without the record (the fork, the new recording's
//   outputs' paths, the wait): what ProcessEach costs beyond it is what the record adds.
// The record of the N recordings is written as one text, as an older version that keeps no index
// left it; the first recording recorded then indexes it whole, once, as the programs do with such a
// record. That recording is made before the timing, so the target is the one the programs keep
// (its record and its index), and its time is reported apart: index_build_ms.
// median_ms: the median recording's time (the mean, the benchmark's own time, follows the odd slow
// sync of the disk). record_kb: the record's size at the end.
// Run from the release preset: build/release/bench/processing_app/bench_outputs_record. A fork
// copies the map of this process's memory, which the in-process look-ups of Record/InProcess
// grow: Record/ProcessEach and Record/ProcessBare read alike only in a run of their own
// (--benchmark_filter=Record/Process).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Median.h"
#include "processing_app/RecordingFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOutputs = 3;
const char* const kEndings[kOutputs] = {"_u.las", "_u.klr", ".e57"};
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

struct Target {
    fs::path root, in, out;
    int next = 0;  // the next new recording
    explicit Target(int recordings)
    {
        std::string pattern = (fs::temp_directory_path() / "kvd-bench-record-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        in = root / "survey";
        out = root / "points";
        fs::create_directories(in);
        fs::create_directories(out);
        std::string text;
        for (int i = 0; i < recordings; ++i)
            for (const char* ending : kEndings)
                text += "rec" + std::to_string(i) + ending + "\t" + (in / ("rec" + std::to_string(i) + ".raw")).string() +
                        "\n\tdigest 812345 " + kDigest + " 1781600000.123456789\n";
        std::ofstream(out / kOutputMakersFileName, std::ios::binary) << text;
    }
    ~Target()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A new recording and its outputs' paths.
    fs::path NewRecording(std::vector<fs::path>& outputs)
    {
        const std::string name = "new" + std::to_string(next++);
        const fs::path recording = in / (name + ".raw");
        std::ofstream(recording, std::ios::binary) << std::string(4096, 'r');
        outputs.clear();
        for (const char* ending : kEndings)
            outputs.push_back(out / (name + ending));
        return recording;
    }
};

// What a job does with the record for one recording; false when it failed.
bool OneRecording(const fs::path& recording, const std::vector<fs::path>& outputs)
{
    OutputMakers makers;
    if (!makers.Damage(outputs.front().parent_path()).empty())
        return false;
    for (const fs::path& output : outputs)
        if (makers.Maker(output))
            return false;  // a new recording's outputs have no maker yet
    return RecordOutputsMade(recording, outputs, kDigest).empty();
}

// Records one more recording into the target (its first writer indexes the record whole), in a
// process of its own: this one's memory, which every later fork copies the map of, stays as it
// was. The time it took in milliseconds, or a negative value when it failed.
double IndexTheRecord(Target& target)
{
    std::vector<fs::path> outputs;
    const fs::path recording = target.NewRecording(outputs);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(OneRecording(recording, outputs) ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A target of N recordings as the programs keep it, or an error said on `state`.
bool Indexed(benchmark::State& state, Target& target)
{
    const double ms = IndexTheRecord(target);
    if (ms < 0.0) {
        state.SkipWithError("the record refused the recording that indexes it");
        return false;
    }
    state.counters["index_build_ms"] = ms;
    return true;
}

void InProcess(benchmark::State& state)
{
    Target target(static_cast<int>(state.range(0)));
    if (!Indexed(state, target))
        return;
    std::vector<fs::path> outputs;
    {
        // The process has looked up the makers of every output the target holds before (the
        // job's list), as the programs have: past a few hundred look-ups it read the record whole.
        OutputMakers list;
        for (int i = 0; i < static_cast<int>(state.range(0)); ++i)
            for (const char* ending : kEndings)
                list.Maker(target.out / ("rec" + std::to_string(i) + ending));
    }
    std::vector<double> each;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path recording = target.NewRecording(outputs);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!OneRecording(recording, outputs)) {
            state.SkipWithError("the record refused a recording");
            break;
        }
        each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_ms"] = bench::Median(each);
    state.counters["record_kb"] = static_cast<double>(fs::file_size(target.out / kOutputMakersFileName)) / 1024.0;
}

void ProcessEach(benchmark::State& state)
{
    Target target(static_cast<int>(state.range(0)));
    if (!Indexed(state, target))
        return;
    std::vector<fs::path> outputs;
    std::vector<double> each;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path recording = target.NewRecording(outputs);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(OneRecording(recording, outputs) ? 0 : 1);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the record refused a recording");
            break;
        }
        each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["median_ms"] = bench::Median(each);
    state.counters["record_kb"] = static_cast<double>(fs::file_size(target.out / kOutputMakersFileName)) / 1024.0;
}

void ProcessBare(benchmark::State& state)
{
    Target target(static_cast<int>(state.range(0)));
    std::vector<fs::path> outputs;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path recording = target.NewRecording(outputs);
        state.ResumeTiming();
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(outputs.size() == kOutputs && !recording.empty() ? 0 : 1);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the process failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK(InProcess)->Name("Record/InProcess")->Arg(100)->Arg(1000)->Arg(10000)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessEach)->Name("Record/ProcessEach")->Arg(100)->Arg(1000)->Arg(10000)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessBare)->Name("Record/ProcessBare")->Arg(100)->Arg(10000)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
