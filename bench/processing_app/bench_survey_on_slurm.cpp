// A survey on a Slurm cluster against the same survey on one machine, with the same processors:
// 8 synthetic recordings of the simulated tank (L lines x 200 waveforms x 600 samples, L = 300
// and 1,000), processed by scripts/survey-on-slurm on a one-node cluster of this benchmark's own
// (4 processors, one task a processor, one engine a task), and by one `Quillomat --folder` pass
// held to 4 processors (taskset, 4 engines), the two interleaved (local, cluster, local, ...)
// so a machine shared with other work disturbs both alike. Every run starts from an empty
// target. Counters (min and median over the runs):
// - survey_s: the survey's wall time, from the script's start to its end (listing, submitting,
//   the scheduler starting the tasks, each task's start-up and processing, the script noticing
//   the job has ended);
// - local_s: the folder pass's wall time, from the program's start to its exit;
// - survey_over_local: survey_s over local_s of the same run (below 1: the cluster is faster).
// Skipped with its reason where the daemons cannot start.
// Run from the release preset: build/release/bench/processing_app/bench_survey_on_slurm.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "devices/LaserPulse.h"
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "tests/processing_app/SlurmCluster.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecordings = 8;
constexpr int kCpus = 4;
constexpr int kRuns = 3;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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

const Survey& TheSurvey(uint16_t lines)
{
    static std::map<uint16_t, Survey> made;
    if (const auto found = made.find(lines); found != made.end())
        return found->second;
    Survey& s = made[lines];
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
    for (int i = 0; i < kRecordings && s.ok; ++i) {
        devices::SyntheticRecordingOptions options;
        options.lines = lines;
        options.points = 200;
        options.samples = 600;
        options.receiverGain = 2.0;
        options.fullScaleVolts = 2.0;
        options.seed = static_cast<uint64_t>(i + 1);
        devices::SyntheticRecording generator(world, options);
        s.ok = generator.Write(s.source / ("0315_12" + std::to_string(10 + i) + ".raw"));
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

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_SurveyOnSlurm(benchmark::State& state)
{
    const Survey& survey = TheSurvey(static_cast<uint16_t>(state.range(0)));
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
    const fs::path local = survey.root / "local", onCluster = survey.root / "cluster";
    const std::string root = "KVD_ROOT=" + Quote(survey.root.string()) + " ";
    const std::string pass = "cd " + Quote(survey.root.string()) + " && " + root + "taskset -c " + cpus + " " +
                             Quote(KVD_QUILLOMAT_PROGRAM) + " --folder " + Quote(survey.source.string()) +
                             " --target " + Quote(local.string()) + " --pulse " + Quote(survey.pulse.string()) +
                             " --engines " + std::to_string(kCpus) + " >/dev/null 2>&1; echo \"status $?\"";
    const std::string slurm = "cd " + Quote(survey.root.string()) + " && " + cluster.Environment() + root +
                              Quote(KVD_SURVEY_SCRIPT) + " --cli " + Quote(KVD_QUILLOMAT_CLI) + " " +
                              Quote(survey.source.string()) + " " + Quote(onCluster.string()) + " --pulse " +
                              Quote(survey.pulse.string()) + " >/dev/null 2>&1; echo \"status $?\"";
    std::vector<double> surveys, locals, ratios;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            std::error_code ec;
            fs::remove_all(local, ec);
            fs::remove_all(onCluster, ec);
            auto t0 = Clock::now();
            const bool localOk = SlurmCluster::Run(pass) == "status 0\n";
            const double localS = Seconds(t0);
            t0 = Clock::now();
            const bool surveyOk = SlurmCluster::Run(slurm) == "status 0\n";
            const double surveyS = Seconds(t0);
            if (!localOk || !surveyOk) {
                state.SkipWithError(!localOk ? "the folder pass failed" : "the survey failed");
                return;
            }
            state.SetIterationTime(surveyS);
            surveys.push_back(surveyS);
            locals.push_back(localS);
            ratios.push_back(surveyS / localS);
        }
    }
    state.counters["survey_s_min"] = *std::min_element(surveys.begin(), surveys.end());
    state.counters["survey_s_median"] = Median(surveys);
    state.counters["local_s_min"] = *std::min_element(locals.begin(), locals.end());
    state.counters["local_s_median"] = Median(locals);
    state.counters["survey_over_local_median"] = Median(ratios);
    state.counters["recordings"] = kRecordings;
    state.counters["cpus"] = kCpus;
}

}  // namespace

BENCHMARK(BM_SurveyOnSlurm)->Arg(300)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
