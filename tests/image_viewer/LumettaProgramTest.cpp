// Lumetta started where no window system can be reached: one line on standard error that names
// the program and says so, exit status 1, never an abort.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"

namespace {

TEST(LumettaProgram, WithoutADisplaySaysSoOnOneLineInsteadOfAborting)
{
    TempDir dir;
    // Qt's own choice of platform, and the X11 one named.
    for (const std::string& how : {std::string("'" LUMETTA_PATH "'"), std::string("QT_QPA_PLATFORM=xcb '" LUMETTA_PATH "'")}) {
        SCOPED_TRACE(how);
        const TerminalRun run = RunWithoutDisplay("/usr/bin/env", how, dir.Path());
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind("Lumetta: no window system could be reached", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("DISPLAY is not set"), std::string::npos) << run.err;
    }
}

}  // namespace
