// ruve itself on a terminal without a display: it takes no arguments; --help answers on standard
// output and any argument is named on one line of standard error with exit status 2, before a
// window system is needed.
#include <gtest/gtest.h>

#include "tests/support/CommandLineCases.h"
#include "tests/support/TempDir.h"

namespace {

TEST(RuveProgram, AnswersHelpAndRefusesAnArgumentWithoutADisplay)
{
    TempDir root;
    const CommandLineCase cases[] = {
        {"--help", 0, "usage: ruve"},
        {"-h", 0, "usage: ruve"},
        {"--bogus", 2, "--bogus"},
        {"scan.las", 2, "scan.las"},
        {"--help --bogus", 2, "--help"},
    };
    ExpectCommandLineAnswers(RUVE_PATH, cases, root.Path());
}

}  // namespace
