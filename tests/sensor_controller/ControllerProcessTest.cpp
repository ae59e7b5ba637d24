// End-to-end: the real EC-QX with its own KVD_ROOT and free loopback ports, the test playing
// the topside GUI.
#include "tests/sensor_controller/ControllerProcess.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>

using namespace std::chrono_literals;

namespace {

class ControllerProcessTest : public ::testing::Test {
protected:
    TempDir root;
    ControllerProcess controller{root.Path()};
};

TEST_F(ControllerProcessTest, BannerSwitchesWaitAndSoftShutdownOnCtrlC)
{
    WriteFile(root.Path() / "D" / "ec_startup.txt", "  NOTEMPCOMP / no compensation\n/NODIGCAL\n");
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(controller.WaitForOutput("Attemping Ethernet connection to the Control GUI...", 60s))
        << controller.Output();
    const std::string out = controller.Output();
    EXPECT_NE(out.find("\nKorvalunith Embedded Controller, Version 4.8\nBooting QX Sensor, stand by...\n\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("ec_startup.txt parameters:\n   TEMPCOMP = false\n   DIGCAL   = true\n\n"),
              std::string::npos) << out;

    // Nobody connects: the controller keeps waiting.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(controller.Output().find("Ethernet connection established"), std::string::npos);

    controller.Signal(SIGINT);
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(*code, 0);
    const std::string end = controller.Output();
    EXPECT_NE(end.find("Soft Shut Down!"), std::string::npos) << end;
    EXPECT_NE(end.find("Shutting Down EC..."), std::string::npos);
    EXPECT_NE(end.find("Shut Down Complete!"), std::string::npos);
    EXPECT_EQ(end.find("ERROR INITIALIZING"), std::string::npos);
    EXPECT_EQ(end.find("POWER OFF"), std::string::npos);
}

TEST_F(ControllerProcessTest, GuiReceivesStartupTextsAndKeepsGettingStatus)
{
    WriteGoodParameterFiles(root.Path());
    ASSERT_TRUE(controller.Start());
    FakeGui gui;
    ASSERT_TRUE(gui.Connect(controller.BasePort(), 60s)) << controller.Output();

    std::vector<std::string> texts;
    ASSERT_TRUE(gui.WaitForText("Successful Sensor Initialization", 120s, &texts)) << controller.Output();
    auto indexOf = [&](const std::string& text) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == text)
                return static_cast<int>(i);
        return -1;
    };
    const int established = indexOf("Ethernet connection established with Brennic");
    const int firmware = indexOf("Korvalunith QX Sensor, Firmware Version 04.08 ");
    const int serial = indexOf("QX Sensor: QX1-007");
    const int board = indexOf("Power Board Version: D");  // the simulated board has the loop-back
    ASSERT_GE(established, 0);
    EXPECT_LT(established, firmware);
    EXPECT_LT(firmware, serial);
    EXPECT_LT(serial, board);
    EXPECT_EQ(indexOf("Warning, Emergency Shutdown is disabled!"), -1);

    // The initialised flag is set just after that text is queued, so the status block of the
    // pass that sent the text may not carry it yet: the packets are timed from the first block
    // that does.
    const bool initialisedSeen = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto packet = gui.Receive(2s);
            if (packet && packet->type == 0x0D05 && packet->payload[12] == 1)
                return true;
        }
        return false;
    }();
    ASSERT_TRUE(initialisedSeen) << controller.Output();

    // Status packets keep coming; the block says the sensor is initialised. Their 150 ms period
    // is the Status Thread's, checked on the manual clock (StatusThreadTest): measured here in
    // wall time it would only measure how loaded the machine is.
    std::vector<ReceivedPacket> status;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && status.size() < 12) {
        auto packet = gui.Receive(30s);
        ASSERT_TRUE(packet.has_value()) << controller.Output();
        if (packet->type == 0x0D05)
            status.push_back(*packet);
    }
    ASSERT_EQ(status.size(), 12u);
    const ReceivedPacket& last = status.back();
    EXPECT_EQ(last.lengthField, 109);
    EXPECT_EQ(last.payload[0], 0x02);
    EXPECT_EQ(last.payload[1], 0x3D);
    EXPECT_EQ(last.payload[12], 1);   // initialised
    EXPECT_EQ(last.payload[6], 0);    // pan-tilt bits: idle, no unit (the rotator line is off)
    EXPECT_EQ(last.payload[7], 33);   // optics electronics initialised (simulated board on COM7)

    controller.Signal(SIGTERM);
    ASSERT_TRUE(gui.WaitForText("Shutting Down QX Sensor...", 30s)) << controller.Output();
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(controller.Output().find("POWER OFF"), std::string::npos) << controller.Output();
}

struct BadConfigCase {
    const char* name;
    const char* removeFile;      // file to delete, or nullptr
    bool dropSerial;             // remove the SENSOR_SERIAL_NUMBER line
    const char* expectedError;   // text the GUI must receive
};

class BadConfigTest : public ::testing::TestWithParam<BadConfigCase> {
protected:
    TempDir root;
    ControllerProcess controller{root.Path()};
};

TEST_P(BadConfigTest, EndsWithTheErrorTextsAndNoPowerOff)
{
    const BadConfigCase& c = GetParam();
    WriteGoodParameterFiles(root.Path(), c.dropSerial ? "" : "QX1-007");
    const auto cfg = root.Path() / "D" / "KVD" / "CFG";
    if (c.dropSerial)
        WriteFile(cfg / "factory_ec.cfg", [&] {
            std::ifstream in(cfg / "factory_ec.cfg");
            std::string line, kept;
            while (std::getline(in, line))
                if (line.rfind("SENSOR_SERIAL_NUMBER", 0) != 0)
                    kept += line + "\n";
            return kept;
        }());
    if (c.removeFile)
        std::filesystem::remove(cfg / c.removeFile);

    ASSERT_TRUE(controller.Start());
    FakeGui gui;
    ASSERT_TRUE(gui.Connect(controller.BasePort(), 60s)) << controller.Output();
    std::vector<std::string> texts;
    ASSERT_TRUE(gui.WaitForText("Shut Down Complete", 60s, &texts)) << controller.Output();
    auto has = [&](const std::string& fragment) {
        for (const std::string& t : texts)
            if (t.find(fragment) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has(c.expectedError));
    EXPECT_TRUE(has("ERROR: Reading Sensor CFG, params_ec.cfg - see previous errors"));
    EXPECT_TRUE(has("Unsuccessful Sensor Initialization"));
    EXPECT_TRUE(has("ERROR INITIALIZING QX Sensor"));
    EXPECT_TRUE(has("Shutting Down QX Sensor..."));
    EXPECT_FALSE(has("Successful Sensor Initialization") && !has("Unsuccessful"));

    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(*code, 0);
    const std::string out = controller.Output();
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("POWER OFF"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigTest,
    ::testing::Values(
        BadConfigCase{"missing_factory_file", "factory_ec.cfg", false, "ERROR: unable to open params file"},
        BadConfigCase{"missing_serial_number", nullptr, true,
                      "ERROR: Parameter: SENSOR_SERIAL_NUMBER is missing in Factory CFG file, Unable to continue"},
        BadConfigCase{"missing_params_file", "params_ec.cfg", false, "ERROR: unable to open params file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
