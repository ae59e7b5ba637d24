// The real EC-QX's command line, its refusal of bad settings and the console log it keeps.
#include "tests/sensor_controller/ControllerProcess.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

using namespace std::chrono_literals;

namespace {

// No signal is sent here: with --help the child must end by itself with code 0. The output is
// taken after the exit, so the checks see all of it.
TEST(ControllerCommandLine, HelpPrintsUsageAndSettingsAndStartsNothing)
{
    TempDir root;
    ControllerProcess controller(root.Path());
    controller.SetArguments({"--help"});
    ASSERT_TRUE(controller.Start());
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(*code, 0);
    const std::string out = controller.Output();
    // rfind with position 0 can match only at the very start, so a result of 0 means nothing is
    // printed ahead of the usage line.
    EXPECT_EQ(out.rfind("Usage: EC-QX [--help]\n", 0), 0u) << out;
    for (const char* word : {"KVD_ROOT", "KVD_EC_BASE_PORT", "KVD_TIME_SCALE", "KVD_SIM_PANTILT", "params_ec.cfg",
                             "kvd_scan_client --write-default-config", "LaserLog_NNNN.txt", "EC-QX_MMDDYYYY_HHMMSS.log"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_EQ(out.find("Booting"), std::string::npos) << out;
    // A normal run keeps its console log under D/KVD/LOG in this root, so a missing D shows that
    // the help path ends before the log is opened.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "D")) << "nothing is written";
}

TEST(ControllerCommandLine, UnknownArgumentIsRefused)
{
    TempDir root;
    ControllerProcess controller(root.Path());
    controller.SetArguments({"--port=7"});
    ASSERT_TRUE(controller.Start());
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    // The whole output is compared, so a banner or a second message would fail the test as well.
    // Exit code 2 is also what a refused setting gives.
    EXPECT_EQ(controller.Output(), "EC-QX: unknown argument --port=7 (EC-QX --help shows the usage)\n");
}

// name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores. The other three fields are joined into the text looked for, such as
// "KVD_TIME_SCALE=51 refused: a factor from 1 to 50 is expected"; message may be just the
// beginning of the explanation.
struct RefusedSetting {
    const char* name;
    const char* variable;
    const char* value;
    const char* message;
};

class RefusedSettingTest : public ::testing::TestWithParam<RefusedSetting> {};

TEST_P(RefusedSettingTest, IsRefusedWithTheValidValuesBeforeAnythingStarts)
{
    const RefusedSetting& c = GetParam();
    TempDir root;
    ControllerProcess controller(root.Path());
    controller.SetEnvironment(c.variable, c.value);
    ASSERT_TRUE(controller.Start());
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(*code, 2);
    const std::string out = controller.Output();
    EXPECT_NE(out.find(std::string(c.variable) + "=" + c.value + " refused: " + c.message), std::string::npos) << out;
    EXPECT_NE(out.find("EC-QX not started (EC-QX --help lists the settings)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Booting"), std::string::npos) << out;
    EXPECT_EQ(out.find("Simulated time runs"), std::string::npos) << out;
}

// The values sit at the edges of what is accepted. 10x begins with a valid number, so the whole
// string has to parse; ss250 differs from a model name in case alone. The controller listens on
// base, base + 1 and base + 2, so 65534 would need port 65536 and the highest base is 65533, while
// the single CTD port may go up to 65535.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettingTest,
    ::testing::Values(
        RefusedSetting{"scale_word", "KVD_TIME_SCALE", "fast", "a factor from 1 to 50 is expected"},
        RefusedSetting{"scale_below_one", "KVD_TIME_SCALE", "0.5", "a factor from 1 to 50 is expected"},
        RefusedSetting{"scale_above_fifty", "KVD_TIME_SCALE", "51", "a factor from 1 to 50 is expected"},
        RefusedSetting{"scale_with_letters", "KVD_TIME_SCALE", "10x", "a factor from 1 to 50 is expected"},
        RefusedSetting{"unknown_pan_tilt", "KVD_SIM_PANTILT", "SS999",
                       "the models are SS250, SS260, SS350, SS360, SS250MKII, SS350MKII"},
        RefusedSetting{"pan_tilt_lower_case", "KVD_SIM_PANTILT", "ss250", "the models are"},
        RefusedSetting{"base_port_too_high", "KVD_EC_BASE_PORT", "65534", "a port from 1 to 65533 is expected"},
        RefusedSetting{"ctd_port_word", "KVD_EC_CTD_PORT", "ctd", "a port from 1 to 65535 is expected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControllerConsoleLog, ConsoleIsKeptAsATimestampedLogUnderKvdRoot)
{
    TempDir root;
    ControllerProcess controller(root.Path());
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(controller.WaitForOutput("Attemping Ethernet connection to the Control GUI...", 60s))
        << controller.Output();
    // The signal waits until the controller is looking for the GUI, so the log gets both the
    // start-up lines and the shutdown lines checked below.
    controller.Signal(SIGINT);
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    // The console itself is unchanged.
    EXPECT_NE(controller.Output().find("\nKorvalunith Embedded Controller, Version 4.8\n"), std::string::npos);

    // Files with other extensions are passed over; exactly one .log file may exist after one run.
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path() / "D" / "KVD" / "LOG"))
        if (entry.path().extension() == ".log")
            logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex(R"(EC-QX_\d{8}_\d{6}\.log)")))
        << logs[0];
    std::ifstream in(logs[0]);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    const std::string stamp = R"(\d\d:\d\d:\d\d\.\d\d\d )";
    // Each text must fill a whole log line behind a stamp such as "12:34:56.789 ". The inner
    // regex_replace escapes the dots, turning 4.8 into 4\.8, so that they match literally; a text
    // with other special regex characters would need more escaping.
    for (const char* line : {"Korvalunith Embedded Controller, Version 4.8", "Attemping Ethernet connection to the Control GUI...",
                             "Soft Shut Down!", "Shut Down Complete!"})
        EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + std::regex_replace(line, std::regex(R"([.])"), R"(\.)") + "\n")))
            << line << "\n" << log;
}

}  // namespace
