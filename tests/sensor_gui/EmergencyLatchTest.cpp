// The emergency stop's latch in the command path, and the actions whose switch-on was dropped at
// a reconnect: what reaches a scripted controller on loopback, read up to a marker request put
// last (so the test waits on what arrived, not on a quiet time).
#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketFraming.h"
#include "sensor_gui/CommandQueue.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool WaitForLink(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The marker: command 19 carrying a value no keep-alive carries.
constexpr uint8_t kMarkerValue = 0x5A;

// What the controller read on the status link up to the marker: "FullCFG" for a configuration
// record, else the command id; keep-alives left out. Empty with `complete` false when the
// marker did not come.
std::vector<std::string> ReadUpToMarker(FakeController& peer, bool& complete)
{
    std::vector<std::string> seen;
    complete = false;
    while (auto packet = peer.Next(30s)) {
        if (packet->header.GetType() == PACKET_FULL_CFG) {
            seen.push_back("FullCFG");
            continue;
        }
        if (packet->header.GetType() != PACKET_EC_CMD)
            continue;
        ECCmdPacket command;
        EXPECT_EQ(command.Parse(packet->bytes), PacketResult::Ok);
        const ECCmd c = command.GetCommand();
        if (c.CommandId == ToByte(EcCommand::Command19)) {
            if (c.Reserved15 == kMarkerValue) {
                complete = true;
                break;
            }
            continue;
        }
        seen.push_back(std::to_string(c.CommandId));
    }
    return seen;
}

// One kind of every request the windows, the engines and the link threads make.
struct Asked {
    const char* name;
    std::function<bool(SensorComm&)> put;
    bool passes;  // laser off, pan-tilt emergency stop, scan stop, manual mode and acquisition off, keep-alive
};

std::vector<Asked> EveryRequest()
{
    return {
        {"laser on", [](SensorComm& c) { return c.RequestLaser(1); }, false},
        {"laser off", [](SensorComm& c) { return c.RequestLaser(0); }, true},
        {"scan start", [](SensorComm& c) { return c.RequestAutoScan(1); }, false},
        {"scan stop", [](SensorComm& c) { return c.RequestAutoScan(0); }, true},
        {"full configuration", [](SensorComm& c) { return c.RequestFullCFG(FullCFG{}); }, false},
        {"manual mode on", [](SensorComm& c) { return c.RequestManualMode(1); }, false},
        {"manual mode off", [](SensorComm& c) { return c.RequestManualMode(0); }, true},
        {"acquisition on", [](SensorComm& c) { return c.RequestContinuousAcq(1); }, false},
        {"acquisition off", [](SensorComm& c) { return c.RequestContinuousAcq(0); }, true},
        {"azimuth", [](SensorComm& c) { return c.RequestManualAzimuth(3.0f); }, false},
        {"elevation", [](SensorComm& c) { return c.RequestManualElevation(3.0f); }, false},
        {"sensor flag", [](SensorComm& c) { return c.RequestSensorFlag(1); }, false},
        {"time", [](SensorComm& c) { return c.RequestTimeSync(); }, false},
        {"pan-tilt power on", [](SensorComm& c) { return c.RequestPanTiltPower(1); }, false},
        {"pan-tilt move", [](SensorComm& c) { return c.RequestPanTiltMove(0, 10.0f, 2.0f, 0); }, false},
        {"pan-tilt home", [](SensorComm& c) { return c.RequestPanTiltMove(1, 0.0f, 0.0f, 0); }, false},
        {"pan-tilt zero", [](SensorComm& c) { return c.RequestPanTiltZero(); }, false},
        {"pan-tilt stop", [](SensorComm& c) { return c.RequestPanTiltStop(); }, false},
        {"pan-tilt emergency stop", [](SensorComm& c) { return c.RequestPanTiltEStop(); }, true},
        {"auxiliary power on", [](SensorComm& c) { return c.RequestAuxPower(1); }, false},
        {"trigger test", [](SensorComm& c) { return c.RequestCommand22(1); }, false},
        {"az/el test", [](SensorComm& c) { return c.RequestCommand23(1); }, false},
        {"vibration test", [](SensorComm& c) { return c.RequestCommand21(); }, false},
        {"micro bytes", [](SensorComm& c) { return c.RequestMicroPBytes({}); }, false},
        {"command 19", [](SensorComm& c) { return c.RequestCommand19(0); }, true},
    };
}

class CommandPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.BasePort(), 0);
        params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
        SensorComm::Options options;
        options.basePort = peer.BasePort();
        options.retryMs = 100;
        comm = std::make_unique<SensorComm>(&log, store, params, nullptr, options);
    }
    void TearDown() override
    {
        if (comm)
            comm->Stop();
    }
    void Connect(FakeController& controller)
    {
        ASSERT_TRUE(controller.Accept());
        ASSERT_TRUE(WaitForLink([&] { return comm->Connected(); }));
        ASSERT_TRUE(controller.NextIsKeepAlive());
    }

    ScopedKvdRoot root;
    RecordingSink log;
    StatusStore store;
    CFGParams_GUI params{&log};
    FakeController peer;
    std::unique_ptr<SensorComm> comm;
};

// Requests that waited for the link when the stop was pressed, and every kind of request made
// after it: the controller gets the stops and the ends of manual mode alone, in the order they
// were made.
TEST_F(CommandPath, AfterTheEmergencyStopLatchOnlyTheStopsAndKeepAlivesLeave)
{
    const std::vector<Asked> asked = EveryRequest();
    // Waiting (the link is not up yet): each kind once, as many as the queue holds (the three
    // stops among them).
    for (std::size_t i = 0; i < asked.size() && i < CommandQueue::kCapacity; ++i)
        ASSERT_TRUE(asked[i].put(*comm)) << asked[i].name;
    const uint64_t waiting = comm->RequestsPut();
    comm->LatchEmergencyStop();
    EXPECT_TRUE(comm->EmergencyStopLatched());
    // After the latch: each kind is refused unless it passes.
    for (const Asked& a : asked)
        EXPECT_EQ(a.put(*comm), a.passes) << a.name;
    ASSERT_TRUE(comm->RequestCommand19(kMarkerValue));
    ASSERT_TRUE(comm->Start());
    ASSERT_NO_FATAL_FAILURE(Connect(peer));
    bool complete = false;
    const std::vector<std::string> seen = ReadUpToMarker(peer, complete);
    ASSERT_TRUE(complete) << "the marker did not arrive";
    // Before the latch: laser off, scan stop, manual mode off, acquisition off, pan-tilt
    // emergency stop as they waited (command 19 is counted among the keep-alives); after it the
    // same again.
    const std::vector<std::string> stops{"8", "2", "4", "6", "18"};
    std::vector<std::string> expected = stops;
    expected.insert(expected.end(), stops.begin(), stops.end());
    EXPECT_EQ(seen, expected);
    // What the latch took out counts as not sent.
    EXPECT_EQ(comm->WaitSentThrough(1, waiting, 1000), SensorComm::SendConfirm::NotSent);
    EXPECT_TRUE(log.Contains("EMERGENCY STOP: only the stops are sent from now on; not sent: laser on, scan start"));
}

// The queue itself: latched, it takes back and puts only what passes the stop.
TEST(CommandQueueLatch, PutAndPutBackTakeOnlyWhatPassesTheStop)
{
    struct Case {
        CmdKind kind;
        bool on;
        uint8_t panTilt;
        bool passes;
    };
    const Case cases[] = {
        {CmdKind::Laser, false, 0, true},
        {CmdKind::Laser, true, 0, false},
        {CmdKind::AutoScan, false, 0, true},
        {CmdKind::AutoScan, true, 0, false},
        {CmdKind::PanTilt, false, ToByte(EcCommand::PanTiltEStop), true},
        {CmdKind::PanTilt, false, ToByte(EcCommand::PanTiltStop), false},
        {CmdKind::PanTilt, false, ToByte(EcCommand::PanTiltMove), false},
        {CmdKind::Command19, false, 0, true},
        {CmdKind::ContinuousAcq, false, 0, true},
        {CmdKind::ContinuousAcq, true, 0, false},
        {CmdKind::ManualMode, false, 0, true},
        {CmdKind::ManualMode, true, 0, false},
        {CmdKind::FullCfg, false, 0, false},
        {CmdKind::Shutdown, false, 0, false},
    };
    for (const Case& c : cases) {
        CmdRequest r;
        r.kind = c.kind;
        r.on = c.on;
        r.panTiltCommand = c.panTilt;
        SCOPED_TRACE(RequestName(r));
        CommandQueue queue;
        ASSERT_TRUE(queue.Put(r));
        const std::vector<CmdRequest> taken = queue.LatchEmergencyStop();
        EXPECT_EQ(taken.size(), c.passes ? 0u : 1u);
        EXPECT_EQ(queue.Size(), c.passes ? 1u : 0u);
        EXPECT_EQ(queue.Put(r), c.passes);
        EXPECT_EQ(queue.PutBack(r), c.passes);
    }
}

// Connected once, then the controller drops the links: the link is down until it accepts again.
class CommandPathThroughALoss : public CommandPath {
protected:
    void SetUp() override
    {
        CommandPath::SetUp();
        ASSERT_TRUE(comm->Start());
        ASSERT_NO_FATAL_FAILURE(Connect(peer));
        peer.Drop();
        ASSERT_TRUE(WaitForLink([&] { return !comm->Connected() && comm->Restarts() == 1; }));
    }
};

// The factory dialog's Laser (configuration, laser on) and Acquire (configuration, acquisition
// on, then the statistics flag) asked for while the link is down: at the reconnect the
// switch-ons are dropped, and so is what goes with them, also the flag put after the drop.
TEST_F(CommandPathThroughALoss, NothingOfAnActionWhoseSwitchOnWasDroppedIsSentAfterTheReconnect)
{
    struct Case {
        const char* name;
        std::function<void(SensorComm&)> beforeReconnect;
        std::function<void(SensorComm&)> afterReconnect;  // still the same action
    };
    const Case cases[] = {
        {"laser", [](SensorComm& c) { c.RequestFullCFG(FullCFG{}); c.RequestLaser(1); }, [](SensorComm&) {}},
        {"acquire", [](SensorComm& c) { c.RequestFullCFG(FullCFG{}); c.RequestContinuousAcq(1); },
         [](SensorComm& c) { EXPECT_FALSE(c.RequestSensorFlag(1)); }},
        {"acquire, all put before", [](SensorComm& c) {
             c.RequestFullCFG(FullCFG{});
             c.RequestContinuousAcq(1);
             c.RequestSensorFlag(1);
         }, [](SensorComm&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t restarts = comm->Restarts();
        {
            const SensorComm::ActionScope action;
            c.beforeReconnect(*comm);
            // The link stands again only once the controller accepted and spoke.
            ASSERT_NO_FATAL_FAILURE(Connect(peer));
            c.afterReconnect(*comm);
        }
        // Outside the action the link works as ever.
        ASSERT_TRUE(comm->RequestManualElevation(1.0f));
        ASSERT_TRUE(comm->RequestCommand19(kMarkerValue));
        bool complete = false;
        const std::vector<std::string> seen = ReadUpToMarker(peer, complete);
        ASSERT_TRUE(complete) << "the marker did not arrive";
        EXPECT_EQ(seen, std::vector<std::string>{std::to_string(ToByte(EcCommand::ManualElevation))});
        peer.Drop();
        ASSERT_TRUE(WaitForLink([&] { return !comm->Connected() && comm->Restarts() == restarts + 1; }));
    }
}

}  // namespace
