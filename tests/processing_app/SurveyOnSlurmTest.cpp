// scripts/survey-on-slurm on a one-node cluster of the test's own: the tasks of the array job
// share the survey's list, each taking recordings until none is left, side by side on the
// processors Slurm gave them; the recordings are those the folder pass takes (links to
// recordings included) and the outputs byte for byte the folder pass's; a second run changes
// nothing; a recording that cannot be completed is named. A survey of more recordings than the
// cluster allows a job's tasks runs in fewer tasks; a cluster that binds tasks to no processors
// still gets one engine per processor of a task; a task killed in the middle of a recording
// leaves it to the next run, which completes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/processing_app/SlurmCluster.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"
#include "utils/NumberText.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The output files of a target (its hidden record, lock files and log folder left out).
std::map<std::string, std::string> Outputs(const fs::path& target)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(target))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
            files[entry.path().filename().string()] = Bytes(entry.path());
    return files;
}

void ExpectSameOutputs(const fs::path& made, const fs::path& reference, std::size_t count)
{
    const std::map<std::string, std::string> ours = Outputs(made), theirs = Outputs(reference);
    ASSERT_EQ(theirs.size(), count);
    ASSERT_EQ(ours.size(), theirs.size());
    for (const auto& [name, bytes] : theirs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ours.count(name));
        EXPECT_EQ(ours.at(name).size(), bytes.size());
        EXPECT_TRUE(ours.at(name) == bytes);
    }
}

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TaskLog {
    std::string text;
    std::string results;  // its result lines
    double started = 0.0, ended = 0.0;
};

// The task logs of each run of the target, by run and task (a task that never started - the
// list taken by then - has none).
std::vector<std::vector<TaskLog>> TaskLogs(const fs::path& target)
{
    std::vector<std::vector<TaskLog>> runs;
    std::vector<fs::path> folders;
    for (const auto& run : fs::directory_iterator(target / ".slurm-logs"))
        folders.push_back(run.path());
    std::sort(folders.begin(), folders.end());
    static const std::regex started(R"(started (\d+\.\d+))"), ended(R"(ended (\d+\.\d+))");
    for (const fs::path& folder : folders) {
        std::vector<TaskLog> logs;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".log" || entry.path().filename() == "sbatch.log")
                continue;
            TaskLog log{Bytes(entry.path()), Bytes(fs::path(entry.path()).replace_extension(".results"))};
            std::smatch m;
            // The task logs' times are written with '.' whatever the locale; read them alike.
            if (std::regex_search(log.text, m, started)) {
                EXPECT_TRUE(numtext::ParseDouble(m[1].str(), log.started)) << m[1];
            }
            if (std::regex_search(log.text, m, ended)) {
                EXPECT_TRUE(numtext::ParseDouble(m[1].str(), log.ended)) << m[1];
            }
            logs.push_back(log);
        }
        runs.push_back(logs);
    }
    return runs;
}

// The most tasks that ran at one time, from the times each task wrote as it started and ended.
int MostAtOnce(const std::vector<TaskLog>& logs)
{
    int most = 0;
    for (const TaskLog& a : logs) {
        int running = 0;
        for (const TaskLog& b : logs)
            running += b.started <= a.started && a.started < b.ended;
        most = std::max(most, running);
    }
    return most;
}

// How often each recording has a result line in a run's tasks: each is processed once.
std::map<std::string, int> ResultsPerRecording(const std::vector<TaskLog>& logs, const std::vector<fs::path>& recordings)
{
    std::map<std::string, int> count;
    for (const TaskLog& log : logs)
        for (const std::string& line : SortedLines(log.results))
            for (const fs::path& r : recordings)
                if (line.starts_with(r.string() + ": "))
                    ++count[r.string()];
    return count;
}

bool WriteRecording(const fs::path& path, uint64_t seed, uint16_t lines, uint16_t points)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.lines = lines;
    options.points = points;
    options.samples = 600;
    options.seed = seed;
    options.receiverGain = 2.0;
    options.fullScaleVolts = 2.0;
    devices::SyntheticRecording generator(world, options);
    return generator.Write(path);
}

// A survey folder, the local folder pass over it and runs of the script on a cluster.
class Survey {
public:
    Survey()
        : in_(root_.Path() / "survey"), local_(root_.Path() / "local"), target_(root_.Path() / "cluster"),
          work_(root_.Path() / "work"), pulse_(root_.Path() / "mf_pulse.bin")
    {
        fs::create_directories(in_);
        fs::create_directories(work_);
        ok_ = WritePulse(pulse_);
    }

    bool Ok() const { return ok_; }
    const fs::path& Root() const { return root_.Path(); }
    const fs::path& In() const { return in_; }
    const fs::path& Local() const { return local_; }
    const fs::path& Target() const { return target_; }
    const fs::path& Work() const { return work_; }

    // The folder pass on this machine with as many engines as the cluster's processors.
    ProgramRun LocalPass(int engines) const
    {
        return RunWithKvdRoot(QUILLOMAT_PATH,
                              "--folder " + nodetools::Quote(in_.string()) + " --target " +
                                  nodetools::Quote(local_.string()) + " --pulse " + nodetools::Quote(pulse_.string()) +
                                  " --engines " + std::to_string(engines),
                              root_.Path(), "local.log");
    }

    // The script's output with its exit status ("status N") on the last line.
    std::string Run(const SlurmCluster& cluster, const std::string& options = "") const
    {
        const fs::path script = testpaths::SourceDir() / "scripts/survey-on-slurm";
        const fs::path cli = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
        return SlurmCluster::Run("cd " + nodetools::Quote(work_.string()) + " && " + cluster.Environment() +
                                 "KVD_ROOT=" + nodetools::Quote(root_.Path().string()) + " " +
                                 nodetools::Quote(script.string()) + " --cli " + nodetools::Quote(cli.string()) + " " +
                                 options + " " + nodetools::Quote(in_.string()) + " " +
                                 nodetools::Quote(target_.string()) + " --pulse " + nodetools::Quote(pulse_.string()) +
                                 " 2>&1; echo \"status $?\"");
    }

private:
    ScopedKvdRoot root_;
    fs::path in_, local_, target_, work_, pulse_;
    bool ok_ = false;
};

// The lock of a recording's outputs with the survey's settings.
fs::path LockOf(const Survey& survey, const fs::path& recording)
{
    ProcessingSettings settings{};
    CopyTextField(settings.SourceFolder, survey.In().string());
    CopyTextField(settings.TargetFolder, survey.Target().string());
    return OutputsLock::FileOf(recording, settings);
}

std::size_t OutputCount(const fs::path& target)
{
    std::size_t outputs = 0;
    for (const auto& [name, bytes] : Outputs(target))
        outputs += !bytes.empty();
    return outputs;
}

// `count` recordings of the tank in the survey's folder, named `prefix` and 1000 on; empty when
// one could not be written.
std::vector<fs::path> WriteRecordings(const Survey& survey, const std::string& prefix, int count)
{
    std::vector<fs::path> recordings;
    for (int i = 0; i < count; ++i) {
        recordings.push_back(survey.In() / (prefix + std::to_string(1000 + i) + ".raw"));
        if (!WriteTankRecording(recordings.back(), static_cast<uint64_t>(i + 1)))
            return {};
    }
    return recordings;
}

// The result lines the tasks have written so far.
std::size_t ResultLines(const fs::path& target)
{
    std::size_t lines = 0;
    if (fs::exists(target / ".slurm-logs"))
        for (const std::vector<TaskLog>& logs : TaskLogs(target))
            for (const TaskLog& log : logs)
                lines += SortedLines(log.results).size();
    return lines;
}

}  // namespace

TEST(SurveyOnSlurm, TheTasksShareTheListAndTheOutputsAreThoseOfTheFolderPassLinksIncluded)
{
    SlurmCluster cluster(4);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const fs::path in = survey.In(), target = survey.Target();
    std::vector<fs::path> recordings;
    for (int i = 0; i < 8; ++i) {
        recordings.push_back(in / ("0315_12" + std::to_string(10 + i) + ".raw"));
        ASSERT_TRUE(WriteTankRecording(recordings.back(), static_cast<uint64_t>(i + 1)));
    }
    // Recordings kept elsewhere and linked into the survey folder are recordings of it, as the
    // folder pass takes them: one linked from another folder, one a second name of a recording
    // of the folder (its outputs under its own name). A link to nothing and a link to a folder
    // are no recordings.
    const fs::path stored = survey.Root() / "stored";
    fs::create_directories(stored);
    ASSERT_TRUE(WriteTankRecording(stored / "kept.raw", 21));
    fs::create_symlink(stored / "kept.raw", in / "0315_1300.raw");
    fs::create_symlink("0315_1210.raw", in / "0315_1301.RAW");
    fs::create_symlink(stored / "gone.raw", in / "0315_1302.raw");
    fs::create_symlink(stored, in / "0315_1303.raw");
    recordings.push_back(in / "0315_1300.raw");
    recordings.push_back(in / "0315_1301.RAW");

    const ProgramRun pass = survey.LocalPass(4);
    ASSERT_EQ(pass.exitCode, 0) << pass.output;

    // The tasks' lock files, as many at once as were seen, looked at while the survey runs.
    std::atomic<bool> surveyed{false};
    std::atomic<int> locksAtOnce{0};
    std::thread watch([&] {
        while (!surveyed) {
            int locks = 0;
            std::error_code ec;
            for (fs::directory_iterator d(target, ec), end; !ec && d != end; d.increment(ec))
                locks += d->path().filename().string().ends_with(OutputsLock::kEnding);
            locksAtOnce = std::max(locksAtOnce.load(), locks);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string first = survey.Run(cluster);
    surveyed = true;
    watch.join();
    EXPECT_TRUE(Contains(first, "10 recordings of " + in.string())) << first;
    EXPECT_TRUE(Contains(first, "10 of 10 recordings done, 0 failed, 0 running\n")) << first;
    EXPECT_TRUE(Contains(first, "every recording's outputs are complete\nstatus 0\n")) << first;

    // Byte for byte the folder pass's outputs, the links' too.
    ExpectSameOutputs(target, survey.Local(), 10 * 5);
    // The record names each recording's outputs once, as the folder pass's does.
    const std::vector<std::string> record = SortedLines(Bytes(target / kOutputMakersFileName));
    EXPECT_EQ(record, SortedLines(Bytes(survey.Local() / kOutputMakersFileName)));
    // A maker's line is followed by its recording's identity line (it begins with a tab), the
    // same for each output of that recording: only the makers' lines must be there once.
    std::vector<std::string> makers;
    std::copy_if(record.begin(), record.end(), std::back_inserter(makers),
                 [](const std::string& l) { return !l.starts_with('\t'); });
    EXPECT_EQ(makers.size(), 10u * 5);
    EXPECT_EQ(std::set<std::string>(makers.begin(), makers.end()).size(), makers.size());
    for (const fs::path& r : recordings)
        EXPECT_EQ(std::count_if(makers.begin(), makers.end(),
                                [&](const std::string& l) { return l.ends_with("\t" + r.string()); }),
                  5)
            << r;

    // The tasks ran as the cluster started them, none waiting for another's lock, each with the
    // one processor it was given and its engines started once for all its recordings; each
    // recording was processed by one of them.
    std::vector<std::vector<TaskLog>> runs = TaskLogs(target);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 1u);
    for (const TaskLog& log : runs[0]) {
        EXPECT_FALSE(Contains(log.text, "waiting")) << log.text;
        EXPECT_TRUE(Contains(log.text, ": 1 processors")) << log.text;
        EXPECT_TRUE(Contains(log.text, "with status 0")) << log.text;
        std::size_t engines = 0;
        for (std::size_t at = 0; (at = log.text.find("Initialized 1 processing Engines", at)) != std::string::npos; ++at)
            ++engines;
        EXPECT_EQ(engines, 1u) << log.text;
    }
    const std::map<std::string, int> processed = ResultsPerRecording(runs[0], recordings);
    for (const fs::path& r : recordings)
        EXPECT_EQ(processed.count(r.string()) ? processed.at(r.string()) : 0, 1) << r;
    // Only the tasks the cluster ran at once took recordings: a task ends once the list is
    // taken, so none started later found one left.
    EXPECT_LE(std::count_if(runs[0].begin(), runs[0].end(), [](const TaskLog& l) { return !l.results.empty(); }), 4)
        << "a task a recording";
    // How many ran at once is Slurm's to decide, not the survey's: on a loaded machine it starts
    // the array's tasks seconds apart, and one can take the whole list before the next starts.
    // What the survey answers for holds either way (above: no task waited for another, each
    // recording processed once); how many overlapped is said, not required.
    std::cout << "tasks that started: " << runs[0].size() << ", at most " << MostAtOnce(runs[0])
              << " at once, lock files seen at once: " << locksAtOnce.load() << "\n";
    EXPECT_TRUE(fs::is_empty(survey.Work())) << "nothing in the working folder";

    // A second run over the finished target changes none of its files.
    const std::map<std::string, std::string> made = Outputs(target);
    const std::string recordBefore = Bytes(target / kOutputMakersFileName);
    const std::string second = survey.Run(cluster);
    EXPECT_TRUE(Contains(second, "every recording's outputs are complete\nstatus 0\n")) << second;
    EXPECT_TRUE(Outputs(target) == made);
    EXPECT_EQ(Bytes(target / kOutputMakersFileName), recordBefore);
    runs = TaskLogs(target);
    ASSERT_EQ(runs.size(), 2u);
    std::size_t doneAlready = 0;
    for (const TaskLog& log : runs[1])
        for (const std::string& line : SortedLines(log.results))
            doneAlready += line.ends_with(": outputs complete, done already");
    EXPECT_EQ(doneAlready, recordings.size());

    // A recording cut short (no trailer) cannot be completed: the survey names it and fails.
    const std::string cut = Bytes(recordings[0]);
    std::ofstream(in / "0315_1400.raw", std::ios::binary) << cut.substr(0, cut.size() / 2);
    const std::string third = survey.Run(cluster);
    EXPECT_TRUE(Contains(third, (in / "0315_1400.raw").string() +
                                    ": outputs not complete: skipped: not a complete recording"))
        << third;
    EXPECT_TRUE(Contains(third, "10 of 11 recordings done, 1 failed, 0 running\n")) << third;
    EXPECT_TRUE(Contains(third, "1 of 11 recordings without complete outputs\nstatus 3\n")) << third;
    EXPECT_TRUE(Outputs(target) == made);
}

// A cluster that allows a job 10 tasks takes a survey of 25 recordings in 10 tasks at most.
TEST(SurveyOnSlurm, MoreRecordingsThanTheClusterAllowsTasksRunInFewerTasks)
{
    SlurmCluster cluster(SlurmClusterOptions{.cpus = 4, .maxArraySize = 10});
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const std::vector<fs::path> recordings = WriteRecordings(survey, "0316_", 25);
    ASSERT_EQ(recordings.size(), 25u);
    const std::string output = survey.Run(cluster, "--progress 1");
    EXPECT_TRUE(Contains(output, "25 recordings of " + survey.In().string() + " into " + survey.Target().string() +
                                     ", 10 task(s) of 1 processor(s)"))
        << output;
    // The last word on progress comes before the verdict.
    EXPECT_TRUE(Contains(output, "25 of 25 recordings done, 0 failed, 0 running\nsurvey-on-slurm: job ")) << output;
    EXPECT_TRUE(Contains(output, "every recording's outputs are complete\nstatus 0\n")) << output;
    const std::vector<std::vector<TaskLog>> runs = TaskLogs(survey.Target());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_LE(runs[0].size(), 10u);
    EXPECT_LE(std::count_if(runs[0].begin(), runs[0].end(), [](const TaskLog& l) { return !l.results.empty(); }), 4);
    const std::map<std::string, int> processed = ResultsPerRecording(runs[0], recordings);
    for (const fs::path& r : recordings)
        EXPECT_EQ(processed.count(r.string()) ? processed.at(r.string()) : 0, 1) << r;
    EXPECT_EQ(OutputCount(survey.Target()), 25u * 5);
}

// Where the cluster binds no task to processors, a task sees the whole node: its engines are
// still the one processor Slurm counted for it, not one per processor of the node.
TEST(SurveyOnSlurm, ATaskOfAClusterThatDoesNotBindHasTheEnginesOfItsProcessors)
{
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 2)
        GTEST_SKIP() << "one processor: a task's share and the node are the same";
    SlurmCluster cluster(SlurmClusterOptions{.cpus = 4, .bindTasks = false});
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(WriteTankRecording(survey.In() / ("0317_" + std::to_string(1000 + i) + ".raw"), uint64_t(i + 1)));
    const std::string output = survey.Run(cluster);
    EXPECT_TRUE(Contains(output, "every recording's outputs are complete\nstatus 0\n")) << output;
    const std::vector<std::vector<TaskLog>> runs = TaskLogs(survey.Target());
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 1u);
    for (const TaskLog& log : runs[0]) {
        // The task could run on more than its one processor: the cluster really binds nothing.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log.text, m, std::regex(R"(: 1 processors \(of (\d+) it may run on\))")))
            << log.text;
        EXPECT_GE(std::stoi(m[1].str()), 2) << log.text;
        EXPECT_TRUE(Contains(log.text, "Initialized 1 processing Engines")) << log.text;
    }
}

// A task killed in the middle of a recording: the survey names that recording and ends 3; the
// next run takes the dead task's lock over and completes it, the outputs those of the folder pass.
TEST(SurveyOnSlurm, ARecordingOfAKilledTaskIsCompletedByTheNextRun)
{
    SlurmCluster cluster(4);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    // The largest recording, first of the list, takes a while: the task is killed while it
    // processes it.
    const fs::path victim = survey.In() / "0318_0900.raw";
    ASSERT_TRUE(WriteRecording(victim, 7, 240, 200));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(WriteTankRecording(survey.In() / ("0318_" + std::to_string(1000 + i) + ".raw"), uint64_t(i + 1)));
    const ProgramRun pass = survey.LocalPass(4);
    ASSERT_EQ(pass.exitCode, 0) << pass.output;

    std::string first;
    std::thread run([&] { first = survey.Run(cluster); });
    // The victim's lock, once a task holds it, names the task's quillomat_cli.
    std::optional<long> holder;
    const bool seen = WaitUntil(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator d(survey.Target(), ec), end; !ec && d != end; d.increment(ec)) {
                const std::string name = d->path().filename().string();
                if (!name.starts_with(".0318_0900") || !name.ends_with(OutputsLock::kEnding))
                    continue;
                std::smatch m;
                const std::string text = Bytes(d->path());
                if (std::regex_search(text, m, std::regex(R"(process (\d+) on host)"))) {
                    holder = std::stol(m[1].str());
                    return true;
                }
            }
            return false;
        },
        std::chrono::minutes(3), std::chrono::milliseconds(2));
    if (seen)
        ::kill(static_cast<pid_t>(*holder), SIGKILL);
    run.join();
    ASSERT_TRUE(seen) << first;
    EXPECT_TRUE(Contains(first, "5 of 6 recordings done, 1 failed, 0 running\n")) << first;
    EXPECT_TRUE(Contains(first, victim.string() + ": outputs not complete (the task that took it ended first")) << first;
    EXPECT_TRUE(Contains(first, "1 of 6 recordings without complete outputs\nstatus 3\n")) << first;

    const std::string second = survey.Run(cluster);
    EXPECT_TRUE(Contains(second, "every recording's outputs are complete\nstatus 0\n")) << second;
    ExpectSameOutputs(survey.Target(), survey.Local(), 6 * 5);
}

// A recording whose outputs another job is making is left to the end of the list: the one task
// of a one-processor cluster does every other recording meanwhile, then waits for that job and,
// once it has let go, makes the outputs it did not make.
TEST(SurveyOnSlurm, ARecordingAnotherJobHoldsIsLeftToTheEndOfTheList)
{
    SlurmCluster cluster(1);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const std::vector<fs::path> recordings = WriteRecordings(survey, "0319_", 5);
    ASSERT_EQ(recordings.size(), 5u);
    // Another job holds the first recording of the list, as a folder pass of this host would.
    fs::create_directories(survey.Target());
    OutputsLock other;
    std::string holder, error;
    ASSERT_TRUE(other.TryTake(LockOf(survey, recordings[0]), holder, error)) << error;

    std::string output;
    std::thread run([&] { output = survey.Run(cluster); });
    // Generous: the cluster starts the task within seconds and each recording takes less than one.
    const bool othersDone = WaitUntil([&] { return ResultLines(survey.Target()) >= 4; }, std::chrono::minutes(2),
                                      std::chrono::milliseconds(50));
    const std::size_t whileHeld = ResultLines(survey.Target());
    other.Release();
    run.join();
    EXPECT_TRUE(othersDone) << "the task waited for the held recording first";
    EXPECT_EQ(whileHeld, 4u);
    EXPECT_TRUE(Contains(output, "5 of 5 recordings done, 0 failed, 0 running\n")) << output;
    EXPECT_TRUE(Contains(output, "every recording's outputs are complete\nstatus 0\n")) << output;
    const std::vector<std::vector<TaskLog>> runs = TaskLogs(survey.Target());
    ASSERT_EQ(runs.size(), 1u);
    // The one task that ran while the list lasted took every recording (one started after it
    // ended, before the script cancelled it, finds none).
    std::vector<TaskLog> took;
    std::copy_if(runs[0].begin(), runs[0].end(), std::back_inserter(took),
                 [](const TaskLog& l) { return !l.results.empty(); });
    ASSERT_EQ(took.size(), 1u) << output;
    // Held to the end: its result line is the last.
    const std::string& results = took[0].results;
    ASSERT_GE(results.size(), 2u);
    const std::size_t lastLine = results.rfind('\n', results.size() - 2);
    EXPECT_TRUE(results.substr(lastLine == std::string::npos ? 0 : lastLine + 1).starts_with(recordings[0].string() + ": "))
        << results;
    EXPECT_EQ(OutputCount(survey.Target()), 5u * 5);
}

// A job cancelled from outside (an operator's scancel, a time limit) ends its task without the
// task saying so: the survey, which asks the scheduler less and less often while the run's
// folder says the work goes on, still sees the job end, names the recording the task was
// waiting for and ends 3.
TEST(SurveyOnSlurm, AJobCancelledFromOutsideEndsTheSurveyWhichNamesWhatIsLeft)
{
    SlurmCluster cluster(1);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const std::vector<fs::path> recordings = WriteRecordings(survey, "0322_", 3);
    ASSERT_EQ(recordings.size(), 3u);
    // Another job holds one recording: the task does the two others, then waits for it.
    fs::create_directories(survey.Target());
    OutputsLock other;
    std::string holder, error;
    ASSERT_TRUE(other.TryTake(LockOf(survey, recordings[0]), holder, error)) << error;

    std::string output;
    std::atomic<bool> ended{false};
    std::thread run([&] {
        output = survey.Run(cluster);
        ended = true;
    });
    const bool othersDone = WaitUntil([&] { return ResultLines(survey.Target()) >= 2; }, std::chrono::minutes(2),
                                      std::chrono::milliseconds(50));
    std::string job;
    for (const auto& folder : fs::directory_iterator(survey.Target() / ".slurm-logs"))
        job = Bytes(folder.path() / "job");
    job = job.substr(0, job.find('\n'));
    SlurmCluster::Run(cluster.Environment() + "scancel " + nodetools::Quote(job));
    // Generous: the scheduler is asked again within seconds of a job this young.
    const bool noticed = WaitUntil([&] { return ended.load(); }, std::chrono::minutes(2), std::chrono::milliseconds(50));
    if (!noticed) {
        // The killed task's file says it runs still: without it the survey asks the scheduler,
        // which says the job has gone, and ends.
        std::error_code ec;
        for (fs::recursive_directory_iterator d(survey.Target() / ".slurm-logs", ec), end; !ec && d != end; d.increment(ec))
            if (d->path().extension() == ".running")
                fs::remove(d->path(), ec);
    }
    other.Release();
    run.join();
    ASSERT_TRUE(othersDone) << output;
    EXPECT_FALSE(job.empty());
    EXPECT_TRUE(noticed) << "the survey did not see the cancelled job end";
    EXPECT_TRUE(Contains(output, "2 of 3 recordings done, 1 failed, 0 running\n")) << output;
    EXPECT_TRUE(Contains(output, recordings[0].string() + ": outputs not complete")) << output;
    EXPECT_TRUE(Contains(output, "1 of 3 recordings without complete outputs\nstatus 3\n")) << output;
}

// Damaged locks on two recordings of a survey that runs in two tasks: each is refused by name on
// the survey's own output, and the task that met it goes on, so the four others are done. The
// two are the largest, the first the tasks take: a task that stopped at one would leave the rest.
TEST(SurveyOnSlurm, ADamagedLockRefusesItsRecordingAloneAndTheVerdictNamesIt)
{
    SlurmCluster cluster(SlurmClusterOptions{.cpus = 2, .maxArraySize = 2});
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const fs::path junk = survey.In() / "0320_0900.raw", empty = survey.In() / "0320_0901.raw";
    ASSERT_TRUE(WriteRecording(junk, 11, 12, 24));
    ASSERT_TRUE(WriteRecording(empty, 12, 12, 24));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(WriteTankRecording(survey.In() / ("0320_" + std::to_string(1000 + i) + ".raw"), uint64_t(i + 1)));
    fs::create_directories(survey.Target());
    std::ofstream(LockOf(survey, junk), std::ios::binary) << "not a holder\n";
    std::ofstream(LockOf(survey, empty), std::ios::binary);

    const std::string output = survey.Run(cluster);
    EXPECT_TRUE(Contains(output, "6 recordings of " + survey.In().string() + " into " + survey.Target().string() +
                                     ", 2 task(s)"))
        << output;
    for (const fs::path& damaged : {junk, empty})
        EXPECT_TRUE(Contains(output, damaged.string() + ": outputs not complete: refused: the lock " +
                                         LockOf(survey, damaged).string() + " is damaged ("))
            << output;
    EXPECT_TRUE(Contains(output, "4 of 6 recordings done, 2 failed, 0 running\n")) << output;
    EXPECT_TRUE(Contains(output, "2 of 6 recordings without complete outputs\n")) << output;
    EXPECT_TRUE(Contains(output, "status 3\n")) << output;
    EXPECT_EQ(OutputCount(survey.Target()), 4u * 5);
    // The damaged locks are left as they are, for whoever knows what they were.
    EXPECT_EQ(Bytes(LockOf(survey, junk)), "not a holder\n");
    EXPECT_TRUE(fs::exists(LockOf(survey, empty)));
}

// Every name the folder pass takes the survey takes, one with a line break too; a recording
// moved into the folder while the survey runs - while a task waits for a recording another job
// holds - is processed by the survey before it says complete. The outputs are the folder pass's.
TEST(SurveyOnSlurm, TakesEveryNameAndTheRecordingsThatComeInWhileItRuns)
{
    SlurmCluster cluster(2);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();
    Survey survey;
    ASSERT_TRUE(survey.Ok());
    const fs::path in = survey.In();
    const fs::path held = in / "held.raw", odd = in / "odd\nname.raw", late = in / "late.raw";
    ASSERT_TRUE(WriteTankRecording(in / "a b c.raw", 1));
    ASSERT_TRUE(WriteTankRecording(in / "plain.raw", 2));
    ASSERT_TRUE(WriteTankRecording(odd, 3));
    ASSERT_TRUE(WriteTankRecording(held, 4));
    const fs::path outside = survey.Root() / "late.raw";
    ASSERT_TRUE(WriteTankRecording(outside, 5));
    fs::create_directories(survey.Target());
    OutputsLock other;
    std::string holder, error;
    ASSERT_TRUE(other.TryTake(LockOf(survey, held), holder, error)) << error;

    std::string output;
    std::thread run([&] { output = survey.Run(cluster); });
    // The three others done, the held one waited for: the job is still running.
    const auto resultLines = [&] {
        std::size_t lines = 0;
        if (fs::exists(survey.Target() / ".slurm-logs"))
            for (const std::vector<TaskLog>& logs : TaskLogs(survey.Target()))
                for (const TaskLog& log : logs)
                    for (std::size_t at = 0; (at = log.results.find(" points, ", at)) != std::string::npos; ++at)
                        ++lines;
        return lines;
    };
    const bool othersDone =
        WaitUntil([&] { return resultLines() >= 3; }, std::chrono::minutes(2), std::chrono::milliseconds(50));
    fs::rename(outside, late);
    other.Release();
    run.join();
    ASSERT_TRUE(othersDone) << output;
    EXPECT_TRUE(Contains(output, "4 recordings of " + in.string())) << output;
    EXPECT_TRUE(Contains(output, "1 recording(s) came into " + in.string())) << output;
    EXPECT_TRUE(Contains(output, "5 of 5 recordings done, 0 failed, 0 running\n")) << output;
    EXPECT_TRUE(Contains(output, "every recording's outputs are complete\nstatus 0\n")) << output;

    // The folder pass takes the same names and makes the same outputs.
    const ProgramRun pass = survey.LocalPass(2);
    EXPECT_EQ(pass.exitCode, 0) << pass.output;
    ExpectSameOutputs(survey.Target(), survey.Local(), 5 * 5);
    EXPECT_TRUE(Outputs(survey.Target()).count("odd\nname_u.las")) << "the name as it stands";
}

// The script's own options after the folders, options quillomat_cli refuses and a recording
// among the options are refused before anything is submitted (a stand-in sbatch says whether it
// was called), and the check of the options processes nothing: a recording named among them is
// neither read into outputs nor the target made. Options it takes go on to the submission.
TEST(SurveyOnSlurm, RefusesMisplacedOrWrongOptionsBeforeItSubmits)
{
    ScopedKvdRoot kvdRoot;
    TempDir root;
    const fs::path in = root.Path() / "in", bin = root.Path() / "bin", called = root.Path() / "sbatch-called";
    const fs::path out = root.Path() / "out", elsewhere = root.Path() / "elsewhere", pulse = root.Path() / "pulse.bin";
    fs::create_directories(in);
    fs::create_directories(bin);
    fs::create_directories(elsewhere);
    std::ofstream(in / "0321_1000.raw") << "a recording";
    // A whole recording the engines would take, beside the survey's folder.
    ASSERT_TRUE(WriteTankRecording(elsewhere / "x.raw", 3));
    ASSERT_TRUE(WritePulse(pulse));
    const std::string stray = "--pulse " + nodetools::Quote(pulse.string()) + " " +
                              nodetools::Quote((elsewhere / "x.raw").string());
    std::ofstream(bin / "sbatch") << "#!/bin/sh\ntouch " << nodetools::Quote(called.string()) << "\nexit 1\n";
    fs::permissions(bin / "sbatch", fs::perms::owner_all);
    // A controller that says nothing of its limits (the job then has Slurm's default).
    std::ofstream(bin / "scontrol") << "#!/bin/sh\nexit 1\n";
    fs::permissions(bin / "scontrol", fs::perms::owner_all);
    const fs::path script = testpaths::SourceDir() / "scripts/survey-on-slurm";
    const fs::path cli = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    const struct {
        std::string options;  // after the folders
        int status;
        std::string says;
        bool submitted;
    } cases[] = {
        {"--progress 3", 2, "--progress is an option of survey-on-slurm: give it before IN_FOLDER", false},
        {"--no-e57 --cpus-per-task=2", 2, "--cpus-per-task is an option of survey-on-slurm", false},
        {"--no-such-option", 2, "quillomat_cli refuses the QUILLOMAT OPTIONS: ", false},
        {"--peaks 9", 2, "quillomat_cli refuses the QUILLOMAT OPTIONS: ", false},
        {stray, 2,
         "quillomat_cli refuses the QUILLOMAT OPTIONS: quillomat_cli: " + (elsewhere / "x.raw").string() +
             ": with --taken the recordings are those of the list alone",
         false},
        {"--no-e57 --peaks 2", 1, "the job could not be submitted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::error_code ec;
        fs::remove(called, ec);
        const std::string output = SlurmCluster::Run(
            "cd " + nodetools::Quote(root.Path().string()) + " && PATH=" + nodetools::Quote(bin.string()) +
            ":\"$PATH\" " + nodetools::Quote(script.string()) + " --cli " + nodetools::Quote(cli.string()) + " " +
            nodetools::Quote(in.string()) + " " + nodetools::Quote(out.string()) + " " + c.options +
            " 2>&1; echo \"status $?\"");
        EXPECT_TRUE(Contains(output, c.says)) << output;
        EXPECT_TRUE(output.ends_with("status " + std::to_string(c.status) + "\n")) << output;
        EXPECT_EQ(fs::exists(called), c.submitted) << output;
        if (!c.submitted) {
            EXPECT_FALSE(fs::exists(out)) << "nothing written for a refused survey";
            EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
                << "the recording named among the options is left alone";
        }
    }
}

TEST(SurveyOnSlurm, SaysHowItIsUsed)
{
    const fs::path script = testpaths::SourceDir() / "scripts/survey-on-slurm";
    const std::string help = SlurmCluster::Run(nodetools::Quote(script.string()) + " --help 2>&1; echo \"status $?\"");
    EXPECT_NE(help.find("survey-on-slurm [OPTIONS] IN_FOLDER TARGET [QUILLOMAT OPTIONS]"), std::string::npos) << help;
    EXPECT_NE(help.find("SLURM_CONF"), std::string::npos) << help;
    EXPECT_TRUE(help.ends_with("status 0\n")) << help;
    const std::string wrong = SlurmCluster::Run(nodetools::Quote(script.string()) + " 2>&1; echo \"status $?\"");
    EXPECT_NE(wrong.find("IN_FOLDER and TARGET are needed"), std::string::npos) << wrong;
    EXPECT_TRUE(wrong.ends_with("status 2\n")) << wrong;
}

// A task runs one engine per processor it may use, and quillomat_cli takes 20 at most: on a
// larger node every task refused its options and the survey processed nothing.
TEST(SurveyOnSlurm, ATaskOnANodeOfMoreThanTwentyProcessorsRunsTwentyEngines)
{
    TempDir root;
    const fs::path bin = root.Path() / "bin", run = root.Path() / "run", task = root.Path() / "task.sh";
    fs::create_directories(bin);
    fs::create_directories(run);
    std::ofstream(bin / "nproc") << "#!/bin/sh\necho 32\n";
    fs::permissions(bin / "nproc", fs::perms::owner_all);
    std::ofstream(run / "recordings").flush();
    std::ofstream(run / "taken").flush();
    const fs::path script = testpaths::SourceDir() / "scripts/survey-on-slurm";
    const fs::path cli = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    // The task's own script, as the survey writes it for sbatch.
    SlurmCluster::Run("awk '/<<.TASK.$/ { inside = 1; next } /^TASK$/ { inside = 0 } inside' " +
                      nodetools::Quote(script.string()) + " > " + nodetools::Quote(task.string()));
    ASSERT_GT(fs::file_size(task), 0u);
    const std::string output = SlurmCluster::Run(
        "PATH=" + nodetools::Quote(bin.string()) + ":\"$PATH\" SLURM_ARRAY_TASK_ID=0 bash " +
        nodetools::Quote(task.string()) + " " + nodetools::Quote(run.string()) + " task " +
        nodetools::Quote(cli.string()) + " " + nodetools::Quote((root.Path() / "out").string()) + " 0 2>&1");
    EXPECT_TRUE(Contains(output, "20 processors (of 32 it may run on)")) << output;
    EXPECT_TRUE(Contains(output, "with status 0")) << output;
}
