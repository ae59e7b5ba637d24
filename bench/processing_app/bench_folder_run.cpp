// The whole program against its engines: `Quillomat --folder` on a synthetic recording of the
// simulated tank (L lines x 200 waveforms x 600 samples, L = 500 and 2,000: the engines hold as
// many waveforms as 1,500 lines of 1,500, so 2,000 lines of 200 are processed whole), as a user
// runs it, next to what the engines do with the same recording on every core, measured in the same run,
// the two interleaved (engines, program, engines, program, ...) so a machine shared with other
// work disturbs both alike. Counters (min and median over the runs):
// - folder_wf_per_s: the recording's waveforms over the program's wall time, from its start to
//   its exit (start-up, processing, LAS, KLR and E57 writing, shut-down);
// - engines_wf_per_s: the same waveforms over one pass of a controller with one engine per core
//   (pass 1, merge and filters, outputs off), in this process;
// - folder_share: folder_wf_per_s over engines_wf_per_s of the same run (goal >= 0.6);
// - startup_s: the start-up the folder run does before the first waveform, in this process
//   with the program's own pieces: the recordings measured, the main array built and the
//   engines made and started (the controller's StartEngines); startup_share: startup_s over
//   the program's wall time (goal <= 0.1);
// - first_log_s: time from the program's start to its "Processing File" line on its output, an
//   upper bound of the same (the program passes its messages on ten times a second);
// - peak_rss_mb: the program's peak resident memory (getrusage of the child), and points: the
//   points the recording keeps (so the memory can be read against them);
// - folder_cpu_s and engines_cpu_s: the processor time (user and system, every thread) of the
//   program's run and of the engines' pass; cpu_share: engines_cpu_s over folder_cpu_s of the
//   same run. On a machine shared with other work the wall times follow the load, the
//   processor times much less: what the program spends beyond the engines shows in cpu_share;
// - folder_faults: the program's page faults (minor and major), each costly in a virtual
//   machine.
// Quillomat/FolderRun/L/N: N copies of the recording in the folder (N = 1: the program's start and
// end weigh fully; N = 4: what the pass does between one recording and the next weighs in too -
// the merge and filters, which the engines wait for, and the outputs' writing, check and record,
// which the engines' work on the next recording hides; N = 16: the pass between recordings,
// which the program's start and end hardly weigh on), the engines' pass made N times.
// Run from the release preset: build/release/bench/processing_app/bench_folder_run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/support/Median.h"
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/QuillomatSettings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPoints = 200;
constexpr uint16_t kSamples = 600;
constexpr int kRuns = 5;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Recording {
    fs::path root;     // KVD_ROOT of the program: no saved settings, the dialog's defaults
    fs::path source;   // the folder the program processes: the recording alone
    fs::path target;   // the point files, emptied before every run
    fs::path raw;
    std::vector<fs::path> copies;  // the folder's recordings: raw and its copies
    fs::path pulse;
    bool ok = false;
    ~Recording()
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
};

const Recording& TheRecording(uint16_t lines, int count)
{
    static std::map<std::pair<uint16_t, int>, Recording> made;
    auto found = made.find({lines, count});
    if (found != made.end())
        return found->second;
    Recording& rec = made[{lines, count}];
    std::string pattern = (fs::temp_directory_path() / "kvd-bench-folder-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return rec;
    rec.root = pattern;
    rec.source = rec.root / "recordings";
    rec.target = rec.root / "points";
    std::error_code ec;
    fs::create_directories(rec.source, ec);
    fs::create_directories(rec.target, ec);
    rec.raw = rec.source / ("tank" + std::to_string(lines) + ".raw");
    rec.pulse = rec.root / "mf_pulse.bin";
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.lines = lines;
    options.points = kPoints;
    options.samples = kSamples;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    rec.ok = !ec && generator.Write(rec.raw) && devices::WriteMatchedFilterPulse(rec.pulse);
    rec.copies.push_back(rec.raw);
    for (int i = 1; i < count && rec.ok; ++i) {
        rec.copies.push_back(rec.source / ("tank" + std::to_string(lines) + "_" + std::to_string(i) + ".raw"));
        fs::copy_file(rec.raw, rec.copies.back(), ec);
        rec.ok = !ec;
    }
    return rec;
}

// The settings the program takes without a saved file: the dialog's defaults.
ProcessingSettings DefaultSettings(const Recording& rec)
{
    ProcessingSettings s{};
    ReadControls(DefaultControls(), s);
    CopyTextField(s.SourceFolder, rec.source.string());
    CopyTextField(s.TargetFolder, rec.target.string());
    s.WriteLas = s.WriteKlr = s.WriteE57 = 0;
    return s;
}

struct ProgramRun {
    bool ok = false;
    double wall = 0.0;
    double firstLog = 0.0;  // -1: no "Processing File" line
    double peakRssMb = 0.0;
    double cpu = 0.0;     // seconds, user and system
    double faults = 0.0;  // minor and major
};

double CpuSeconds(const rusage& usage)
{
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor time of this process so far, every thread.
double OwnCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

ProgramRun RunProgram(const Recording& rec)
{
    ProgramRun run;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(rec.target, ec))
        fs::remove_all(e.path(), ec);
    int out[2];
    if (pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = KVD_QUILLOMAT_PROGRAM;
    std::vector<std::string> args{program, "--folder", rec.source.string(), "--target", rec.target.string(),
                                  "--pulse", rec.pulse.string()};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program's own environment, its settings root moved to the benchmark's folder.
    std::vector<std::string> envText{"KVD_ROOT=" + rec.root.string()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KVD_ROOT=", 9) != 0)
            envText.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    run.firstLog = -1.0;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (run.firstLog < 0.0 && text.find("Processing File") != std::string::npos)
            run.firstLog = Seconds(t0);
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = Seconds(t0);
    run.peakRssMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    run.cpu = CpuSeconds(usage);
    run.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

struct Stats {
    double min = 0.0;
    double median = 0.0;
};

Stats Summarise(const std::vector<double>& v)
{
    if (v.empty())
        return {};
    return {*std::min_element(v.begin(), v.end()), bench::Median(v)};
}

void Report(benchmark::State& state, const std::string& name, const std::vector<double>& v)
{
    const Stats s = Summarise(v);
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_med"] = s.median;
}

void FolderRun(benchmark::State& state)
{
    const auto lines = static_cast<uint16_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const Recording& rec = TheRecording(lines, count);
    if (!rec.ok) {
        state.SkipWithError("no recording");
        return;
    }
    const double waveforms = static_cast<double>(lines) * kPoints * count;
    const ProcessingSettings settings = DefaultSettings(rec);
    const McoreOptions defaults;
    std::vector<double> folderRate, engineRate, share, startup, startupShare, firstLog, rss;
    std::vector<double> folderCpu, engineCpu, cpuShare, faults;
    uint32_t points = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRuns; ++r) {
            // The engines, started as the folder run starts them (its sizes, its main array).
            double engines = 0.0;
            double enginesCpu = 0.0;
            double start = 0.0;
            {
                const auto t0 = Clock::now();
                uint32_t maxLines = 1, maxWaveforms = 1;
                ProcessingMCoreThread::MeasureRecordings({rec.raw}, maxLines, maxWaveforms);
                const int n = ProcessingMCoreThread::ResolveEngineCount(0);
                // The program's rule: its fixed main array when it has one, else room for every point.
                const uint64_t room = defaults.mainPoints != 0
                                          ? defaults.mainPoints
                                          : ProcessingMCoreThread::MainRoom(n, maxLines, maxWaveforms);
                PtArray main;
                ProcessingMCoreThread controller(nullptr, {}, rec.pulse);
                if (!main.Build(static_cast<uint32_t>(room)) || !controller.StartEngines(main, 0, maxLines, maxWaveforms)) {
                    state.SkipWithError("engines did not start");
                    return;
                }
                start = Seconds(t0);
                const auto t1 = Clock::now();
                const double cpu1 = OwnCpuSeconds();
                for (const fs::path& raw : rec.copies)
                    if (controller.ProcessFile(raw, ParamsOf(settings), kFlagClearEngines | kFlagPass1) != HandOverResult::Started ||
                        !controller.WaitUntilIdle(600000)) {
                        state.SkipWithError("pass failed");
                        return;
                    }
                engines = Seconds(t1);
                enginesCpu = OwnCpuSeconds() - cpu1;
                points = controller.LastResult().points;
            }
            const ProgramRun program = RunProgram(rec);
            if (!program.ok) {
                state.SkipWithError("Quillomat --folder failed");
                return;
            }
            folderRate.push_back(waveforms / program.wall);
            engineRate.push_back(waveforms / engines);
            share.push_back(engines / program.wall);
            startup.push_back(start);
            startupShare.push_back(start / program.wall);
            firstLog.push_back(program.firstLog);
            rss.push_back(program.peakRssMb);
            folderCpu.push_back(program.cpu);
            engineCpu.push_back(enginesCpu);
            cpuShare.push_back(program.cpu > 0.0 ? enginesCpu / program.cpu : 0.0);
            faults.push_back(program.faults);
        }
    }
    Report(state, "folder_wf_per_s", folderRate);
    Report(state, "engines_wf_per_s", engineRate);
    Report(state, "folder_share", share);
    Report(state, "startup_s", startup);
    Report(state, "startup_share", startupShare);
    Report(state, "first_log_s", firstLog);
    Report(state, "peak_rss_mb", rss);
    Report(state, "folder_cpu_s", folderCpu);
    Report(state, "engines_cpu_s", engineCpu);
    Report(state, "cpu_share", cpuShare);
    Report(state, "folder_faults", faults);
    state.counters["points"] = points;
    state.counters["runs"] = kRuns;
}

}  // namespace

BENCHMARK(FolderRun)->Name("Quillomat/FolderRun")->Args({500, 1})->Args({2000, 1})->Args({500, 4})->Args({2000, 4})->Args({500, 16})->Args({2000, 16})->Iterations(1)->Unit(benchmark::kMillisecond);
