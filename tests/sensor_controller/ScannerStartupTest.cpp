// The real EC-QX on the simulated sensor head: the scanner's power-up order on the board, the
// loop-back probe and the matched-filter template written where the processing reads it.
#include "tests/sensor_controller/ControllerProcess.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

// The template comes with the parameter files (as scripts/sim-sensor provides it); the start-up
// reads it and leaves it as it is.
TEST(ScannerStartupTest, SimulatedHeadStartsWithBoardDOnTheProvidedTemplate)
{
    TempDir root;
    ControllerProcess controller{root.Path()};
    WriteGoodParameterFiles(root.Path());
    const auto pulse = root.Path() / "D" / "KVD" / "CFG" / "mf_pulse.bin";
    ASSERT_TRUE(std::filesystem::exists(pulse));
    ASSERT_TRUE(controller.Start());
    FakeGui gui;
    ASSERT_TRUE(gui.Connect(controller.BasePort(), 60s)) << controller.Output();
    std::vector<std::string> texts;
    ASSERT_TRUE(gui.WaitForText("Successful Sensor Initialization", 120s, &texts)) << controller.Output();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Power Board Version: D"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Initializing the IO ..."), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Initializing Electronics ..."), texts.end());
    EXPECT_TRUE(std::filesystem::exists(pulse));
    EXPECT_EQ(std::filesystem::file_size(pulse), 800u);
    controller.Signal(SIGINT);
    EXPECT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();
}

}  // namespace
