// Fenwel's command line as a user types it: it takes no arguments, so anything but --help is
// refused with exit status 2 before a window is opened (it used to be ignored).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

namespace {

TEST(FenwelCommandLine, AnythingButHelpIsRefusedBeforeTheWindowOpens) {
    struct Case {
        const char* arguments;
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"--bogus", 2, "--bogus refused"},
        {"survey.txt", 2, "survey.txt refused"},
        {"--help", 0, "takes no arguments"},
        {"-h", 0, "usage: Fenwel"},
    };
    // A platform plugin that does not exist: a run that got as far as the window fails at once
    // instead of waiting in the dialog. (This process's own application is made already.)
    const std::string previous = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    setenv("QT_QPA_PLATFORM", "kvd-no-such-platform", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        TempDir root;
        const ProgramRun run =
            RunWithKvdRoot(FENWEL_PATH, std::string(c.arguments) + " </dev/null", root.Path(), "fenwel.log");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    if (previous.empty())
        unsetenv("QT_QPA_PLATFORM");
    else
        setenv("QT_QPA_PLATFORM", previous.c_str(), 1);
}

}  // namespace
