// The laser-off on the real EC-QX, read where it matters: the test runs the optics board on a
// pseudo-terminal of its own and hands it to the controller (KVD_COM7), so the laser's state is
// what the board was told, not what the controller says of it. Each case prints the latency it
// measured on the wall clock.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/PseudoTerminal.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/links/CommServer.h"
#include "sensor_controller/optics/MicroP.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/BoundedWait.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>
#include <optional>

namespace mainroad {
namespace {

using Clock = std::chrono::steady_clock;

class MainRoadLaserOff : public MainRoadOnOwnBoard {
protected:
    void LaserOnAtTheBoard()
    {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 60s)) << watch->Dump() << controller.Output();
    }

    // Time from `from` until the board has the emission switched off; nothing after `limit`.
    std::optional<std::chrono::milliseconds> LaserOffAfter(Clock::time_point from, std::chrono::milliseconds limit)
    {
        // Polled every 2 ms: the latency measured is the board's, not the poll's.
        if (!WaitUntil([&] { return !board->LaserSwitchedOn(); }, limit, 2ms))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    }

    static void Report(const char* what, std::chrono::milliseconds latency)
    {
        std::printf("[ figure   ] %s: laser off at the board %lld ms after\n", what,
                    static_cast<long long>(latency.count()));
        std::fflush(stdout);
    }

};

// The pan-tilt power-on probes the unit for seconds (12 s answering, 14 s with no unit on the
// port); a laser-off sent a second into it reaches the laser within a second all the same.
struct ProbeCase {
    const char* name;
    bool unitAnswers;
};

class LaserOffDuringProbe : public MainRoadLaserOff, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(LaserOffDuringProbe, ReachesTheLaserWithinASecond)
{
    // The probe's exchanges at their real length (seconds), not shortened by the speed-up.
    timeScale = "1";
    devices::PseudoTerminal silentPort;  // a pan-tilt port with nothing behind it
    if (!GetParam().unitAnswers) {
        ASSERT_TRUE(silentPort.Open()) << silentPort.LastError();
        controller.SetEnvironment("KVD_COM8", silentPort.SlavePath());
    }
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    ASSERT_NO_FATAL_FAILURE(LaserOnAtTheBoard());
    ECCmd power{};
    power.CommandId = ToByte(EcCommand::PanTiltPower);
    power.OnOff = 1;
    ECCmdPacket packet;
    packet.SetCommand(power);
    ASSERT_TRUE(client->Send(packet));
    // A second of the status link read as it comes: at its end the probe still runs.
    watch->Until([] { return false; }, 1s);
    ASSERT_TRUE(watch->Saw("Querying Pan Tilt Unit")) << watch->Dump();
    ASSERT_EQ(watch->status.PanTiltModel, PANTILT_MODEL_NONE) << "the probe had ended already";
    const auto sentAt = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    const auto latency = LaserOffAfter(sentAt, 60s);
    ASSERT_TRUE(latency) << controller.Output();
    Report(GetParam().name, *latency);
    EXPECT_LT(*latency, 1s);
    // The probe goes on after the laser-off and ends as before.
    if (GetParam().unitAnswers) {
        EXPECT_TRUE(watch->Until([&] { return watch->status.PanTiltModel != PANTILT_MODEL_NONE; }, 120s))
            << watch->Dump();
    } else {
        EXPECT_TRUE(watch->WaitText("Pan Tilt unit not recognized", 120s)) << watch->Dump();
    }
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaserOffDuringProbe,
                         ::testing::Values(ProbeCase{"unit_answering", true}, ProbeCase{"no_unit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A topside that armed the keep-alive, switched the laser on, then sent a command header with
// half its payload and froze (nothing more sent, nothing read): the rest is overdue after the
// stated limit and the laser goes off as on any lost link.
TEST_F(MainRoadLaserOff, TopsideFrozenMidPacketHasTheLaserSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    ASSERT_NO_FATAL_FAILURE(LaserOnAtTheBoard());
    client->StopKeepAlive();
    ECCmdPacket action(ToByte(EcCommand::ManualAction));
    const auto bytes = action.Bytes();
    ASSERT_TRUE(client->SendBytes(bytes.first(PacketHdr::kSize + 13)));
    const auto frozenAt = Clock::now();
    const auto latency = LaserOffAfter(frozenAt, 120s);
    ASSERT_TRUE(latency) << controller.Output();
    Report("frozen mid-packet", *latency);
    EXPECT_GE(*latency, std::chrono::milliseconds(CommServer::kPacketRemainderLimitMs) - 100ms);
    // The limit, then the laser-off within a second of it.
    EXPECT_LT(*latency, std::chrono::milliseconds(CommServer::kPacketRemainderLimitMs) + 1s);
    EXPECT_TRUE(controller.WaitForOutput("began a packet", 10s)) << controller.Output();
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

// A topside that never arms the keep-alive cannot switch the laser on or scan: it is told why,
// and the board never has the emission on. With the setting for an older topside it can.
struct ArmCase {
    const char* name;
    bool olderTopsideSetting;
};

class UnarmedTopside : public MainRoadLaserOff, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(UnarmedTopside, LaserOnAndScanAreTakenOnlyWhereAllowed)
{
    armKeepAlive = false;
    if (GetParam().olderTopsideSetting)
        controller.SetEnvironment("KVD_TOPSIDE_WITHOUT_KEEPALIVE", "1");
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    if (GetParam().olderTopsideSetting) {
        ASSERT_NO_FATAL_FAILURE(LaserOnAtTheBoard());
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
        ASSERT_TRUE(LaserOffAfter(Clock::now(), 60s));
        EXPECT_FALSE(watch->Saw("refused: this topside has not armed its keep-alive")) << watch->Dump();
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(watch->WaitText("Laser on refused: this topside has not armed its keep-alive", 60s))
            << watch->Dump();
        SimScanSettings scan;
        scan.lines = 4;
        ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(scan)));
        ASSERT_TRUE(watch->WaitText("Scan start refused: this topside has not armed its keep-alive", 60s))
            << watch->Dump();
        // Both said in the controller's log too.
        EXPECT_TRUE(controller.WaitForOutput("Scan start refused", 10s)) << controller.Output();
        EXPECT_NE(controller.Output().find("Laser on refused"), std::string::npos);
        // A few status blocks later nothing has started.
        const uint64_t seen = watch->statusCount;
        ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 3; }, 60s));
        EXPECT_EQ(watch->status.ScanState, 0);
        EXPECT_EQ(watch->status.LaserOn, 0);
        EXPECT_FALSE(board->LaserSwitchedOn());
    }
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnarmedTopside,
                         ::testing::Values(ArmCase{"refused", false}, ArmCase{"older_topside_setting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A laser on whose supply is still settling (the status block says 41, the board has not had the
// emission command) is overridden by a laser off, whoever asks for it: the topside's command 8
// or the link restart after the topside dropped its links. The board, on the test's side of the
// line, is the judge: it never gets the emission command. The real clock, so the pause is 3 s.
enum class OffBy { LaserOffCommand, LinkDrop };

struct SettlingCase {
    const char* name;
    OffBy by;
};

class LaserOffWhileSettling : public MainRoadLaserOff, public ::testing::WithParamInterface<SettlingCase> {};

TEST_P(LaserOffWhileSettling, TheBoardNeverGetsTheEmissionCommand)
{
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    const std::string emissionOn = MicroP::BuildFrame(MicroP::kCmdLaserEmission, std::vector<uint8_t>{1});
    const std::string emissionOff = MicroP::BuildFrame(MicroP::kCmdLaserEmission, std::vector<uint8_t>{0});
    auto received = [&](const std::string& frame) {
        const auto commands = boardDevice->ReceivedCommands();
        return std::find(commands.begin(), commands.end(), frame) != commands.end();
    };
    boardDevice->ClearTranscript();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.AuxPowerState == 41; }, 60s)) << watch->Dump();
    // Still in the supply's settling pause: the board has had no emission command yet.
    ASSERT_FALSE(received(emissionOn)) << "the settling pause had ended before the status showed it";
    if (GetParam().by == OffBy::LaserOffCommand) {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    } else {
        client->Close();
        watch.reset();
    }
    ASSERT_TRUE(WaitUntil([&] { return received(emissionOff); }, 60s)) << controller.Output();
    EXPECT_FALSE(received(emissionOn)) << "emission switched on after the laser off";
    EXPECT_FALSE(board->LaserSwitchedOn());
    if (!watch) {
        ASSERT_TRUE(ConnectAndWaitReady());
    }
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaserOffWhileSettling,
                         ::testing::Values(SettlingCase{"laser_off_command", OffBy::LaserOffCommand},
                                           SettlingCase{"link_drop", OffBy::LinkDrop}),
                         [](const auto& info) { return std::string(info.param.name); });

// A laser off in the same write as what switches the laser on (a scan start, a laser on, a
// scan's configuration and its start) wins: from the moment it is read no emission-on frame
// reaches the board for anything asked before it, and a scan started before it never lases.
// The board's transcript is the judge, read once the controller has ended what was asked.
struct OneWriteCase {
    const char* name;
    bool configuration;          // the scan's full configuration first
    std::vector<EcCommand> then;  // the commands after it, all in the one write
    // Written while a scan lases: its stop leaves it winding down, and the start in the same
    // write is kept for after it, so it is surely taken up after the laser off was read.
    bool duringScan = false;
};

class LaserOffInOneWrite : public MainRoadLaserOff, public ::testing::WithParamInterface<OneWriteCase> {};

TEST_P(LaserOffInOneWrite, NoEmissionOnReachesTheBoard)
{
    const OneWriteCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    // Settings the controller scans (a refused scan would never say its end).
    SimScanSettings settings;
    settings.points = 100;
    settings.lines = c.duringScan ? 400 : 4;
    settings.samples = 400;
    settings.stream = false;
    const FullCFG cfg = MakeSimScanConfig(settings);
    const std::string emissionOn = MicroP::BuildFrame(MicroP::kCmdLaserEmission, std::vector<uint8_t>{1});
    const std::string emissionOff = MicroP::BuildFrame(MicroP::kCmdLaserEmission, std::vector<uint8_t>{0});
    auto received = [&](const std::string& frame) {
        const auto commands = boardDevice->ReceivedCommands();
        return std::count(commands.begin(), commands.end(), frame);
    };
    if (!c.configuration) {
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        ASSERT_TRUE(client->Send(packet));
    }
    // Idle and settled: a fresh status block after the configuration.
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 1 && watch->status.ScanState == 0; }, 60s))
        << watch->Dump();
    watch->texts.clear();
    if (c.duringScan) {
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::StartScan)));
        ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 60s)) << watch->Dump() << controller.Output();
        ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 1; }, 60s)) << watch->Dump();
    }
    boardDevice->ClearTranscript();

    std::vector<uint8_t> write;
    if (c.configuration) {
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        const auto bytes = packet.Bytes();
        write.insert(write.end(), bytes.begin(), bytes.end());
    }
    bool scan = false;
    for (EcCommand id : c.then) {
        scan = scan || id == EcCommand::StartScan;
        ECCmdPacket packet(ToByte(id));
        const auto bytes = packet.Bytes();
        write.insert(write.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(client->SendBytes(write));

    // What was asked has ended: the laser off went to the board, and a scan has said its end.
    ASSERT_TRUE(WaitUntil([&] { return received(emissionOff) > 0; }, 60s)) << controller.Output();
    if (scan) {
        // Each scan says its end; the one stopped first, then the one started in the write. A
        // start the laser off found still unread behind it is dropped, and that is said instead.
        const int ends = c.duringScan ? 2 : 1;
        ASSERT_TRUE(watch->Until(
            [&] {
                return watch->Count("Scan cancelled") + watch->Count("Scan Cancelled") + watch->Count("Scan Complete") +
                               watch->Count("command 8 undoes them") >=
                           ends &&
                       watch->status.ScanState == 0;
            },
            120s))
            << watch->Dump() << controller.Output();
        EXPECT_FALSE(watch->Saw("Scan Complete")) << "the scan started before the laser off ran\n" << watch->Dump();
        EXPECT_FALSE(watch->Saw("Acquisition ERROR")) << watch->Dump();
    }
    // The controller's own laser off at the scan's end, if any, has gone too: nothing is queued.
    const uint64_t after = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > after + 2 && watch->status.AuxPowerState != 41; }, 60s))
        << watch->Dump();
    EXPECT_EQ(received(emissionOn), 0) << "emission switched on after the laser off\n" << watch->Dump();
    EXPECT_FALSE(board->LaserSwitchedOn());
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaserOffInOneWrite,
    ::testing::Values(OneWriteCase{"scan_start_and_laser_off", false, {EcCommand::StartScan, EcCommand::LaserOff}},
                      OneWriteCase{"laser_on_and_laser_off", false, {EcCommand::LaserOn, EcCommand::LaserOff}},
                      OneWriteCase{"configuration_scan_start_and_laser_off", true,
                                   {EcCommand::StartScan, EcCommand::LaserOff}},
                      OneWriteCase{"scan_stop_start_and_laser_off_while_scanning", false,
                                   {EcCommand::StopScan, EcCommand::StartScan, EcCommand::LaserOff}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stable-platform scan stopped while its laser on still waits for the supply to settle (the
// stop's laser off overrides it: no emission was ever sent), then Ctrl+C: the controller ends
// cleanly, with no error said on the console or to the topside still connected. The laser's
// supply follows the stop's laser off, as the real line does: the laser then answers nothing.
TEST_F(MainRoadLaserOff, CtrlCAfterAScanStoppedBeforeItsLaserFiredSaysNoError)
{
    // The supply's settling pause at its real length (3 s), so the stop surely meets it.
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    SimScanSettings settings;
    settings.points = 100;
    settings.lines = 40;
    settings.samples = 400;
    settings.stream = false;
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(settings)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 1 && watch->status.AuxPowerState == 41; }, 60s))
        << watch->Dump();
    ASSERT_FALSE(board->LaserSwitchedOn()) << "the laser fired before the stop";
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::StopScan)));
    ASSERT_TRUE(watch->WaitText("Stable Platform AzEl Scan Cancelled", 60s)) << watch->Dump();
    // The scan's own laser off has gone to the board: idle, supply off.
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0 && watch->status.AuxPowerState == 40; }, 60s))
        << watch->Dump();
    board->SetLaserPowered(false);

    const std::size_t textsBefore = watch->texts.size();
    const auto endAt = Clock::now();
    controller.Signal(SIGINT);
    std::optional<int> code;
    while (!(code = controller.WaitForExit(10ms)) && Clock::now() < endAt + 120s)
        watch->Poll(50ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endAt);
    std::printf("[ figure   ] Ctrl+C after the stopped scan: ended after %lld ms\n", static_cast<long long>(took.count()));
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << out;
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    for (std::size_t i = textsBefore; i < watch->texts.size(); ++i)
        EXPECT_EQ(watch->texts[i].find("ERROR"), std::string::npos) << watch->Dump();
    EXPECT_FALSE(board->LaserSwitchedOn());
}

}  // namespace
}  // namespace mainroad
