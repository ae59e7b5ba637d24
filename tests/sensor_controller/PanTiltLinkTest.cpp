// The pan-tilt commands end to end through the link server: a topside client sends commands 15-18,
// 24 and 25 on the status link, the link server probes the simulated unit, makes its driver and
// dispatches, and the pan-tilt bytes and angles of the status packets follow the unit.
#include "protocol/ECCmdPacket.h"
#include "protocol/StatusPacket.h"
#include "sensor_controller/links/CommServer.h"
#include "sensor_controller/links/StatusReporter.h"
#include "sensor_controller/pantilt/PanTiltQuery.h"
#include "tests/sensor_controller/PanTiltTestSupport.h"
#include "tests/support/TopsideClient.h"
#include "utils/Semaphore.h"

#include <cmath>
#include <memory>

namespace pantilt_test {
namespace {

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
                    driver->SetLogger(&sink);
                return driver;
            });
        ASSERT_TRUE(comm->Init());
        status->SetHub(&data);
        status->Init();
        ASSERT_TRUE(Connect());
    }

    void TearDown() override
    {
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

}  // namespace pantilt_test
