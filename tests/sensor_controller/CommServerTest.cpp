#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/TextPacket.h"
#include "protocol/TimePacket.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommandTargets.h"
#include "sensor_controller/scan/AutoMode.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the components received, as "Operation(arguments)" lines, in order.
class CallLog {
public:
    void Add(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

std::string Args(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Stands in for the components: records each operation with the arguments it received.
class RecordingTargets final : public CommandTargets {
public:
    explicit RecordingTargets(CallLog& log) : log_(log) {}
    uint8_t gainCode = 0;

    void SetScanning(uint8_t on) override { log_.Add("SetScanning(" + Args(on) + ")"); }
    void SetManualMode(uint8_t on) override { log_.Add("SetManualMode(" + Args(on) + ")"); }
    void SetContinuous(uint8_t on) override { log_.Add("SetContinuous(" + Args(on) + ")"); }
    void SetAveraging(uint8_t on) override { log_.Add("SetAveraging(" + Args(on) + ")"); }
    void QueueAzimuth(float degrees) override { log_.Add("QueueAzimuth(" + Args(degrees) + ")"); }
    void QueueElevation(float degrees) override { log_.Add("QueueElevation(" + Args(degrees) + ")"); }
    void QueueNothing() override { log_.Add("QueueNothing()"); }
    void QueueVibration() override { log_.Add("QueueVibration()"); }
    void QueueTriggerTest(uint8_t on) override { log_.Add("QueueTriggerTest(" + Args(on) + ")"); }
    void QueueStabilityTest(uint8_t on) override { log_.Add("QueueStabilityTest(" + Args(on) + ")"); }
    void RequestGain(uint8_t gain) override { log_.Add("RequestGain(" + Args(gain) + ")"); }
    void RequestLaserState(uint8_t on) override
    {
        log_.Add("RequestLaserState(" + Args(on) + ")");
        if (onLaserState)
            onLaserState(on);
    }
    // Runs on the thread that asked for the laser state.
    std::function<void(uint8_t)> onLaserState;
    void RequestSolenoids(uint8_t first, uint8_t second) override
    {
        log_.Add("RequestSolenoids(" + Args(first) + "," + Args(second) + ")");
    }
    void LaserLogTimeStamp() override { log_.Add("LaserLogTimeStamp()"); }
    uint8_t DigitizerGainCode() override { return gainCode; }
    void SetDigitizerCFG(const DigitizerCFG& cfg) override
    {
        log_.Add("SetDigitizerCFG(" + Args(cfg.NumSamples) + ")");
        if (onDigitizerCFG)
            onDigitizerCFG();
    }
    // Runs inside the digitizer block's handler (on the Read Commands Thread).
    std::function<void()> onDigitizerCFG;
    void SetScannerCFG(const ScannerCFG& cfg) override { log_.Add("SetScannerCFG(" + Args(cfg.PointsPerLine) + ")"); }
    void RequestAuxPower(bool on) override { log_.Add("RequestAuxPower(" + Args(on) + ")"); }
    // Stands for a scan running or the pan-tilt unit moving.
    std::atomic<bool> active{false};
    bool OutputsActive() override { return active.load(); }

private:
    CallLog& log_;
};

// The pan-tilt driver the model selection makes, recording what it is asked.
class RecordingPanTilt final : public PanTilt {
public:
    explicit RecordingPanTilt(CallLog& log) : log_(log) {}
    void PowerOn() override { log_.Add("PanTilt::PowerOn()"); }
    void PowerOff() override { log_.Add("PanTilt::PowerOff()"); }
    void MoveTo(float pan, float tilt, uint8_t flag) override
    {
        log_.Add("PanTilt::MoveTo(" + Args(pan) + "," + Args(tilt) + "," + Args(flag) + ")");
    }
    void Home() override { log_.Add("PanTilt::Home()"); }
    void HoldEStop(bool on) override { log_.Add(on ? "PanTilt::HoldEStop(1)" : "PanTilt::HoldEStop(0)"); }
    void StopMotion() override {}
    void Stop() override { log_.Add("PanTilt::Stop()"); }
    void ZeroHere() override { log_.Add("PanTilt::ZeroHere()"); }

private:
    CallLog& log_;
};

// Keeps chosen digitizer blocks acting (their handler waits, on the Read Commands Thread) until
// the test lets each go, so that what the test sends meanwhile arrives while that one acts.
class ConfigurationGate {
public:
    // The `nth` digitizer blocks to act (from 1) are held in their handler.
    ConfigurationGate(RecordingTargets& targets, std::vector<int> held) : held_(std::move(held))
    {
        targets.onDigitizerCFG = [this] {
            std::unique_lock lock(lock_);
            const int n = ++count_;
            if (std::find(held_.begin(), held_.end(), n) == held_.end())
                return;
            entered_ = n;
            moved_.notify_all();
            moved_.wait_for(lock, 60s, [&] { return released_ >= n; });
        };
    }
    // The `nth` block acts and waits.
    bool WaitEntered(int nth)
    {
        std::unique_lock lock(lock_);
        return moved_.wait_for(lock, 60s, [&] { return entered_ >= nth; });
    }
    void Release(int nth)
    {
        std::lock_guard lock(lock_);
        released_ = nth;
        moved_.notify_all();
    }

private:
    std::vector<int> held_;
    std::mutex lock_;
    std::condition_variable moved_;
    int count_ = 0;
    int entered_ = 0;
    int released_ = 0;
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
    CallLog log;
    RecordingTargets targets{log};
    // Made by a test that keeps digitizer blocks acting; outlives the link server's threads.
    std::unique_ptr<ConfigurationGate> gate;
    // Without its thread a scan start stays pending: a scan that is still ending.
    AutoMode autoMode;
    bool withAutoMode = false;

    // Set before Start: the setting for an older topside, the limit of a packet's remainder,
    // and the pan-tilt probe (by default one that names a unit at once).
    bool olderTopside = false;
    uint32_t remainderLimitMs = CommServer::kPacketRemainderLimitMs;
    uint32_t drainLimitMs = CommServer::kReaderDrainLimitMs;
    uint32_t textDrainMs = CommServer::kTextDrainMs;
    // The controller's voice as the link server finds it in the data object (none by default).
    StatusReporter* statusForData = nullptr;
    // Off: the sensor is still getting ready when the topside connects; the test makes it ready.
    bool readyAtStart = true;
    std::function<int(SensorData*)> probe = [](SensorData*) { return int(CommServer::kSidus250MKII); };

    void Start(std::vector<std::string> allowed = {}, uint32_t silenceLimitMs = CommServer::kTopsideSilenceLimitMs)
    {
        shutdown.Wait(0);  // taken, so a release by command 12 shows
        CommServer::LinkSettings settings;
        settings.bindAddress = "127.0.0.1";
        settings.statusPort = settings.dataPort = settings.filePort = 0;  // free ports
        settings.allowedTopside = std::move(allowed);
        settings.topsideSilenceLimitMs = silenceLimitMs;
        settings.topsideWithoutKeepAlive = olderTopside;
        settings.packetRemainderLimitMs = remainderLimitMs;
        settings.readerDrainLimitMs = drainLimitMs;
        settings.textDrainMs = textDrainMs;
        comm = std::make_unique<CommServer>(shutdown, settings);
        data.SetComponents(statusForData, comm.get(), nullptr, nullptr, nullptr, nullptr, withAutoMode ? &autoMode : nullptr,
                           &archive, nullptr, nullptr, nullptr, nullptr);
        if (readyAtStart)
            data.SetReady();
        archive.SetHub(&data);
        archive.SetLogger(&sink);
        comm->SetHub(&data);
        comm->SetStatusObject(&sink);
        comm->SetCommandTargets(&targets);
        comm->SetPanTiltProbe(probe, [this](int) { return std::make_unique<RecordingPanTilt>(log); });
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

    std::vector<std::string> Calls() { return log.Calls(); }
    void ClearCalls() { log.Clear(); }
    bool WaitForCall(const std::string& call, std::size_t count = 1)
    {
        return WaitUntil([&] {
            const auto calls = Calls();
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= count;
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

// Every command id, with the fields it reads set to values no other field holds, and the calls
// the components receive. The receiver gain of the laser-on and the second solenoid flag come
// from the digitizer block and from byte 19.
struct CommandCase {
    EcCommand id;
    ECCmd fields;
    std::vector<std::string> calls;
};

ECCmd Fields(std::function<void(ECCmd&)> set)
{
    ECCmd cmd{};
    set(cmd);
    return cmd;
}

TEST_F(CommServerLinks, CommandsReachTheComponentsWithTheirArguments)
{
    targets.gainCode = 6;
    Start();
    ASSERT_TRUE(ConnectAll());
    // Armed, as our topsides are: laser-on and scan start are taken.
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    const auto none = Fields([](ECCmd&) {});
    const CommandCase cases[] = {
        {EcCommand::StartScan, none, {"SetScanning(1)"}},
        {EcCommand::StopScan, none, {"SetScanning(0)"}},
        {EcCommand::ManualModeOn, none, {"SetManualMode(1)"}},
        {EcCommand::ManualModeOff, none, {"SetManualMode(0)"}},
        {EcCommand::ContinuousOn, none, {"SetContinuous(1)"}},
        {EcCommand::ContinuousOff, none, {"SetContinuous(0)"}},
        {EcCommand::LaserOn, none, {"RequestGain(6)", "RequestLaserState(1)"}},
        {EcCommand::LaserOff, none, {"RequestLaserState(0)"}},
        {EcCommand::ManualAzimuth, Fields([](ECCmd& c) { c.FloatArg = 12.5f; }), {"QueueAzimuth(12.5)"}},
        {EcCommand::ManualElevation, Fields([](ECCmd& c) { c.FloatArg = -7.25f; }), {"QueueElevation(-7.25)"}},
        {EcCommand::ManualAction, none, {"QueueNothing()"}},
        {EcCommand::ManualAveraging, Fields([](ECCmd& c) { c.ByteArg = 3; }), {"SetAveraging(3)"}},
        {EcCommand::MicroPBytes, Fields([](ECCmd& c) { c.RawBlock[0] = 1; }), {"RequestSolenoids(1,0)"}},
        {EcCommand::MicroPBytes, Fields([](ECCmd& c) { c.RawBlock[1] = 1; }), {"RequestSolenoids(0,1)"}},
        {EcCommand::PanTiltPower, Fields([](ECCmd& c) { c.OnOff = 1; }), {"PanTilt::HoldEStop(0)", "PanTilt::PowerOn()"}},
        {EcCommand::PanTiltMove, Fields([](ECCmd& c) { c.Pan = -30.0f; c.Tilt = 12.0f; c.MoveFlag = 1; }),
         {"PanTilt::MoveTo(-30,12,1)"}},
        {EcCommand::PanTiltHome, none, {"PanTilt::Home()"}},
        {EcCommand::PanTiltEStop, none, {"PanTilt::HoldEStop(1)"}},
        {EcCommand::AuxPower, Fields([](ECCmd& c) { c.SecondByteArg = 1; }), {"RequestAuxPower(1)"}},
        {EcCommand::AuxPower, none, {"RequestAuxPower(0)"}},
        {EcCommand::VibrationTest, none, {"QueueVibration()"}},
        {EcCommand::TriggerTest, Fields([](ECCmd& c) { c.MoveFlag = 1; }), {"QueueTriggerTest(1)"}},
        {EcCommand::StabilityTest, Fields([](ECCmd& c) { c.MoveFlag = 2; }), {"QueueStabilityTest(2)"}},
        {EcCommand::PanTiltStop, none, {"PanTilt::Stop()"}},
        {EcCommand::PanTiltZero, none, {"PanTilt::ZeroHere()"}},
        {EcCommand::PanTiltPower, none, {"PanTilt::PowerOff()"}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << int(ToByte(c.id)));
        ClearCalls();
        ASSERT_TRUE(SendCommand(ToByte(c.id), c.fields));
        // Command 19, sent behind each, does nothing: its turn shows the command before it is done.
        // The pan-tilt commands run on their own thread, so the marker may come first. The marker
        // is no stop: a stop would overtake a command read ahead of it (and drop a scan start).
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::ManualAction)));
        ASSERT_TRUE(WaitForCall("QueueNothing()", c.calls == std::vector<std::string>{"QueueNothing()"} ? 2 : 1));
        ASSERT_TRUE(WaitUntil([&] { return Calls().size() >= c.calls.size() + 1; }));
        auto calls = Calls();
        calls.erase(std::find(calls.rbegin(), calls.rend(), "QueueNothing()").base() - 1);
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_FALSE(shutdown.Wait(0));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Shutdown)));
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
    ASSERT_TRUE(WaitForCall("SetScanning(0)"));
    EXPECT_EQ(Calls(), std::vector<std::string>{"SetScanning(0)"});
}

TEST_F(CommServerLinks, ConfigurationEnvironmentAndTimePacketsAreApplied)
{
    platform::ResetPowerControlCallsForTesting();
    Start();
    ASSERT_TRUE(ConnectAll());

    FullCFG full{};
    full.Scanner.ScanMode = 2;
    full.Scanner.PointsPerLine = 100;
    full.Digitizer.NumSamples = 600;
    full.Digitizer.NumWaveforms = 400;
    FullCFGPacket fullPacket;
    fullPacket.SetCFG(full);
    ASSERT_TRUE(client.Send(fullPacket));
    EXPECT_TRUE(WaitUntil([&] { return data.CopyFullCFG().Digitizer.NumSamples == 600; }));
    EXPECT_EQ(data.CopyFullCFG().Scanner.ScanMode, 2);

    DigitizerCFG digitizer{};
    digitizer.NumSamples = 704;
    digitizer.NumWaveforms = 400;
    DigitizerCFGPacket digitizerPacket;
    digitizerPacket.SetCFG(digitizer);
    ASSERT_TRUE(client.Send(digitizerPacket));
    ScannerCFG scanner{};
    scanner.PointsPerLine = 333;
    ScannerCFGPacket scannerPacket;
    scannerPacket.SetCFG(scanner);
    ASSERT_TRUE(client.Send(scannerPacket));
    ASSERT_TRUE(WaitForCall("SetScannerCFG(333)"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetDigitizerCFG(704)", "SetScannerCFG(333)"}));

    EnvCFG env{};
    SetCfgText(env.JobName, "Harbour");
    env.TransferFlag = 1;
    EnvPacket envPacket;
    envPacket.SetEnv(env);
    ASSERT_TRUE(client.Send(envPacket));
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
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    // Garbage without a sync word, then a valid command.
    std::vector<uint8_t> garbage(37, 0x55);
    ASSERT_TRUE(client.SendBytes(garbage));
    ASSERT_TRUE(SendCommand(1));
    ASSERT_TRUE(WaitForCall("SetScanning(1)"));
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
    ASSERT_TRUE(WaitForCall("SetScanning(0)"));
    EXPECT_EQ(CountTexts("Ethernet Comm Read Error, PACKET_TYPE_DIGITIZER_CFG: payload of 0 bytes where this type has 39"), 1);
    EXPECT_EQ(CountTexts("Ethernet Comm Read Error, PACKET_TYPE_DIGITIZER_CFG: payload of 500 bytes where this type has 39"), 1);
    for (const std::string& text : sink.Texts())
        EXPECT_EQ(text.find("10040"), std::string::npos) << text;
    EXPECT_TRUE(sink.Contains("Ethernet Comm Error, Unknown packet header ID:3447"));
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetScanning(1)", "SetScanning(0)"}));
}

TEST_F(CommServerLinks, ClosingTheStatusLinkSwitchesTheLaserOffStopsScanningAndReaccepts)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    EXPECT_TRUE(sink.Contains("Ethernet: status link from 127.0.0.1"));
    // Said just after the links count as up, which is all ConnectAll waits for.
    EXPECT_TRUE(WaitUntil([&] { return CountTexts("Ethernet connection established with Brennic") == 1; }));
    ClearCalls();

    client.CloseStatus();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("WARNING: Ethernet Communications lost, Restarting..."); }));
    ASSERT_TRUE(WaitForCall("SetScanning(0)"));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"RequestLaserState(0)", "SetScanning(0)"}));
    ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected(); }));

    client.Close();
    ASSERT_TRUE(ConnectAll());
    EXPECT_TRUE(WaitUntil([&] { return CountTexts("Ethernet connection established with Brennic") == 2; }));
    EXPECT_EQ(CountTexts("WARNING: Ethernet Communications lost, Restarting..."), 1);
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    ASSERT_TRUE(SendCommand(1));
    EXPECT_TRUE(WaitForCall("SetScanning(1)"));
}

// The reader is still inside the handler of one packet (as a reader not yet run on a busy
// machine would be) while the shutdown command behind it waits in the connection, and the link
// is found lost: the restart takes in what arrived before it closes the connection, so the
// command is obeyed, and before the restart's laser-off.
TEST_F(CommServerLinks, ACommandThatArrivedBeforeALinkRestartIsObeyed)
{
    // The restart waits for the reader as long as the test holds it: the machine's load does
    // not decide the case.
    drainLimitMs = 120'000;
    Start();
    ASSERT_TRUE(ConnectAll());
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    targets.onDigitizerCFG = [&] {
        inHandler = true;
        WaitUntil([&] { return release.load(); }, 120s);
    };
    DigitizerCFG acquirable{};
    acquirable.NumSamples = 600;
    acquirable.NumWaveforms = 100;
    DigitizerCFGPacket digitizer;
    digitizer.SetCFG(acquirable);
    ASSERT_TRUE(client.Send(digitizer));
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Shutdown)));
    ASSERT_TRUE(client.WaitSent(5s));
    std::thread lose([&] { comm->SignalLinkLost(); });
    // The restart has begun: the links are no longer up.
    const bool restarting = WaitUntil([&] { return !comm->IsConnected(); });
    release = true;
    lose.join();
    ASSERT_TRUE(restarting);
    EXPECT_TRUE(shutdown.Wait(30'000)) << "the shutdown command was dropped by the restart";
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("Ethernet: links closed after the shutdown command"); }));
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost, Restarting..."));
    targets.onDigitizerCFG = nullptr;
}

// The topside is told the sensor is initialised a moment before the reader sees it ready, and sends
// its shutdown command and closes in between; the link is found lost before the reader has read a
// byte. The restart waits for the reader to take in what the connection holds once the sensor is
// ready, so the command is obeyed. Once, the restart went ahead under a reader still waiting for
// the sensor, and the shutdown was never read.
TEST_F(CommServerLinks, AShutdownSentAsTheSensorGetsReadyIsObeyedThoughTheLinkIsLost)
{
    readyAtStart = false;
    drainLimitMs = 120'000;  // the machine's load does not decide the case
    Start();
    ASSERT_TRUE(ConnectAll());
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Shutdown)));
    ASSERT_TRUE(client.WaitSent(5s));
    client.Close();
    std::thread lose([&] { comm->SignalLinkLost(); });
    // The restart has begun: the links are no longer up.
    const bool restarting = WaitUntil([&] { return !comm->IsConnected(); });
    data.SetReady();
    lose.join();
    ASSERT_TRUE(restarting);
    EXPECT_TRUE(shutdown.Wait(30'000)) << "the shutdown command was dropped by the restart";
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("Ethernet: links closed after the shutdown command"); }));
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost, Restarting..."));
}

// The link drops during a scan whose end takes its time. The topside that connects again is taken
// at once (it gives up on a sensor that sends no status for 10 s); what it sends waits, in order,
// until the old scan has ended, so the old scan's laser-off cannot overtake its laser-on, and the
// texts stay off its link meanwhile (they belong to the old connection).
TEST_F(CommServerLinks, ATopsideThatReconnectsWhileAStoppedScanEndsIsTakenAtOnce)
{
    withAutoMode = true;
    Start();
    ASSERT_TRUE(ConnectAll());
    autoMode.SetScanning(1);
    ASSERT_TRUE(autoMode.IsScanActive());
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("WARNING: Ethernet Communications lost, Restarting..."); }));
    ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected(); }));
    const auto reconnectAt = Clock::now();
    ASSERT_TRUE(ConnectAll());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reconnectAt);
    std::printf("[ figure   ] reconnect while the stopped scan ends: links up %lld ms after the connect\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(comm->TextsHeld());
    ClearCalls();
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(client.WaitSent(5s));
    EXPECT_TRUE(autoMode.IsScanActive());
    const auto heldCalls = Calls();
    EXPECT_EQ(std::count(heldCalls.begin(), heldCalls.end(), "RequestLaserState(1)"), 0);
    // The old scan ends: the commands act, and the new topside is greeted.
    autoMode.SetScanning(0);
    EXPECT_TRUE(WaitForCall("RequestLaserState(1)"));
    EXPECT_TRUE(WaitUntil([&] { return CountTexts("Ethernet connection established with Brennic") == 2; }));
    EXPECT_FALSE(comm->TextsHeld());
}

// The restart's laser-off alone stops a running scan, which may end at once, before the restart
// has looked whether a scan runs. The scan's closing texts ("Cancelled") are then still queued,
// and must stay off the next connection's link like those of a scan that takes its time to end.
TEST_F(CommServerLinks, AScanThatTheRestartsLaserOffEndsAtOnceKeepsItsTextsOffTheNextLink)
{
    withAutoMode = true;
    // Long enough that the hold cannot have ended by the time the test looks.
    textDrainMs = 600'000;
    Start();
    ASSERT_TRUE(ConnectAll());
    autoMode.SetScanning(1);
    ASSERT_TRUE(autoMode.IsScanActive());
    std::atomic<bool> endedByLaserOff{false};
    targets.onLaserState = [&](uint8_t on) {
        if (on == 0 && autoMode.IsScanActive()) {
            autoMode.SetScanning(0);
            endedByLaserOff = true;
        }
    };
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("WARNING: Ethernet Communications lost, Restarting..."); }));
    ASSERT_TRUE(endedByLaserOff.load());
    ASSERT_TRUE(ConnectAll());
    EXPECT_TRUE(comm->TextsHeld());
    targets.onLaserState = nullptr;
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

// The dead-man's check: a topside that has sent the keep-alive (command 19) and then freezes
// while the laser is on, a scan runs or the pan-tilt unit moves is a lost link on the real
// clock; one that never sent it, one still sending it, or one silent while nothing runs is not.
struct SilenceCase {
    const char* name;
    bool keepAlive;       // command 19 sent once before the freeze
    bool laserOn;         // command 7 sent before the freeze
    bool outputsActive;   // a scan runs or the pan-tilt unit moves
    bool keepsSending;    // command 19 goes on once a second
    uint32_t limitMs;
    bool lost;
    bool olderTopside = false;  // the setting that takes laser-on without the keep-alive
};

class TopsideSilence : public CommServerLinks, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(TopsideSilence, FrozenTopsideThatSentTheKeepAliveIsALostLink)
{
    const SilenceCase& c = GetParam();
    targets.active = c.outputsActive;
    olderTopside = c.olderTopside;
    Start({}, c.limitMs);
    ASSERT_TRUE(ConnectAll());
    ClearCalls();
    if (c.keepAlive) {
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    }
    if (c.laserOn) {
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(WaitForCall("RequestLaserState(1)"));
    }
    // The last packet has been read once its command has been run. The controller hears it after
    // it is sent, so the silence it measures cannot have begun before this instant.
    const auto frozenAt = Clock::now();
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::ManualAction)));
    ASSERT_TRUE(WaitForCall("QueueNothing()"));
    const std::string lostText = "WARNING: Ethernet Communications lost, Restarting...";
    if (c.lost) {
        // The client stays connected and reads nothing, as a hung window does.
        ASSERT_TRUE(WaitUntil([&] { return sink.Contains(lostText); }, 30s));
        ASSERT_TRUE(WaitForCall("RequestLaserState(0)"));
        const auto elapsed = Clock::now() - frozenAt;
        EXPECT_GE(elapsed, std::chrono::milliseconds(c.limitMs));
        // The guard looks every 50 ms; a loaded CI machine can hold the threads back for seconds,
        // so the bound only tells a guard that acts on the limit from one that waits for a
        // later event.
        EXPECT_LT(elapsed, std::chrono::milliseconds(c.limitMs) + 10s);
        EXPECT_TRUE(sink.Contains("has sent nothing for"));
        EXPECT_TRUE(WaitForCall("SetScanning(0)"));
    } else {
        // Twice the limit with nothing said about the link.
        while (Clock::now() - frozenAt < 2 * std::chrono::milliseconds(c.limitMs) + 500ms) {
            if (c.keepsSending) {
                ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
            }
            std::this_thread::sleep_for(c.keepsSending ? 500ms : 100ms);
        }
        EXPECT_FALSE(sink.Contains(lostText));
        EXPECT_TRUE(comm->IsConnected());
        const auto calls = Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "RequestLaserState(0)"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopsideSilence,
    ::testing::Values(
        // The stated limit on the real clock.
        SilenceCase{"laser_on_then_frozen", true, true, false, false, CommServer::kTopsideSilenceLimitMs, true},
        SilenceCase{"scan_or_pantilt_then_frozen", true, false, true, false, 1'000, true},
        SilenceCase{"old_topside_without_keep_alive", false, true, true, false, 1'000, false, true},
        SilenceCase{"frozen_while_nothing_runs", true, false, false, false, 1'000, false},
        SilenceCase{"keep_alive_goes_on", true, true, true, true, 2'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Laser-on and scan start are taken only from a topside that has armed the keep-alive on this
// connection, or from any with the setting for an older topside; a refusal is said to the topside.
struct ArmingCase {
    const char* name;
    bool keepAlive;
    bool olderTopside;
    bool taken;
};

class KeepAliveArming : public CommServerLinks, public ::testing::WithParamInterface<ArmingCase> {};

TEST_P(KeepAliveArming, LaserOnAndScanStartNeedAnArmedTopside)
{
    const ArmingCase& c = GetParam();
    olderTopside = c.olderTopside;
    Start();
    ASSERT_TRUE(ConnectAll());
    if (c.keepAlive) {
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    }
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::StartScan)));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::ManualAction)));  // its call shows the two were handled
    ASSERT_TRUE(WaitForCall("QueueNothing()"));
    const auto calls = Calls();
    if (c.taken) {
        EXPECT_EQ(calls, (std::vector<std::string>{"RequestGain(0)", "RequestLaserState(1)", "SetScanning(1)",
                                                   "QueueNothing()"}));
        EXPECT_FALSE(sink.Contains("refused: this topside has not armed its keep-alive"));
    } else {
        EXPECT_EQ(calls, std::vector<std::string>{"QueueNothing()"});
        const std::string why = " refused: this topside has not armed its keep-alive (command 19)";
        EXPECT_EQ(CountTexts("Laser on" + why), 1);
        EXPECT_EQ(CountTexts("Scan start" + why), 1);
        EXPECT_EQ(CountTexts("     for an older topside start EC-QX with KVD_TOPSIDE_WITHOUT_KEEPALIVE=1"), 2);
        for (const std::string& text : sink.Texts())
            EXPECT_LE(text.size(), TextPacket::kMaxText) << text;  // each whole in one text packet
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAliveArming,
                         ::testing::Values(ArmingCase{"armed", true, false, true},
                                           ArmingCase{"never_armed", false, false, false},
                                           ArmingCase{"older_topside_setting", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a configuration is refused, what it was sent for would run on the older blocks in force
// (another gain, another line): the laser-on, manual acquisition, trigger and vibration tests and
// the scan start are refused, each said with the refusal's limit, until a configuration is
// accepted. A refused laser-on leaves the laser off and a refused acquisition leaves
// acquisition off, whatever was running on the older blocks.
struct RefusedConfigCase {
    const char* name;
    EcCommand id;
    uint8_t flag;                          // byte 17 (the tests' on/off)
    const char* what;                      // as the refusal names it
    std::vector<std::string> whenRefused;  // the calls while the refusal stands
    std::vector<std::string> whenAccepted;
};

void PrintTo(const RefusedConfigCase& c, std::ostream* out) { *out << c.name; }

class RefusedConfiguration : public CommServerLinks, public ::testing::WithParamInterface<RefusedConfigCase> {
protected:
    std::string AllTexts() const
    {
        std::string all;
        for (const std::string& t : sink.Texts())
            all += "  | " + t + "\n";
        return all;
    }
    void SendConfig(uint16_t points, uint16_t waveforms)
    {
        FullCFG cfg{};
        cfg.Scanner.PointsPerLine = points;
        cfg.Digitizer.NumSamples = 600;
        cfg.Digitizer.NumWaveforms = waveforms;
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        ASSERT_TRUE(client.Send(packet));
    }
    // The command, then a marker whose call shows that it was handled; the calls it made.
    std::vector<std::string> Handle(const RefusedConfigCase& c)
    {
        ClearCalls();
        ECCmd fields{};
        fields.MoveFlag = c.flag;
        EXPECT_TRUE(SendCommand(ToByte(c.id), fields));
        EXPECT_TRUE(SendCommand(ToByte(EcCommand::ManualAction)));
        EXPECT_TRUE(WaitForCall("QueueNothing()"));
        std::vector<std::string> calls = Calls();
        std::erase(calls, "QueueNothing()");
        return calls;
    }
};

TEST_P(RefusedConfiguration, RefusesWhatItWasSentForWithItsReasonUntilOneIsAccepted)
{
    const RefusedConfigCase& c = GetParam();
    Start();
    ASSERT_TRUE(ConnectAll());
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    ASSERT_NO_FATAL_FAILURE(SendConfig(200, 200));
    ASSERT_TRUE(WaitUntil([&] { return data.CopyFullCFG().Digitizer.NumWaveforms == 200; }));
    EXPECT_EQ(Handle(c), c.whenAccepted) << "with the configuration accepted";

    // Manual mode's 100 waveforms under the scan form's 200 points: refused.
    ASSERT_NO_FATAL_FAILURE(SendConfig(200, 100));
    const std::string limit =
        "200 points per line need at least 200 waveforms per line (100 set): each point is read on one laser shot";
    // Too long for one text packet: the reason after the limit's colon is said on a line of its own.
    const std::string refused =
        "Scan configuration refused: 200 points per line need at least 200 waveforms per line (100 set)";
    const std::string reason = "     each point is read on one laser shot";
    ASSERT_TRUE(WaitUntil([&] { return CountTexts(refused) == 1 && CountTexts(reason) == 1; })) << AllTexts();
    const std::string refusal = std::string(c.what) + " refused: the scan configuration sent last was refused";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(Handle(c), c.whenRefused) << "attempt " << attempt << " with the configuration refused";
        EXPECT_EQ(CountTexts(refusal), attempt) << AllTexts();
        EXPECT_EQ(CountTexts("     " + limit), attempt) << AllTexts();
    }
    EXPECT_EQ(data.CopyFullCFG().Digitizer.NumWaveforms, 200) << "the refused blocks were applied";

    // An accepted configuration ends the refusal.
    ASSERT_NO_FATAL_FAILURE(SendConfig(100, 100));
    ASSERT_TRUE(WaitUntil([&] { return data.CopyFullCFG().Digitizer.NumWaveforms == 100; }));
    EXPECT_EQ(Handle(c), c.whenAccepted) << "with a configuration accepted again";
    EXPECT_EQ(CountTexts(refusal), 2) << AllTexts();
    for (const std::string& text : {refused, reason, refusal, "     " + limit})
        EXPECT_LE(text.size(), TextPacket::kMaxText) << text;  // each whole in one text packet
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConfiguration,
    ::testing::Values(
        RefusedConfigCase{"laser_on", EcCommand::LaserOn, 0, "Laser on", {"RequestLaserState(0)"},
                          {"RequestGain(0)", "RequestLaserState(1)"}},
        RefusedConfigCase{"manual_acquisition", EcCommand::ContinuousOn, 0, "Manual acquisition",
                          {"SetContinuous(0)"}, {"SetContinuous(1)"}},
        RefusedConfigCase{"scan_start", EcCommand::StartScan, 0, "Scan start", {}, {"SetScanning(1)"}},
        RefusedConfigCase{"trigger_test", EcCommand::TriggerTest, 1, "Trigger test", {}, {"QueueTriggerTest(1)"}},
        RefusedConfigCase{"vibration_test", EcCommand::VibrationTest, 0, "Vibration test", {}, {"QueueVibration()"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A probe that takes long (here: until the test lets it end) runs beside the reader: a laser-off
// sent behind the pan-tilt power-on is acted on at once, and the dead-man's check still sees a
// topside that goes silent meanwhile.
class SlowProbe : public CommServerLinks {
protected:
    std::atomic<bool> probing{false};
    std::atomic<bool> release{false};

    void SetUp() override
    {
        probe = [this](SensorData*) {
            probing = true;
            WaitUntil([this] { return release.load(); }, 60s);
            return int(CommServer::kSidus250MKII);
        };
    }
    void TearDown() override
    {
        release = true;
        CommServerLinks::TearDown();
    }
    void LaserOnThenProbe()
    {
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
        ASSERT_TRUE(WaitForCall("RequestLaserState(1)"));
        ECCmd power{};
        power.OnOff = 1;
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::PanTiltPower), power));
        ASSERT_TRUE(WaitUntil([this] { return probing.load(); }));
    }
};

TEST_F(SlowProbe, LaserOffIsActedOnWhileThePanTiltProbeRuns)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    ASSERT_NO_FATAL_FAILURE(LaserOnThenProbe());
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOff)));
    EXPECT_TRUE(WaitForCall("RequestLaserState(0)"));
    EXPECT_FALSE(release.load());
    EXPECT_TRUE(comm->IsConnected());
    // Pan-tilt commands behind the probe wait for it and run in their order.
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::PanTiltHome)));
    ASSERT_TRUE(WaitUntil([this] { return comm->PanTiltCommandsWaiting() == 1; }));
    release = true;
    ASSERT_TRUE(WaitForCall("PanTilt::Home()"));
    const auto calls = Calls();
    const auto on = std::find(calls.begin(), calls.end(), "PanTilt::PowerOn()");
    EXPECT_LT(on - calls.begin(), std::find(calls.begin(), calls.end(), "PanTilt::Home()") - calls.begin());
}

TEST_F(SlowProbe, TheDeadMansCheckIsNotSuspendedByTheProbe)
{
    Start({}, 1'000);
    ASSERT_TRUE(ConnectAll());
    ASSERT_NO_FATAL_FAILURE(LaserOnThenProbe());
    // The topside goes silent with the probe still running.
    EXPECT_TRUE(WaitUntil([&] { return sink.Contains("has sent nothing for"); }, 30s));
    EXPECT_TRUE(WaitForCall("RequestLaserState(0)"));
    EXPECT_FALSE(release.load());
}

// A packet begun and not finished (a header with half its payload, or half a header) is a lost
// link once the rest is overdue: laser off, scan stopped, the links accepted again.
struct CutCase {
    const char* name;
    std::size_t bytesSent;  // of the 40 bytes of a command packet
};

class CutPacket : public CommServerLinks, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutPacket, IsALostLinkOnceTheRestIsOverdue)
{
    remainderLimitMs = 1'000;
    Start();
    ASSERT_TRUE(ConnectAll());
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(WaitForCall("RequestLaserState(1)"));
    ClearCalls();
    ECCmdPacket laserOff(ToByte(EcCommand::LaserOff));
    const auto bytes = laserOff.Bytes();
    ASSERT_TRUE(client.SendBytes(bytes.first(GetParam().bytesSent)));
    const auto cutAt = Clock::now();
    ASSERT_TRUE(WaitForCall("RequestLaserState(0)"));
    const auto elapsed = Clock::now() - cutAt;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 1'000ms + 10s);  // generous for a loaded machine
    EXPECT_TRUE(WaitForCall("SetScanning(0)"));
    EXPECT_TRUE(sink.Contains("WARNING: Ethernet Communications lost, Restarting..."));
    bool said = false;
    for (const std::string& text : sink.Texts())
        said = said || text.find("began a packet") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_TRUE(WaitUntil([&] { return !comm->IsConnected(); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, CutPacket,
                         ::testing::Values(CutCase{"half_a_header", 7}, CutCase{"header_and_half_the_payload", 27}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {


// A pan-tilt unit held by the link server's emergency stop (the link server says the stop).
class SpeakingPanTilt final : public PanTilt {
public:
    SpeakingPanTilt(CallLog& log, MessageSink* logger) : log_(log) { SetLogger(logger); }
    void PowerOn() override { log_.Add("PanTilt::PowerOn()"); }
    void HoldEStop(bool on) override { log_.Add(on ? "PanTilt::HoldEStop(1)" : "PanTilt::HoldEStop(0)"); }
    void StopMotion() override {}

private:
    CallLog& log_;
};

// A topside that connects again while the scan its lost link stopped winds down (held by the test:
// the scan start stays pending), with the controller's own voice: the Status Thread sends on the
// link what the components say.
class CommServerWindDown : public CommServerLinks {
protected:
    std::unique_ptr<StatusLink> link;
    std::unique_ptr<StatusReporter> reporter;

    void SetUp() override
    {
        withAutoMode = true;
        ASSERT_NO_FATAL_FAILURE(Start());
        link = MakeCommStatusLink(*comm);
        reporter = std::make_unique<StatusReporter>();
        reporter->SetLink(link.get());
        reporter->Init();
        comm->SetStatusObject(reporter.get());
        comm->SetPanTiltProbe(probe, [this](int) { return std::make_unique<SpeakingPanTilt>(log, reporter.get()); });
        ASSERT_TRUE(ConnectAll());
        ASSERT_TRUE(SendCommand(ToByte(EcCommand::PanTiltPower), Fields([](ECCmd& c) { c.OnOff = 1; })));
        ASSERT_TRUE(WaitForCall("PanTilt::PowerOn()"));
        // The scan runs; the link drops and the restart stops it; the topside comes back.
        autoMode.SetScanning(1);
        ASSERT_TRUE(autoMode.IsScanActive());
        client.Close();
        ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected() && comm->TextsHeld(); }));
        ASSERT_TRUE(ConnectAll());
        ASSERT_TRUE(comm->TextsHeld());
        ClearCalls();
    }

    void TearDown() override
    {
        // Nothing logs into the reporter once it is gone: the link's threads stop first.
        client.Close();
        comm->StopConnectionThread();
        reporter.reset();
        CommServerLinks::TearDown();
    }

    std::size_t CountCalls(const std::string& call)
    {
        const auto calls = Calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

// The Status Thread's link, which can hold the thread at the top of its next pass: a thread kept
// from the processor by a loaded machine, for as long as the test needs.
class HoldingStatusLink final : public StatusLink {
public:
    explicit HoldingStatusLink(std::unique_ptr<StatusLink> inner) : inner_(std::move(inner)) {}
    bool IsConnected() const override
    {
        std::unique_lock lock(lock_);
        if (hold_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !hold_; });
            held_ = false;
        }
        return inner_->IsConnected();
    }
    bool SendStatus(const uint8_t* block, bool sendTime) override { return inner_->SendStatus(block, sendTime); }
    bool SendText(uint8_t level, std::string_view text) override
    {
        {
            std::lock_guard lock(lock_);
            if (failText_) {
                failText_ = false;
                hold_ = true;
                return false;
            }
        }
        return inner_->SendText(level, text);
    }
    bool SendEmergency(const std::array<uint8_t, 9>& flags) override { return inner_->SendEmergency(flags); }
    bool SendScanLog(const ScanLogPacket& packet) override { return inner_->SendScanLog(packet); }
    bool TextsHeld() const override { return inner_->TextsHeld(); }
    uint32_t LinkGeneration() const override { return inner_->LinkGeneration(); }

    // The next text's send fails, as on a link going down, and the thread is then held: at the
    // look whether the link is still up, before it tries again.
    void FailNextTextAndHold()
    {
        std::lock_guard lock(lock_);
        failText_ = true;
    }
    bool WaitHeld(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }

    // True once the thread stands still.
    bool Hold(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(lock_);
        hold_ = true;
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }
    void Release()
    {
        {
            std::lock_guard lock(lock_);
            hold_ = false;
        }
        changed_.notify_all();
    }

private:
    std::unique_ptr<StatusLink> inner_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool hold_ = false;
    bool failText_ = false;
    mutable bool held_ = false;
};

// The wind-down of a lost link's scan, with the controller's voice found by the link server, and
// a Status Thread the test can hold still.
class CommServerLateStatusThread : public CommServerLinks {
protected:
    std::unique_ptr<StatusReporter> reporter;
    std::unique_ptr<HoldingStatusLink> link;

    void SetUp() override
    {
        withAutoMode = true;
        // The hold's end then waits only for the texts the Status Thread has not printed.
        textDrainMs = 50;
        reporter = std::make_unique<StatusReporter>();
        statusForData = reporter.get();
        ASSERT_NO_FATAL_FAILURE(Start());
        link = std::make_unique<HoldingStatusLink>(MakeCommStatusLink(*comm));
        reporter->SetLink(link.get());
        reporter->Init();
        comm->SetStatusObject(reporter.get());
    }

    // Once everything queued has gone its way: the texts the link carried, up to a text of the
    // test's own said now; the new topside's greeting is among them.
    std::vector<std::string> TextsOnTheNewLink()
    {
        reporter->LogMessageLevel(kLevelInfo, "the test's last text");
        std::vector<std::string> texts;
        EXPECT_TRUE(client.WaitForText("the test's last text", 30s, &texts));
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Ethernet connection established with Brennic"), texts.end());
        return texts;
    }

    void TearDown() override
    {
        if (link)
            link->Release();
        client.Close();
        comm->StopConnectionThread();
        reporter.reset();
        CommServerLinks::TearDown();
    }
};

// The old scan ends while the Status Thread, late on a loaded machine, has not yet printed its last
// texts; the hold gives up waiting for the print and lets the new topside's commands act. Those
// texts still belong to the old connection: they reach the console once the thread runs, and the
// new topside hears its greeting without them. Once, they went out on its link.
TEST_F(CommServerLateStatusThread, TextsNotYetPrintedWhenTheWindDownEndsStayOffTheNewLink)
{
    ASSERT_TRUE(ConnectAll());
    autoMode.SetScanning(1);
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected() && comm->TextsHeld(); }));
    ASSERT_TRUE(ConnectAll());
    ASSERT_TRUE(link->Hold(30s));
    reporter->LogMessageLevel(kLevelInfo, "     Stable Platform AzEl Scan Cancelled");
    autoMode.SetScanning(0);
    ASSERT_TRUE(WaitUntil([&] { return !comm->TextsHeld(); }));
    link->Release();
    ASSERT_TRUE(WaitUntil([&] { return reporter->PendingTexts().empty(); }));
    for (const std::string& text : TextsOnTheNewLink())
        EXPECT_EQ(text.find("Cancelled"), std::string::npos) << text;
}

// A text's send fails as the link goes, and the Status Thread, late on a loaded machine, looks
// again only once the topside has reconnected during the old scan's wind-down: the text was said
// for the lost connection and goes to the console, not to the new topside on the next try. Once,
// the try went out on the new link.
TEST_F(CommServerLateStatusThread, ATextWhoseSendFailedIsNotSentAgainOnTheNextLink)
{
    ASSERT_TRUE(ConnectAll());
    autoMode.SetScanning(1);
    link->FailNextTextAndHold();
    reporter->LogMessageLevel(kLevelInfo, "     Configuration Complete, Temperature: 38.0");
    ASSERT_TRUE(link->WaitHeld(30s));
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return !comm->IsConnected() && comm->TextsHeld(); }));
    ASSERT_TRUE(ConnectAll());
    link->Release();
    ASSERT_TRUE(WaitUntil([&] { return reporter->PendingTexts().empty(); }));
    autoMode.SetScanning(0);
    ASSERT_TRUE(WaitUntil([&] { return !comm->TextsHeld(); }));
    for (const std::string& text : TextsOnTheNewLink())
        EXPECT_EQ(text.find("Configuration Complete"), std::string::npos) << text;
}

// 2,000 packets, far more than the sensor holds, then the pan-tilt emergency stop: the stop is read
// and obeyed while the scan still winds down, its own text reaches the topside (past the texts
// held back, and past a ring filled by others), and the topside is told that the rest are dropped.
TEST_F(CommServerWindDown, AStopBehindAFloodIsObeyedAtOnceAndItsTextDelivered)
{
    std::vector<uint8_t> flood;
    for (int i = 0; i < 2000; ++i) {
        ECCmd cmd{};
        cmd.CommandId = ToByte(i % 2 ? EcCommand::ManualModeOff : EcCommand::ManualModeOn);
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        flood.insert(flood.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    ASSERT_TRUE(client.SendBytes(flood));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::PanTiltEStop)));

    std::vector<std::string> texts;
    EXPECT_TRUE(client.WaitForText("Pan Tilt E_STOP", 30s, &texts));
    EXPECT_TRUE(WaitUntil([&] { return CountCalls("PanTilt::HoldEStop(1)") == 1u; }));
    // Obeyed during the wind-down: nothing held has acted yet.
    EXPECT_TRUE(autoMode.IsScanActive());
    EXPECT_TRUE(comm->TextsHeld());
    EXPECT_EQ(CountCalls("SetManualMode(1)"), 0u);
    const auto said = [&](const std::string& fragment) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    };
    EXPECT_TRUE(said("Manual mode on waits: the scan the lost link stopped is still ending"));
    EXPECT_TRUE(said("more than 1024 commands wait for the stopped scan's end"));

    // The wind-down ends: what was held acts in its order, the rest was dropped.
    autoMode.SetScanning(0);
    EXPECT_TRUE(WaitUntil([&] { return CountCalls("SetManualMode(0)") == CommServer::kMaxHeldPackets / 2; }));
    EXPECT_EQ(CountCalls("SetManualMode(1)"), CommServer::kMaxHeldPackets / 2);
    EXPECT_TRUE(WaitUntil([&] { return !comm->TextsHeld(); }));
}

// `count` digitizer blocks in one write, numbered by their sample counts from 100 on.
std::vector<uint8_t> DigitizerBlocks(int count)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        DigitizerCFG digitizer{};
        digitizer.NumSamples = static_cast<uint16_t>(100 + i);
        digitizer.NumWaveforms = 100;
        DigitizerCFGPacket packet;
        packet.SetCFG(digitizer);
        bytes.insert(bytes.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    return bytes;
}

// Of `calls`, the digitizer blocks that acted before the first `call` from the `from`-th call on
// (calls.size() when it never came), and all of them in the order they acted.
std::size_t ConfigurationsBefore(const std::vector<std::string>& calls, const std::string& call, std::size_t from)
{
    std::size_t n = 0;
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i] == call)
            return n;
        n += calls[i].starts_with("SetDigitizerCFG(");
    }
    return calls.size();
}
std::vector<std::string> Configurations(const std::vector<std::string>& calls)
{
    std::vector<std::string> order;
    for (const std::string& call : calls)
        if (call.starts_with("SetDigitizerCFG("))
            order.push_back(call);
    return order;
}
std::vector<std::string> ConfigurationsInOrder(int count)
{
    std::vector<std::string> order;
    for (int i = 0; i < count; ++i)
        order.push_back("SetDigitizerCFG(" + std::to_string(100 + i) + ")");
    return order;
}

// A flood read ahead acts one packet at a time; a packet that comes while it acts (the keep-alive)
// takes its place behind it, and a laser off that comes after that still overtakes what waits:
// it acts behind one more block at most. Once, a packet that found nothing more behind it ran
// the whole flood first, and the laser off waited behind all of it.
TEST_F(CommServerLinks, AStopAfterAPacketThatCameDuringAFloodStillOvertakesIt)
{
    Start();
    ASSERT_TRUE(ConnectAll());
    constexpr int kFlood = 200;
    gate = std::make_unique<ConfigurationGate>(targets, std::vector<int>{1, 2});
    ASSERT_TRUE(client.SendBytes(DigitizerBlocks(kFlood)));
    ASSERT_TRUE(gate->WaitEntered(1));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    gate->Release(1);
    ASSERT_TRUE(gate->WaitEntered(2));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOff)));
    gate->Release(2);
    ASSERT_TRUE(WaitForCall("RequestLaserState(0)"));
    EXPECT_LE(ConfigurationsBefore(Calls(), "RequestLaserState(0)", 0), 3u)
        << "the laser off waited behind the flood";
    EXPECT_TRUE(WaitUntil([&] { return Configurations(Calls()).size() == kFlood; }));
    EXPECT_EQ(Configurations(Calls()), ConfigurationsInOrder(kFlood));
}

// The wind-down ends with many commands held, and they act one by one; a stop the topside sends
// meanwhile is read between two of them and acts before the rest: while the next one acts at
// most, not behind all. A laser off and the pan-tilt emergency stop leave the rest to act after
// them (they undo none of them); the shutdown drops them. The first held command to act is kept
// acting until the stop has been sent.
struct HeldRunCase {
    const char* name;
    EcCommand stop;
    const char* acts;  // the call that shows the stop acting (none: the shutdown's release)
};

class StopWhileHeldCommandsRun : public CommServerWindDown, public ::testing::WithParamInterface<HeldRunCase> {};

TEST_P(StopWhileHeldCommandsRun, TheStopOvertakesTheHeldCommandsStillWaiting)
{
    const HeldRunCase& c = GetParam();
    constexpr int kHeld = 200;
    gate = std::make_unique<ConfigurationGate>(targets, std::vector<int>{1, 2});
    ASSERT_TRUE(client.SendBytes(DigitizerBlocks(kHeld)));
    // A laser off behind them acts at once during the wind-down: every digitizer block was read,
    // and held, by then.
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(WaitForCall("RequestLaserState(0)"));
    ASSERT_TRUE(Configurations(Calls()).empty());

    autoMode.SetScanning(0);
    ASSERT_TRUE(gate->WaitEntered(1)) << "the held digitizer blocks did not act once the wind-down ended";
    const std::size_t before = c.acts ? CountCalls(c.acts) : 0;
    ASSERT_TRUE(SendCommand(ToByte(c.stop), Fields([](ECCmd& cmd) { cmd.OnOff = 1; })));
    gate->Release(1);

    if (c.acts) {
        // The second block is kept acting: the stop acts meanwhile (the pan-tilt unit is told on
        // its own thread), not behind the other 198.
        ASSERT_TRUE(gate->WaitEntered(2));
        EXPECT_TRUE(WaitUntil([&] { return CountCalls(c.acts) > before; }))
            << c.name << " waited behind held commands that had not begun to act";
        gate->Release(2);
        // What it does not undo still acts, all of it, in its order.
        EXPECT_TRUE(WaitUntil([&] { return Configurations(Calls()).size() == kHeld; }));
        EXPECT_EQ(Configurations(Calls()), ConfigurationsInOrder(kHeld));
    } else {
        const bool acted = shutdown.Wait(30'000);
        gate->Release(2);
        ASSERT_TRUE(acted) << "the shutdown waited behind the held commands";
        EXPECT_TRUE(client.WaitForText("waiting command(s) dropped: the shutdown came behind them", 30s));
        EXPECT_EQ(Configurations(Calls()).size(), 1u) << "held commands acted after the shutdown";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopWhileHeldCommandsRun,
    ::testing::Values(HeldRunCase{"laser_off", EcCommand::LaserOff, "RequestLaserState(0)"},
                      HeldRunCase{"pan_tilt_emergency_stop", EcCommand::PanTiltEStop, "PanTilt::HoldEStop(1)"},
                      HeldRunCase{"shutdown", EcCommand::Shutdown, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A laser on held through the wind-down is announced when it is held, and acts once the scan has
// ended.
TEST_F(CommServerWindDown, AHeldLaserOnIsAnnouncedWhenHeld)
{
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::Command19)));
    ASSERT_TRUE(SendCommand(ToByte(EcCommand::LaserOn)));
    std::vector<std::string> texts;
    EXPECT_TRUE(client.WaitForText("Laser on waits: the scan the lost link stopped is still ending", 30s, &texts));
    EXPECT_TRUE(autoMode.IsScanActive());
    EXPECT_EQ(CountCalls("RequestLaserState(1)"), 0u);
    // The keep-alive is held too, but not announced: it changes nothing.
    for (const std::string& text : texts)
        EXPECT_EQ(text.find("Keep-alive"), std::string::npos) << text;
    autoMode.SetScanning(0);
    EXPECT_TRUE(WaitForCall("RequestLaserState(1)"));
}

}  // namespace
