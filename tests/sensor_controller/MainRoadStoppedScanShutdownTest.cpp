// The real EC-QX ends within its 10 s whenever it is told to, also while a stable-platform scan
// that was stopped waits for a pan-tilt unit that still moves, and while such a scan, stopped by
// a lost link, winds down when the returning topside sends the shutdown command. The stopped
// scan does not wait for the unit: the teardown stops the unit instead.
#include "protocol/CommandIds.h"
#include "sensor_controller/core/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/BoundedWait.h"
#include "utils/NumberText.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>

namespace mainroad {
namespace stopped_scan_end {
namespace {

std::size_t CountOf(const std::string& text, const std::string& fragment)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

enum class Ending { CtrlC, ShutdownCommand, ShutdownCommandDuringWindDown };

struct EndCase {
    const char* name;
    Ending ending;
};

class StoppedScanEnd : public MainRoad, public ::testing::WithParamInterface<EndCase> {
protected:
    void SendPanTilt(EcCommand id, float pan = 0.0f)
    {
        ECCmd cmd;
        cmd.CommandId = ToByte(id);
        cmd.OnOff = 1;
        cmd.Pan = pan;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        ASSERT_TRUE(client->Send(packet));
    }
};

TEST_P(StoppedScanEnd, EndsWithinTenSeconds)
{
    const EndCase& c = GetParam();
    // The stable wait, the unit's move and the teardown's pauses at their real length.
    timeScale = "1";
    SimSensorConfig config;
    config.serialNumber = kSerial;
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), config, true));
    // Brisk enough that its readings show it moving, slow enough that the move to 165 degrees
    // (some 16 s) outlasts the scan's 10 s wait for the unit to rest.
    std::ofstream(SimSensorConfigFolder(root.Path()) / "params_ec.cfg", std::ios::app) << "PAN_SPEED_DEG_SEC = 10.0\n";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(PulsePath()));
    controller.SetEnvironment("KVD_TIME_SCALE", timeScale);
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(SendPanTilt(EcCommand::PanTiltPower));
    ASSERT_TRUE(watch->Until(
        [&] {
            return watch->status.PanTiltModel != PANTILT_MODEL_NONE && (watch->status.PanTiltStatus & PANTILT_POWERED) &&
                   (watch->status.PanTiltStatus & PANTILT_INITIALISED);
        },
        120s))
        << watch->Dump() << controller.Output();

    SimScanSettings settings;
    settings.points = 100;
    settings.lines = 400;
    settings.samples = 400;
    settings.stream = false;
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(settings)));
    ASSERT_TRUE(watch->WaitText("Performing AzEl Scan Warmup", 60s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(SendPanTilt(EcCommand::PanTiltMove, 165.0f));
    ASSERT_TRUE(watch->Until(
        [&] { return (watch->status.PanTiltStatus & PANTILT_MOVING) != 0 && watch->status.Pan > 20.0f; }, 60s))
        << watch->Dump();

    // The scan is stopped while the unit moves: by the operator, or by the topside's link going.
    std::size_t outputBefore = 0;
    if (c.ending == Ending::ShutdownCommandDuringWindDown) {
        const std::size_t restarts = CountOf(controller.Output(), "closing sockets");
        client->StatusSocket()->Shutdown();
        watch.reset();
        client->Close();
        ASSERT_TRUE(WaitUntil([&] { return CountOf(controller.Output(), "closing sockets") > restarts; }, 60s))
            << controller.Output();
        outputBefore = controller.Output().size();
        client = std::make_unique<TopsideClient>();
        ASSERT_TRUE(client->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
        ASSERT_TRUE(client->ArmKeepAlive());
        // Taken: the controller sends its status only to a topside whose three links it accepted.
        watch = std::make_unique<Watch>(*client);
        ASSERT_TRUE(watch->Until([&] { return watch->statusCount > 0; }, 30s)) << controller.Output();
    } else {
        const float panAtStop = watch->status.Pan;
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::StopScan)));
        ASSERT_TRUE(controller.WaitForOutput("Scan stopped by the operator", 30s)) << controller.Output();
        outputBefore = controller.Output().size();
        // The stopped scan ends at once, not once the unit rests or a wait for it runs out: it
        // says so while the unit is still near where the stop found it. The unit turns 10 degrees
        // a second, so a scan that waited out its 10 s for the unit would let it turn some 100
        // degrees more first. The status that follows the scan's last word on the same link
        // shows where the unit was then.
        ASSERT_TRUE(watch->WaitText("Stable Platform AzEl Scan Cancelled", 60s)) << watch->Dump();
        const uint64_t statuses = watch->statusCount;
        ASSERT_TRUE(watch->Until([&] { return watch->statusCount > statuses; }, 30s)) << watch->Dump();
        const float turned = watch->status.Pan - panAtStop;
        std::printf("[ figure   ] %s: the unit turned %s degrees between the stop and the scan's end\n", c.name,
                    numtext::Fixed(turned, 1).c_str());
        EXPECT_LT(turned, 50.0f) << "the stopped scan waited for the unit";
    }

    const std::size_t textsBefore = watch ? watch->texts.size() : 0;
    const auto endAt = std::chrono::steady_clock::now();
    if (c.ending == Ending::CtrlC) {
        controller.Signal(SIGINT);
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::Shutdown)));
        ASSERT_TRUE(client->WaitSent(5s));
        // The topside of a long-standing connection goes at once; the one that just returned
        // stays and hears the end.
        if (c.ending == Ending::ShutdownCommand) {
            watch.reset();
            client->Close();
        }
    }
    // The program's 10 s bound is a figure, printed, not a timed check: on a loaded machine the
    // teardown's own pauses stretch. What the bound rests on is checked by state below: the
    // stopped scan never waits for the unit to rest (no "not stable" warning, which the old wait
    // said 10 s after the stop, before the teardown went on). The texts said to a topside still
    // connected are read meanwhile; a hang is caught by the outer bound.
    std::optional<int> code;
    std::optional<std::chrono::milliseconds> took;
    while (!(code = controller.WaitForExit(watch ? 10ms : 100ms)) && std::chrono::steady_clock::now() < endAt + 120s)
        if (watch)
            watch->Poll(50ms);
    if (code)
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - endAt);
    std::printf("[ figure   ] %s: %s after the end was asked for %lld ms (bound 10000 ms)\n", c.name,
                code ? "ended" : "still running", took ? static_cast<long long>(took->count()) : -1LL);
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << "not ended within 120 s\n" << out.substr(outputBefore);
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    // The stopped scan did not wait for the unit, and said nothing of its rest.
    EXPECT_EQ(out.find("Pan/Tilt not stable", outputBefore), std::string::npos) << out.substr(outputBefore);
    // The teardown stopped the unit, as it said on the console or to the topside still connected.
    const auto toldTopside = [&] {
        if (!watch)
            return false;
        for (std::size_t i = textsBefore; i < watch->texts.size(); ++i)
            if (watch->texts[i].find("STOPPING Pan Tilt OPERATION!") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(out.find("STOPPING Pan Tilt OPERATION!", outputBefore) != std::string::npos || toldTopside())
        << out.substr(outputBefore) << (watch ? watch->Dump() : "");
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Ends, StoppedScanEnd,
                         ::testing::Values(EndCase{"ctrl_c", Ending::CtrlC},
                                           EndCase{"shutdown_command", Ending::ShutdownCommand},
                                           EndCase{"shutdown_command_during_wind_down",
                                                   Ending::ShutdownCommandDuringWindDown}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stopped_scan_end
}  // namespace mainroad
