// The headless front end as a program: a recording in, the _u/_s KLR and LAS files and one E57
// file out, and an exit status that says when something is missing.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "devices/LaserPulse.h"
#include "processing/RawFormat.h"
#include "tests/processing/ProcessingPipelineFixture.h"
#include "processing_app/OutputsLock.h"
#include "processing_app/QuillomatSettings.h"
#include "processing_app/OutputsIndex.h"
#include "processing_app/RecordingFiles.h"
#include "tests/processing_app/JobTestSupport.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

int RunCli(const std::string& arguments, std::string* output = nullptr)
{
    const fs::path program = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    const std::string command = nodetools::Quote(program.string()) + " " + arguments + " 2>&1";
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QuillomatCliTest, ARecordingBecomesKlrLasAndOneE57File)
{
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir out;
    std::string text;
    const int status = RunCli("-q -j 2 --min-range 0.5 --max-range 15 --peaks 2 --pulse " +
                               nodetools::Quote(rec.pulse.string()) + " -t " + nodetools::Quote(out.Path().string()) +
                               " " + nodetools::Quote(rec.raw.string()),
                           &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(" Processing Complete!"), std::string::npos) << text;
    for (const char* ending : {"_u.KLR", "_s.KLR", "_u.las", "_s.las", ".e57"})
        EXPECT_TRUE(fs::exists(out.Path() / (std::string("0315_1200") + ending))) << ending;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(out.Path())) {
        ++files;
        EXPECT_EQ(entry.path().extension().string().find("part"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 5 + 2) << "the five outputs, the record of which recording made them and its index";
    EXPECT_TRUE(fs::exists(out.Path() / kOutputMakersFileName));
    EXPECT_TRUE(fs::exists(out.Path() / kOutputsIndexName));
}

// Files the controller refuses: no outputs at all, a result line that says refused and why,
// and a failing exit status - never "0 points" and placeholder files.
TEST(QuillomatCliTest, RefusedRecordingsGetNoOutputsAndAFailingStatus)
{
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir in;
    const std::vector<uint8_t> whole = pipeline_test::ReadBytes(rec.raw);
    ASSERT_GT(whole.size(), 1000u);
    auto write = [&](const std::string& name, std::vector<uint8_t> bytes) {
        std::FILE* f = std::fopen((in.Path() / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
    };
    auto patched = [&](std::size_t offset, const void* value, std::size_t size) {
        std::vector<uint8_t> bytes = whole;
        std::memcpy(bytes.data() + offset, value, size);
        return bytes;
    };
    const uint16_t versionOne = 1;
    const double noInterpolation = 0.0;
    write("0315_0001.raw", {});
    write("0315_0002.raw", std::vector<uint8_t>(whole.begin(), whole.begin() + 300));
    write("0315_0003.raw", patched(offsetof(RawFileHeader, MajorVersion), &versionOne, sizeof versionOne));
    write("0315_0004.raw", patched(offsetof(RawFileHeader, Processing) + offsetof(ProcessingCFG, InterpolationFactor),
                                   &noInterpolation, sizeof noInterpolation));
    devices::SyntheticRecordingOptions wide = pipeline_test::TankOptions();
    wide.lines = 2;
    wide.points = 2000;
    wide.samples = 1500;
    ASSERT_TRUE(pipeline_test::WriteRecording(in.Path() / "0315_0005.raw", wide));

    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"0315_0001", "refused: "},                      // 0 bytes
        {"0315_0002", "refused: "},                      // 300 bytes: less than the header
        {"0315_0003", "version"},                        // a version-1 header
        {"0315_0004", "interpolation factor 0"},
        {"0315_0005", "Max samples too large for Processing!"},  // 2,000 waveforms of 1,500 samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        std::string text;
        const fs::path raw = in.Path() / (std::string(c.name) + ".raw");
        const int status = RunCli("-q -j 2 --pulse " + nodetools::Quote(rec.pulse.string()) + " -t " +
                                      nodetools::Quote(out.Path().string()) + " " + nodetools::Quote(raw.string()),
                                  &text);
        EXPECT_EQ(status, 3) << text;
        const std::string line = raw.string() + ": refused: ";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(c.reason, at), std::string::npos) << text;
        EXPECT_EQ(text.find(" kept"), std::string::npos) << text;
        EXPECT_EQ(text.find(" Processing Complete!"), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(out.Path())) << "no outputs, no placeholders, no lock file left";
    }

    // Among good recordings, only the refused one fails, and the others are written.
    TempDir out;
    std::string text;
    EXPECT_EQ(RunCli("-q -j 2 --pulse " + nodetools::Quote(rec.pulse.string()) + " -t " +
                         nodetools::Quote(out.Path().string()) + " " + nodetools::Quote((in.Path() / "0315_0004.raw").string()) +
                         " " + nodetools::Quote(rec.raw.string()),
                     &text),
              3)
        << text;
    EXPECT_TRUE(fs::exists(out.Path() / "0315_1200.e57")) << text;
    EXPECT_FALSE(fs::exists(out.Path() / "0315_0004.e57")) << text;
}

// A job comes to a recording whose outputs another job holds: it says by whom (process and
// host), writes nothing of it meanwhile, and goes on once the other has let go. A job on another
// recording of the same target folder does not wait at all.
TEST(QuillomatCliTest, ARecordingAnotherJobIsProcessingIsWaitedForAndOthersAreNot)
{
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir out, logs, in;
    const fs::path other = in.Path() / "0315_1300.raw";
    fs::copy_file(rec.raw, other);
    ProcessingSettings job{};
    CopyTextField(job.SourceFolder, rec.raw.parent_path().string());
    CopyTextField(job.TargetFolder, out.Path().string());
    OutputsLock held;
    std::string holder, error;
    ASSERT_TRUE(held.TryTake(OutputsLock::FileOf(rec.raw, job), holder, error)) << error;

    const fs::path program = testpaths::BinaryDir() / "processing_app" / "quillomat_cli";
    const fs::path log = logs.Path() / "cli.log", done = logs.Path() / "cli.status";
    const std::string command = "(" + nodetools::Quote(program.string()) + " -q -j 2 --pulse " +
                                nodetools::Quote(rec.pulse.string()) + " -t " + nodetools::Quote(out.Path().string()) +
                                " " + nodetools::Quote(rec.raw.string()) + " > " + nodetools::Quote(log.string()) +
                                " 2>&1; echo $? > " + nodetools::Quote(done.string()) + ") &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto text = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto waitFor = [&](const std::function<bool()>& ready) {
        for (int i = 0; i < 1200 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ready();
    };
    const std::string waiting = rec.raw.string() + " is being processed by process " + std::to_string(::getpid()) +
                                " on host " + LockHostName() + "; waiting until it ends";
    // A job that does not wait ends instead.
    ASSERT_TRUE(waitFor([&] { return text(log).find(waiting) != std::string::npos || fs::exists(done); }));
    ASSERT_NE(text(log).find(waiting), std::string::npos) << text(log);

    // Meanwhile another recording into the same folder.
    std::string otherText;
    EXPECT_EQ(RunCli("-q -j 2 --pulse " + nodetools::Quote(rec.pulse.string()) + " -t " +
                         nodetools::Quote(out.Path().string()) + " " + nodetools::Quote(other.string()),
                     &otherText),
              0)
        << otherText;
    EXPECT_EQ(otherText.find("waiting"), std::string::npos) << otherText;
    EXPECT_TRUE(fs::exists(out.Path() / "0315_1300.e57")) << otherText;

    EXPECT_FALSE(fs::exists(done)) << text(log);
    EXPECT_FALSE(fs::exists(out.Path() / "0315_1200_u.las")) << "nothing written while its outputs are taken";
    held.Release();
    ASSERT_TRUE(waitFor([&] { return text(done).find('\n') != std::string::npos; })) << text(log);
    EXPECT_EQ(text(done), "0\n") << text(log);
    EXPECT_TRUE(fs::exists(out.Path() / "0315_1200.e57")) << text(log);
    for (const auto& entry : fs::directory_iterator(out.Path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(OutputsLock::kEnding)) << entry.path();
}

// Each job starts one engine per processor it may use: what taskset (or a batch scheduler)
// gave it, not the machine's count.
TEST(QuillomatCliTest, EnginesAreThoseOfTheProcessorsTheRunMayUse)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 3)
        GTEST_SKIP() << "this test may use fewer than 3 processors: 2 of them cannot be told from all";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir out, in;
    const fs::path raw = in.Path() / rec.raw.filename();
    fs::copy_file(rec.raw, raw);
    const std::string quillomat = std::string(QUILLOMAT_PATH);
    const std::string cli = (testpaths::BinaryDir() / "processing_app" / "quillomat_cli").string();
    for (const std::string& program : {cli, quillomat}) {
        SCOPED_TRACE(program);
        fs::remove_all(out.Path() / "run");
        const std::string arguments =
            program == cli ? "-q --pulse " + nodetools::Quote(rec.pulse.string()) + " -t " +
                                 nodetools::Quote((out.Path() / "run").string()) + " " + nodetools::Quote(raw.string())
                           : "--folder " + nodetools::Quote(in.Path().string()) + " --target " +
                                 nodetools::Quote((out.Path() / "run").string()) + " --pulse " +
                                 nodetools::Quote(rec.pulse.string());
        const std::string command = "taskset -c " + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + " " +
                                    nodetools::Quote(program) + " " + arguments + " 2>&1";
        const std::string text = nodetools::RunCommand(command);
        EXPECT_NE(text.find("Initialized 2 processing Engines"), std::string::npos) << text;
    }
}

// Two recordings of one job whose outputs would be the same files - names that differ only in
// letter case, or one name in two folders that map to one place below the target: the first
// keeps its outputs, the second is refused and says whose outputs it would overwrite, and the
// exit status says that a recording was left without outputs. Each output holds the points of
// the recording it is named for, as that recording processed alone gives them.
TEST(QuillomatCliTest, RecordingsOfOneOutputNameNeverReplaceEachOthersOutputs)
{
    ScopedKvdRoot root;
    TempDir work;
    const fs::path pulse = work.Path() / "mf_pulse.bin";
    ASSERT_TRUE(jobtest::WritePulse(pulse));
    // Two recordings of different points: another noise and another gain.
    const fs::path first = work.Path() / "first.raw", second = work.Path() / "second.raw";
    ASSERT_TRUE(jobtest::WriteTankRecording(first, 1, 2.0));
    ASSERT_TRUE(jobtest::WriteTankRecording(second, 2, 1.5));
    const std::string common = "-q -j 2 --min-range 0.5 --max-range 15 --pulse " + nodetools::Quote(pulse.string());

    // What each gives processed alone.
    std::vector<uint8_t> alone[2][2];  // recording, _u/_s
    for (int i = 0; i < 2; ++i) {
        const fs::path ref = work.Path() / ("ref" + std::to_string(i));
        std::string text;
        ASSERT_EQ(RunCli(common + " -t " + nodetools::Quote(ref.string()) + " " +
                             nodetools::Quote((i == 0 ? first : second).string()),
                         &text),
                  0)
            << text;
        const std::string stem = i == 0 ? "first" : "second";
        alone[i][0] = jobtest::LasPointRecords(ref / (stem + "_u.las"));
        alone[i][1] = jobtest::LasPointRecords(ref / (stem + "_s.las"));
        ASSERT_FALSE(alone[i][0].empty()) << text;
    }
    ASSERT_NE(alone[0][0], alone[1][0]) << "the two recordings must give other points";

    struct Case {
        const char* name;
        const char* recordings[2];  // below in/: the first gets first.raw's bytes, the second second.raw's
        bool withSource;            // -s in: outputs keep the recordings' places below it
        const char* outputs[2];     // below the target: each recording's outputs (null: refused)
    } cases[] = {
        {"names that differ in case", {"scan.raw", "scan.RAW"}, false, {"scan", nullptr}},
        {"names that differ in case, the other order", {"scan.RAW", "scan.raw"}, false, {"scan", nullptr}},
        {"one name in two folders", {"a/scan.raw", "b/scan.raw"}, false, {"scan", nullptr}},
        {"one name in two folders kept apart below the target", {"a/scan.raw", "b/scan.raw"}, true,
         {"a/scan", "b/scan"}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = work.Path() / ("in" + std::to_string(run)), out = work.Path() / ("out" + std::to_string(run));
        ++run;
        fs::path recordings[2];
        for (int i = 0; i < 2; ++i) {
            recordings[i] = in / c.recordings[i];
            fs::create_directories(recordings[i].parent_path());
            fs::copy_file(i == 0 ? first : second, recordings[i]);
        }
        std::string text;
        const int status = RunCli(common + (c.withSource ? " -s " + nodetools::Quote(in.string()) : std::string()) +
                                      " -t " + nodetools::Quote(out.string()) + " " +
                                      nodetools::Quote(recordings[0].string()) + " " +
                                      nodetools::Quote(recordings[1].string()),
                                  &text);
        const bool refused = c.outputs[1] == nullptr;
        EXPECT_EQ(status, refused ? 3 : 0) << text;
        const std::string refusal = recordings[1].string() + ": refused: its outputs would overwrite those of " +
                                    recordings[0].string() + "; no outputs written";
        EXPECT_EQ(text.find(refusal) != std::string::npos, refused) << text;
        int completions = 0;
        for (size_t at = text.find(" Processing Complete!"); at != std::string::npos;
             at = text.find(" Processing Complete!", at + 1))
            ++completions;
        EXPECT_EQ(completions, refused ? 1 : 2) << "the refused recording is not processed\n" << text;
        for (int i = 0; i < 2; ++i) {
            if (!c.outputs[i])
                continue;
            EXPECT_EQ(jobtest::LasPointRecords(out / (std::string(c.outputs[i]) + "_u.las")), alone[i][0])
                << c.outputs[i] << ": another recording's points\n" << text;
            EXPECT_EQ(jobtest::LasPointRecords(out / (std::string(c.outputs[i]) + "_s.las")), alone[i][1])
                << c.outputs[i] << "\n" << text;
        }
    }
}

// A later job does not write over outputs another recording made, as the target records: one
// whose name differs only in letter case, or of the same name in another folder, is refused and
// names the maker; the maker itself may make its outputs again.
TEST(QuillomatCliTest, ALaterJobKeepsTheOutputsAnotherRecordingMade)
{
    ScopedKvdRoot root;
    TempDir work;
    const fs::path pulse = work.Path() / "mf_pulse.bin";
    ASSERT_TRUE(jobtest::WritePulse(pulse));
    const fs::path maker = work.Path() / "in" / "scan.raw";
    fs::create_directories(maker.parent_path());
    ASSERT_TRUE(jobtest::WriteTankRecording(maker, 1, 2.0));
    const std::string common = "-q -j 2 --min-range 0.5 --max-range 15 --pulse " + nodetools::Quote(pulse.string());
    const struct {
        const char* later;  // below the work folder
        bool refused;
    } cases[] = {
        {"in/scan.RAW", true},
        {"in/Scan.raw", true},
        {"elsewhere/scan.raw", true},
        {"in/scan.raw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        const fs::path out = work.Path() / "out";
        fs::remove_all(out);
        std::string text;
        ASSERT_EQ(RunCli(common + " -t " + nodetools::Quote(out.string()) + " " + nodetools::Quote(maker.string()), &text), 0)
            << text;
        const std::vector<uint8_t> made = jobtest::LasPointRecords(out / "scan_u.las");
        ASSERT_FALSE(made.empty()) << text;
        const fs::path later = work.Path() / c.later;
        if (later != maker) {
            fs::create_directories(later.parent_path());
            fs::remove(later);
            ASSERT_TRUE(jobtest::WriteTankRecording(later, 2, 1.5));
        }
        text.clear();
        const int status = RunCli(common + " -t " + nodetools::Quote(out.string()) + " " + nodetools::Quote(later.string()), &text);
        EXPECT_EQ(status, c.refused ? 3 : 0) << text;
        const std::string refusal = later.string() + ": refused: its outputs would overwrite those of " + maker.string() +
                                    ", which made them; no outputs written";
        EXPECT_EQ(text.find(refusal) != std::string::npos, c.refused) << text;
        EXPECT_EQ(text.find(" Processing Complete!") != std::string::npos, !c.refused) << text;
        EXPECT_EQ(jobtest::LasPointRecords(out / "scan_u.las"), made) << "written over\n" << text;
        if (later.stem() != maker.stem()) {
            EXPECT_FALSE(fs::exists(out / (later.stem().string() + "_u.las"))) << text;
        }
    }
}

TEST(QuillomatCliTest, MissingOutputsGiveAFailingStatus)
{
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir out, elsewhere;
    std::string text;
    // A source folder the recording does not lie in: no output path can be formed.
    EXPECT_EQ(RunCli("-q -j 1 --pulse " + nodetools::Quote(rec.pulse.string()) + " -s " +
                      nodetools::Quote(elsewhere.Path().string()) + " -t " + nodetools::Quote(out.Path().string()) +
                      " " + nodetools::Quote(rec.raw.string()),
                  &text),
              3)
        << text;
    EXPECT_EQ(RunCli("-t " + nodetools::Quote(out.Path().string()) + " " + nodetools::Quote(rec.raw.string()) +
                  " --pulse " + nodetools::Quote((out.Path() / "none.bin").string())),
              1);
    // Bad options end with 2, as in every tool; --help is no failure.
    EXPECT_EQ(RunCli("--bogus"), 2);
    EXPECT_EQ(RunCli("-t " + nodetools::Quote(out.Path().string()) + " --max-range 1 --min-range 5 " +
                     nodetools::Quote(rec.raw.string())),
              2);
    EXPECT_EQ(RunCli("--help"), 0);
}

}  // namespace

// The three processing programs answer their command lines as every tool does, with no display:
// --help on standard output with 0; anything refused in one line on standard error that names
// it, with 2 (an unknown option named before the required arguments it leaves missing).
// The folder pass reads Quillomi.cfg: a file that cannot be the settings (cut short, empty) is
// said, naming it, with what the run does instead; a whole file and no file at all (none saved
// yet) are not.
TEST(QuillomatCliTest, SettingsThatCannotBeReadAreSaidNamingTheFile)
{
    const struct {
        const char* name;
        std::size_t keep;  // bytes of a whole settings file kept; SIZE_MAX: no file
        const char* said;  // after the file's path; empty: nothing said of it
    } cases[] = {
        {"cut", 400, " holds 400 bytes, not the 798 of the settings: the run uses the default settings"},
        {"empty", 0, " holds 0 bytes, not the 798 of the settings: the run uses the default settings"},
        {"whole", 798, ""},
        {"none", SIZE_MAX, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path folder = root.Path() / "recordings";
        fs::create_directories(folder);
        const fs::path cfg = root.Path() / "C" / "KVD" / "CFG" / "Quillomi.cfg";
        fs::create_directories(cfg.parent_path());
        if (c.keep != SIZE_MAX) {
            ProcessingSettings settings{};
            ReadControls(DefaultControls(), settings);
            ASSERT_EQ(WriteSettingsFile(cfg, settings), "");
            fs::resize_file(cfg, c.keep);
        }
        const fs::path pulse = root.Path() / "mf_pulse.bin";
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(pulse));
        const ProgramRun run = RunWithKvdRoot("timeout", "300 " + nodetools::Quote(QUILLOMAT_PATH) + " --folder " +
                                                             nodetools::Quote(folder.string()) + " --pulse " +
                                                             nodetools::Quote(pulse.string()) + " --engines 1",
                                              root.Path());
        EXPECT_EQ(run.exitCode, 0) << run.output;
        if (*c.said) {
            EXPECT_NE(run.output.find("Quillomat: " + cfg.string() + c.said + "\n"), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(run.output.find("Quillomat: " + cfg.string()), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("default settings"), std::string::npos) << run.output;
        }
        EXPECT_EQ(run.output.find("settings of " + cfg.string()) != std::string::npos, c.keep == 798) << run.output;
    }
}

TEST(QuillomatCliTest, HelpAndRefusalsAreAnsweredAsInEveryTool)
{
    TempDir root;
    const fs::path bin = testpaths::BinaryDir() / "processing_app";
    const std::string folder = nodetools::Quote(root.Path().string());
    const struct {
        const char* program;
        std::string arguments;
        int exit;
        const char* named;  // in the one line on standard error; none for --help
    } cases[] = {
        {"Quillomat", "--help", 0, nullptr},
        {"Quillomat", "--bogus", 2, "--bogus"},
        {"Quillomat", "--folder " + folder + " --bogus", 2, "--bogus"},
        {"Quillomat", "--folder", 2, "--folder"},
        {"Quillomat", "--folder " + folder + " -j 999", 2, "--engines"},
        {"quillomat_cli", "--help", 0, nullptr},
        {"quillomat_cli", "--bogus", 2, "--bogus"},
        {"quillomat_cli", "-t " + folder, 2, "recordings"},
        {"kvd_point_summary", "--help", 0, nullptr},
        {"kvd_point_summary", "--bogus", 2, "--bogus"},
        {"kvd_point_summary", "missing.las", 2, "missing.las"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
        const TerminalRun run = RunWithoutDisplay((bin / c.program).string(), c.arguments, root.Path());
        EXPECT_EQ(run.exitCode, c.exit) << run.out << run.err;
        if (!c.named) {
            EXPECT_NE(run.out.find("Usage"), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    }
}
