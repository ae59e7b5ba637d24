// The optics electronics link and laser control against the simulated board on a
// pseudo-terminal, on a clock running ten times fast (the board's real waits stay real: the
// port's 500 ms read time-out is a property of the line).
#include "sensor_controller/optics/MicroP.h"

#include "devices/SimDaq.h"
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "sensor_controller/core/FaultMonitor.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/links/CommandTargets.h"
#include "sensor_controller/scan/Scanner.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using devices::OpticsBoardUnit;
using devices::SerialDeviceSimulator;
using devices::SerialFault;

namespace {

template <typename Predicate>
bool WaitForBoard(Predicate predicate, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string Bytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MicroPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteGoodParameterFiles(root.Path());
        sim = std::make_unique<SerialDeviceSimulator>(board, "optics board");
        ASSERT_TRUE(sim->Start()) << sim->LastError();
        ASSERT_TRUE(sim->ExportAsComPort("COM7:"));
    }
    void TearDown() override
    {
        micro.reset();
        sim->Stop();
    }

    // Calibration and extra lines of factory_ec.cfg, then a MicroP wired to the data object.
    void Make(const std::string& extraFactory = "")
    {
        if (!extraFactory.empty()) {
            const auto file = root.Path() / "D" / "KVD" / "CFG" / "factory_ec.cfg";
            WriteFile(file, ReadText(file) + extraFactory);
        }
        micro = std::make_unique<MicroP>();
        micro->SetLoggerForTesting(&sink);
        micro->SetSensor1SwitchForTesting([this](bool on) {
            std::lock_guard lock(switchMutex);
            sensor1.push_back(on);
            switchTimes.push_back(platform::Now());
        });
        data.SetComponents(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, micro.get());
        micro->SetHub(&data);
    }
    void StartUp(const std::string& extraFactory = "")
    {
        Make(extraFactory);
        ASSERT_TRUE(micro->Initialize()) << Dump();
    }
    StatusBlock Status()
    {
        StatusBlock block;
        data.CopyStatus(reinterpret_cast<uint8_t*>(&block));
        return block;
    }
    std::string Dump() const
    {
        std::ostringstream out;
        for (const auto& e : sink.Entries())
            out << e.level << ": " << e.text << "\n";
        return out.str();
    }
    int CountOf(const std::string& text) const
    {
        int n = 0;
        for (const auto& e : sink.Entries())
            n += e.text == text ? 1 : 0;
        return n;
    }
    std::vector<bool> Sensor1()
    {
        std::lock_guard lock(switchMutex);
        return sensor1;
    }
    std::vector<platform::SteadyTime> SwitchTimes()
    {
        std::lock_guard lock(switchMutex);
        return switchTimes;
    }
    bool Received(const std::string& frame) const
    {
        for (const auto& c : sim->ReceivedCommands())
            if (c == frame)
                return true;
        return false;
    }

    ScopedKvdRoot root;
    platform::ScaledClock fast{10.0};
    platform::ScopedTestClock clock{fast};
    std::shared_ptr<OpticsBoardUnit> board = std::make_shared<OpticsBoardUnit>();
    std::unique_ptr<SerialDeviceSimulator> sim;
    RecordingSink sink;
    SensorData data;
    std::unique_ptr<MicroP> micro;
    std::mutex switchMutex;
    std::vector<bool> sensor1;
    std::vector<platform::SteadyTime> switchTimes;
};

TEST(MicroPFrames, BoardCommandsAreFramedWithTheirChecksum)
{
    EXPECT_EQ(MicroP::BuildFrame(9, {}), Bytes({0xAA, 0x09, 0x03, 0x0C}));
    const uint8_t level = 2;
    EXPECT_EQ(MicroP::BuildFrame(4, std::span<const uint8_t>(&level, 1)), Bytes({0xAA, 0x04, 0x04, 0x02, 0x0A}));
    const std::string gser = "GSER>";
    EXPECT_EQ(MicroP::BuildFrame(12, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(gser.data()), gser.size())),
              Bytes({0xAA, 0x0C, 0x08, 0x47, 0x53, 0x45, 0x52, 0x3E, 0x83}));
    const uint8_t sum[] = {0xFF, 0x02, 0x03};
    EXPECT_EQ(MicroP::FrameChecksum(sum), 0x04);  // modulo 256
}

TEST_F(MicroPTest, InitializeRunsTheStartupSequenceInOrder)
{
    StartUp();
    EXPECT_EQ(board->DevicePowerPattern(), 51);
    const std::vector<std::string> texts = {"SEXT_1>\r\n", "SSSD_0>", "GSER>", "GTCO>", "GFVE>", "GSEN>", "GEMT>"};
    EXPECT_EQ(board->LaserTexts(), texts);
    EXPECT_TRUE(Received(Bytes({0xAA, 0x0C, 0x08, 0x47, 0x53, 0x45, 0x52, 0x3E, 0x83})));
    // Gain 1: solenoid 1 on, solenoid 2 off, level 0.
    EXPECT_EQ(board->Solenoid1(), 1);
    EXPECT_EQ(board->Solenoid2(), 0);
    EXPECT_EQ(board->GainLevel(), 0);
    EXPECT_EQ(micro->GainLastSet(), 1);
    EXPECT_EQ(micro->FirmwareMajor(), 4);
    EXPECT_EQ(micro->FirmwareMinor(), 7);
    EXPECT_EQ(Status().OpticsState, 33);
    EXPECT_TRUE(sink.Contains("Initializing the Optics Electronics ..."));
    EXPECT_TRUE(sink.Contains("Optics Electronics Initializing Complete, firmware: D.07"));
    for (const auto& e : sink.Entries())
        EXPECT_NE(e.level, 2) << e.text;
    // The laser was switched off on the way (its supply line too), and the automatic laser
    // switch-off is the thread's first request.
    EXPECT_EQ(Sensor1(), std::vector<bool>{false});
    EXPECT_TRUE(WaitForBoard([&] { return board->AutoLaserOff() == 1; }));

    // The laser log holds the sequence in order.
    const std::string log = ReadText(micro->LaserLogPath());
    std::size_t at = 0;
    for (const char* line : {"Laser Log File: Timestamp to be provided later, after GUI connection",
                             "Initializing MicroP Electronics...", "VerifyLaserStartup...", "Laser controller boot",
                             "VerifyLaserStartup Complete", "InitLaser...", "SEXT_1>\r\n", "SEXT 1", "GSER>", "GSER 0012345",
                             "GEMT>", "InitLaser Complete", "Optics Electronics Initializing Complete, firmware: D.07"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

TEST_F(MicroPTest, FirmwareVersionNamesTheBoardRevision)
{
    board->SetFirmware(5, 0);
    StartUp();
    EXPECT_TRUE(sink.Contains("Optics Electronics Initializing Complete, firmware: C.00"));
}

TEST_F(MicroPTest, StatusPollsReachTheStatusBlockCalibrated)
{
    board->SetAttitude(1.5f, -0.5f, 0.25f);
    board->SetBoardReadings(31, 27);
    board->SetSolenoidSensor(1);
    board->SetLaserTemperatures(2531, 2498, 35, 31);
    StartUp("ROLL_SLOPE_CAL = 2.0\nROLL_OFFSET_CAL = 0.1\nPITCH_SLOPE_CAL = 0.5\nPITCH_OFFSET_CAL = -1.0\n");
    const float pitch = 0.5f * 1.5f + -1.0f;
    const float roll = 2.0f * -0.5f + 0.1f;
    ASSERT_TRUE(WaitForBoard([&] { return Status().Pitch == pitch && Status().LaserDiodeTemp != 0.0f; })) << Dump();
    const StatusBlock s = Status();
    EXPECT_FLOAT_EQ(s.Roll, roll);
    EXPECT_FLOAT_EQ(s.ThirdAttitude, 0.25f);
    EXPECT_FLOAT_EQ(s.OpticsTemp, 31.0f);
    EXPECT_FLOAT_EQ(s.OpticsHumidity, 27.0f);
    EXPECT_EQ(s.Solenoid1, 1);
    EXPECT_EQ(s.GainCode, 1);  // the gain last set, not the board's level
    // "GMTE 2531 2498 35 31"
    EXPECT_FLOAT_EQ(s.LaserDiodeTemp, 25.31f);
    EXPECT_FLOAT_EQ(s.LaserCrystalTemp, 24.98f);
    EXPECT_FLOAT_EQ(s.LaserHeatSinkTemp, 35.0f);
    EXPECT_FLOAT_EQ(s.LaserLHS, 31.0f);
}

TEST_F(MicroPTest, GainTableSwitchesSolenoidsThenLevel)
{
    StartUp();
    struct Case {
        uint8_t requested;
        uint8_t gainSet;
        std::vector<std::string> frames;  // solenoid and level frames in order
    };
    auto f = [](uint8_t code, uint8_t value) { return MicroP::BuildFrame(code, std::span<const uint8_t>(&value, 1)); };
    const Case cases[] = {
        {7, 7, {f(6, 1), f(5, 0), f(4, 2)}},
        {12, 12, {f(5, 0), f(6, 0), f(4, 3)}},
        {4, 4, {f(5, 1), f(6, 0), f(4, 3)}},
        {0, 1, {f(5, 1), f(6, 0), f(4, 0)}},
        {20, 12, {f(5, 0), f(6, 0), f(4, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.requested));
        sim->ClearTranscript();
        ASSERT_TRUE(micro->RequestGain(c.requested));
        ASSERT_TRUE(
            WaitForBoard([&] { return micro->GainLastSet() == c.gainSet && sim->ReceivedCommands().size() > 3; }));
        std::vector<std::string> gainFrames;
        for (const auto& cmd : sim->ReceivedCommands())
            if (cmd.size() == 5 && (cmd[1] == 4 || cmd[1] == 5 || cmd[1] == 6))
                gainFrames.push_back(cmd);
        EXPECT_EQ(gainFrames, c.frames);
    }
}

TEST_F(MicroPTest, SolenoidMismatchAndBoardFaultsAreReportedAfterSixteenPolls)
{
    StartUp();
    ASSERT_TRUE(micro->RequestGain(10));
    ASSERT_TRUE(WaitForBoard([&] { return micro->GainLastSet() == 10; }));
    board->ForceSolenoids(1, std::nullopt);  // solenoid 1 stuck on
    board->SetFaults({1, 0, 0, 0});
    ASSERT_TRUE(WaitForBoard([&] { return board->ClearFaultCount() >= 1; }));
    EXPECT_FALSE(sink.Contains("ERROR: Scanner AZ Fault"));  // silent during the first 16 polls
    ASSERT_TRUE(WaitForBoard([&] { return sink.Contains("ERROR: Gain / Solenoid Fault"); })) << Dump();
    ASSERT_TRUE(WaitForBoard([&] { return sink.Contains("ERROR: Scanner AZ Fault"); })) << Dump();
    EXPECT_EQ(CountOf("ERROR: Gain / Solenoid Fault"), 1);
}

TEST_F(MicroPTest, PitchRollAverageFromTheBoardIsCalibratedOnce)
{
    board->SetAverage(2.0f, -1.0f);
    StartUp("ROLL_SLOPE_CAL = 2.0\nROLL_OFFSET_CAL = 0.5\nPITCH_SLOPE_CAL = 0.5\nPITCH_OFFSET_CAL = -1.0\n");
    // Let the start-up's queued requests and the first laser status read pass first: the
    // average must come within 40 checks of 100 ms.
    ASSERT_TRUE(WaitForBoard([&] { return micro->QueuedRequests() == 0 && Status().LaserDiodeTemp != 0.0f; }));
    ASSERT_TRUE(micro->StartPitchRollAverage());
    PitchRollBlock block;
    ASSERT_TRUE(micro->GetPitchRollAverage(&block)) << Dump();
    EXPECT_DOUBLE_EQ(block.Pitch, 0.0);
    EXPECT_DOUBLE_EQ(block.Roll, -1.5);
    EXPECT_DOUBLE_EQ(block.Third, 0.0);
    EXPECT_EQ(board->AverageStarts(), 1);

    // A failed board answer yields zeros and the message, never the previous pair again.
    board->SendDatalessReplies(-1);
    ASSERT_TRUE(micro->StartPitchRollAverage());
    EXPECT_FALSE(micro->GetPitchRollAverage(&block));
    EXPECT_EQ(block.Pitch, 0.0);
    EXPECT_EQ(block.Roll, 0.0);
    EXPECT_TRUE(sink.Contains("ERROR Retrieving Pitch Roll Average"));
}

TEST_F(MicroPTest, PitchRollAverageOfOlderBoardsIsTheMeanOfTwoSnapshots)
{
    board->SetFirmware(3, 2);
    board->SetAttitude(1.0f, -2.0f);
    StartUp();
    EXPECT_TRUE(sink.Contains("firmware: C.02"));
    ASSERT_TRUE(WaitForBoard([&] { return micro->StatusRecord().Pitch == 1.0f; }));
    ASSERT_TRUE(micro->StartPitchRollAverage());
    board->SetAttitude(3.0f, -4.0f);
    ASSERT_TRUE(WaitForBoard([&] { return micro->StatusRecord().Pitch == 3.0f; }));
    PitchRollBlock block;
    ASSERT_TRUE(micro->GetPitchRollAverage(&block));
    EXPECT_DOUBLE_EQ(block.Pitch, 2.0);
    EXPECT_DOUBLE_EQ(block.Roll, -3.0);
    EXPECT_DOUBLE_EQ(block.Third, 0.0);
    EXPECT_EQ(board->AverageStarts(), 0);
}

TEST_F(MicroPTest, LaserOnAndOffSwitchTheSupplyAndTheEmission)
{
    StartUp();
    const auto requested = platform::Now();
    ASSERT_TRUE(micro->RequestLaserState(1));
    ASSERT_TRUE(WaitForBoard([&] { return micro->LaserOn() == 1; })) << Dump();
    EXPECT_TRUE(board->LaserSwitchedOn());
    EXPECT_EQ(Status().AuxPowerState, 41);
    ASSERT_TRUE(micro->WaitLaserStart());  // the laser start time counts from the confirmed emission
    EXPECT_GE(platform::Now() - requested, 3000ms);
    EXPECT_TRUE(board->LaserEmitting());
    ASSERT_TRUE(micro->RequestLaserState(0));
    ASSERT_TRUE(WaitForBoard([&] { return Sensor1().size() >= 3; }));
    EXPECT_EQ(Sensor1(), (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(board->LaserEmitting());
    // The supply stays on for 2 s (of the test clock) after the emission is switched off.
    const std::string emissionOff = Bytes({0xAA, 0x03, 0x04, 0x00, 0x07});
    std::optional<platform::SteadyTime> offSent;
    for (const auto& entry : sim->Transcript())
        if (entry.direction == devices::TranscriptEntry::Direction::Received && entry.bytes == emissionOff)
            offSent = entry.time;
    ASSERT_TRUE(offSent);
    EXPECT_GE(SwitchTimes().back() - *offSent, 2000ms);
    // The supply line is switched off before the status block says so.
    EXPECT_TRUE(WaitForBoard([&] { return Status().AuxPowerState == 40; })) << int(Status().AuxPowerState);
    EXPECT_FALSE(sink.Contains("ERROR: bad response issuing laser command"));
}

TEST_F(MicroPTest, LaserStartWaitEndsWhenTheLaserFiresNotWhenTheRequestWasQueued)
{
    StartUp();
    // As a scan does: a gain change queued ahead of the laser on delays the emission command.
    ASSERT_TRUE(micro->RequestGain(7));
    ASSERT_TRUE(micro->RequestLaserState(1));
    const auto requested = platform::Now();
    ASSERT_TRUE(micro->WaitLaserStart()) << Dump();
    EXPECT_TRUE(board->LaserEmitting()) << "the wait ended before the laser's first pulse";
    // The laser start time counts from the confirmed emission, which comes after the supply's
    // settling time: more than the start time since the request.
    EXPECT_GT(platform::Now() - requested, std::chrono::duration<double>(micro->LaserStartTime()));
    EXPECT_FALSE(sink.Contains("ERROR")) << Dump();
}

TEST_F(MicroPTest, LaserStartWaitEndsAtOnceOnFailureLaserOffOrStop)
{
    // A long start time: every way out below must come from the event, not the time.
    StartUp("LASER_START_TIME_SEC = 600\n");
    ASSERT_EQ(micro->LaserStartTime(), 600.0);

    // The laser refuses to switch on: nothing to wait for.
    board->SetLaserFault(true);
    ASSERT_TRUE(micro->RequestLaserState(1));
    EXPECT_FALSE(micro->WaitLaserStart());
    board->SetLaserFault(false);

    struct Case {
        const char* name;
        std::function<void(std::atomic<bool>& keep)> stop;
    };
    const Case cases[] = {
        {"caller's stop flag", [](std::atomic<bool>& keep) { keep = false; }},
        {"laser off", [&](std::atomic<bool>&) { micro->RequestLaserState(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(micro->RequestLaserState(1));
        std::atomic<bool> keep{true};
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = micro->WaitLaserStart([&] { return keep.load(); }) ? 1 : 0; });
        ASSERT_TRUE(WaitForBoard([&] { return micro->LaserOn() == 1; }, 60s)) << Dump();
        c.stop(keep);
        EXPECT_TRUE(WaitForBoard([&] { return result.load() >= 0; }, 30s));
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
}

TEST_F(MicroPTest, LaserStartTimeOutOfRangeIsRefusedWithTheDefault)
{
    for (const char* value : {"-1", "601", "100000"}) {
        SCOPED_TRACE(value);
        micro.reset();
        sink.Clear();
        WriteGoodParameterFiles(root.Path());
        StartUp(std::string("LASER_START_TIME_SEC = ") + value + "\n");
        EXPECT_EQ(micro->LaserStartTime(), 3.0);
        EXPECT_TRUE(sink.Contains(std::string("WARNING: LASER_START_TIME_SEC = ") + value +
                                  " in factory_ec.cfg is outside 0 to 600 s; 3.0 s used"))
            << Dump();
    }
}

TEST_F(MicroPTest, FirmwareVersionReachesTheDataObject)
{
    board->SetFirmware(4, 9);
    StartUp();
    EXPECT_EQ(data.GetOpticsFirmware(), std::make_pair(uint8_t{4}, uint8_t{9}));
}

TEST_F(MicroPTest, SecondLaserOffDuringTheFirstIsCarriedOutInFullAtTeardown)
{
    StartUp();
    ASSERT_TRUE(WaitForBoard([&] { return board->AutoLaserOff() == 1; }));
    sim->ClearTranscript();
    ASSERT_TRUE(micro->RequestLaserState(0));
    // The first laser off is on its way (emission off sent, the supply's wait running) when the
    // second one arrives, and the teardown follows at once, as at a shutdown during a scan.
    ASSERT_TRUE(WaitForBoard([&] { return Received(Bytes({0xAA, 0x03, 0x04, 0x00, 0x07})); }));
    ASSERT_TRUE(micro->RequestLaserState(0));
    micro.reset();
    EXPECT_FALSE(sink.Contains("ERROR: bad response issuing laser command OFF")) << Dump();
    int offs = 0;
    for (const auto& c : sim->ReceivedCommands())
        offs += c == Bytes({0xAA, 0x03, 0x04, 0x00, 0x07}) ? 1 : 0;
    EXPECT_EQ(offs, 2);
}

TEST_F(MicroPTest, LaserFaultIsReportedAsBadResponse)
{
    StartUp();
    board->SetLaserFault(true);
    ASSERT_TRUE(micro->RequestLaserState(1));
    ASSERT_TRUE(WaitForBoard([&] { return sink.Contains("ERROR: bad response issuing laser command ON"); })) << Dump();
    EXPECT_FALSE(board->LaserEmitting());
}

TEST_F(MicroPTest, WrongEchoFailsEachSetupTextThreeTimesButStartupGoesOn)
{
    board->SetWrongEcho(true);
    StartUp();
    for (const char* message : {"Laser command SEXT_1 error: -4", "Laser command SSSD_0 error: -4",
                                "Laser command GSER> error: -4", "Laser command GEMT> error: -4"})
        EXPECT_TRUE(sink.Contains(message)) << message << "\n" << Dump();
    EXPECT_TRUE(sink.Contains("      laser reply: "));
    int gser = 0;
    for (const auto& text : board->LaserTexts())
        gser += text == "GSER>" ? 1 : 0;
    EXPECT_EQ(gser, 3);
}

TEST_F(MicroPTest, UnpoweredBoardFailsInitialization)
{
    sim->SetPowered(false);  // "Enable OCB" off
    Make();
    EXPECT_FALSE(micro->Initialize());
    EXPECT_TRUE(sink.Contains("ERROR: Optics Electronics Initialization Failed!"));
    EXPECT_FALSE(micro->RequestGain(3));
    EXPECT_TRUE(sink.Contains("Laser not initialized - unable to operate"));
    EXPECT_NE(ReadText(micro->LaserLogPath()).find("ERROR: Optics Electronics Initialization Failed"), std::string::npos);
}

TEST_F(MicroPTest, MissingPortFailsInitialization)
{
    Make("OCB_COMM_PORT = \"COM99:\"\n");
    ::setenv("KVD_COM99", (root.Path() / "no-such-device").c_str(), 1);
    EXPECT_FALSE(micro->Initialize());
    // The port, the device it stands for and the system's reason.
    EXPECT_TRUE(sink.Contains("ERROR: opening Optics Electronics port: COM99: (" +
                              (root.Path() / "no-such-device").string() + "): No such file or directory"))
        << Dump();
    EXPECT_TRUE(sink.Contains("ERROR: Optics Electronics Initialization Failed!"));
}

TEST_F(MicroPTest, SplitReplyIsJoinedByTheSecondReadAndAHalfReplyIsRetried)
{
    // The first reply of the start-up (device power) arrives in two pieces.
    board->SplitNextReply(2, 5ms);
    StartUp();
    auto count = [&](uint8_t code) {
        int n = 0;
        for (uint8_t c : board->Commands())
            n += c == code ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count(14), 1);
    EXPECT_FALSE(sink.Contains("ERROR: setting Device Power"));
}

TEST_F(MicroPTest, HalfReplyNeverCompletedIsRetried)
{
    board->SplitNextReply(3, -1ms);
    StartUp();
    int n = 0;
    for (uint8_t c : board->Commands())
        n += c == 14 ? 1 : 0;
    EXPECT_EQ(n, 2);
    EXPECT_FALSE(sink.Contains("ERROR: setting Device Power"));
}

struct BadReplyCase {
    const char* name;
    int fault;  // 0 bad checksum, 1 no reply, 2 garbage, 3 no data
    const char* message;
};

class MicroPBadReplyTest : public MicroPTest, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(MicroPBadReplyTest, StatusPollReportsTheExchangeResult)
{
    StartUp();
    switch (GetParam().fault) {
    case 0: board->CorruptChecksums(-1); break;
    case 1: sim->InjectFault(SerialFault::NoReply); break;
    case 2: sim->InjectFault(SerialFault::GarbageReply); break;
    default: board->SendDatalessReplies(-1); break;
    }
    ASSERT_TRUE(WaitForBoard([&] { return sink.Contains(GetParam().message); })) << Dump();
    // The thread keeps going and ends when the object goes.
    micro.reset();
}

INSTANTIATE_TEST_SUITE_P(Faults, MicroPBadReplyTest,
                         ::testing::Values(BadReplyCase{"BadChecksum", 0, "ERROR: reading MicroP status, error -2"},
                                           BadReplyCase{"NoReply", 1, "ERROR: reading MicroP status, error -2"},
                                           BadReplyCase{"Garbage", 2, "ERROR: reading MicroP status, error -2"},
                                           BadReplyCase{"NoData", 3, "ERROR: reading MicroP status, error -3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MicroPTest, LaserOffIsNeverLostByConcurrentWritersOrAFullQueue)
{
    StartUp();
    // The board hangs: the thread's exchanges fail slowly and the queue fills up.
    sim->InjectFault(SerialFault::Stall);
    std::vector<std::thread> writers;
    std::atomic<int> accepted{0}, offAccepted{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (micro->RequestGain(static_cast<uint8_t>(1 + (i % 12))))
                    ++accepted;
                if (micro->RequestLaserState(1))
                    ++accepted;
                if (t % 2 == 0 && micro->RequestLaserState(0))
                    ++offAccepted;
            }
        });
    }
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(offAccepted.load(), 4 * 40);
    EXPECT_LE(micro->QueuedRequests(), MicroP::kQueueEntries + 1);
    EXPECT_TRUE(sink.Contains("ERROR: Optics Electronics request queue full"));
    // Once the board answers again the owed laser off goes out first.
    sim->ClearFault();
    ASSERT_TRUE(WaitForBoard([&] { return !Sensor1().empty() && Sensor1().size() >= 2; }, 60s)) << Dump();
    ASSERT_TRUE(WaitForBoard([&] { return micro->QueuedRequests() == 0; }, 60s));
    EXPECT_TRUE(Received(Bytes({0xAA, 0x03, 0x04, 0x00, 0x07})));
}

TEST_F(MicroPTest, LaserOffQueuedAtTeardownIsCarriedOut)
{
    StartUp();
    sim->ClearTranscript();
    ASSERT_TRUE(micro->RequestLaserState(0));
    micro.reset();  // at once, as the controller's teardown does after its short pause
    EXPECT_TRUE(Received(Bytes({0xAA, 0x03, 0x04, 0x00, 0x07})));
    EXPECT_EQ(Sensor1().back(), false);
}

TEST_F(MicroPTest, PollingSwitchAndItsOverride)
{
    StartUp();
    micro->EnablePolling(0);
    std::this_thread::sleep_for(100ms);
    sim->ClearTranscript();
    std::this_thread::sleep_for(300ms);
    for (const auto& c : sim->ReceivedCommands())
        EXPECT_NE(c, MicroP::BuildFrame(1, {}));
    micro->EnablePolling(1);
    EXPECT_TRUE(sim->WaitForCommands(1, 5s));
}

// OCB_DIFF_COMMS in factory_ec.cfg keeps the status polls going whatever the switch says (the
// differential line to the board needs its traffic).
TEST_F(MicroPTest, OcbDiffCommsOverrideKeepsPollingOn)
{
    const auto file = root.Path() / "D" / "KVD" / "CFG" / "factory_ec.cfg";
    std::string text = ReadText(file);
    const auto at = text.find("OCB_DIFF_COMMS = 0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("OCB_DIFF_COMMS = 0").size(), "OCB_DIFF_COMMS = 1");
    WriteFile(file, text);
    StartUp();
    micro->EnablePolling(0);
    std::this_thread::sleep_for(100ms);
    sim->ClearTranscript();
    const std::string poll = MicroP::BuildFrame(1, {});
    // Two polls: one might have been on its way when the switch went off.
    EXPECT_TRUE(WaitForBoard([&] {
        const auto commands = sim->ReceivedCommands();
        return std::count(commands.begin(), commands.end(), poll) >= 2;
    })) << "polls stopped despite the override";
}

TEST(MicroPLaserLog, NumberingTakesTheFirstFreeName)
{
    ScopedKvdRoot root;
    const auto log = root.Path() / "D" / "KVD" / "LOG";
    std::filesystem::create_directories(log);
    for (int n = 0; n < 5; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "LaserLog_%04d.txt", n);
        std::ofstream(log / name) << "old\n";
    }
    MicroP micro;
    EXPECT_EQ(std::filesystem::path(micro.LaserLogPath()).filename(), "LaserLog_0005.txt");
    EXPECT_EQ(ReadText(micro.LaserLogPath()),
              "Laser Log File: Timestamp to be provided later, after GUI connection\n");
    micro.LaserLogTimeStamp();
    EXPECT_NE(ReadText(micro.LaserLogPath()).find("DATE TIME:"), std::string::npos);

    for (int n = 5; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "LaserLog_%04d.txt", n);
        std::ofstream(log / name) << "old\n";
    }
    MicroP full;
    EXPECT_EQ(std::filesystem::path(full.LaserLogPath()).filename(), "LaserLog_ffff.txt");
}

TEST(MicroPRequests, RefusedWhileThePortIsClosed)
{
    ScopedKvdRoot root;
    RecordingSink sink;
    MicroP micro;
    micro.SetLoggerForTesting(&sink);
    EXPECT_FALSE(micro.RequestLaserState(0));
    EXPECT_FALSE(micro.RequestSolenoids(1, 0));
    EXPECT_TRUE(sink.Contains("Laser not initialized - unable to operate"));
}

// The test's clock, ten times fast like the fixture's until held: then its time stands where the
// test puts it, and every timed wait lasts a millisecond of real time. A wait that counts against
// the clock's own time goes on waiting while it is held; any other wait ends at once.
class HeldClock final : public platform::Clock {
public:
    explicit HeldClock(platform::Clock& running) : running_(running) {}

    platform::SteadyTime Now() override
    {
        std::lock_guard lock(mutex_);
        return held_ ? heldAt_ : running_.Now() + shift_;
    }
    platform::LocalTime LocalNow() override { return running_.LocalNow(); }
    void SleepMs(uint32_t milliseconds) override { std::this_thread::sleep_for(RealWaitFor(milliseconds)); }
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override
    {
        std::lock_guard lock(mutex_);
        return held_ ? std::chrono::nanoseconds(1ms) : running_.RealWaitFor(milliseconds);
    }

    void Hold()
    {
        std::lock_guard lock(mutex_);
        heldAt_ = running_.Now() + shift_;
        held_ = true;
    }
    void Advance(std::chrono::milliseconds step)
    {
        std::lock_guard lock(mutex_);
        heldAt_ += step;
    }
    // Time runs on from where it was held.
    void Release()
    {
        std::lock_guard lock(mutex_);
        shift_ = heldAt_ - running_.Now();
        held_ = false;
    }

private:
    platform::Clock& running_;
    std::mutex mutex_;
    bool held_ = false;
    platform::SteadyTime heldAt_{};
    platform::SteadyTime::duration shift_{0};
};

// Who asks for the laser off while a laser on waits for its supply to settle, and how far into
// the 3 s pause (of the held clock) that is.
enum class OffFrom { TopsideCommand, FaultPowerDown, Teardown };

struct SettlingOffCase {
    const char* name;
    std::chrono::milliseconds intoPause;
    OffFrom from;
};

class MicroPLaserOffDuringSettling : public MicroPTest, public ::testing::WithParamInterface<SettlingOffCase> {
protected:
    static std::string EmissionOn() { return Bytes({0xAA, 0x03, 0x04, 0x01, 0x08}); }
    static std::string EmissionOff() { return Bytes({0xAA, 0x03, 0x04, 0x00, 0x07}); }

    HeldClock held{fast};
    platform::ScopedTestClock useHeld{held};
    // The power board whose emergency sequence the fault monitor's power-down runs (a version D
    // board, which has one).
    devices::SimDaq daq;
    Scanner scanner{daq};
    SensorData* hub = &data;
    ComponentTargets targets{hub};
};

TEST_P(MicroPLaserOffDuringSettling, NoEmissionCommandReachesTheBoardAfterTheOff)
{
    const SettlingOffCase& c = GetParam();
    const bool fault = c.from == OffFrom::FaultPowerDown;
    if (fault) {
        // The optics board will run hot: over the limit of 60 C, with the automatic power-down on.
        const auto cfg = root.Path() / "D" / "KVD" / "CFG";
        WriteFile(cfg / "params_ec.cfg", ReadText(cfg / "params_ec.cfg") + "EMERGENCY_SHUTDOWN = \"true\"\n");
        WriteFile(cfg / "faults_ec.cfg", "OCB_TEMPERATURE_LIMIT_C = 60\n");
    }
    StartUp();
    if (fault) {
        scanner.SetHub(&data);
        scanner.SetLogger(&sink);
        ASSERT_TRUE(scanner.Initialize());
        uint8_t version = 0;
        ASSERT_TRUE(scanner.GetPowerBoardVersion(&version));
        data.SetComponents(nullptr, nullptr, nullptr, &scanner, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, micro.get());
        ASSERT_TRUE(data.Init());
        ASSERT_TRUE(data.Faults().EmergencyShutdownEnabled());
    }
    ASSERT_TRUE(WaitForBoard([&] { return board->AutoLaserOff() == 1 && micro->QueuedRequests() == 0; })) << Dump();

    // From here the pause cannot end by itself: the clock moves only as the test moves it.
    held.Hold();
    // A status reading as the optics poll hands it over (none come while a laser on is handled).
    auto hotReading = [&] {
        std::array<uint8_t, sizeof(OpticsStatusRecord)> record{};
        record[7] = 61;
        record[8] = 20;
        data.SetMicroPReadings(record.data(), record.size());
    };
    if (fault) {
        // The fault is latched and its power-down is due 30 s later: 1.5 s into the pause.
        board->SetBoardReadings(61, 20);
        hotReading();
        held.Advance(61s);
        hotReading();
        ASSERT_TRUE(data.Faults().InShutdown(FaultMonitor::LIMIT_OCB_TEMPERATURE));
        held.Advance(29s);
        hotReading();
        ASSERT_EQ(data.Faults().GetPowerDownState(), FaultMonitor::PowerDownState::Idle);
    }
    sim->ClearTranscript();
    ASSERT_TRUE(micro->RequestLaserState(1));
    auto emissionOnSent = [&] {
        const auto commands = sim->ReceivedCommands();
        return std::find(commands.begin(), commands.end(), EmissionOn()) != commands.end();
    };
    // In the settling pause, with the supply on (or, were a laser off not looked at, past it).
    ASSERT_TRUE(WaitForBoard([&] { return micro->LaserOnSettling() || emissionOnSent(); })) << Dump();
    ASSERT_EQ(Sensor1().back(), true);
    held.Advance(c.intoPause);

    switch (c.from) {
    case OffFrom::TopsideCommand:
        targets.RequestLaserState(0);  // what the link server does with command 8
        break;
    case OffFrom::FaultPowerDown:
        // The fault monitor decides the power-down; its thread runs the power board's emergency
        // sequence, which asks for the laser off.
        hotReading();
        ASSERT_TRUE(data.Faults().WaitForPowerDown(30s)) << Dump();
        break;
    case OffFrom::Teardown:
        // As the controller's teardown: the laser off, then the object goes.
        ASSERT_TRUE(micro->RequestLaserState(0));
        micro.reset();
        break;
    }
    // The laser off is carried out while the clock still stands: the pause ended when it was
    // asked for, not when its time was up.
    ASSERT_TRUE(WaitForBoard([&] {
        const auto commands = sim->ReceivedCommands();
        return std::find(commands.begin(), commands.end(), EmissionOff()) != commands.end() &&
               Sensor1() == std::vector<bool>{false, true, false};
    })) << Dump();
    if (micro) {
        ASSERT_TRUE(WaitForBoard([&] { return micro->QueuedRequests() == 0 && !micro->LaserOnSettling(); }));
    }
    held.Release();
    EXPECT_FALSE(emissionOnSent()) << "the emission was switched on after the laser off";
    EXPECT_FALSE(board->LaserSwitchedOn());
    EXPECT_FALSE(sink.Contains("ERROR: switching Laser ON!")) << Dump();
    EXPECT_FALSE(sink.Contains("ERROR: bad response issuing laser command")) << Dump();
    if (!micro)
        return;
    EXPECT_EQ(micro->LaserOn(), 0);
    EXPECT_FALSE(micro->WaitLaserStart());

    // Only the laser ons asked for before the off are overridden: the next one switches on.
    ASSERT_TRUE(micro->RequestLaserState(1));
    ASSERT_TRUE(WaitForBoard([&] { return micro->LaserOn() == 1; })) << Dump();
    EXPECT_TRUE(board->LaserSwitchedOn());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MicroPLaserOffDuringSettling,
    ::testing::Values(SettlingOffCase{"topside_off_at_once", 0ms, OffFrom::TopsideCommand},
                      SettlingOffCase{"topside_off_mid_pause", 1500ms, OffFrom::TopsideCommand},
                      SettlingOffCase{"topside_off_just_before_the_end", 2999ms, OffFrom::TopsideCommand},
                      SettlingOffCase{"fault_power_down_mid_pause", 1500ms, OffFrom::FaultPowerDown},
                      SettlingOffCase{"teardown_just_before_the_end", 2999ms, OffFrom::Teardown}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
