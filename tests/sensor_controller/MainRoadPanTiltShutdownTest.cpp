// Shutdown with a pan-tilt unit powered: its driver switches the rotator line off through the
// scanner as it stops, so the drivers must go before the scanner does, and they stop the motors
// while the unit still has its supply, so the end does not wait on a unit that cannot answer.
// The dev build's address sanitizer turns a driver reaching a destroyed scanner into a failed
// exit with its report.
#include "sensor_controller/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <csignal>
#include <cstdio>

namespace mainroad {
namespace {

struct EndCase {
    const char* name;
    bool ctrlC;  // otherwise the shutdown command, after which the topside closes its links
};

class PanTiltPoweredEnd : public MainRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PanTiltPoweredEnd, EndsInOrderWithinTenSeconds)
{
    // The pauses of the teardown and the unit's exchanges at their real length.
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    // Command 15 with "on" probes COM8, selects the simulated unit's driver and powers it.
    ECCmd power;
    power.CommandId = 15;
    power.OnOff = 1;
    ECCmdPacket packet;
    packet.SetCommand(power);
    ASSERT_TRUE(client->Send(packet));
    ASSERT_TRUE(watch->Until(
        [&] {
            return watch->status.PanTiltModel != PANTILT_MODEL_NONE &&
                   (watch->status.PanTiltStatus & PANTILT_POWERED) != 0 &&
                   (watch->status.PanTiltStatus & PANTILT_INITIALISED) != 0;
        },
        120s))
        << int(watch->status.PanTiltModel) << " " << int(watch->status.PanTiltStatus) << "\n"
        << watch->Dump() << controller.Output();

    const auto endAt = std::chrono::steady_clock::now();
    if (GetParam().ctrlC) {
        controller.Signal(SIGINT);
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(12));
        ASSERT_TRUE(client->WaitSent(5s));
        client->Close();
    }
    // The teardown proper runs from "Shutting Down EC..." to the exit.
    const bool tearingDown = controller.WaitForOutput("Shutting Down EC...", 60s);
    const auto teardownAt = std::chrono::steady_clock::now();
    const auto code = controller.WaitForExit(120s);
    const auto exitAt = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(exitAt - endAt);
    const auto teardown = std::chrono::duration_cast<std::chrono::milliseconds>(exitAt - teardownAt);
    const std::string out = controller.Output();
    ASSERT_TRUE(tearingDown) << out;
    ASSERT_TRUE(code.has_value()) << out;
    std::printf("[ figure   ] %s with the pan-tilt powered: ended after %lld ms, %lld ms of them after "
                "\"Shutting Down EC...\"\n",
                GetParam().name, static_cast<long long>(took.count()), static_cast<long long>(teardown.count()));
    EXPECT_EQ(*code, 0) << out;
    // Ctrl+C is the operator's way out on the sensor's console; the command also powers off.
    if (GetParam().ctrlC) {
        EXPECT_LT(took, 10s) << out;
    }
    // Either way the teardown itself stays well inside that bound: its fixed pauses and the
    // unit's stop take about 5 s; the seconds that went to waiting for sockets to settle and to
    // a second wind-down of a laser that was not on are gone.
    EXPECT_LT(teardown, 6500ms) << out;
    EXPECT_NE(out.find("Shut Down Complete"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error reading command"), std::string::npos) << out;
    // A deliberate end is no lost link.
    EXPECT_EQ(out.find("Communications lost"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Ends, PanTiltPoweredEnd,
                         ::testing::Values(EndCase{"ctrl_c", true}, EndCase{"shutdown_command", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
