// The real EC-QX on the simulated head and topsides that come and go: a topside that connects
// again at any moment after a drop is served; the topside's start-up bytes after restarts and
// stops raise no gain / solenoid fault the status does not show; a shutdown command followed by
// a packet cut short ends the controller without read errors; the setting for an older topside
// is said at start-up.
#include "tests/sensor_controller/MainRoadFixture.h"

#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "sensor_controller/links/CommServer.h"
#include "tests/support/BoundedWait.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace mainroad {
namespace {

std::size_t TimesPrinted(const std::string& text, const std::string& fragment)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class TopsideComesAndGoes : public MainRoad {
protected:
    // Waits until the controller has said "closing sockets" more than `before` times (the drop
    // was taken as a lost link and the links restarted).
    bool WaitForRestart(std::size_t before, std::chrono::milliseconds timeout)
    {
        return WaitUntil([&] { return TimesPrinted(controller.Output(), "closing sockets") > before; }, timeout, 20ms);
    }
};

// The delay between the drop and the new connection is the case: at once, before the controller
// has noticed the drop, while it restarts its links, and after. Each new topside connects its
// three links and only waits for status, as a topside does.
TEST_F(TopsideComesAndGoes, ATopsideThatReconnectsAtAnyMomentAfterADropIsServed)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    const std::chrono::milliseconds delays[] = {100ms, 0ms, 300ms, 500ms, 1000ms, 100ms};
    for (const auto delay : delays) {
        SCOPED_TRACE("reconnect " + std::to_string(delay.count()) + " ms after the drop");
        const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
        const auto dropAt = std::chrono::steady_clock::now();
        watch.reset();
        client->Close();
        // The moment of the reconnect is what is tested, not a wait for something.
        std::this_thread::sleep_for(delay);
        auto next = std::make_unique<TopsideClient>();
        ASSERT_TRUE(next->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
        ASSERT_TRUE(next->ArmKeepAlive());
        auto seen = std::make_unique<Watch>(*next);
        const bool served = seen->Until([&] { return seen->statusCount > 0; }, 30s);
        std::printf("[ figure   ] reconnect %lld ms after the drop: first status %lld ms after the drop\n",
                    static_cast<long long>(delay.count()), MsSince(dropAt));
        ASSERT_TRUE(served) << "no status on the new connection\n" << controller.Output();
        EXPECT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
        client = std::move(next);
        watch = std::move(seen);
        // The connection is really served: a command on it acts.
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
        ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();
    }
    // Said only where the setting is on.
    EXPECT_EQ(controller.Output().find(CommServer::kWithoutKeepAliveWarning), std::string::npos);
    ShutdownByCommand();
}

// The receiver left at gain 12 (both solenoids out) by the laser-on of a scan configuration;
// then the topside stops and starts again, and each start sends the topside's start-up bytes for
// the optics board (solenoid 1 in, solenoid 2 out). The solenoids are where they were asked to
// be: no "Gain / Solenoid Fault", and the status's gain is the one the solenoids now make.
TEST_F(TopsideComesAndGoes, TopsideRestartsAndStopsRaiseNoGainSolenoidFaultTheStatusDoesNotShow)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    DigitizerCFGPacket digitizer;
    digitizer.SetCFG(MakeSimScanConfig(SimScanSettings{}).Digitizer);
    ASSERT_EQ(digitizer.GetCFG().GainCode, 12);
    ASSERT_TRUE(client->Send(digitizer));
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1 && watch->status.GainCode == 12; }, 60s))
        << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();

    std::vector<std::string> texts;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The topside stops; the controller restarts its links and waits for it.
        const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
        texts.insert(texts.end(), watch->texts.begin(), watch->texts.end());
        watch.reset();
        client->Close();
        ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
        // It starts again and sends its start-up bytes.
        ASSERT_TRUE(ConnectAndWaitReady());
        ECCmd bytes;
        bytes.CommandId = ToByte(EcCommand::MicroPBytes);
        bytes.RawBlock[0] = 1;
        ECCmdPacket packet;
        packet.SetCommand(bytes);
        ASSERT_TRUE(client->Send(packet));
        // Many status blocks: the optics board is polled more than the 16 times a mismatch
        // needs to be reported (the count of mismatches also carries over the rounds).
        const uint64_t seen = watch->statusCount;
        ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 150; }, 120s)) << watch->Dump();
        // The status's gain follows the solenoids: solenoid 1 in is the band of gains 1 to 4,
        // at the level gain 12 had set (the band's highest).
        EXPECT_EQ(watch->status.GainCode, 4);
    }
    texts.insert(texts.end(), watch->texts.begin(), watch->texts.end());
    for (const std::string& text : texts)
        EXPECT_EQ(text.find("Gain / Solenoid Fault"), std::string::npos) << text;
    EXPECT_EQ(controller.Output().find("Gain / Solenoid Fault"), std::string::npos) << controller.Output();
    ShutdownByCommand();
}

// Topside B connects its three links while A holds the sensor (they wait in the listen backlog),
// arms its keep-alive, sends the pan-tilt emergency stop and closes. When A goes and C connects,
// C is paired with none of B's links and served at once, and nothing B sent acts: no emergency
// stop (nor its release a round later), no second restart.
TEST_F(TopsideComesAndGoes, ATopsideGoneFromTheBacklogIsNeverTakenNorObeyed)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    {
        TopsideClient gone;
        ASSERT_TRUE(gone.Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
        ASSERT_TRUE(gone.Send(ECCmdPacket(ToByte(EcCommand::Command19))));
        ECCmd stop{};
        stop.CommandId = ToByte(EcCommand::PanTiltEStop);
        ECCmdPacket packet;
        packet.SetCommand(stop);
        ASSERT_TRUE(gone.Send(packet));
        ASSERT_TRUE(gone.WaitSent(5s));
        gone.Close();
    }
    // A goes; the controller restarts its links.
    const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
    // C connects and is served: a command on it acts.
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();
    // A pan-tilt command of C's, answered, has run after anything queued before it on the
    // pan-tilt thread.
    ECCmd halt{};
    halt.CommandId = ToByte(EcCommand::PanTiltStop);
    ECCmdPacket haltPacket;
    haltPacket.SetCommand(halt);
    ASSERT_TRUE(client->Send(haltPacket));
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 10; }, 60s)) << watch->Dump();
    const std::string out = controller.Output();
    // One restart, A's: neither B nor C was dropped.
    EXPECT_EQ(TimesPrinted(out, "closing sockets"), restarts + 1) << out;
    EXPECT_EQ(out.find("E_STOP"), std::string::npos) << out;
    EXPECT_FALSE(watch->Saw("E_STOP")) << watch->Dump();
    ShutdownByCommand();
}

// Topside B connects its three links while A holds the sensor, arms its keep-alive, sends the
// pan-tilt emergency stop and freezes: its links stay open and it reads nothing more. A goes
// as B freezes, or seconds after. B's links are taken, but its queued stop never acts (dropped
// and said), and B, holding the sensor with nothing running, is dropped once it has been silent
// for the limit, counted from its freeze, so topside C, waiting behind it, is served within 15 s
// of the freeze whenever A goes.
struct FrozenCase {
    const char* name;
    std::chrono::milliseconds holderLeavesAfter;  // after B froze
};

class FrozenInTheBacklog : public TopsideComesAndGoes, public ::testing::WithParamInterface<FrozenCase> {};

TEST_P(FrozenInTheBacklog, NeverActsAndIsDroppedForTheNextWithin15sOfItsFreeze)
{
    const FrozenCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    TopsideClient frozen;
    ASSERT_TRUE(frozen.Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(frozen.Send(ECCmdPacket(ToByte(EcCommand::Command19))));
    ECCmd stop{};
    stop.CommandId = ToByte(EcCommand::PanTiltEStop);
    ECCmdPacket packet;
    packet.SetCommand(stop);
    ASSERT_TRUE(frozen.Send(packet));
    ASSERT_TRUE(frozen.WaitSent(5s));
    const auto frozenAt = std::chrono::steady_clock::now();
    // The controller has seen B come while A holds the sensor.
    ASSERT_TRUE(watch->WaitText("waits: the topside at", 30s)) << watch->Dump() << controller.Output();
    // How long A still holds the sensor after B froze is the case, not a wait for something.
    std::this_thread::sleep_until(frozenAt + c.holderLeavesAfter);
    // A goes; C connects behind the frozen B and waits for its status, as a topside does.
    const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
    auto next = std::make_unique<TopsideClient>();
    ASSERT_TRUE(next->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(next->ArmKeepAlive());
    auto seen = std::make_unique<Watch>(*next);
    // Past the bound is enough to fail.
    const auto servedBy = frozenAt + 20s;
    ASSERT_TRUE(seen->Until([&] { return seen->statusCount > 0 || std::chrono::steady_clock::now() > servedBy; }, 30s));
    const long long servedMs = MsSince(frozenAt);
    std::printf("[ figure   ] %s: topside C first served %lld ms after B froze (bound 15000 ms)\n", c.name, servedMs);
    ASSERT_GT(seen->statusCount, 0u) << "C not served 20 s after B froze\n" << controller.Output();
    client = std::move(next);
    watch = std::move(seen);
    // B was taken and dropped for its silence, not for anything it sent. The drop is said on the
    // console, or to C when C holds the link by the time the text goes out.
    EXPECT_TRUE(watch->Until(
        [&] {
            return controller.Output().find("has sent nothing for") != std::string::npos || watch->Saw("has sent nothing for");
        },
        30s))
        << controller.Output() << watch->Dump();
    const std::string out = controller.Output();
    EXPECT_NE(out.find("sent 1 packet(s) while another topside held the sensor: dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("commands dropped: 18\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("E_STOP"), std::string::npos) << out;
    EXPECT_GE(servedMs, static_cast<long long>(CommServer::kIdleSilenceLimitMs)) << out;
    EXPECT_LE(servedMs, 15'000) << out;
    // C is really served: its laser-on acts.
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();
    // B's stop, had it acted, would stand (its text went to B): C's own stop would then release
    // it instead of setting it.
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::PanTiltEStop)));
    ASSERT_TRUE(watch->WaitText("E_STOP", 60s)) << watch->Dump();
    EXPECT_FALSE(watch->Saw("E_STOP reset")) << watch->Dump();
    ShutdownByCommand();
}

// B freezing as A goes is dropped 10 s after; B frozen 8 s before A goes has only 2 s left.
INSTANTIATE_TEST_SUITE_P(Holders, FrozenInTheBacklog,
                         ::testing::Values(FrozenCase{"frozen_as_the_holder_leaves", 0ms},
                                           FrozenCase{"frozen_8s_before_the_holder_leaves", 8s}),
                         [](const auto& info) { return std::string(info.param.name); });

// Topside B, live (its keep-alive keeps coming), connects while A holds the sensor and queues
// far more than the controller's receive buffer takes: 10,000 commands (400 KB), a scan start
// and a laser-on at their end. It waits longer than the silence limit. When A goes, B is
// served and kept, and nothing it sent while it waited acts, however much it was: the laser
// never goes on, no scan starts, and all of it is said dropped.
TEST_F(TopsideComesAndGoes, WhatAWaitingTopsideQueuedNeverActsWhateverItsAmount)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    auto next = std::make_unique<TopsideClient>();
    ASSERT_TRUE(next->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    const auto connectedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(next->ArmKeepAlive());
    ASSERT_TRUE(watch->WaitText("waits: the topside at", 30s)) << watch->Dump() << controller.Output();
    constexpr int kQueued = 10'000;
    std::vector<uint8_t> queued;
    for (int i = 0; i < kQueued; ++i) {
        ECCmd cmd{};
        // The laser-on last: acted on, it would stay on whether the scan start before it ran
        // (and switched the laser on itself) or was refused.
        cmd.CommandId = ToByte(i == kQueued - 2   ? EcCommand::StartScan
                               : i == kQueued - 1 ? EcCommand::LaserOn
                                                  : EcCommand::ManualAveraging);
        cmd.OnOff = 1;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        queued.insert(queued.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    ASSERT_GT(queued.size(), 300'000u);
    // Sent from a thread of its own: a controller that left them in the socket would keep the
    // send (and the keep-alive behind it) waiting until B is read; the link's end wakes it.
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = next->SendBytes(queued); });
    struct EndSender {
        std::thread& thread;
        TopsideClient& peer;
        std::atomic<bool>& sent;
        ~EndSender()
        {
            if (!sent && peer.StatusSocket())
                ::shutdown(peer.StatusSocket()->Fd(), SHUT_RDWR);
            thread.join();
        }
    } endSender{sender, *next, sent};
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }, 20s, 20ms))
        << "the controller leaves what a waiting topside sends in its socket";
    // B waits longer than the silence limit, its keep-alive coming all along.
    std::this_thread::sleep_until(connectedAt + std::chrono::milliseconds(CommServer::kIdleSilenceLimitMs) + 1s);
    const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
    auto seen = std::make_unique<Watch>(*next);
    bool laserSeen = false;
    bool scanSeen = false;
    // A laser-on that acts switches the laser's supply on first (41) and is seen there even
    // when its emission is still to come; a scan start that acts runs, or is refused and says
    // so (this sensor has no scan configuration yet).
    constexpr uint8_t kLaserSupplySwitchingOn = 41;
    auto track = [&] {
        laserSeen = laserSeen || seen->status.LaserOn != 0 || seen->status.AuxPowerState == kLaserSupplySwitchingOn;
        scanSeen = scanSeen || seen->status.ScanState != 0 || seen->Saw("Scan");
    };
    ASSERT_TRUE(seen->Until(
        [&] {
            track();
            return seen->statusCount > 0;
        },
        30s))
        << controller.Output();
    // An unknown command, answered: everything B sent before it has been read by then. The
    // laser-on, had it acted, shows in the next status blocks.
    ASSERT_TRUE(next->Send(ECCmdPacket(26)));
    ASSERT_TRUE(seen->Until(
        [&] {
            track();
            return seen->Saw("Received Invalid Sensor Command: 26");
        },
        60s))
        << seen->Dump() << controller.Output();
    const uint64_t marker = seen->statusCount;
    ASSERT_TRUE(seen->Until(
        [&] {
            track();
            return seen->statusCount > marker + 20;
        },
        60s))
        << seen->Dump();
    client = std::move(next);
    watch = std::move(seen);
    const std::string out = controller.Output();
    EXPECT_FALSE(laserSeen) << watch->Dump() << out;
    EXPECT_FALSE(scanSeen) << watch->Dump() << out;
    EXPECT_NE(out.find("sent " + std::to_string(kQueued) + " packet(s) while another topside held the sensor: dropped"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("commands dropped: 1 7 13\n"), std::string::npos) << out;
    // B holds the sensor and is obeyed from here on: its keep-alive came while it waited.
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();
    EXPECT_EQ(controller.Output().find("has sent nothing for"), std::string::npos) << controller.Output();
    ShutdownByCommand();
}

// The topside that holds the sensor closes its links and connects again, at once (before the
// controller has restarted its links) or once it has, and sends its keep-alive and a laser-on in
// its first write: it is served from its first byte, as the sensor was free when it connected.
TEST_F(TopsideComesAndGoes, ATopsideThatReconnectsIsObeyedFromItsFirstByte)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    for (const bool afterRestart : {false, true, false, false, true}) {
        SCOPED_TRACE(afterRestart ? "reconnect after the restart" : "reconnect at once");
        const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
        watch.reset();
        client->Close();
        if (afterRestart) {
            ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
        }
        auto next = std::make_unique<TopsideClient>();
        ASSERT_TRUE(next->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
        const ECCmdPacket keepAlive(ToByte(EcCommand::Command19));
        const ECCmdPacket laserOn(ToByte(EcCommand::LaserOn));
        std::vector<uint8_t> first(keepAlive.Bytes().begin(), keepAlive.Bytes().end());
        first.insert(first.end(), laserOn.Bytes().begin(), laserOn.Bytes().end());
        ASSERT_TRUE(next->SendBytes(first));
        ASSERT_TRUE(next->ArmKeepAlive());
        client = std::move(next);
        watch = std::make_unique<Watch>(*client);
        ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump() << controller.Output();
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
        ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0; }, 60s)) << watch->Dump();
        EXPECT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
    }
    const std::string out = controller.Output();
    EXPECT_EQ(out.find("sent while another topside held the sensor"), std::string::npos) << out;
    ShutdownByCommand();
}

// True once the peer has closed the link (the end of the stream is waiting); bounded.
bool ClosedByPeer(platform::Socket* socket, std::chrono::milliseconds timeout)
{
    return WaitUntil(
        [&] {
            if (!socket || !socket->Valid())
                return true;
            uint8_t byte = 0;
            const ssize_t n = ::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        },
        timeout, 20ms);
}

// More topsides than the controller keeps waiting behind the holder: the one beyond them is
// turned away as it connects, not left in the listening backlog, from where it would be taken
// once the holder had gone as if it had come to a free sensor, and what it queued would act.
// Waiting topsides that gave up (port probes) make room first.
TEST_F(TopsideComesAndGoes, ATopsideBeyondTheWaitingOnesIsTurnedAwayNotLeftInTheBacklog)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    std::vector<std::unique_ptr<TopsideClient>> waiting;
    const auto connectWaiting = [&] {
        waiting.push_back(std::make_unique<TopsideClient>());
        const int before = watch->Count("waits: the topside at");
        ASSERT_TRUE(waiting.back()->ConnectStatus("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
        ASSERT_TRUE(watch->Until([&] { return watch->Count("waits: the topside at") > before; }, 30s))
            << watch->Dump() << controller.Output();
    };
    constexpr std::size_t kProbes = 3;
    for (std::size_t i = 0; i < CommServer::kWaitingLimit; ++i)
        ASSERT_NO_FATAL_FAILURE(connectWaiting());
    for (std::size_t i = 0; i < kProbes; ++i)
        waiting[i]->Close();
    for (std::size_t i = 0; i < kProbes; ++i)
        ASSERT_NO_FATAL_FAILURE(connectWaiting());
    EXPECT_EQ(watch->Count("closed by the peer while it waited"), static_cast<int>(kProbes)) << watch->Dump();
    TopsideClient beyond;
    ASSERT_TRUE(beyond.ConnectStatus("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    const ECCmdPacket keepAlive(ToByte(EcCommand::Command19));
    const ECCmdPacket laserOn(ToByte(EcCommand::LaserOn));
    std::vector<uint8_t> queued(keepAlive.Bytes().begin(), keepAlive.Bytes().end());
    queued.insert(queued.end(), laserOn.Bytes().begin(), laserOn.Bytes().end());
    // It may already have been turned away.
    (void)beyond.SendBytes(queued);
    // The holder's link is read meanwhile, as its topside would.
    EXPECT_TRUE(watch->Until([&] { return ClosedByPeer(beyond.StatusSocket(), 0ms); }, 30s))
        << "left in the backlog\n" << watch->Dump() << controller.Output();
    EXPECT_TRUE(watch->WaitText(" topsides wait already for the sensor", 30s)) << watch->Dump();
    const uint64_t marker = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > marker + 2; }, 60s)) << watch->Dump();
    EXPECT_EQ(watch->status.LaserOn, 0);
    waiting.clear();
    ShutdownByCommand();
}

// Topside B, on C's address, queues its three links behind A and closes only its status link;
// C queues its three behind it. When A goes, C is served on its own links: B's data and file
// links, left over, are closed, never paired with C's status link.
TEST_F(TopsideComesAndGoes, ALinkLeftOverFromAnotherTopsideIsNeverPaired)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    TopsideClient leftOver;
    ASSERT_TRUE(leftOver.Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    leftOver.CloseStatus();
    auto next = std::make_unique<TopsideClient>();
    ASSERT_TRUE(next->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    const std::size_t restarts = TimesPrinted(controller.Output(), "closing sockets");
    watch.reset();
    client->Close();
    ASSERT_TRUE(WaitForRestart(restarts, 30s)) << controller.Output();
    ASSERT_TRUE(next->ArmKeepAlive());
    auto seen = std::make_unique<Watch>(*next);
    ASSERT_TRUE(seen->Until([&] { return seen->statusCount > 0; }, 60s)) << controller.Output();
    client = std::move(next);
    watch = std::move(seen);
    EXPECT_TRUE(ClosedByPeer(leftOver.FileSocket(), 10s)) << "B's file link is held\n" << controller.Output();
    // C's own file link is the one held: it stays open.
    EXPECT_FALSE(ClosedByPeer(client->FileSocket(), 500ms)) << controller.Output();
    ShutdownByCommand();
}

struct CutPacketCase {
    const char* name;
    bool topsideCloses;  // otherwise it stays connected, silent, in the middle of its packet
};

class ShutdownWithACutPacket : public TopsideComesAndGoes,
                               public ::testing::WithParamInterface<std::tuple<CutPacketCase, int>> {};

// The shutdown command and, right behind it, the header of a packet whose payload never comes:
// the Read Commands Thread is in the middle of that packet when the links close, by the topside
// or by the teardown. Repeated, as the threads meet in another order each time. The controller
// ends, and the packet cut by the end of the links is no read error (and no read ever meets a
// socket already closed).
TEST_P(ShutdownWithACutPacket, EndsWithoutReadErrors)
{
    const CutPacketCase& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    client->StopKeepAlive();  // nothing may complete the cut packet
    const ECCmdPacket shutdown(ToByte(EcCommand::Shutdown));
    const ECCmdPacket keepAlive(ToByte(EcCommand::Command19));
    const std::span<const uint8_t> command = shutdown.Bytes();
    const std::span<const uint8_t> cut = keepAlive.Bytes().first(PacketHdr::kSize);
    std::vector<uint8_t> bytes(command.begin(), command.end());
    bytes.insert(bytes.end(), cut.begin(), cut.end());
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->SendBytes(bytes));
    ASSERT_TRUE(client->WaitSent(5s));
    if (c.topsideCloses) {
        watch.reset();
        client->Close();
    }
    const auto code = controller.WaitForExit(60s);
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << "still running 60 s after the shutdown command\n" << out;
    std::printf("[ figure   ] %s: ended %lld ms after the shutdown command\n", c.name, MsSince(sentAt));
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("Packet Data Read Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("non-socket"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad file descriptor"), std::string::npos) << out;
    EXPECT_EQ(out.find("Communications lost"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ShutdownWithACutPacket,
    ::testing::Combine(::testing::Values(CutPacketCase{"topside_closes", true}, CutPacketCase{"topside_stays", false}),
                       ::testing::Range(0, 3)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

// With the setting that takes laser-on from an older topside, the controller says at start-up
// what it costs, in a line that fits one text packet.
TEST_F(TopsideComesAndGoes, TheOlderTopsideSettingIsSaidAtStartUp)
{
    static_assert(std::string_view(CommServer::kWithoutKeepAliveWarning).size() <= TextPacket::kMaxText);
    controller.SetEnvironment("KVD_TOPSIDE_WITHOUT_KEEPALIVE", "1");
    ASSERT_NO_FATAL_FAILURE(LaunchController());
    EXPECT_TRUE(controller.WaitForOutput(CommServer::kWithoutKeepAliveWarning, 60s)) << controller.Output();
    // Said before the sensor waits for its topside, so whoever starts it sees it.
    const std::string out = controller.Output();
    const std::size_t said = out.find(CommServer::kWithoutKeepAliveWarning);
    const std::size_t waiting = out.find("Attemping Ethernet connection to the Control GUI");
    ASSERT_NE(waiting, std::string::npos) << out;
    EXPECT_LT(said, out.find("Ethernet connection established", waiting)) << out;
    armKeepAlive = false;
    ASSERT_TRUE(ConnectAndWaitReady());
    ShutdownByCommand();
}

}  // namespace
}  // namespace mainroad
