// scripts/survey-on-slurm on a one-node cluster of the test's own (4 processors): a survey of 8
// recordings processed one array task a recording, the tasks side by side, each on the
// processors Slurm gave it; the outputs those of a local folder pass; a second run changes
// nothing; a recording that cannot be completed is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processing_app/OutputsLock.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/processing_app/SlurmCluster.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "utils/NumberText.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;
using namespace jobtest;

namespace {

constexpr int kRecordings = 8;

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

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct TaskLog {
    std::string text;
    double started = 0.0, ended = 0.0;
};

// Every task log of the target's runs, by run and task.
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
        for (int i = 0;; ++i) {
            const fs::path file = folder / (std::to_string(i) + ".log");
            if (!fs::exists(file))
                break;
            TaskLog log{Bytes(file)};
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

}  // namespace

TEST(SurveyOnSlurm, EveryRecordingIsATaskOfItsOwnAndTheOutputsAreThoseOfTheFolderPass)
{
    SlurmCluster cluster(4);
    if (!cluster.Up())
        GTEST_SKIP() << cluster.Why();

    ScopedKvdRoot root;
    const fs::path in = root.Path() / "survey", local = root.Path() / "local", target = root.Path() / "cluster",
                   work = root.Path() / "work", pulse = root.Path() / "mf_pulse.bin";
    fs::create_directories(in);
    fs::create_directories(work);
    ASSERT_TRUE(WritePulse(pulse));
    std::vector<std::string> names;
    for (int i = 0; i < kRecordings; ++i) {
        names.push_back("0315_12" + std::to_string(10 + i));
        ASSERT_TRUE(WriteTankRecording(in / (names.back() + ".raw"), static_cast<uint64_t>(i + 1)));
    }

    // The folder pass on this machine with as many processors as the cluster has.
    const ProgramRun pass =
        RunWithKvdRoot(QUILLOMAT_PATH,
                       "--folder " + nodetools::Quote(in.string()) + " --target " + nodetools::Quote(local.string()) +
                           " --pulse " + nodetools::Quote(pulse.string()) + " --engines 4",
                       root.Path(), "local.log");
    ASSERT_EQ(pass.exitCode, 0) << pass.output;

    const fs::path script = testpaths::SourceDir() / "scripts/survey-on-slurm";
    const fs::path cli = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    const std::string survey = "cd " + nodetools::Quote(work.string()) + " && " + cluster.Environment() +
                               "KVD_ROOT=" + nodetools::Quote(root.Path().string()) + " " +
                               nodetools::Quote(script.string()) + " --cli " + nodetools::Quote(cli.string()) + " " +
                               nodetools::Quote(in.string()) + " " + nodetools::Quote(target.string()) + " --pulse " +
                               nodetools::Quote(pulse.string()) + " 2>&1; echo \"status $?\"";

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
    const std::string first = SlurmCluster::Run(survey);
    surveyed = true;
    watch.join();
    EXPECT_NE(first.find("every recording's outputs are complete\nstatus 0\n"), std::string::npos) << first;

    // Byte for byte the folder pass's outputs.
    const std::map<std::string, std::string> made = Outputs(target), reference = Outputs(local);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(kRecordings * 5)) << pass.output;
    ASSERT_EQ(made.size(), reference.size()) << first;
    for (const auto& [name, bytes] : reference) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(made.count(name));
        EXPECT_EQ(made.at(name).size(), bytes.size());
        EXPECT_TRUE(made.at(name) == bytes);
    }
    // The record names each recording's outputs once, as the folder pass's does.
    const std::vector<std::string> record = SortedLines(Bytes(target / kOutputMakersFileName));
    EXPECT_EQ(record, SortedLines(Bytes(local / kOutputMakersFileName)));
    // A maker's line is followed by its recording's identity line (it begins with a tab), the
    // same for each output of that recording: only the makers' lines must be there once.
    std::vector<std::string> makers;
    std::copy_if(record.begin(), record.end(), std::back_inserter(makers),
                 [](const std::string& l) { return !l.starts_with('\t'); });
    EXPECT_EQ(makers.size(), static_cast<std::size_t>(kRecordings * 5));
    EXPECT_EQ(std::set<std::string>(makers.begin(), makers.end()).size(), makers.size());
    for (const std::string& name : names)
        EXPECT_EQ(std::count_if(makers.begin(), makers.end(),
                                [&](const std::string& l) { return l.ends_with("/" + name + ".raw"); }),
                  5)
            << name;

    // The tasks ran side by side, none waiting for another's lock, each with the one processor
    // it was given.
    std::vector<std::vector<TaskLog>> runs = TaskLogs(target);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), static_cast<std::size_t>(kRecordings));
    for (const TaskLog& log : runs[0]) {
        EXPECT_EQ(log.text.find("waiting"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find(", 1 processors,"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("Initialized 1 processing Engines"), std::string::npos) << log.text;
        EXPECT_NE(log.text.find("with status 0"), std::string::npos) << log.text;
    }
    EXPECT_GE(MostAtOnce(runs[0]), 3) << "tasks that ran one after another";
    std::cout << "lock files seen at once: " << locksAtOnce.load() << "\n";
    EXPECT_TRUE(fs::is_empty(work)) << "nothing in the working folder";

    // A second run over the finished target changes none of its files.
    const std::string recordBefore = Bytes(target / kOutputMakersFileName);
    const std::string second = SlurmCluster::Run(survey);
    EXPECT_NE(second.find("every recording's outputs are complete\nstatus 0\n"), std::string::npos) << second;
    EXPECT_TRUE(Outputs(target) == made);
    EXPECT_EQ(Bytes(target / kOutputMakersFileName), recordBefore);
    runs = TaskLogs(target);
    ASSERT_EQ(runs.size(), 2u);
    for (const TaskLog& log : runs[1])
        EXPECT_NE(log.text.find("outputs complete, done already"), std::string::npos) << log.text;

    // A recording cut short (no trailer) cannot be completed: the survey names it and fails.
    const std::string cut = Bytes(in / (names[0] + ".raw"));
    std::ofstream(in / "0315_1300.raw", std::ios::binary) << cut.substr(0, cut.size() / 2);
    const std::string third = SlurmCluster::Run(survey);
    EXPECT_NE(third.find((in / "0315_1300.raw").string() + ": outputs not complete (quillomat_cli status 3"),
              std::string::npos)
        << third;
    EXPECT_NE(third.find("1 of 9 recordings without complete outputs\nstatus 3\n"), std::string::npos) << third;
    EXPECT_TRUE(Outputs(target) == made);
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
