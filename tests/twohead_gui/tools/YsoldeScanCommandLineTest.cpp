// ysolde_scan on a terminal without a display: --help answers on standard output, a refused
// command line is one line on standard error that names what was wrong, with exit status 2.
#include <gtest/gtest.h>

#include "tests/support/CommandLineCases.h"
#include "tests/support/TempDir.h"

namespace {

TEST(YsoldeScanCommandLine, HelpOnStandardOutputAndARefusalInOneLine)
{
    TempDir root;
    const CommandLineCase cases[] = {
        {"--help", 0, "--head1-ports"},
        {"-h", 0, "--head1-ports"},
        {"--bogus", 2, "--bogus"},
        {"--data", 2, "--data"},
        {"--data x --seconds 0", 2, "--seconds"},
        {"--data x --timeout soon", 2, "--timeout"},
        {"--data x extra", 2, "extra"},
    };
    ExpectCommandLineAnswers(YSOLDE_SCAN_PATH, cases, root.Path());
}

}  // namespace
