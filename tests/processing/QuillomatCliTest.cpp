// The headless front end as a program: a recording in, the _u/_s KLR and LAS files and one E57
// file out, and an exit status that says when something is missing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/processing/ProcessingPipelineFixture.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

// Runs the program through the shell with its error stream joined to its output, so a failed check
// can print both. The shell splits the arguments, so callers must quote paths themselves. Returns
// the exit status, or -1 when the pipe can't be opened or the command doesn't exit normally.
int RunCli(const std::string& arguments, std::string* output = nullptr)
{
    const fs::path program = testpaths::BinaryDir() / "processing" / "quillomat_cli";
    const std::string command = nodetools::Quote(program.string()) + " " + arguments + " 2>&1";
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    // Reading to the end comes before pclose: closing the pipe while the program still writes
    // could end it with SIGPIPE and change the status under test.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output)
        *output = text;
    // pclose returns a wait status, not the exit code; without WEXITSTATUS an exit with 3 would
    // show up as 768 on Linux.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QuillomatCliTest, ARecordingBecomesKlrLasAndOneE57File)
{
    const auto& rec = pipeline_test::TankRecording();
    ASSERT_FALSE(rec.raw.empty());
    ScopedKvdRoot root;
    TempDir out;
    std::string text;
    // The range gate and the two peaks repeat the usual parameters of the pipeline tests.
    const int status = RunCli("-q -j 2 --min-range 0.5 --max-range 15 --peaks 2 --pulse " +
                               nodetools::Quote(rec.pulse.string()) + " -t " + nodetools::Quote(out.Path().string()) +
                               " " + nodetools::Quote(rec.raw.string()),
                           &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(" Processing Complete!"), std::string::npos) << text;
    for (const char* ending : {"_u.KLR", "_s.KLR", "_u.las", "_s.las", ".e57"})
        EXPECT_TRUE(fs::exists(out.Path() / (std::string("0315_1200") + ending))) << ending;
    // The loop above proves that the five files exist; the count proves that nothing else was left
    // beside them. A leftover such as x.las.part has the extension .part and is named by the check
    // inside the loop.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(out.Path())) {
        ++files;
        EXPECT_EQ(entry.path().extension().string().find("part"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 5);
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
    // A pulse file that doesn't exist gives status 1, distinct from the 3 above for outputs that
    // could not be formed.
    EXPECT_EQ(RunCli("-t " + nodetools::Quote(out.Path().string()) + " " + nodetools::Quote(rec.raw.string()) +
                  " --pulse " + nodetools::Quote((out.Path() / "none.bin").string())),
              1);
    // Bad options end with 2, as in every tool; --help is no failure.
    EXPECT_EQ(RunCli("--bogus"), 2);
    // A minimum of 5 above a maximum of 1 leaves no range at all and counts as a bad option, with
    // the same status as an unknown one.
    EXPECT_EQ(RunCli("-t " + nodetools::Quote(out.Path().string()) + " --max-range 1 --min-range 5 " +
                     nodetools::Quote(rec.raw.string())),
              2);
    EXPECT_EQ(RunCli("--help"), 0);
}

}  // namespace
