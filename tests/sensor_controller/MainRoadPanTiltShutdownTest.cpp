// Shutdown with a pan-tilt unit powered: its driver switches the rotator line off through the
// scanner as it stops, so the drivers must go before the scanner does. The dev build's address
// sanitizer turns a driver reaching a destroyed scanner into a failed exit with its report.
#include "sensor_controller/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"

namespace mainroad {
namespace {

TEST_F(MainRoad, ShutdownWithThePanTiltPoweredEndsInOrder)
{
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
                   (watch->status.PanTiltStatus & PANTILT_POWERED) != 0;
        },
        120s))
        << int(watch->status.PanTiltModel) << " " << int(watch->status.PanTiltStatus) << "\n"
        << watch->Dump() << controller.Output();

    ASSERT_NO_FATAL_FAILURE(Command(12));
    const auto code = controller.WaitForExit(60s);
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << out;
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete"), std::string::npos) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

}  // namespace
}  // namespace mainroad
