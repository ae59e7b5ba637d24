// The sensor link against a scripted controller on loopback: the test holds the controller's
// ends of the three links, writes what the controller would send (including what a broken or
// hostile one might) and reads what the topside sends.
#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/PacketFraming.h"
#include "protocol/StatusPacket.h"
#include "protocol/StatusPacketV01.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool WaitForComm(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Events final : SensorCommListener {
    std::atomic<int> up{0}, down{0}, statuses{0}, cleared{0}, manual{0}, emergencies{0};
    std::mutex droppedLock;
    std::vector<std::string> dropped;  // names of the requests reported dropped
    void OnRequestsDropped(const std::vector<CmdRequest>& requests) override
    {
        std::lock_guard hold(droppedLock);
        for (const CmdRequest& r : requests)
            dropped.push_back(RequestName(r));
    }
    void OnLinkState(bool isUp) override
    {
        if (!isUp && store) {
            // What whoever hears of the loss finds in the store at that moment.
            const StatusBlock status = store->GetStatus();
            knownWhenDown = store->StatusKnown();
            laserOnWhenDown = status.LaserOn;
            initialisedWhenDown = status.Initialised;
        }
        ++(isUp ? up : down);
    }
    const StatusStore* store = nullptr;
    std::atomic<bool> knownWhenDown{true};
    std::atomic<int> laserOnWhenDown{-1}, initialisedWhenDown{-1};
    void OnStatus() override { ++statuses; }
    void OnStatusCleared() override { ++cleared; }
    void OnManualData() override { ++manual; }
    void OnEmergency() override { ++emergencies; }
    void OnTransferResult(bool, const std::string& text) override
    {
        std::lock_guard hold(droppedLock);
        results.push_back(text);
    }
    std::vector<std::string> Results()
    {
        std::lock_guard hold(droppedLock);
        return results;
    }
    std::vector<std::string> results;  // the scan results reported, in order
};

ECCmd CommandOf(const PacketReader::Received& packet)
{
    ECCmdPacket command;
    EXPECT_EQ(command.Parse(packet.bytes), PacketResult::Ok);
    return command.GetCommand();
}

class SensorLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.BasePort(), 0);
        params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
        SensorComm::Options options;
        options.basePort = peer.BasePort();
        options.retryMs = 100;
        comm = std::make_unique<SensorComm>(&log, store, params, &events, options);
    }
    void Connect()
    {
        ASSERT_TRUE(comm->Start());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitForComm([&] { return comm->Connected(); }));
        // Whatever waits in the queue, the controller reads the keep-alive first.
        ASSERT_TRUE(peer.NextIsKeepAlive());
    }
    StatusPacket Status(uint8_t scanState, uint16_t progress)
    {
        StatusPacket packet;
        StatusBlock block;
        block.ScanState = scanState;
        block.LaserOn = 1;
        block.PanTiltStatus = 0x45;
        block.Initialised = 1;
        block.ScanProgress = progress;
        block.Pitch = 1.5f;
        packet.SetStatus(block);
        return packet;
    }

    ScopedKvdRoot root;
    RecordingSink log;
    StatusStore store;
    CFGParams_GUI params{&log};
    Events events;
    FakeController peer;
    std::unique_ptr<SensorComm> comm;
};

TEST_F(SensorLink, ConnectsOnTheThreePortsAndStoresStatus)
{
    Connect();
    EXPECT_TRUE(log.Contains("Attempting Ethernet Communications with sensor..."));
    // The line is logged by the link's thread just after it lets the writer go.
    EXPECT_TRUE(WaitForComm([&] { return log.Contains("Ethernet connection established with QX Sensor."); }));
    EXPECT_EQ(events.up.load(), 1);
    ASSERT_TRUE(peer.Send(Status(1, 42)));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 42; }));
    EXPECT_EQ(comm->StatusVersion(), StatusBlock::kVersionWord);
    EXPECT_EQ(store.GetStatus().Pitch, 1.5f);
}

TEST_F(SensorLink, JunkBeforeAHeaderAndASplitSyncWordAreResynchronised)
{
    Connect();
    const auto first = Status(1, 7);
    std::vector<uint8_t> bytes = {0x01, 0x02, 0x03};
    bytes.insert(bytes.end(), first.Bytes().begin(), first.Bytes().end());
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 7; }));

    // Junk ending in the sync word's first byte; the rest of the header in a later send.
    const auto second = Status(1, 8);
    std::vector<uint8_t> head = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, second.Bytes()[0]};
    ASSERT_TRUE(peer.Send(head));
    std::this_thread::sleep_for(50ms);  // two TCP segments, so two receives
    ASSERT_TRUE(peer.Send(second.Bytes().subspan(1)));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 8; }));
    EXPECT_EQ(comm->Restarts(), 0u);
}

TEST_F(SensorLink, UnknownPacketIsReportedDrainedAndTheNextOneRead)
{
    Connect();
    PacketHdr unknown;
    unknown.Build(0x0D07, 30);
    std::vector<uint8_t> bytes(unknown.GetBytes(), unknown.GetBytes() + PacketHdr::kSize);
    bytes.insert(bytes.end(), 30, 0xF0);
    const auto status = Status(1, 9);
    bytes.insert(bytes.end(), status.Bytes().begin(), status.Bytes().end());
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 9; }));
    EXPECT_TRUE(log.Contains("Ethernet Comm error, Unknown Packet id: 3335"));
    EXPECT_EQ(comm->Restarts(), 0u);
}

TEST_F(SensorLink, VersionOneStatusIsConvertedToTheCurrentBlock)
{
    Connect();
    StatusPacketV01 old;
    for (uint32_t i = 0; i < 98; ++i)
        old.GetPayload()[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(peer.Send(old));
    ASSERT_TRUE(WaitForComm([&] { return comm->StatusVersion() == 1; }));
    ASSERT_TRUE(WaitForComm([&] { return events.statuses.load() > 0; }));
    const StatusBlock block = store.GetStatus();
    const auto* b = reinterpret_cast<const uint8_t*>(&block);
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[1], 0x3D);
    for (int i = 2; i < 100; ++i)
        EXPECT_EQ(b[i], i - 1) << i;
    for (int i = 100; i < 109; ++i)
        EXPECT_EQ(b[i], 0) << i;
    // A later current status does not change the version decided by the first.
    ASSERT_TRUE(peer.Send(Status(0, 5)));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 5; }));
    EXPECT_EQ(comm->StatusVersion(), 1);
}

TEST_F(SensorLink, TextIsLoggedAsItStandsAndLongTextIsCut)
{
    Connect();
    TextPacket text;
    text.Fill(1, "QX Sensor: 100% done %s %n %d");
    ASSERT_TRUE(peer.Send(text));
    ASSERT_TRUE(WaitForComm([&] { return log.Contains("QX Sensor: 100% done %s %n %d"); }));
    // A text field without a terminator: at most 123 characters are taken.
    TextPacket full;
    full.Fill(0, "");
    std::memset(full.GetPayload() + 2, 'x', 124);
    ASSERT_TRUE(peer.Send(std::span<const uint8_t>(full.GetPacket(), PacketHdr::kSize + 126)));
    ASSERT_TRUE(WaitForComm([&] { return log.Contains(std::string(123, 'x')); }));
    EXPECT_FALSE(log.Contains(std::string(124, 'x')));
}

TEST_F(SensorLink, RequestsMadeWhileDownArriveInOrderOnceUp)
{
    FullCFG cfg{};
    cfg.Scanner.PointsPerLine = 321;
    ASSERT_TRUE(comm->RequestFullCFG(cfg));
    ASSERT_TRUE(comm->RequestAutoScan(1));
    ASSERT_TRUE(comm->RequestLaser(0));
    ASSERT_TRUE(comm->RequestSensorFlag(7));
    ASSERT_TRUE(comm->RequestPanTiltMove(0, 10.5f, -3.0f, 1));
    ASSERT_TRUE(comm->RequestPanTiltMove(1, 0.0f, 0.0f, 0));
    ASSERT_TRUE(comm->RequestManualAzimuth(-2.25f));
    // A second configuration queued behind the first does not change what the first sends.
    cfg.Scanner.PointsPerLine = 654;
    ASSERT_TRUE(comm->RequestFullCFG(cfg));
    Connect();

    auto next = peer.Next();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->header.GetType(), PACKET_FULL_CFG);
    FullCFGPacket full;
    ASSERT_EQ(full.Parse(next->bytes), PacketResult::Ok);
    EXPECT_EQ(static_cast<int>(full.GetCFG().Scanner.PointsPerLine), 321);
    struct Expect {
        EcCommand id;
        std::function<void(const ECCmd&)> check;
    };
    const Expect expected[] = {
        {EcCommand::StartScan, nullptr},
        {EcCommand::LaserOff, nullptr},
        {EcCommand::ManualAveraging, [](const ECCmd& c) { EXPECT_EQ(c.ByteArg, 1); }},
        {EcCommand::PanTiltMove,
         [](const ECCmd& c) {
             EXPECT_EQ(static_cast<float>(c.Pan), 10.5f);
             EXPECT_EQ(static_cast<float>(c.Tilt), -3.0f);
             EXPECT_EQ(c.MoveFlag, 1);
         }},
        // Home goes out on the same packet object: the move's bytes are still in it.
        {EcCommand::PanTiltHome,
         [](const ECCmd& c) {
             EXPECT_EQ(static_cast<float>(c.Pan), 10.5f);
             EXPECT_EQ(static_cast<float>(c.Tilt), -3.0f);
             EXPECT_EQ(c.MoveFlag, 1);
         }},
        {EcCommand::ManualAzimuth, [](const ECCmd& c) { EXPECT_EQ(static_cast<float>(c.FloatArg), -2.25f); }},
    };
    for (const Expect& e : expected) {
        next = peer.Next();
        ASSERT_TRUE(next);
        ASSERT_EQ(next->header.GetType(), PACKET_EC_CMD);
        const ECCmd command = CommandOf(*next);
        EXPECT_EQ(command.CommandId, ToByte(e.id));
        if (e.check)
            e.check(command);
    }
    next = peer.Next();
    ASSERT_TRUE(next);
    ASSERT_EQ(full.Parse(next->bytes), PacketResult::Ok);
    EXPECT_EQ(static_cast<int>(full.GetCFG().Scanner.PointsPerLine), 654);
}

TEST_F(SensorLink, AFullQueueRefusesAndReportsInsteadOfLosingWhatWaits)
{
    for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i)
        ASSERT_TRUE(comm->RequestManualElevation(static_cast<float>(i)));
    EXPECT_FALSE(comm->RequestLaser(1));
    EXPECT_TRUE(log.Contains("command queue full"));
    // A laser-off is never refused: with nothing to replace it goes in behind what waits.
    EXPECT_TRUE(comm->RequestLaser(0));
    Connect();
    for (std::size_t i = 0; i < CommandQueue::kCapacity; ++i) {
        auto next = peer.Next();
        ASSERT_TRUE(next);
        EXPECT_EQ(static_cast<float>(CommandOf(*next).FloatArg), static_cast<float>(i));
    }
    auto next = peer.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(CommandOf(*next).CommandId, ToByte(EcCommand::LaserOff));
}

// A link of its own to a controller whose listeners go away, so the link stays down until a
// controller is back on the same ports: connected once, then lost.
class SensorLinkThroughALoss : public SensorLink {
protected:
    void SetUp() override
    {
        SensorLink::SetUp();
        auto first = std::make_unique<FakeController>();
        base = first->BasePort();
        ASSERT_NE(base, 0);
        SensorComm::Options options;
        options.basePort = base;
        options.retryMs = 100;
        link = std::make_unique<SensorComm>(&linkLog, linkStore, params, &linkEvents, options);
        ASSERT_TRUE(link->Start());
        ASSERT_TRUE(first->Accept());
        ASSERT_TRUE(WaitForComm([&] { return link->Connected(); }));
        first.reset();  // the controller is gone, its ports with it
        ASSERT_TRUE(WaitForComm([&] { return linkEvents.cleared.load() == 1; }));
        ASSERT_FALSE(link->Connected());
    }
    void TearDown() override
    {
        if (link)
            link->Stop();
        SensorLink::TearDown();
    }

    uint16_t base = 0;
    Events linkEvents;
    RecordingSink linkLog;
    StatusStore linkStore;
    std::unique_ptr<SensorComm> link;
};

TEST_F(SensorLinkThroughALoss, LaserOffAfterAFullQueueOfLaserOnsIsTheLastLaserCommandAfterTheReconnect)
{
    // While the link is down the operator presses Laser On until the queue is full (a writer
    // still waiting from before the loss may take the first one: it hands it back), then Laser
    // Off.
    std::size_t ons = 0;
    while (ons < 2 * CommandQueue::kCapacity && link->RequestLaser(1))
        ++ons;
    ASSERT_GE(ons, CommandQueue::kCapacity);
    ASSERT_LT(ons, 2 * CommandQueue::kCapacity);
    const uint64_t before = link->RequestsPut();
    // Never refused (the queue's own tests show the replacement itself).
    EXPECT_TRUE(link->RequestLaser(0));
    EXPECT_TRUE(link->RequestPanTiltEStop());
    FakeController back(base);
    ASSERT_EQ(back.BasePort(), base) << "the test's ports were taken meanwhile";
    ASSERT_TRUE(back.Accept());
    ASSERT_TRUE(WaitForComm([&] { return link->Connected(); }));
    // The laser-ons waited through the loss: none of them is sent, and one line says so.
    std::size_t lines = 0;
    for (const std::string& text : linkLog.Texts())
        lines += text.find("requests made while the link was down not sent: laser on x") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    std::vector<uint8_t> ids;
    while (auto next = back.Next(std::chrono::milliseconds(1500)))
        if (next->header.GetType() == PACKET_EC_CMD)
            ids.push_back(CommandOf(*next).CommandId);
    // The keep-alive goes first on the new connection, then what was not dropped.
    const std::vector<uint8_t> expected = {ToByte(EcCommand::Command19), ToByte(EcCommand::LaserOff),
                                           ToByte(EcCommand::PanTiltEStop)};
    EXPECT_EQ(ids, expected);
    {
        // The window is told which requests were dropped, so it can show them as not done: all
        // but the two that the laser-off and the emergency stop took the places of.
        std::lock_guard hold(linkEvents.droppedLock);
        EXPECT_EQ(linkEvents.dropped.size(), ons - 2);
        for (const std::string& name : linkEvents.dropped)
            EXPECT_EQ(name, "laser on");
    }
    // The requests that never went out are reported as not sent, the rest as sent.
    EXPECT_EQ(link->WaitSentThrough(1, before, 1000), SensorComm::SendConfirm::NotSent);
    EXPECT_EQ(link->WaitSentThrough(before + 1, before + 2, 5000), SensorComm::SendConfirm::Sent);
}

TEST_F(SensorLinkThroughALoss, EveryKindOfSwitchOnWaitingThroughALossIsDroppedAndReported)
{
    // What the factory dialog, the pan/tilt dialog and the scan form ask for while it is down.
    ASSERT_TRUE(link->RequestManualMode(1));
    ASSERT_TRUE(link->RequestLaser(1));
    ASSERT_TRUE(link->RequestContinuousAcq(1));
    ASSERT_TRUE(link->RequestCommand22(1));
    ASSERT_TRUE(link->RequestCommand23(1));
    ASSERT_TRUE(link->RequestCommand21());
    ASSERT_TRUE(link->RequestPanTiltPower(1));
    ASSERT_TRUE(link->RequestAuxPower(1));
    ASSERT_TRUE(link->RequestAutoScan(1));
    ASSERT_TRUE(link->RequestManualElevation(2.0f));  // a setting: still sent
    ASSERT_TRUE(link->RequestPanTiltPower(0));        // switching off: still sent
    FakeController back(base);
    ASSERT_EQ(back.BasePort(), base) << "the test's ports were taken meanwhile";
    ASSERT_TRUE(back.Accept());
    ASSERT_TRUE(WaitForComm([&] { return link->Connected(); }));
    std::vector<uint8_t> ids;
    while (auto next = back.Next(std::chrono::milliseconds(1500)))
        if (next->header.GetType() == PACKET_EC_CMD)
            ids.push_back(CommandOf(*next).CommandId);
    const std::vector<uint8_t> expected = {ToByte(EcCommand::Command19), ToByte(EcCommand::ManualElevation),
                                           ToByte(EcCommand::PanTiltPower)};
    EXPECT_EQ(ids, expected);
    std::lock_guard hold(linkEvents.droppedLock);
    EXPECT_EQ(linkEvents.dropped,
              (std::vector<std::string>{"manual mode on", "laser on", "continuous acquisition on", "trigger test",
                                        "az/el position test", "vibration test", "pan-tilt power on",
                                        "auxiliary power on", "scan start"}));
    EXPECT_TRUE(linkLog.Contains("requests made while the link was down not sent: manual mode on, laser on"));
}

// The warning names each request it did not send by what it does: the configuration sent with
// a laser switched on, the manual averaging sent with an acquisition switched on.
TEST_F(SensorLinkThroughALoss, TheRequestsNotSentAreNamedByWhatTheyDo)
{
    {
        SensorComm::ActionScope laserClick;
        ASSERT_TRUE(link->RequestFullCFG(FullCFG{}));
        ASSERT_TRUE(link->RequestLaser(1));
    }
    {
        SensorComm::ActionScope acquireClick;
        ASSERT_TRUE(link->RequestContinuousAcq(1));
        ASSERT_TRUE(link->RequestSensorFlag(1));
    }
    FakeController back(base);
    ASSERT_EQ(back.BasePort(), base) << "the test's ports were taken meanwhile";
    ASSERT_TRUE(back.Accept());
    ASSERT_TRUE(WaitForComm([&] {
        return linkLog.Contains("requests made while the link was down not sent: ");
    })) << ::testing::PrintToString(linkLog.Texts());
    EXPECT_TRUE(linkLog.Contains("requests made while the link was down not sent: FullCFG, laser on, continuous "
                                 "acquisition on, manual averaging on"))
        << ::testing::PrintToString(linkLog.Texts());
    for (const std::string& text : linkLog.Texts()) {
        if (text.find("not sent") != std::string::npos) {
            EXPECT_EQ(text.find("request "), std::string::npos) << text;
        }
    }
}

// The machine's clock, except that the command writer's wait for a request lasts until one is
// put: a writer that has begun its wait is certainly still in it when the link goes down.
class WriterWaitsClock final : public platform::Clock {
public:
    platform::SteadyTime Now() override { return inner_.Now(); }
    platform::LocalTime LocalNow() override { return inner_.LocalNow(); }
    void SleepMs(uint32_t milliseconds) override { inner_.SleepMs(milliseconds); }
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override
    {
        if (milliseconds != SensorComm::kPassMs)
            return inner_.RealWaitFor(milliseconds);
        ++writerWaits_;
        return std::chrono::hours(1);
    }
    int WriterWaits() const { return writerWaits_.load(); }
    void Reset() { writerWaits_ = 0; }

private:
    platform::Clock& inner_ = platform::CurrentClock();
    std::atomic<int> writerWaits_{0};
};

TEST_F(SensorLink, ASwitchOnMadeJustAfterALossComesBackFromAWaitingWriterAndIsDroppedAtTheReconnect)
{
    static WriterWaitsClock clock;  // outlives the link's threads, whatever ends the test
    clock.Reset();
    platform::ScopedTestClock scoped(clock);
    Connect();
    // The writer sends a request and waits for the next one, on the connection that stands.
    ASSERT_TRUE(comm->RequestManualAction());
    auto action = peer.Next();
    ASSERT_TRUE(action);
    EXPECT_EQ(CommandOf(*action).CommandId, ToByte(EcCommand::ManualAction));
    ASSERT_TRUE(WaitForComm([&] { return clock.WriterWaits() >= 2; }));
    peer.Drop();
    ASSERT_TRUE(WaitForComm([&] { return comm->Restarts() > 0 && !comm->Connected(); }));
    // Asked for while the link is down: the writer still waiting from before the loss gets it.
    ASSERT_TRUE(comm->RequestLaser(1));
    const uint64_t laserOn = comm->RequestsPut();
    ASSERT_TRUE(comm->RequestManualElevation(2.0f));  // a setting: carried on the next link
    const uint64_t elevation = comm->RequestsPut();
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitForComm([&] { return comm->Connected(); }));
    ASSERT_TRUE(peer.NextIsKeepAlive());
    // The setting went out after the laser-on: by then the laser-on was dealt with, and it was
    // neither sent on the dead link nor silently lost, but reported dropped.
    auto next = peer.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(CommandOf(*next).CommandId, ToByte(EcCommand::ManualElevation));
    {
        std::lock_guard hold(events.droppedLock);
        EXPECT_EQ(events.dropped, std::vector<std::string>{"laser on"});
    }
    EXPECT_TRUE(log.Contains("requests made while the link was down not sent: laser on"));
    EXPECT_EQ(comm->WaitSentThrough(laserOn, laserOn, 1000), SensorComm::SendConfirm::NotSent);
    EXPECT_EQ(comm->WaitSentThrough(elevation, elevation, 5000), SensorComm::SendConfirm::Sent);
    comm->Stop();
}

// The shown status is cleared before the loss is told: a window that acts on the link going down
// (and reads the status then) never finds the sensor's last state told as known.
TEST_F(SensorLink, ALostControllerRestartsTheLinkOnceAndClearsTheShownStatus)
{
    events.store = &store;
    Connect();
    ASSERT_TRUE(peer.Send(Status(1, 77)));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 77; }));
    peer.Drop();
    ASSERT_TRUE(WaitForComm([&] { return events.cleared.load() == 1; }));
    EXPECT_FALSE(events.knownWhenDown.load());
    EXPECT_EQ(events.laserOnWhenDown.load(), 0);
    EXPECT_EQ(events.initialisedWhenDown.load(), 0);
    const StatusBlock cleared = store.GetStatus();
    EXPECT_EQ(cleared.ScanState, 0);
    EXPECT_EQ(cleared.LaserOn, 0);
    EXPECT_EQ(cleared.PanTiltStatus, 0);
    EXPECT_EQ(cleared.Initialised, 0);
    EXPECT_EQ(cleared.ScanProgress, 0);
    EXPECT_EQ(cleared.Pitch, 1.5f);  // the rest stays
    EXPECT_EQ(events.down.load(), 1);
    EXPECT_TRUE(log.Contains("WARNING: Ethernet Communications lost, Restarting..."));
    // The controller listens again: the link comes back by itself.
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitForComm([&] { return comm->Connected(); }));
    EXPECT_EQ(events.up.load(), 2);
    EXPECT_EQ(comm->Restarts(), 1u);  // status and data readers both saw the loss: one restart
    ASSERT_TRUE(peer.Send(Status(1, 78)));
    ASSERT_TRUE(WaitForComm([&] { return store.GetStatus().ScanProgress == 78; }));
}

TEST_F(SensorLink, TimePacketDoesNotSetThisComputersClock)
{
    platform::ResetPowerControlCallsForTesting();
    Connect();
    TimePacket time;
    SystemTimeRecord t;
    t.Year = 2031;
    t.Month = 7;
    t.Day = 4;
    t.Hour = 12;
    time.SetTime(t);
    ASSERT_TRUE(peer.Send(time));
    ASSERT_TRUE(WaitForComm([&] { return log.Contains("this PC's clock is not set from it"); }));
    EXPECT_EQ(platform::PowerControlCalls().setLocalTimeCalls, 0u);
}

TEST_F(SensorLink, ManualDataIsStoredAndAnOversizedLengthIsRefused)
{
    Connect();
    PacketHdr huge;
    huge.Build(PACKET_MAN_MODE_ACQ, 60000);
    std::vector<uint8_t> bytes(huge.GetBytes(), huge.GetBytes() + PacketHdr::kSize);
    bytes.insert(bytes.end(), 1024, 0x00);
    ManModeAcqPacket acquisition;
    acquisition.SetSampleCount(358);
    acquisition.SetRange(12.5f);
    bytes.insert(bytes.end(), acquisition.GetPacket(), acquisition.GetPacket() + acquisition.GetTotalLength());
    ASSERT_TRUE(peer.SendData(bytes));
    ASSERT_TRUE(WaitForComm([&] { return events.manual.load() == 1; }));
    EXPECT_TRUE(log.Contains("manual data packet of 60000 bytes"));
    ManModeAcqPacket stored;
    store.GetManualData(stored);
    EXPECT_EQ(stored.GetSampleCount(), 358);
    EXPECT_EQ(stored.GetRange(), 12.5f);
    EXPECT_EQ(comm->Restarts(), 0u);
}

TEST_F(SensorLink, EmergencyPacketIsKeptForTheDialog)
{
    Connect();
    EmergencyShutdownPacket emergency;
    emergency.SetFlag(static_cast<EmergencyFault>(8), 1);
    ASSERT_TRUE(peer.Send(emergency));
    ASSERT_TRUE(WaitForComm([&] { return events.emergencies.load() == 1; }));
    EXPECT_EQ(comm->GetEmergencyPacket().GetFlag(static_cast<EmergencyFault>(8)), 1);
}

TEST_F(SensorLink, StopEndsEveryThreadWhileTheControllerNeverAnswers)
{
    ASSERT_TRUE(comm->Start());
    std::this_thread::sleep_for(200ms);
    comm->Stop();
    EXPECT_FALSE(comm->Connected());
}

// A controller that goes away while no scan runs failed no scan: whichever of its links the
// topside sees closed first (the file link alone, or all three at once), the link restarts and
// no scan result is reported.
TEST_F(SensorLink, AControllerThatGoesAwayWhileIdleFailsNoScan)
{
    Connect();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(peer.Send(Status(0, 0)));
        ASSERT_TRUE(WaitForComm([&] { return store.StatusCurrent(1s); }));
        const int downBefore = events.down.load();
        if (round % 2 == 0) {
            // The file link first, seen while the status link still stands.
            peer.DropLink(2);
            ASSERT_TRUE(WaitForComm([&] { return events.down.load() == downBefore + 1; }));
        }
        peer.Drop();
        ASSERT_TRUE(WaitForComm([&] { return events.down.load() == downBefore + 1; }));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitForComm([&] { return comm->Connected(); }));
        ASSERT_TRUE(peer.NextIsKeepAlive());
    }
    EXPECT_EQ(events.Results(), std::vector<std::string>{});
    EXPECT_FALSE(log.Contains("file transfer from QX Sensor failed"));
}

// A peer that accepts the three links and closes them before sending anything is named as one
// that closed them, not as a silent one.
TEST_F(SensorLink, APeerThatClosesTheLinksAtOnceIsSaidToHaveClosedThem)
{
    ASSERT_TRUE(comm->Start());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(peer.Accept(false));
        peer.Drop();
        ASSERT_TRUE(WaitForComm([&] { return comm->LastConnectError() == SensorComm::kClosedAtOnce; }))
            << ::testing::PrintToString(log.Texts());
    }
    ASSERT_TRUE(WaitForComm([&] { return log.Contains("closed the links at once"); }));
    EXPECT_FALSE(log.Contains("sent nothing")) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(events.up.load(), 0);
}

// A peer that closes the links before its first packet is told as it was: "at once, before
// sending anything" only for one that did just that; one that sent some bytes is told with
// their count and how long it held the links, one that held them a while with how long.
TEST_F(SensorLink, APeerThatClosesBeforeItsFirstPacketIsToldWhatItSentAndHowLongItHeld)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;      // sent on the status link before the close
        std::chrono::milliseconds hold;  // the links held open before the close
        const char* says;                // what the line must say of what was sent
        uint16_t error;                  // the attempt's failure as LastConnectError gives it
    };
    const std::vector<Case> cases{
        {"closes at once", {}, 0ms, ", before sending anything;", SensorComm::kClosedAtOnce},
        // Bytes came in: whenever it closed, that was not "at once".
        {"a few bytes", {0x11, 0x22, 0x33, 0x44, 0x55}, 0ms, ", having sent 5 bytes but no whole packet;",
         SensorComm::kClosedBeforeFirstPacket},
        // A whole header's worth that is none: the search for the next header reads the rest.
        {"bytes that are no header", std::vector<uint8_t>(40, 0x00), 0ms,
         ", having sent 40 bytes but no whole packet;", SensorComm::kClosedBeforeFirstPacket},
        {"three bytes and the links held a while", {0x11, 0x22, 0x33}, 1810ms,
         ", having sent 3 bytes but no whole packet;", SensorComm::kClosedBeforeFirstPacket},
        // Nothing sent, but the links held for more than a moment.
        {"holds the links for a moment", {}, 600ms, ", before sending anything;",
         SensorComm::kClosedBeforeFirstPacket},
        {"holds the links", {}, 5000ms, ", before sending anything;", SensorComm::kClosedBeforeFirstPacket},
    };
    // No attempt opens its links before the close that ended the previous one.
    auto earliestOpen = std::chrono::steady_clock::now();
    ASSERT_TRUE(comm->Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ASSERT_TRUE(peer.Accept(false));
        if (!c.bytes.empty()) {
            ASSERT_TRUE(peer.Send(c.bytes));
        }
        if (c.hold > 0ms)
            std::this_thread::sleep_for(c.hold);  // the peer's own behaviour, not a wait for the topside
        const auto opened = earliestOpen;
        earliestOpen = std::chrono::steady_clock::now();
        peer.Drop();
        std::string line;
        ASSERT_TRUE(WaitForComm([&] {
            for (const std::string& text : log.Texts())
                if (text.find("closed the links") != std::string::npos)
                    line = text;
            return !line.empty();
        })) << ::testing::PrintToString(log.Texts());
        const double upperBound = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        // Told as the attempt's failure once the next attempt has its status link again.
        EXPECT_TRUE(WaitForComm([&] { return comm->LastConnectError() == c.error; }))
            << line << "; the failure is " << comm->LastConnectError();
        if (c.error == SensorComm::kClosedAtOnce) {
            EXPECT_NE(line.find("closed the links at once, before sending anything"), std::string::npos) << line;
        } else {
            // How long, as the topside measured it: not "at once", and no longer than it was.
            EXPECT_EQ(line.find("at once"), std::string::npos) << line;
            const std::size_t at = line.find("closed the links after ");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string figure = line.substr(at + std::strlen("closed the links after "));
            double value = 0.0;
            ASSERT_TRUE(numtext::ReadDouble(figure, value) > 0) << line;
            const std::string unit = figure.substr(figure.find(' '), 4);
            ASSERT_TRUE(unit == " s, " || unit == " ms,") << line;
            const double seconds = unit == " ms," ? value / 1000.0 : value;
            if (c.hold > 0ms) {
                EXPECT_GE(seconds, SensorComm::kClosedAtOnceMs / 1000.0) << line;
            }
            EXPECT_LE(seconds, upperBound + 0.05) << line;
        }
        EXPECT_EQ(line.find("sent nothing"), std::string::npos) << line;
    }
    EXPECT_EQ(events.up.load(), 0);
}

// Every byte a peer sent before it closed the links counts, from the first on any link: on the
// status link as it is accepted (before the other links are), on the data link, on the file
// link. Each case is tried four times, as a peer retrying would.
TEST_F(SensorLink, APeerThatClosesIsToldWithEveryByteItSentOnAnyLink)
{
    struct Case {
        const char* name;
        int link;                        // where the three bytes go: 0 status, 1 data, 2 file
        bool beforeTheOthers;            // sent on the status link before the other links are taken
        std::chrono::milliseconds hold;  // the links held open before the close
    };
    const Case cases[] = {
        {"status link as it is accepted, links held 1.8 s", 0, true, 1800ms},
        {"data link", 1, false, 300ms},
        {"file link", 2, false, 300ms},
    };
    const std::vector<uint8_t> bytes{0x11, 0x22, 0x33};
    ASSERT_TRUE(comm->Start());
    for (const Case& c : cases) {
        for (int attempt = 1; attempt <= 4; ++attempt) {
            SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
            log.Clear();
            ASSERT_TRUE(peer.AcceptLink(0));
            if (c.beforeTheOthers) {
                ASSERT_TRUE(peer.Send(bytes));
            }
            ASSERT_TRUE(peer.AcceptLink(1));
            ASSERT_TRUE(peer.AcceptLink(2));
            if (!c.beforeTheOthers) {
                ASSERT_TRUE(c.link == 1 ? peer.SendData(bytes) : peer.SendFile(bytes));
            }
            std::this_thread::sleep_for(c.hold);  // the peer's own behaviour, not a wait for the topside
            peer.Drop();
            std::string line;
            ASSERT_TRUE(WaitForComm([&] {
                for (const std::string& text : log.Texts())
                    if (text.find("closed the links") != std::string::npos)
                        line = text;
                return !line.empty();
            })) << ::testing::PrintToString(log.Texts());
            EXPECT_NE(line.find(", having sent 3 bytes but no whole packet;"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(events.up.load(), 0);
}

}  // namespace
