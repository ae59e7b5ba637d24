// The window programs' command lines as a user types them: --help answers on any terminal, and
// an option or argument a program does not take is refused with exit status 2 before a window
// opens (Fenwel, Tarvo_Test and Lumetta used to ignore them and open their windows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"

namespace {

// Fenwel, Tarvo_Test, Lumetta and Ysolde check their command line before Qt looks for a window system: they
// run here with a platform plugin that does not exist, so a run that got past the check fails
// at once. Tarnwick and Mirrolet let Qt take its own options first and run on the offscreen
// platform.
constexpr const char* kNoPlatform = "QT_QPA_PLATFORM=kvd-no-such-platform ";
constexpr const char* kOffscreen = "QT_QPA_PLATFORM=offscreen ";

struct Case {
    const char* environment;
    const char* name;
    std::string program;
    const char* arguments;
    int exitCode;
    const char* says;  // what the output must name
};

TEST(WindowPrograms, HelpAnswersAndAnythingUnknownIsRefusedBeforeAWindowOpens) {
    const std::vector<Case> cases = {
        {kNoPlatform, "Fenwel unknown option", FENWEL_PATH, "--bogus", 2, "--bogus refused"},
        {kNoPlatform, "Fenwel argument", FENWEL_PATH, "survey.txt", 2, "survey.txt refused"},
        {kNoPlatform, "Fenwel help", FENWEL_PATH, "--help", 0, "takes no arguments"},
        {kNoPlatform, "Tarvo_Test unknown option", TARVO_TEST_PATH, "--bogus", 2, "--bogus refused"},
        {kNoPlatform, "Tarvo_Test help", TARVO_TEST_PATH, "--help", 0, "KVD_COMn"},
        {kNoPlatform, "Lumetta unknown option", LUMETTA_PATH, "--bogus", 2, "--bogus is not an option"},
        {kNoPlatform, "Lumetta recording without a grab folder", LUMETTA_PATH, "a.raw", 2, "use Load File"},
        {kNoPlatform, "Lumetta help", LUMETTA_PATH, "-h", 0, "KVD_LUMETTA_GRAB"},
        {kOffscreen, "Tarnwick unknown option", TARNWICK_PATH, "--bogus", 2, "bogus"},
        {kNoPlatform, "Ysolde unknown option", YSOLDE_PATH, "--bogus", 2, "bogus"},
        {kOffscreen, "Mirrolet unknown option", MIRROLET_PATH, "--bogus", 2, "USAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const ProgramRun run = RunWithEnvironment(c.environment, c.program, std::string(c.arguments) + " < /dev/null", root.Path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
}

// Started where no window system can be reached, each window program says so on one line of
// standard error that starts with its name, and ends with exit status 1: Qt alone prints several
// lines and aborts (status 134). Qt's own choice of platform, and the X11 one named.
TEST(WindowPrograms, WithoutADisplayEachSaysSoOnOneLineInsteadOfAborting) {
    const std::vector<std::pair<const char*, std::string>> programs = {
        {"Fenwel", FENWEL_PATH},   {"Tarvo_Test", TARVO_TEST_PATH}, {"Lumetta", LUMETTA_PATH},
        {"Ysolde", YSOLDE_PATH},   {"Mirrolet", MIRROLET_PATH},     {"Quillomat", QUILLOMAT_PATH},
        {"Tarnwick", TARNWICK_PATH}, {"ruve", RUVE_PATH},         {"Pollenar", POLLENAR_PATH},
    };
    for (const auto& [name, program] : programs) {
        for (const char* platform : {"", "QT_QPA_PLATFORM=xcb "}) {
            SCOPED_TRACE(std::string(platform) + name);
            TempDir root;
            const TerminalRun run = RunWithoutDisplay("/usr/bin/env", std::string(platform) + "'" + program + "'", root.Path());
            EXPECT_EQ(run.signal, 0) << run.err;
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
            EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
            EXPECT_EQ(run.err.rfind(std::string(name) + ": no window system could be reached", 0), 0u) << run.err;
        }
    }
}

}  // namespace
