#include "sensor_controller/CommServer.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/TimePacket.h"
#include "sensor_controller/RawArchive.h"
#include "sensor_controller/SensorData.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Call {
    std::string name;
    double argument;
};

class CommServerLinks : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
    Semaphore shutdown;
    SensorData data;
    RawArchive archive{1 << 20};
    TopsideClient client;
    std::unique_ptr<CommServer> comm;
    std::mutex callsLock;
    std::vector<Call> calls;

    void Start(std::vector<std::string> allowed = {})
    {
        shutdown.Wait(0);  // taken, so a release by command 12 shows
        CommServer::LinkSettings settings;
        settings.bindAddress = "127.0.0.1";
        settings.statusPort = settings.dataPort = settings.filePort = 0;  // free ports
        settings.allowedTopside = std::move(allowed);
        comm = std::make_unique<CommServer>(shutdown, settings);
        data.SetComponents(nullptr, comm.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &archive, nullptr,
                           nullptr, nullptr, nullptr);
        data.SetReady();
        archive.SetHub(&data);
        archive.SetLogger(&sink);
        comm->SetHub(&data);
        comm->SetStatusObject(&sink);
        comm->SetCallTrace([this](const char* name, double argument) {
            std::lock_guard lock(callsLock);
            calls.push_back({name, argument});
        });
        ASSERT_TRUE(comm->Init());
    }

    void TearDown() override
    {
        client.Close();
        comm.reset();
    }

    template <typename Pred>
    static bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = Clock::now() + timeout;
        while (!pred()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The GUI's order: each port listens only once the one before it is connected.
    bool ConnectAll()
    {
        auto port = [this](auto member) {
            uint16_t value = 0;
            WaitUntil([&] { return (value = comm->BoundSettings().*member) != 0; });
            return value;
        };
        return client.ConnectStatus("127.0.0.1", port(&CommServer::LinkSettings::statusPort), 5s) &&
               client.ConnectData("127.0.0.1", port(&CommServer::LinkSettings::dataPort), 5s) &&
               client.ConnectFile("127.0.0.1", port(&CommServer::LinkSettings::filePort), 5s) &&
               WaitUntil([this] { return comm->IsConnected(); });
    }

    std::vector<Call> Calls()
    {
        std::lock_guard lock(callsLock);
        return calls;
    }
    void ClearCalls()
    {
        std::lock_guard lock(callsLock);
        calls.clear();
    }
    bool WaitForCall(const std::string& name, std::size_t count = 1)
    {
        return WaitUntil([&] {
            std::size_t seen = 0;
            for (const Call& c : Calls())
                seen += c.name == name;
            return seen >= count;
        });
    }
    int CountTexts(const std::string& text)
    {
        int n = 0;
        for (const std::string& t : sink.Texts())
            n += t == text;
        return n;
    }
    bool SendCommand(uint8_t id, ECCmd cmd = {})
    {
        cmd.CommandId = id;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        return client.Send(packet);
    }
};

struct CommandCase {
    uint8_t id;
    const char* call;
    double argument;
};

TEST_F(CommServerLinks, CommandsReachTheComponentsAsTheTableSays)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    const CommandCase cases[] = {
        {1, "AutoMode::SetScanning", 1}, {2, "AutoMode::SetScanning", 0},
        {3, "ManualModeControl::SetManualMode", 1}, {4, "ManualModeControl::SetManualMode", 0},
        {5, "ManualModeControl::SetContinuous", 1}, {6, "ManualModeControl::SetContinuous", 0},
        {7, "MicroP::RequestLaserState", 1}, {8, "MicroP::RequestLaserState", 0},
        {9, "ManualModeControl::QueueAzimuth", 12.5}, {10, "ManualModeControl::QueueElevation", 12.5},
        {11, "ManualModeControl::QueueNothing", 0}, {13, "ManualModeControl::SetAveraging", 1},
        {14, "MicroP::RequestSolenoids", 1}, {15, "PanTilt::PowerOn", 0}, {16, "PanTilt::MoveTo", -30.0},
        {17, "PanTilt::Home", 0}, {18, "PanTilt::ToggleEStop", 0}, {20, "AuxSensor::RequestPowerUp", 0},
        {21, "ManualModeControl::QueueVibration", 0}, {22, "ManualModeControl::QueueTriggerTest", 1},
        {23, "ManualModeControl::QueueStabilityTest", 1}, {24, "PanTilt::Stop", 0}, {25, "PanTilt::ZeroHere", 0},
    };
    for (const CommandCase& c : cases) {
        ClearCalls();
        ECCmd cmd;
        cmd.ByteArg = 1;
        cmd.FloatArg = 12.5f;
        cmd.OnOff = 1;
        cmd.Pan = -30.0f;
        cmd.SecondByteArg = 1;
        cmd.MoveFlag = 1;
        cmd.RawBlock[0] = 1;
        ASSERT_TRUE(SendCommand(c.id, cmd));
        ASSERT_TRUE(WaitForCall(c.call)) << "command " << int(c.id);
        bool matched = false;
        for (const Call& call : Calls())
            matched = matched || (call.name == c.call && call.argument == c.argument);
        EXPECT_TRUE(matched) << "command " << int(c.id) << " " << c.call;
    }
    EXPECT_FALSE(shutdown.Wait(0));
    ASSERT_TRUE(SendCommand(12));
    ASSERT_TRUE(WaitForCall("Shutdown"));
    // Traced just before the signal is given.
    EXPECT_TRUE(shutdown.Wait(30000));
}

TEST_F(CommServerLinks, InvalidCommandIdsAreReportedAndNothingElse)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    for (uint8_t id : {0, 26}) {
        ASSERT_TRUE(SendCommand(id));
        const std::string text = "Ethernet ERROR: Received Invalid Sensor Command: " + std::to_string(id);
        EXPECT_TRUE(WaitUntil([&] { return sink.Contains(text); })) << text;
    }
    ASSERT_TRUE(SendCommand(19));  // does nothing either, but is valid
    ASSERT_TRUE(SendCommand(2));
    ASSERT_TRUE(WaitForCall("AutoMode::SetScanning"));
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(CommServerLinks, ConfigurationEnvironmentAndTimePacketsAreApplied)
{
    platform::ResetPowerControlCallsForTesting();
    Start();
    ASSERT_TRUE(ConnectAll());

    FullCFG full{};
    full.Scanner.ScanMode = 2;
    full.Digitizer.NumSamples = 600;
    FullCFGPacket fullPacket;
    fullPacket.SetCFG(full);
    ASSERT_TRUE(client.Send(fullPacket));
    ASSERT_TRUE(WaitForCall("SensorData::ApplyFullCFG"));
    EXPECT_TRUE(WaitUntil([&] { return data.CopyFullCFG().Digitizer.NumSamples == 600; }));

    EnvCFG env{};
    SetCfgText(env.JobName, "Harbour");
    env.TransferFlag = 1;
    EnvPacket envPacket;
    envPacket.SetEnv(env);
    ASSERT_TRUE(client.Send(envPacket));
    ASSERT_TRUE(WaitForCall("SensorData::SetEnv"));
    // The call is traced just before the data object takes the block.
    EXPECT_TRUE(WaitUntil([&] { return CfgText(data.GetEnv().JobName) == "Harbour"; })) << CfgText(data.GetEnv().JobName);

    TimePacket time;
    time.SetTime(SystemTimeRecord{2022, 3, 5, 4, 5, 6, 7, 0});
    ASSERT_TRUE(client.Send(time));
    // Through the guarded platform call only; a test never has it allowed, so the controller
    // says the clock was not set instead of claiming it was.
    ASSERT_TRUE(WaitUntil([&] {
        return sink.Contains("EC Time NOT updated: setting the clock is disabled on this controller "
                             "(GUI time 03 04 2022 05:06::07)");
    }));
    EXPECT_FALSE(sink.Contains("EC Time Updated"));
    EXPECT_EQ(platform::PowerControlCalls().setLocalTimeCalls, 3u);

    // A time tag the calendar does not have never reaches the clock.
    TimePacket bad;
    bad.SetTime(SystemTimeRecord{2022, 13, 0, 40, 25, 61, 61, 0});
    ASSERT_TRUE(client.Send(bad));
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("EC Time NOT updated: invalid time"); }));
    EXPECT_EQ(platform::PowerControlCalls().setLocalTimeCalls, 3u);
}

TEST_F(CommServerLinks, BadPacketsAreLoggedAndTheLinkStaysInStep)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    // Garbage without a sync word, then a valid command.
    std::vector<uint8_t> garbage(37, 0x55);
    ASSERT_TRUE(client.SendBytes(garbage));
    ASSERT_TRUE(SendCommand(1));
    ASSERT_TRUE(WaitForCall("AutoMode::SetScanning"));
    EXPECT_TRUE(sink.Contains("Ethernet Comm read error - invalid packet header."));

    // A digitizer packet announcing no payload: refused, nothing read into the buffer.
    PacketHdr empty;
    empty.Build(PACKET_DIGITIZER_CFG, 0);
    ASSERT_TRUE(client.SendBytes({empty.GetBytes(), PacketHdr::kSize}));
    // A digitizer packet announcing more than its buffer holds: the surplus is skipped.
    PacketHdr tooLong;
    tooLong.Build(PACKET_DIGITIZER_CFG, 500);
    ASSERT_TRUE(client.SendBytes({tooLong.GetBytes(), PacketHdr::kSize}));
    ASSERT_TRUE(client.SendBytes(std::vector<uint8_t>(500, 0xAA)));
    // A type nobody knows, with a payload.
    PacketHdr unknown;
    unknown.Build(0x0D77, 5);
    ASSERT_TRUE(client.SendBytes({unknown.GetBytes(), PacketHdr::kSize}));
    ASSERT_TRUE(client.SendBytes(std::vector<uint8_t>(5, 0xF0)));
    ASSERT_TRUE(SendCommand(2));
    ASSERT_TRUE(WaitForCall("AutoMode::SetScanning", 2));
    EXPECT_EQ(CountTexts("Ethernet Comm Read Error, PACKET_TYPE_DIGITIZER_CFG: 10040"), 2);
    EXPECT_TRUE(sink.Contains("Ethernet Comm Error, Unknown packet header ID:3447"));
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost"));
    EXPECT_EQ(Calls().back().argument, 0);
}

TEST_F(CommServerLinks, ClosingTheStatusLinkSwitchesTheLaserOffStopsScanningAndReaccepts)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    EXPECT_TRUE(sink.Contains("Ethernet: status link from 127.0.0.1"));
    EXPECT_EQ(CountTexts("Ethernet connection established with Brennic"), 1);
    ClearCalls();

    client.CloseStatus();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("WARNING: Ethernet Communications lost, Restarting..."); }));
    ASSERT_TRUE(WaitForCall("AutoMode::SetScanning"));
    const auto restart = Calls();
    ASSERT_GE(restart.size(), 2u);
    EXPECT_EQ(restart[0].name, "MicroP::RequestLaserState");
    EXPECT_EQ(restart[0].argument, 0);
    EXPECT_EQ(restart[1].name, "AutoMode::SetScanning");
    EXPECT_EQ(restart[1].argument, 0);
    ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected(); }));

    client.Close();
    ASSERT_TRUE(ConnectAll());
    EXPECT_TRUE(WaitUntil([&] { return CountTexts("Ethernet connection established with Brennic") == 2; }));
    EXPECT_EQ(CountTexts("WARNING: Ethernet Communications lost, Restarting..."), 1);
    ASSERT_TRUE(SendCommand(1));
    EXPECT_TRUE(WaitForCall("AutoMode::SetScanning", 2));
}

TEST_F(CommServerLinks, StatusLinkFromAnAddressNotAllowedIsRefused)
{
    Start({"10.11.12.13"});
    uint16_t port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = comm->BoundSettings().statusPort) != 0; }));
    ASSERT_TRUE(client.ConnectStatus("127.0.0.1", port, 5s));
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("refused status link from 127.0.0.1"); }));
    EXPECT_FALSE(comm->IsConnected());
}

TEST_F(CommServerLinks, StreamedRecordingAndScanLogReachTheGui)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    ScannerCFG scanner{};
    scanner.PointsPerLine = 2;
    scanner.Lines = 3;
    scanner.RecordMultiplier = 1;
    DigitizerCFG digitizer{};
    digitizer.NumWaveforms = 2;
    digitizer.NumSamples = 16;
    EnvCFG env{};
    env.TransferFlag = 1;
    ASSERT_TRUE(archive.OpenScan(digitizer, scanner, env));
    ASSERT_TRUE(archive.WriteHeader(scanner, digitizer, ProcessingCFG{}, env, CalibrationCFG{}, PanTiltCFG{},
                                    PitchRollBlock{}));
    for (int i = 0; i < 3; ++i) {
        std::vector<float> perPoint(2, 1.0f);
        std::vector<double> positions(2, 2.0);
        std::vector<uint32_t> stamps(2, 3u);
        std::vector<int16_t> samples(32, static_cast<int16_t>(i));
        ASSERT_TRUE(archive.WriteLine(TimeTag{}, perPoint, 0.0f, 16, 2, positions, stamps, samples));
    }
    archive.WriteTrailer(RawTrailer{});
    archive.SetScanFinished(true);
    TopsideClient::Recording recording;
    ASSERT_EQ(client.PullRecording(recording, 10s), TopsideClient::PullResult::Complete);
    EXPECT_EQ(recording.records, 3u);
    EXPECT_TRUE(WaitUntil([&] { return !comm->IsTransferActive(); }));
    EXPECT_TRUE(comm->WaitForPreviousTransfer());

    ScanLogPacket log;
    log.SetScanLog("D:\\DATA\\a.raw", TimeTag{}, scanner, digitizer, ProcessingCFG{}, env, PanTiltCFG{},
                   PitchRollBlock{});
    ASSERT_TRUE(comm->SendScanLog(log));
    auto packet = client.ReadPacket(5s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.GetType(), PACKET_SCAN_LOG);
    EXPECT_EQ(packet->bytes.size(), 14u + 674u);
}

}  // namespace
