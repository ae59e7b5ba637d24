// The pan-tilt commands end to end through the link server: a topside client sends commands 15-18,
// 24 and 25 on the status link, the link server probes the simulated unit, makes its driver and
// dispatches, and the pan-tilt bytes and angles of the status packets follow the unit.
#include "protocol/ECCmdPacket.h"
#include "protocol/StatusPacket.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommServer.h"
#include "sensor_controller/pantilt/PanTiltQuery.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"
#include "tests/support/TopsideClient.h"
#include "utils/Semaphore.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pantilt_test {
namespace {

// The driver's logger: hands every text on to the test's sink, and holds the thread that logs
// the armed fragment until the test lets it go (or 60 s pass), so the test acts at that moment
// of the driver's own sequence.
class GateSink final : public MessageSink {
public:
    explicit GateSink(MessageSink& next) : next_(next) {}
    void Arm(std::string fragment)
    {
        std::lock_guard lock(mutex_);
        fragment_ = std::move(fragment);
        holding_ = false;
        open_ = false;
    }
    bool Holding()
    {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }

protected:
    void PostText(std::string_view text) override
    {
        Hold(text);
        next_.LogMessage("%.*s", static_cast<int>(text.size()), text.data());
    }
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        Hold(text);
        next_.LogMessageLevel(level, "%.*s", static_cast<int>(text.size()), text.data());
    }

private:
    void Hold(std::string_view text)
    {
        std::unique_lock lock(mutex_);
        if (fragment_.empty() || text.find(fragment_) == std::string_view::npos)
            return;
        fragment_.clear();
        holding_ = true;
        wake_.wait_for(lock, 60s, [&] { return open_; });
        holding_ = false;
    }

    MessageSink& next_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string fragment_;
    bool holding_ = false;
    bool open_ = false;
};

class PanTiltLinkTest : public PanTiltTest {
protected:
    void SetUp() override
    {
        PanTiltTest::SetUp();
        sim = Simulator("SS250MKII");
        ASSERT_TRUE(sim);
        shutdown.Wait(0);
        CommServer::LinkSettings settings;
        settings.bindAddress = "127.0.0.1";
        settings.statusPort = settings.dataPort = settings.filePort = 0;  // free ports
        comm = std::make_unique<CommServer>(shutdown, settings);
        status = std::make_unique<StatusReporter>();
        data.SetComponents(status.get(), comm.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
        data.SetReady();
        comm->SetHub(&data);
        comm->SetStatusObject(&sink);
        // The probe and the drivers as the controller's start-up wires them, logging to the test.
        comm->SetPanTiltProbe(
            [this](SensorData* hub) {
                uint8_t model = PanTiltQuery::kNone;
                query.Attach(hub);
                query.SetLogger(&sink);
                return query.Identify(model) ? static_cast<int>(model) : static_cast<int>(PanTiltQuery::kNone);
            },
            [this](int model) {
                auto driver = PanTiltQuery::CreateDriver(model, &data);
                if (driver)
                    driver->SetLogger(&gate);
                return driver;
            });
        ASSERT_TRUE(comm->Init());
        status->SetHub(&data);
        status->Init();
        ASSERT_TRUE(Connect());
    }

    void TearDown() override
    {
        gate.Open();
        client.Close();
        status.reset();
        comm.reset();
    }

    bool Connect()
    {
        auto port = [this](auto member) {
            uint16_t value = 0;
            WaitUntil([&] { return (value = comm->BoundSettings().*member) != 0; }, 10s);
            return value;
        };
        return client.ConnectStatus("127.0.0.1", port(&CommServer::LinkSettings::statusPort), 5s) &&
               client.ConnectData("127.0.0.1", port(&CommServer::LinkSettings::dataPort), 5s) &&
               client.ConnectFile("127.0.0.1", port(&CommServer::LinkSettings::filePort), 5s) &&
               WaitUntil([this] { return comm->IsConnected(); }, 10s);
    }

    bool Send(uint8_t id, uint8_t onOff = 0, float pan = 0.0f, float tilt = 0.0f)
    {
        ECCmd cmd;
        cmd.CommandId = id;
        cmd.OnOff = onOff;
        cmd.Pan = pan;
        cmd.Tilt = tilt;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        return client.Send(packet);
    }

    // Several commands in one write, as a topside that sends faster than they act.
    bool SendInOneWrite(const std::vector<ECCmd>& commands)
    {
        std::vector<uint8_t> bytes;
        for (const ECCmd& cmd : commands) {
            ECCmdPacket packet;
            packet.SetCommand(cmd);
            bytes.insert(bytes.end(), packet.Bytes().begin(), packet.Bytes().end());
        }
        return client.SendBytes(bytes);
    }
    static ECCmd Cmd(uint8_t id, uint8_t onOff = 0, float pan = 0.0f, float tilt = 0.0f)
    {
        ECCmd cmd;
        cmd.CommandId = id;
        cmd.OnOff = onOff;
        cmd.Pan = pan;
        cmd.Tilt = tilt;
        return cmd;
    }
    int Said(const std::string& fragment) const
    {
        int n = 0;
        for (const std::string& text : sink.Texts())
            n += text.find(fragment) != std::string::npos;
        return n;
    }
    // The commands the unit received other than motor stops (the one thing an emergency stop
    // writes).
    std::vector<std::string> NonStopCommands() const
    {
        std::vector<std::string> out;
        for (const std::string& c : sim->Device().ReceivedCommands())
            if (c.find("AMMF0000W") == std::string::npos)
                out.push_back(c);
        return out;
    }
    PanTiltDriver* Driver() { return dynamic_cast<PanTiltDriver*>(data.GetPanTilt()); }

    // Reads status packets until one satisfies `condition` (bounded); the last one read is kept.
    bool WaitForStatus(const std::function<bool(const StatusBlock&)>& condition, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto packet = client.ReadPacket(2s);
            if (!packet)
                return false;
            if (packet->header.GetType() != PACKET_STATUS)
                continue;
            StatusPacket parsed;
            if (parsed.Parse(packet->bytes) != PacketResult::Ok)
                continue;
            last = parsed.GetStatus();
            if (condition(last))
                return true;
        }
        return false;
    }

    static bool Near(float value, float target) { return std::fabs(value - target) < 0.3f; }

    std::unique_ptr<devices::PanTiltSimulator> sim;
    GateSink gate{sink};
    Semaphore shutdown;
    PanTiltQuery query;
    std::unique_ptr<CommServer> comm;
    std::unique_ptr<StatusReporter> status;
    TopsideClient client;
    StatusBlock last{};
};

}  // namespace

TEST_F(PanTiltLinkTest, CommandsDriveTheUnitAndTheStatusFollows)
{
    // Nothing selected yet: a move only reports the unit off at 0, 0.
    ASSERT_TRUE(Send(16, 0, 20.0f, 5.0f));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return (s.PanTiltStatus & PANTILT_POWERED) == 0 && s.PanTiltModel == 0; }, 10s));

    // 15 on: probe, SS250 MkII driver, power on; type 1, powered and initialised.
    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return s.PanTiltModel == 1 && s.PanTiltStatus == 0x05; }, 90s))
        << int(last.PanTiltModel) << " " << int(last.PanTiltStatus);
    EXPECT_TRUE(sink.Contains("   Found SS250MKII Relative Pan Tilt"));

    // 16 move: the angles follow the unit.
    ASSERT_TRUE(Send(16, 0, 10.0f, 5.0f));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return Near(s.Pan, 10.0f) && Near(s.Tilt, 5.0f) && (s.PanTiltStatus & 0x60) == 0x40; }, 90s))
        << last.Pan << " " << last.Tilt << " " << int(last.PanTiltStatus);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 10.0, 0.3);

    // 25 zero here: homed at the present place, angles 0.
    ASSERT_TRUE(Send(25));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return (s.PanTiltStatus & PANTILT_HOMED) && Near(s.Pan, 0.0f) && Near(s.Tilt, 0.0f); }, 60s))
        << last.Pan << " " << int(last.PanTiltStatus);

    // 17 home: both index marks found, homed; the shafts stand on their marks.
    sink.Clear();
    ASSERT_TRUE(Send(17));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt HOME Successful") || sink.Contains("HOME ERROR"); }, 120s));
    EXPECT_TRUE(sink.Contains("     Pan Tilt HOME Successful"));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return (s.PanTiltStatus & (PANTILT_HOMED | PANTILT_HOMING)) == PANTILT_HOMED; }, 30s));
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), 0.0, 0.3);

    // 24 stop during a long move: the unit stops on the way, the move ends.
    ASSERT_TRUE(Send(16, 0, -150.0f, 0.0f));
    ASSERT_TRUE(WaitUntil([&] { return sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    ASSERT_TRUE(Send(24));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Stopping Pan Tilt Operation"); }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return !sim->Unit().IsMoving(devices::PanTiltAxis::Pan); }, 30s));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return (s.PanTiltStatus & 0x60) == 0x40 && s.Pan < -1.0f; }, 60s));
    EXPECT_GT(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), -140.0);

    // 18 emergency stop: moves are refused until 18 again.
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt E_STOP"); }, 10s));
    const float panBefore = static_cast<float>(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan));
    ASSERT_TRUE(Send(16, 0, 30.0f, 0.0f));
    platform::Sleep(3000);
    EXPECT_NEAR(sim->Unit().PhysicalAngle(devices::PanTiltAxis::Pan), panBefore, 0.1);
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt E_STOP reset"); }, 10s));

    // 15 on while powered: no new probe, the running driver stays the selected one.
    sink.Clear();
    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Pan Tilt Unit Already Powered on"); }, 10s));
    EXPECT_FALSE(sink.Contains("Stand by, Querying Pan Tilt Unit..."));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return s.PanTiltModel == 1 && (s.PanTiltStatus & PANTILT_POWERED); }, 10s));

    // 15 off reaches that driver: powered down, angles 0.
    ASSERT_TRUE(Send(15, 0));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Powering down Pan Tilt Unit..."); }, 10s));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return (s.PanTiltStatus & PANTILT_POWERED) == 0 && s.Pan == 0.0f && s.Tilt == 0.0f; }, 30s));
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("     Complete"); }, 30s));
}

// No unit answers: type 0, nothing selected, and a following home only reports the unit off.
TEST_F(PanTiltLinkTest, PowerOnWithoutAnAnsweringUnitSelectsNothing)
{
    sim->Device().SetPowerSource([] { return false; });
    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("ERROR! Pan Tilt unit not recognized"); }, 90s));
    ASSERT_TRUE(Send(17));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return s.PanTiltModel == 0 && (s.PanTiltStatus & PANTILT_POWERED) == 0; }, 10s));
    EXPECT_EQ(data.GetPanTilt()->IsPowered(), false);
}

// A power-on while one is under way (two in one write) is answered as the powered unit answers
// it: one probe of the port, "Already Powered on", and the unit, initialised by its one driver,
// moves.
TEST_F(PanTiltLinkTest, ASecondPowerOnWhileTheFirstStartsIsAnsweredAsPoweredAndTheUnitMoves)
{
    ASSERT_TRUE(SendInOneWrite({Cmd(15, 1), Cmd(15, 1)}));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Pan Tilt Unit Already Powered on"); }, 120s))
        << ::testing::PrintToString(sink.Texts());
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return s.PanTiltModel == 1 && s.PanTiltStatus == 0x05; }, 90s))
        << int(last.PanTiltStatus) << ::testing::PrintToString(sink.Texts());
    EXPECT_EQ(Said("Stand by, Querying Pan Tilt Unit..."), 1) << ::testing::PrintToString(sink.Texts());
    EXPECT_FALSE(sink.Contains("not recognized"));
    EXPECT_TRUE(sink.Contains("Initialization Complete"));
    ASSERT_TRUE(Send(16, 0, 10.0f, 5.0f));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return Near(s.Pan, 10.0f) && Near(s.Tilt, 5.0f) && (s.PanTiltStatus & 0x60) == 0x40; }, 90s))
        << last.Pan << " " << last.Tilt << " " << int(last.PanTiltStatus) << ::testing::PrintToString(sink.Texts());
    EXPECT_FALSE(sink.Contains("Error reading command"));
}

// The emergency stop at the moment the driver has powered the unit and begins its
// initialisation (the driver is held there until the stop has reached it): the initialisation
// keeps the stop and ends at once, writing nothing to the unit; the status then shows the unit
// powered and no longer initialising. Released, the stop leaves a unit whose initialisation did
// not complete: a move is refused and said, and the unit powered off and on again moves.
TEST_F(PanTiltLinkTest, EmergencyStopBetweenPowerOnAndInitialisationStandsThroughIt)
{
    gate.Arm("Initializing the Pan Tilt");
    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitUntil([&] { return gate.Holding(); }, 120s)) << ::testing::PrintToString(sink.Texts());
    EXPECT_NE(StatusByte(data) & PANTILT_POWERED, 0);
    sim->Device().ClearTranscript();
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return Driver() && Driver()->IsEStopped(); }, 30s));
    gate.Open();

    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Initialization stopped") || sink.Contains("Initialization Complete") ||
                                       sink.Contains("Initialization ERROR"); },
                          60s))
        << ::testing::PrintToString(sink.Texts());
    EXPECT_TRUE(sink.Contains("Initialization stopped")) << ::testing::PrintToString(sink.Texts());
    // Nothing but a motor stop went to the unit under the stop, and the stop still stands.
    EXPECT_EQ(NonStopCommands(), std::vector<std::string>{});
    EXPECT_TRUE(Driver()->IsEStopped());
    // The status shows what the unit is: powered, not initialising.
    EXPECT_TRUE(WaitUntil([&] { return StatusByte(data) == PANTILT_POWERED; }, 10s)) << int(StatusByte(data));

    // Released: a move on the unit whose initialisation was cut is refused and said.
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt E_STOP reset"); }, 10s));
    ASSERT_TRUE(Send(16, 0, 10.0f, 0.0f));
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("move refused: the unit's initialisation did not complete"); }, 30s))
        << ::testing::PrintToString(sink.Texts());
    EXPECT_EQ(NonStopCommands(), std::vector<std::string>{});
    EXPECT_EQ(StatusByte(data) & PANTILT_MOVING, 0);

    // Powered off and on again, the unit initialises and moves.
    ASSERT_TRUE(Send(15, 0));
    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitForStatus([](const StatusBlock& s) { return s.PanTiltModel == 1 && s.PanTiltStatus == 0x05; }, 120s))
        << int(last.PanTiltStatus) << ::testing::PrintToString(sink.Texts());
    ASSERT_TRUE(Send(16, 0, 10.0f, 0.0f));
    EXPECT_TRUE(WaitForStatus([](const StatusBlock& s) { return Near(s.Pan, 10.0f) && (s.PanTiltStatus & 0x60) == 0x40; }, 90s))
        << last.Pan << " " << int(last.PanTiltStatus) << ::testing::PrintToString(sink.Texts());
}

// A move on an unpowered unit is refused and said: before any unit was found, and after the
// emergency stop that dropped a power-on (read while its probe ran) is released; nothing is
// written to the unit and the status never shows it moving.
TEST_F(PanTiltLinkTest, AMoveOnTheUnpoweredUnitIsRefusedAndSaid)
{
    ASSERT_TRUE(Send(16, 0, 10.0f, 0.0f));
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("Pan Tilt move refused: the unit is not powered"); }, 30s))
        << ::testing::PrintToString(sink.Texts());
    sink.Clear();

    ASSERT_TRUE(Send(15, 1));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("Querying Pan Tilt Unit"); }, 30s));
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("power on dropped"); }, 120s)) << ::testing::PrintToString(sink.Texts());
    ASSERT_TRUE(Send(18));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("     Pan Tilt E_STOP reset"); }, 10s));
    ASSERT_NE(Driver(), nullptr);
    sim->Device().ClearTranscript();
    StatusLog published;
    ASSERT_TRUE(Send(16, 0, 10.0f, 0.0f));
    const bool refused = WaitUntil(
        [&] {
            published.Add(StatusByte(data));
            return sink.Contains("move refused: the unit is not powered");
        },
        30s);
    EXPECT_TRUE(refused) << ::testing::PrintToString(sink.Texts());
    EXPECT_FALSE(sink.Contains("error sending command"));
    EXPECT_FALSE(sink.Contains("Move Operation Failed"));
    EXPECT_EQ(NonStopCommands(), std::vector<std::string>{});
    for (uint8_t byte : published.Bytes())
        EXPECT_EQ(byte & PANTILT_MOVING, 0) << int(byte);
}

}  // namespace pantilt_test
