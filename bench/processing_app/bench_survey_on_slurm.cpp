// A survey on a Slurm cluster against the same survey on one machine, with the same processors:
// R synthetic recordings of the simulated tank (L lines x 200 waveforms x 600 samples): 16 small
// ones (L = 300) and a survey of realistic size, 48 of L = 1,000 (a local pass of a minute or
// more), processed by scripts/survey-on-slurm on a one-node cluster of this benchmark's own
// (4 processors, one task a processor, one engine a task, the tasks sharing the survey's list),
// and by one `Quillomat --folder` pass held to 4 processors (taskset, 4 engines), the two
// interleaved (local, cluster, local, ...) so a machine shared with other work disturbs both
// alike. Every run starts from an empty target. The cluster runs a job before the first survey,
// as a cluster in service has: a fresh slurmd takes seconds over the first task it starts.
// Counters (min and median over the runs):
// - survey_s: the survey's wall time, from the script's start to its end (listing, submitting,
//   the scheduler starting the tasks, each task's start-up and processing, the script noticing
//   the job has ended);
// - local_s: the folder pass's wall time, from the program's start to its exit;
// - survey_over_local: survey_s over local_s of the same run (below 1: the cluster is faster);
// - the cluster's costs from its task logs (median run): start_s, from the script's start to
//   the first task's start, made of submit_s, the script's own (checking the options, listing
//   the folder, writing the run's files, sbatch), to the job's number in the run's `job` file,
//   and scheduler_s, Slurm's own (the controller schedules a batch job from its background loop,
//   once a second and no sooner than batch_sched_delay, 3 s by default, after it last did;
//   slurmd then starts the task); end_s, from the last task's end to the script's end (noticing
//   the job has ended, the look at the folder, the verdict); own_s, submit_s + end_s, the
//   script's own fixed cost; task_s, the tasks' summed wall time (their engines' start-up once
//   each, then their recordings one after another on one engine each);
// - model_nodes_N_s: what those costs give for N such nodes (N x 4 tasks):
//   start_s + task_s / (4 N) + task_s / recordings (the last recording, which one task finishes
//   alone while the others have none left) + end_s. A model, not a measurement: one machine
//   cannot run several nodes' slurmd.
// Skipped with its reason where the daemons cannot start.
// Run from the release preset: build/release/bench/processing_app/bench_survey_on_slurm
// (KVD_SURVEY_SCRIPT=path runs another version of the script, e.g. an older one to compare).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/Median.h"
#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/processing_app/SlurmCluster.h"
#include "utils/NumberText.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCpus = 4;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The cluster's side of one survey, from its task logs: when the first task started, when the
// last ended, the tasks' summed wall time.
struct TaskTimes {
    double firstStart = 0.0, lastEnd = 0.0, summed = 0.0;
    double submitted = 0.0;  // when the script had the job's number, 0 when unknown
    bool ok = false;
};

TaskTimes ReadTaskTimes(const fs::path& target)
{
    TaskTimes t;
    static const std::regex started(R"(started (\d+\.\d+))"), ended(R"(ended (\d+\.\d+))");
    std::error_code ec;
    for (fs::recursive_directory_iterator d(target / ".slurm-logs", ec), end; !ec && d != end; d.increment(ec)) {
        if (d->path().extension() != ".log" || d->path().filename() == "sbatch.log")
            continue;
        std::ifstream in(d->path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch a, b;
        if (!std::regex_search(text, a, started) || !std::regex_search(text, b, ended))
            continue;
        // Written by `date` with '.' whatever the locale; read alike.
        double s = 0.0, e = 0.0;
        if (!numtext::ParseDouble(a[1].str(), s) || !numtext::ParseDouble(b[1].str(), e))
            continue;
        t.firstStart = t.ok ? std::min(t.firstStart, s) : s;
        t.lastEnd = t.ok ? std::max(t.lastEnd, e) : e;
        t.summed += e - s;
        t.ok = true;
    }
    // The script writes the job's number as sbatch has given it (the first job of the run).
    for (fs::directory_iterator d(target / ".slurm-logs", ec), end; !ec && d != end; d.increment(ec)) {
        struct stat job {};
        if (::stat((d->path() / "job").c_str(), &job) == 0)
            t.submitted = static_cast<double>(job.st_mtim.tv_sec) + static_cast<double>(job.st_mtim.tv_nsec) * 1e-9;
    }
    return t;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Survey {
    fs::path root;  // KVD_ROOT of the programs: no saved settings
    fs::path source;
    fs::path pulse;
    bool ok = false;
    ~Survey()
    {
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
};

const Survey& TheSurvey(uint16_t lines, int recordings)
{
    static std::map<std::pair<uint16_t, int>, Survey> made;
    if (const auto found = made.find({lines, recordings}); found != made.end())
        return found->second;
    Survey& s = made[{lines, recordings}];
    std::string pattern = (fs::temp_directory_path() / "kvd-bench-survey-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return s;
    s.root = pattern;
    s.source = s.root / "survey";
    s.pulse = s.root / "mf_pulse.bin";
    std::error_code ec;
    fs::create_directories(s.source, ec);
    devices::SimWorld world;
    world.LoadTestTank();
    s.ok = !ec && devices::WriteMatchedFilterPulse(s.pulse);
    for (int i = 0; i < recordings && s.ok; ++i) {
        devices::SyntheticRecordingOptions options;
        options.lines = lines;
        options.points = 200;
        options.samples = 600;
        options.receiverGain = 2.0;
        options.fullScaleVolts = 2.0;
        options.seed = static_cast<uint64_t>(i + 1);
        devices::SyntheticRecording generator(world, options);
        s.ok = generator.Write(s.source / ("0315_" + std::to_string(1000 + i) + ".raw"));
    }
    return s;
}

// The first kCpus processors this process may use, as taskset writes them.
std::string FirstCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return {};
    std::string list;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < kCpus; ++c)
        if (CPU_ISSET(c, &allowed)) {
            list += (list.empty() ? "" : ",") + std::to_string(c);
            ++n;
        }
    return n == kCpus ? list : std::string();
}

void BM_SurveyOnSlurm(benchmark::State& state)
{
    const int recordings = static_cast<int>(state.range(1)), runs = static_cast<int>(state.range(2));
    const Survey& survey = TheSurvey(static_cast<uint16_t>(state.range(0)), recordings);
    const std::string cpus = FirstCpus();
    if (!survey.ok || cpus.empty()) {
        state.SkipWithError(!survey.ok ? "the recordings could not be made" : "fewer than 4 processors to use");
        return;
    }
    SlurmCluster cluster(kCpus);
    if (!cluster.Up()) {
        state.SkipWithError(("the cluster did not start: " + cluster.Why()).c_str());
        return;
    }
    if (SlurmCluster::Run(cluster.Environment() + "sbatch --wait --quiet --output=/dev/null --wrap true; echo $?") != "0\n") {
        state.SkipWithError("the cluster ran no job");
        return;
    }
    const fs::path local = survey.root / "local", onCluster = survey.root / "cluster";
    const std::string root = "KVD_ROOT=" + Quote(survey.root.string()) + " ";
    const std::string pass = "cd " + Quote(survey.root.string()) + " && " + root + "taskset -c " + cpus + " " +
                             Quote(KVD_QUILLOMAT_PROGRAM) + " --folder " + Quote(survey.source.string()) +
                             " --target " + Quote(local.string()) + " --pulse " + Quote(survey.pulse.string()) +
                             " --engines " + std::to_string(kCpus) + " >/dev/null 2>&1; echo \"status $?\"";
    const std::string slurm = "cd " + Quote(survey.root.string()) + " && " + cluster.Environment() + root +
                              Quote(std::getenv("KVD_SURVEY_SCRIPT") ? std::getenv("KVD_SURVEY_SCRIPT")
                                                                      : KVD_SURVEY_SCRIPT) +
                              " --cli " + Quote(KVD_QUILLOMAT_CLI) + " " +
                              Quote(survey.source.string()) + " " + Quote(onCluster.string()) + " --pulse " +
                              Quote(survey.pulse.string()) + " >/dev/null 2>&1; echo \"status $?\"";
    std::vector<double> surveys, locals, ratios;
    std::vector<std::pair<double, TaskTimes>> costs;  // by survey time, with its start
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            std::error_code ec;
            fs::remove_all(local, ec);
            fs::remove_all(onCluster, ec);
            auto t0 = Clock::now();
            const bool localOk = SlurmCluster::Run(pass) == "status 0\n";
            const double localS = Seconds(t0);
            t0 = Clock::now();
            const double wallStart = WallSeconds();
            const bool surveyOk = SlurmCluster::Run(slurm) == "status 0\n";
            const double surveyS = Seconds(t0);
            TaskTimes times = ReadTaskTimes(onCluster);
            times.submitted = times.submitted > 0.0 ? times.submitted - wallStart : 0.0;
            times.firstStart -= wallStart;
            times.lastEnd = wallStart + surveyS - times.lastEnd;  // from the last end to the script's end
            costs.emplace_back(surveyS, times);
            if (!localOk || !surveyOk) {
                state.SkipWithError(!localOk ? "the folder pass failed" : "the survey failed");
                return;
            }
            // Each run on its own line: a machine shared with other work shows in the spread.
            std::fprintf(stderr, "run %d: local %.2f s, survey %.2f s (%.3f): submit %.2f s, scheduler %.2f s, end %.2f s\n",
                         run + 1, localS, surveyS, surveyS / localS, times.submitted,
                         times.firstStart - times.submitted, times.lastEnd);
            state.SetIterationTime(surveyS);
            surveys.push_back(surveyS);
            locals.push_back(localS);
            ratios.push_back(surveyS / localS);
        }
    }
    state.counters["survey_s_min"] = *std::min_element(surveys.begin(), surveys.end());
    state.counters["survey_s_median"] = bench::Median(surveys);
    state.counters["local_s_min"] = *std::min_element(locals.begin(), locals.end());
    state.counters["local_s_median"] = bench::Median(locals);
    state.counters["survey_over_local_median"] = bench::Median(ratios);
    state.counters["survey_over_local_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["survey_over_local_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["recordings"] = recordings;
    state.counters["cpus"] = kCpus;
    std::sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const TaskTimes& median = costs[costs.size() / 2].second;
    if (median.ok) {
        state.counters["start_s"] = median.firstStart;
        state.counters["end_s"] = median.lastEnd;
        if (median.submitted > 0.0) {
            state.counters["submit_s"] = median.submitted;
            state.counters["scheduler_s"] = median.firstStart - median.submitted;
            state.counters["own_s"] = median.submitted + median.lastEnd;
        }
        state.counters["task_s"] = median.summed;
        for (const int nodes : {1, 2, 4, 8})
            state.counters["model_nodes_" + std::to_string(nodes) + "_s"] =
                median.firstStart + median.summed / (kCpus * nodes) + median.summed / recordings + median.lastEnd;
    }
}

}  // namespace

// {lines, recordings, runs}: 16 small recordings; a survey whose local pass takes a minute or more.
BENCHMARK(BM_SurveyOnSlurm)
    ->Args({300, 16, 3})
    ->Args({1000, 48, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
