// What one more recording costs in a target that holds N recordings already (N = 100, 1,000 and
// 10,000; five outputs each, named as the programs name them, and the record of their makers as an
// older version left it, indexed by the first recording recorded before the timing): quillomat_cli
// processing one new recording into that target, as a survey's task does, from its start to its
// exit (the engines' start, the processing, the outputs written, checked and recorded). Each
// iteration is a recording the target did not hold (a copy of one synthetic recording of the
// simulated tank under a new name), so the target grows by one recording an iteration.
// median_ms: the median recording's time (the mean, the benchmark's own time, follows the odd
// slow start on a shared machine); target_files: the target's files at the start.
// Run from the release preset: build/release/bench/processing_app/bench_one_more_recording.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Median.h"
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing_app/RecordingFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kEndings[] = {"_u.las", "_s.las", "_u.KLR", "_s.KLR", ".e57"};
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

struct Target {
    fs::path root, in, out, model, pulse;
    int next = 0;  // the next new recording
    bool ok = false;
    explicit Target(int recordings)
    {
        std::string pattern = (fs::temp_directory_path() / "kvd-bench-one-more-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return;
        root = pattern;
        in = root / "survey";
        out = root / "points";
        model = root / "model.raw";
        pulse = root / "mf_pulse.bin";
        std::error_code ec;
        fs::create_directories(in, ec);
        fs::create_directories(out, ec);
        std::string text;
        for (int i = 0; i < recordings; ++i) {
            const std::string name = "rec" + std::to_string(i);
            for (const char* ending : kEndings) {
                std::ofstream(out / (name + ending), std::ios::binary) << "x";
                text += name + ending + "\t" + (in / (name + ".raw")).string() + "\n\tdigest 812345 " + kDigest +
                        " 1781600000.123456789\n";
            }
        }
        std::ofstream(out / kOutputMakersFileName, std::ios::binary) << text;
        devices::SimWorld world;
        world.LoadTestTank();
        devices::SyntheticRecordingOptions options;
        options.lines = 40;
        options.points = 200;
        options.samples = 600;
        options.receiverGain = 2.0;
        options.fullScaleVolts = 2.0;
        devices::SyntheticRecording generator(world, options);
        ok = !ec && generator.Write(model) && devices::WriteMatchedFilterPulse(pulse);
    }
    ~Target()
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
    fs::path NewRecording()
    {
        const fs::path recording = in / ("new" + std::to_string(next++) + ".raw");
        std::error_code ec;
        fs::copy_file(model, recording, ec);
        return ec ? fs::path() : recording;
    }
};

// quillomat_cli on one recording into the target; its wall time in milliseconds, or a negative
// value when it failed.
double RunCli(const Target& target, const fs::path& recording)
{
    const std::string program = KVD_QUILLOMAT_CLI;
    std::vector<std::string> args{program, "-q", "-j", "2", "--pulse", target.pulse.string(), "-t", target.out.string(),
                                  recording.string()};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1.0;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void OneMore(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Target target(n);
    if (!target.ok) {
        state.SkipWithError("the target could not be made");
        return;
    }
    // The first recording recorded indexes the older version's record whole, once.
    if (RunCli(target, target.NewRecording()) < 0.0) {
        state.SkipWithError("quillomat_cli failed");
        return;
    }
    std::vector<double> each;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path recording = target.NewRecording();
        state.ResumeTiming();
        const double ms = RunCli(target, recording);
        if (ms < 0.0) {
            state.SkipWithError("quillomat_cli failed");
            break;
        }
        each.push_back(ms);
    }
    state.counters["median_ms"] = bench::Median(each);
    state.counters["target_files"] = static_cast<double>(n) * std::size(kEndings);
}

}  // namespace

BENCHMARK(OneMore)->Name("Target/OneMoreRecording")->Arg(100)->Arg(1000)->Arg(10000)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
