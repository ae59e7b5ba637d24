// The simulated sensor's file makers as the scripts and users call them: an option they do not
// know is refused with exit status 2 and writes nothing (make_mf_pulse once took "--bogus" for
// the name of the file to write).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// As a user runs it from a shell in `folder` (KVD_ROOT there too); output caught in tool.log.
ProgramRun RunInFolder(const std::string& program, const std::string& arguments, const std::filesystem::path& folder) {
    const std::string dir = "'" + folder.string() + "'";
    const std::string command = "cd " + dir + " && KVD_ROOT=" + dir + " '" + program + "' " + arguments +
                                " > tool.log 2>&1";
    const int status = std::system(command.c_str());
    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(folder / "tool.log");
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

struct ToolCase {
    const char* name;
    std::string program;
    std::string arguments;
    int exitCode;
    const char* says;  // what the output must name
};

TEST(DeviceTools, CommandLinesAreCheckedBeforeAnythingIsWritten) {
    // File arguments are named inside the case's folder; "@" stands for it.
    const std::vector<ToolCase> cases = {
        {"make_mf_pulse unknown option", MAKE_MF_PULSE_PATH, "--bogus", 2, "--bogus"},
        {"make_mf_pulse two files", MAKE_MF_PULSE_PATH, "@/a.bin @/b.bin", 2, "usage"},
        {"make_mf_pulse help", MAKE_MF_PULSE_PATH, "--help", 0, "usage"},
        {"make_synthetic_raw unknown option", MAKE_SYNTHETIC_RAW_PATH, "--bogus @/out.raw", 2, "--bogus"},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::string arguments = c.arguments;
        for (size_t at = arguments.find('@'); at != std::string::npos; at = arguments.find('@'))
            arguments.replace(at, 1, "'" + root.Path().string() + "'");
        // The programs run in the case's folder, so a mistaken relative output lands there too.
        const ProgramRun run = RunInFolder(c.program, arguments, root.Path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path()))
            if (entry.path().filename() != "tool.log") written.push_back(entry.path().string());
        EXPECT_TRUE(written.empty()) << "written: " << written.front();
    }
}

// On a terminal: --help is the usage on standard output with status 0; a refusal is one line on
// standard error that names what was refused.
TEST(DeviceTools, HelpOnStandardOutputAndARefusalInOneLine) {
    for (const char* program : {MAKE_MF_PULSE_PATH, MAKE_SYNTHETIC_RAW_PATH}) {
        SCOPED_TRACE(program);
        TempDir root;
        const TerminalRun help = RunWithoutDisplay(program, "--help", root.Path());
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_NE(help.out.find("usage: "), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
        const TerminalRun bad = RunWithoutDisplay(program, "--bogus", root.Path());
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(NonEmptyLines(bad.err), 1) << bad.err;
        EXPECT_NE(bad.err.find("--bogus"), std::string::npos) << bad.err;
    }
}

}  // namespace
