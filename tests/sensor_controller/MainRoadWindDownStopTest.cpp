// The real EC-QX: a topside that connects again right after its lost link stopped a scan has its
// stop commands obeyed at once, as with no scan running. The stopped scan does not wait for the
// pan-tilt unit, which still moves, to come to rest: it ends at once, so the wind-down after the
// restart is short. (Commands held through a longer wind-down are tested at the link server,
// where the test holds the scan.)
#include "protocol/CommandIds.h"
#include "sensor_controller/core/PanTilt.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/BoundedWait.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace mainroad {
namespace {

std::size_t TimesIn(const std::string& text, const std::string& fragment)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

struct WindDownStopCase {
    const char* name;
    EcCommand command;
    const char* obeyed;  // the driver's text when it acts on the command
};

class StopDuringWindDown : public MainRoad, public ::testing::WithParamInterface<WindDownStopCase> {
protected:
    void SendPanTilt(uint8_t id, float pan = 0.0f, float tilt = 0.0f)
    {
        ECCmd cmd;
        cmd.CommandId = id;
        cmd.OnOff = 1;
        cmd.Pan = pan;
        cmd.Tilt = tilt;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        ASSERT_TRUE(client->Send(packet));
    }

    // Sends the command and waits until the driver says it acts on it, to the topside or (while
    // the texts stay off the link) on the console; the wall-clock time taken.
    std::chrono::milliseconds Obey(EcCommand command, const std::string& text)
    {
        const int saidBefore = watch->Count(text);
        const std::size_t printedBefore = TimesIn(controller.Output(), text);
        const auto sentAt = std::chrono::steady_clock::now();
        SendPanTilt(ToByte(command));
        const bool obeyed = watch->Until(
            [&] { return watch->Count(text) > saidBefore || TimesIn(controller.Output(), text) > printedBefore; }, 60s);
        EXPECT_TRUE(obeyed) << text << "\n" << controller.Output() << watch->Dump();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
    }
};

TEST_P(StopDuringWindDown, IsObeyedAtOnce)
{
    const WindDownStopCase& c = GetParam();
    // The unit's moves and the scan's steps at their real length.
    timeScale = "1";
    SimSensorConfig config;
    config.serialNumber = kSerial;
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), config, true));
    // A brisk unit: at the default 1.4 degrees a second its readings, a count apart, can look
    // at rest while it moves.
    std::ofstream(SimSensorConfigFolder(root.Path()) / "params_ec.cfg", std::ios::app) << "PAN_SPEED_DEG_SEC = 14.0\n";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(PulsePath()));
    controller.SetEnvironment("KVD_TIME_SCALE", timeScale);
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(SendPanTilt(ToByte(EcCommand::PanTiltPower)));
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
    // A long move (some 12 s): it outlasts the whole case, so the unit moves when the scan stops.
    ASSERT_NO_FATAL_FAILURE(SendPanTilt(ToByte(EcCommand::PanTiltMove), 160.0f, 0.0f));
    // Well under way: the driver's last readings, which tell the scan whether the unit is at
    // rest, all show it moving.
    ASSERT_TRUE(watch->Until(
        [&] { return (watch->status.PanTiltStatus & PANTILT_MOVING) != 0 && watch->status.Pan > 20.0f; }, 60s))
        << watch->Dump();

    // The topside drops; the restart stops the scan, which winds down from here.
    const std::size_t restarts = TimesIn(controller.Output(), "closing sockets");
    client->StatusSocket()->Shutdown();
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return TimesIn(controller.Output(), "closing sockets") > restarts; }, 60s))
        << controller.Output();
    const std::size_t outputBefore = controller.Output().size();
    client = std::make_unique<TopsideClient>();
    ASSERT_TRUE(client->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(client->ArmKeepAlive());
    watch = std::make_unique<Watch>(*client);

    const auto duringWindDown = Obey(c.command, c.obeyed);
    ASSERT_TRUE(controller.WaitForOutput("Stable Platform AzEl Scan Cancelled", 60s)) << controller.Output();
    const std::string out = controller.Output();
    // The stopped scan did not wait for the moving unit to rest, so it has nothing to say of it.
    EXPECT_EQ(out.find("Pan/Tilt not stable", outputBefore), std::string::npos) << out.substr(outputBefore);

    // The same command with no scan running, once the wind-down is over (the new connection is
    // greeted then).
    ASSERT_TRUE(watch->WaitText("Ethernet connection established with Brennic", 60s)) << watch->Dump();
    const auto noScan =
        Obey(c.command, c.command == EcCommand::PanTiltEStop ? "Pan Tilt E_STOP reset" : c.obeyed);
    std::printf("[ figure   ] %s: said %lld ms after it was sent right after the restart, %lld ms with no "
                "scan running (bound: the first no more than 1000 ms beyond the second)\n",
                c.name, static_cast<long long>(duringWindDown.count()), static_cast<long long>(noScan.count()));
    // At once, as with no scan running: the same command, sent and read back the same way on the
    // same machine, is the measure. What the machine's load adds to both is no part of the bound;
    // a stop held for the wind-down would add the wind-down's length to the first.
    EXPECT_LT(duringWindDown, noScan + 1000ms) << out.substr(outputBefore) << watch->Dump();
    // A stop by a lost link is no device failure.
    EXPECT_EQ(out.find("SCAN CANCELLED"), std::string::npos) << out;
    ShutdownByCommand();
}

INSTANTIATE_TEST_SUITE_P(
    Drops, StopDuringWindDown,
    ::testing::Values(WindDownStopCase{"pan_tilt_emergency_stop", EcCommand::PanTiltEStop, "     Pan Tilt E_STOP"},
                      WindDownStopCase{"pan_tilt_stop", EcCommand::PanTiltStop, "Stopping Pan Tilt Operation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same wind-down, on a loaded machine (busy loops on every core, the test's own), and a
// topside that floods the link: one write of 2,000 packets (a pan-tilt home, then manual-mode
// switches, each of which re-reads the calibration), then the pan-tilt emergency stop. The stop
// overtakes the flood: it acts, and its text reaches the topside within a second, before the
// packets ahead of it, and the home it undoes never runs (the unit never shows homing).
class FloodDuringWindDown : public StopDuringWindDown {};

TEST_F(FloodDuringWindDown, AStopBehindTheFloodOvertakesIt)
{
    timeScale = "1";
    SimSensorConfig config;
    config.serialNumber = kSerial;
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), config, true));
    std::ofstream(SimSensorConfigFolder(root.Path()) / "params_ec.cfg", std::ios::app) << "PAN_SPEED_DEG_SEC = 14.0\n";
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(PulsePath()));
    controller.SetEnvironment("KVD_TIME_SCALE", timeScale);
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(SendPanTilt(ToByte(EcCommand::PanTiltPower)));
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

    const std::size_t restarts = TimesIn(controller.Output(), "closing sockets");
    client->StatusSocket()->Shutdown();
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return TimesIn(controller.Output(), "closing sockets") > restarts; }, 60s))
        << controller.Output();
    client = std::make_unique<TopsideClient>();
    ASSERT_TRUE(client->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(client->ArmKeepAlive());
    watch = std::make_unique<Watch>(*client);
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > 0; }, 30s)) << controller.Output();
    ASSERT_EQ(watch->status.PanTiltStatus & PANTILT_HOMING, 0);

    // Every core busy while the flood and the stop go in; the loops end however the test does.
    struct BusyCores {
        std::atomic<bool> busy{true};
        std::vector<std::thread> loads;
        BusyCores()
        {
            for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
                loads.emplace_back([this] {
                    volatile uint64_t spin = 0;
                    while (busy.load(std::memory_order_relaxed))
                        spin = spin + 1;
                });
        }
        void Stop()
        {
            busy = false;
            for (std::thread& t : loads)
                if (t.joinable())
                    t.join();
        }
        ~BusyCores() { Stop(); }
    } cores;
    std::vector<uint8_t> write;
    auto add = [&](EcCommand id) {
        ECCmd cmd{};
        cmd.CommandId = ToByte(id);
        cmd.OnOff = 1;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        write.insert(write.end(), packet.Bytes().begin(), packet.Bytes().end());
    };
    add(EcCommand::PanTiltHome);
    for (int i = 1; i < 2000; ++i)
        add(i % 2 ? EcCommand::ManualModeOn : EcCommand::ManualModeOff);
    add(EcCommand::PanTiltEStop);
    const std::string stopText = "     Pan Tilt E_STOP";
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->SendBytes(write));
    bool homing = false;
    const bool obeyed = watch->Until(
        [&] {
            homing = homing || (watch->status.PanTiltStatus & PANTILT_HOMING) != 0;
            return watch->Saw(stopText) || TimesIn(controller.Output(), stopText) > 0;
        },
        60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
    cores.Stop();
    std::printf("[ figure   ] the emergency stop behind 2,000 packets, every core busy: said %lld ms after the "
                "write (goal 1000 ms)\n",
                static_cast<long long>(took.count()));
    ASSERT_TRUE(obeyed) << controller.Output() << watch->Dump();
    // The stop is read past the flood and said as it is read, whatever the unit's thread does.
    EXPECT_LT(took, 1000ms) << watch->Dump();
    // The home ahead of the stop was dropped by it: the unit never homed, nor was told to.
    EXPECT_FALSE(homing) << "the home ahead of the stop acted first\n" << watch->Dump();
    ASSERT_TRUE(watch->WaitText("Ethernet connection established with Brennic", 60s)) << watch->Dump();
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until(
        [&] {
            homing = homing || (watch->status.PanTiltStatus & PANTILT_HOMING) != 0;
            return watch->statusCount > seen + 5;
        },
        60s));
    EXPECT_FALSE(homing) << watch->Dump();
    EXPECT_FALSE(watch->Saw("Home refused")) << watch->Dump();
    ShutdownByCommand();
}

}  // namespace
}  // namespace mainroad
