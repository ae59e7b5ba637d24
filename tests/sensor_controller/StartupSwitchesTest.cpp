/*
 * Checks the startup switch reader by writing sample texts to a temporary file and comparing the
 * three flags it sets, and tests the helper that finds where a keyword starts.
 */
#include "sensor_controller/StartupSwitches.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct SwitchCase {
    const char* name;
    const char* file;  // nullptr: no file
    bool tempComp;
    bool digCal;
    bool printCfg;
};

class StartupSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StartupSwitchTest, AppliesTheSwitchFile)
{
    const SwitchCase& c = GetParam();
    TempDir dir;
    const auto path = dir.Path() / "ec_startup.txt";
    // A null text leaves the file absent, while an empty one creates an empty file. The unnamed
    // stream closes at the end of the statement, before the reader opens the path.
    if (c.file)
        std::ofstream(path) << c.file;
    // Each flag starts opposite to its default, so a reader that leaves one untouched fails.
    bool tempComp = false, digCal = false, printCfg = true;  // the reader sets the defaults
    ReadStartupSwitches(path, tempComp, digCal, printCfg);
    EXPECT_EQ(tempComp, c.tempComp);
    EXPECT_EQ(digCal, c.digCal);
    EXPECT_EQ(printCfg, c.printCfg);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSwitchTest,
    ::testing::Values(
        SwitchCase{"no_file", nullptr, true, true, false},
        SwitchCase{"empty_file", "", true, true, false},
        SwitchCase{"comment_line", "/NOTEMPCOMP\n  // NODIGCAL\n", true, true, false},
        SwitchCase{"leading_blanks_and_comment", "   NOTEMPCOMP   / no temperature compensation\n", false, true, false},
        SwitchCase{"longer_word", "NODIGCALIBRATION\n", true, false, false},
        SwitchCase{"all_three", "NOTEMPCOMP\nNODIGCAL\nPRINTCFG\n", false, false, true},
        SwitchCase{"case_matters", "notempcomp\n", true, true, false},
        SwitchCase{"other_lines_ignored", "HELLO\n\n\t*NODIGCAL\n", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is an index; without a match it is the text's length, as in the last case.
TEST(SkipToKeyword, FindsTheFirstLetterOrDigitOrTheComment)
{
    EXPECT_EQ(SkipToKeyword("  KEY"), 2u);
    EXPECT_EQ(SkipToKeyword("*-9x"), 2u);
    EXPECT_EQ(SkipToKeyword("  / KEY"), 2u);
    EXPECT_EQ(SkipToKeyword("   "), 3u);
}

}  // namespace
