// The optics electronics of a head against the simulated board and laser on a pseudo-terminal:
// what the board was sent (its transcript and state), what the head logged and wrote into its
// status block, and the command queue under several producers.
#include "twohead_controller/OpticsElectronics.h"

#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "protocol/NXStatusBlock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "twohead_controller/HeadStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using devices::OpticsBoardUnit;
using devices::SerialDeviceSimulator;
using namespace std::chrono_literals;

namespace {

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text of a laser log line, behind its stamp.
std::string Logged(const std::string& line)
{
    const auto at = line.find(": ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

HeadParameters OpticsParameters(const char* port = "COM7:")
{
    HeadParameters p = DefaultHeadParameters();
    std::snprintf(p.ocbCommPort, sizeof p.ocbCommPort, "%s", port);
    p.laserStartTimeSec = 3.0f;
    return p;
}

class OpticsElectronicsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board->SetFirmware(5, 3);
        sim = std::make_unique<SerialDeviceSimulator>(board, "optics board");
        ASSERT_TRUE(sim->Start()) << sim->LastError();
        ASSERT_TRUE(sim->ExportAsComPort("COM7:"));
    }
    void TearDown() override
    {
        optics.reset();
        sim->Stop();
    }

    void Make() { optics = std::make_unique<OpticsElectronics>(&log, status); }
    void StartUp()
    {
        Make();
        ASSERT_TRUE(optics->Init(OpticsParameters())) << Dump();
    }
    std::string Dump() const
    {
        std::ostringstream out;
        for (const auto& e : log.Entries())
            out << e.level << ": " << e.text << "\n";
        return out.str();
    }
    int Count(uint8_t command) const
    {
        const auto commands = board->Commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }
    std::vector<std::string> LaserLogTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : Lines(ReadText(optics->LaserLogPath())))
            texts.push_back(Logged(line));
        return texts;
    }

    // The head's waits (12.5 s of power-up alone) pass twenty times faster.
    platform::ScaledClock fast{20.0};
    platform::ScopedTestClock useClock{fast};
    ScopedKvdRoot root;
    std::shared_ptr<OpticsBoardUnit> board = std::make_shared<OpticsBoardUnit>(OpticsBoardUnit::Variant::TwoHead);
    std::unique_ptr<SerialDeviceSimulator> sim;
    RecordingSink log;
    HeadStatus status;
    std::unique_ptr<OpticsElectronics> optics;
};

TEST_F(OpticsElectronicsTest, StartUpBringsUpBoardAndLaserAndLeavesThemEyeSafe)
{
    StartUp();
    // Power, T0 amplifiers, laser LED, status LED, firmware, in that order.
    const auto commands = board->Commands();
    ASSERT_GE(commands.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(commands.begin(), commands.begin() + 7),
              (std::vector<uint8_t>{14, 14, 14, 22, 22, 23, 17}));
    EXPECT_EQ(board->DevicePowerPattern(), 51);
    const auto texts = board->LaserTexts();
    for (const char* text : {"SEXT_1>\r\n", "SSSD_0>", "GSER>", "GTCO>", "GFVE>", "GSEN>", "GEMT>"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    // Laser off, automatic laser off, eye-safe mode, gain level 0.
    EXPECT_FALSE(board->LaserSwitchedOn());
    EXPECT_EQ(board->T0Amps(), 1);
    EXPECT_EQ(board->StatusLed(), std::make_pair(40, 3960));
    EXPECT_EQ(board->AutoLaserOff(), 1);
    EXPECT_EQ(board->Solenoid1(), 1);
    EXPECT_EQ(board->Solenoid2(), 0);
    EXPECT_EQ(board->GainLevel(), 0);
    EXPECT_EQ(optics->GainCode(), 1);
    EXPECT_TRUE(optics->EyeSafeResult());

    EXPECT_TRUE(log.Contains("Eye Safe Optical Filter check Passed"));
    EXPECT_TRUE(log.Contains("   Optics Electronics Initializing Complete, firmware: E.03"));
    const auto block = status.Copy();
    EXPECT_EQ(block[nxstatus::kOpticsInitialised], 1);
    EXPECT_EQ(block[nxstatus::kOpticsFirmwareMajor], 5);
    EXPECT_EQ(block[nxstatus::kOpticsFirmwareMinor], 3);
    EXPECT_EQ(block[nxstatus::kLaserState], 0);

    const auto logged = LaserLogTexts();
    for (const char* text : {"Laser Log File: Timestamp to be provided later, after GUI connection",
                             "Initializing MicroP Electronics...", "VerifyLaserStartup...", "VerifyLaserStartup Complete",
                             "InitLaser...", "SEXT_1>", "SEXT 1", "GSER 00 00 00 00 01 00", "InitLaser Complete",
                             "   Optics Electronics Initializing Complete, firmware: E.03"}) {
        EXPECT_NE(std::find(logged.begin(), logged.end(), text), logged.end()) << text << "\n" << ReadText(optics->LaserLogPath());
    }
}

TEST_F(OpticsElectronicsTest, FilterThatNeverMovesFailsTheStartUpAndEveryCheck)
{
    board->SetFilterStuck(true);
    Make();
    EXPECT_FALSE(optics->Init(OpticsParameters()));
    EXPECT_TRUE(log.Contains("Eye Safe Optical Filter State there 30, not there 0, transition 0")) << Dump();
    EXPECT_TRUE(log.Contains("Eye Safe Optical Filter check Failed"));
    EXPECT_TRUE(log.Contains("Placing system back into eyesafe mode failed, "));
    EXPECT_TRUE(log.Contains("   ERROR: Optics Electronics Initialization Failed"));
    EXPECT_FALSE(optics->EyeSafeResult());

    // The check moved solenoid 1 with its own frame and then polled the status 30 times.
    const auto received = sim->ReceivedCommands();
    const std::string solenoidOn("\xAA\x05\x04\x01\x0A", 5);
    const auto on = std::find(received.rbegin(), received.rend(), solenoidOn);
    ASSERT_NE(on, received.rend());
    const std::string poll("\xAA\x01\x03\x04", 4);
    EXPECT_GE(std::count(received.rbegin(), on, poll), 30);
    // The solenoids were left as the check had them: both on, as the status block shows.
    ASSERT_TRUE(WaitUntil([&] { return status.Read<uint8_t>(nxstatus::kSolenoid2) == 1; }, 10s));
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kSolenoid1), 1);

    log.Clear();
    EXPECT_FALSE(optics->EyeSafeCheck());
    EXPECT_TRUE(log.Contains("Eye Safe Optical Filter check Failed"));
    // A low gain needs the check: refused, the gain stays.
    EXPECT_TRUE(optics->RequestGain(12));
    ASSERT_TRUE(WaitUntil([&] { return optics->GainCode() == 12; }, 10s));
    log.Clear();
    EXPECT_TRUE(optics->RequestGain(2));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("QXMircoP, Command Failed: 1"); }, 10s)) << Dump();
    EXPECT_EQ(optics->GainCode(), 12);
}

TEST_F(OpticsElectronicsTest, OneByteFirmwareAnswerReadsAsD00)
{
    board->SetShortFirmwareAnswer(true);
    StartUp();
    EXPECT_TRUE(log.Contains("   Optics Electronics Initializing Complete, firmware: D.00"));
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kOpticsFirmwareMajor), 3);
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kOpticsFirmwareMinor), 0);
}

TEST_F(OpticsElectronicsTest, LaserThatDoesNotEchoFailsTheStartUp)
{
    board->SetWrongEcho(true);
    Make();
    EXPECT_FALSE(optics->Init(OpticsParameters()));
    EXPECT_TRUE(log.Contains("Laser command SEXT_1 error: 252")) << Dump();
    EXPECT_TRUE(log.Contains("Laser command GEMT> error: 252"));
    EXPECT_TRUE(log.Contains("      laser reply: "));
    EXPECT_TRUE(log.Contains("   ERROR: Optics Electronics Initialization Failed"));
    // The board took each text, so each set-up text went out three times (once per try).
    const auto texts = board->LaserTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "GTCO>"), 3);
}

TEST_F(OpticsElectronicsTest, BoardFaultsAreClearedAtOnceAndLoggedFromTheSeventeenthPoll)
{
    OpticsBoardUnit::Faults faults;
    faults.scannerAz = 1;
    board->SetFaults(faults);
    StartUp();
    ASSERT_TRUE(WaitUntil([&] { return board->ClearFaultCount() >= 1; }, 10s)) << Dump();
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kScannerAzFault), 1);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ERROR: Scanner AZ Fault"); }, 30s)) << Dump();
    // Sixteen polls at least (one clear-faults request each time round) went before the message.
    EXPECT_GE(Count(1), 16);
    EXPECT_FALSE(log.Contains("ERROR: Scanner EL Fault"));
}

TEST_F(OpticsElectronicsTest, PortThatCannotBeOpenedFailsAndRefusesRequests)
{
    ::setenv("KVD_COM42", (root.Path() / "no-such-device").c_str(), 1);
    Make();
    EXPECT_FALSE(optics->Init(OpticsParameters("COM42:")));
    EXPECT_TRUE(log.Contains("ERROR: opening Optics Electronics port: COM42:"));
    EXPECT_TRUE(log.Contains("   ERROR: Optics Electronics Initialization Failed"));
    const auto logged = LaserLogTexts();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "ERROR: Optics Electronics Initialization Failed, head"), logged.end());
    log.Clear();
    EXPECT_FALSE(optics->RequestGain(3));
    EXPECT_FALSE(optics->RequestLaser(false));
    EXPECT_TRUE(log.Contains("Laser not initialized - unable to operate"));
    EXPECT_FALSE(optics->EyeSafeCheck());
    EXPECT_TRUE(log.Contains("Not initialized"));
}

struct GainCase {
    int requested;
    uint8_t code;
    uint8_t solenoid1;
    uint8_t solenoid2;
    uint8_t level;
};

TEST_F(OpticsElectronicsTest, GainCodesSetSolenoidsAndLevel)
{
    StartUp();
    const GainCase cases[] = {
        {6, 6, 0, 1, 1}, {12, 12, 0, 0, 3}, {13, 12, 0, 0, 3}, {9, 9, 0, 0, 0}, {0, 1, 1, 0, 0}, {2, 2, 1, 0, 1}, {4, 4, 1, 0, 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(optics->RequestGain(c.requested));
        ASSERT_TRUE(WaitUntil([&] { return optics->GainCode() == c.code && optics->QueuedRequests() == 0; }, 15s))
            << c.requested << "\n" << Dump();
        ASSERT_TRUE(WaitUntil([&] { return board->GainLevel() == c.level; }, 5s)) << c.requested;
        EXPECT_EQ(board->Solenoid1(), c.solenoid1) << c.requested;
        EXPECT_EQ(board->Solenoid2(), c.solenoid2) << c.requested;
    }
}

TEST_F(OpticsElectronicsTest, LowGainAfterAPassedCheckSendsOnlyTheLevel)
{
    StartUp();
    ASSERT_TRUE(optics->RequestGain(2));
    ASSERT_TRUE(WaitUntil([&] { return optics->GainCode() == 2; }, 10s));
    sim->ClearTranscript();
    ASSERT_TRUE(optics->RequestGain(3));
    ASSERT_TRUE(WaitUntil([&] { return optics->GainCode() == 3; }, 10s));
    const auto received = sim->ReceivedCommands();
    EXPECT_NE(std::find(received.begin(), received.end(), std::string("\xAA\x04\x04\x02\x0A", 5)), received.end());
    for (const auto& frame : received)
        EXPECT_TRUE(frame[1] != 5 && frame[1] != 6) << "solenoid command " << int(frame[1]);
}

TEST_F(OpticsElectronicsTest, WaitIdleReturnsOnceTheRequestsQueuedBeforeAreCarriedOut)
{
    StartUp();
    // Gain 1 after gain 6 runs an eye-safe check before its level goes to the board.
    ASSERT_TRUE(optics->RequestGain(6));
    ASSERT_TRUE(optics->RequestGain(1));
    ASSERT_TRUE(optics->WaitIdle(60000)) << Dump();
    EXPECT_EQ(optics->QueuedRequests(), 0u);
    EXPECT_EQ(optics->GainCode(), 1) << "the last request was carried out, not only taken";
    EXPECT_EQ(board->GainLevel(), 0);
}

TEST_F(OpticsElectronicsTest, LaserOnAndOffWithTheirLedsAndTheWarmUp)
{
    StartUp();
    ASSERT_TRUE(optics->RequestLaser(true));
    ASSERT_TRUE(WaitUntil([&] { return status.Read<uint8_t>(nxstatus::kLaserState) == 1; }, 10s)) << Dump();
    EXPECT_TRUE(board->LaserSwitchedOn());
    EXPECT_EQ(board->T0Amps(), 257);
    EXPECT_EQ(board->StatusLed(), std::make_pair(0, 0));
    EXPECT_TRUE(optics->WaitWarmUp());
    ASSERT_TRUE(optics->RequestLaser(false));
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn() && !optics->LaserOn(); }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return board->StatusLed() == std::make_pair(40, 3960); }, 10s));
    EXPECT_EQ(board->T0Amps(), 1);
    EXPECT_FALSE(log.Contains("ERROR: bad response issuing laser command"));
}

// The acquisition waits the warm-up before it arms the digitizer. The laser on takes its settle
// time (3 s) before the emission command, so a warm-up shorter than that, counted from the
// request, would end before the laser emits and the digitizer would wait for shots that have not
// begun ("no trigger"). It counts from the laser going on. A laser on refused by the fault check
// ends the wait all the same (the acquisition then finds no shots, as the laser is off).
TEST_F(OpticsElectronicsTest, TheWarmUpCountsFromTheLaserGoingOnNotFromTheRequest)
{
    // A warm-up well inside the settle time, and a laser that shoots a little before it ends.
    board->SetLaserTiming(OpticsBoardUnit::kDefaultBootTime, 300ms);
    Make();
    HeadParameters params = OpticsParameters();
    params.laserStartTimeSec = 0.5f;
    ASSERT_TRUE(optics->Init(params)) << Dump();
    const auto bounded = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        return [deadline] { return std::chrono::steady_clock::now() < deadline; };
    };
    ASSERT_TRUE(optics->RequestLaser(true));
    ASSERT_TRUE(optics->WaitWarmUp(bounded())) << Dump();
    EXPECT_TRUE(board->LaserSwitchedOn()) << "the warm-up ended before the laser went on";
    EXPECT_TRUE(board->LaserEmitting()) << "the warm-up ended before the laser's first shot";
    ASSERT_TRUE(optics->RequestLaser(false));
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn() && !optics->LaserOn(); }, 10s));

    optics->SetLaserOnCheck([] { return false; });
    ASSERT_TRUE(optics->RequestLaser(true));
    EXPECT_TRUE(optics->WaitWarmUp(bounded())) << "a refused laser on kept the warm-up waiting";
    EXPECT_FALSE(board->LaserSwitchedOn());
}

// The laser-on gate (the head: whether its GUI still shows signs of life) is asked as each
// laser-on frame is written, after the laser-on check has let the laser on through: a gate
// closed from the start keeps every frame from the board, and one that closes after a frame the
// board left unanswered keeps the next attempt back. Either way the laser off follows at once
// (T0 current and LEDs back) and the log says why.
TEST_F(OpticsElectronicsTest, ALaserOnGateThatClosesKeepsEveryFurtherLaserOnFrameFromTheBoard)
{
    struct Case {
        const char* name;
        int openFor;  // frames the gate lets through
        bool boardAnswers;
    } const cases[] = {
        {"closed from the start", 0, true},
        {"closed after a frame the board did not answer", 1, false},
    };
    StartUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto onFrames = [&] {
            int count = 0;
            for (const std::string& f : sim->ReceivedCommands())
                count += f.size() >= 5 && static_cast<uint8_t>(f[1]) == OpticsElectronics::kBoardLaserEmission &&
                         static_cast<uint8_t>(f[3]) == 1;
            return count;
        };
        const int before = onFrames();
        log.Clear();
        std::atomic<int> asked{0};
        optics->SetLaserOnGate([&] { return asked.fetch_add(1) < c.openFor; });
        if (!c.boardAnswers)
            board->SetUnansweredCommands({OpticsElectronics::kBoardLaserEmission});
        ASSERT_TRUE(optics->RequestLaser(true));
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("Laser-on frame withheld: the GUI has shown no sign of life"); }, 30s))
            << Dump();
        board->SetUnansweredCommands({});
        ASSERT_TRUE(optics->WaitIdle(30000));
        EXPECT_EQ(onFrames() - before, c.openFor);
        EXPECT_FALSE(board->LaserSwitchedOn());
        EXPECT_FALSE(optics->LaserOn());
        EXPECT_EQ(board->T0Amps(), 1);
        EXPECT_EQ(board->StatusLed(), std::make_pair(40, 3960));
        optics->SetLaserOnGate({});
    }
}

TEST_F(OpticsElectronicsTest, LaserOffTheBoardDoesNotTakePowersTheLaserControllerDown)
{
    StartUp();
    ASSERT_TRUE(optics->RequestLaser(true));
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 10s));
    board->SetUnansweredCommands({OpticsElectronics::kBoardLaserEmission});
    ASSERT_TRUE(optics->RequestLaser(false));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ERROR: laser off failed, laser controller powered down"); }, 20s))
        << Dump();
    EXPECT_TRUE(log.Contains("ERROR: switching Laser OFF!, error: 254"));
    EXPECT_EQ(board->DevicePowerPattern(), 50);
    EXPECT_FALSE(board->LaserSwitchedOn());
    EXPECT_TRUE(optics->LaserOffFailed());
    ASSERT_TRUE(WaitUntil([&] { return status.Read<uint8_t>(nxstatus::kLaserState) == 0; }, 10s));
}

TEST_F(OpticsElectronicsTest, LaserOffThatNothingTakesIsTriedAgainUntilItWorks)
{
    StartUp();
    ASSERT_TRUE(optics->RequestLaser(true));
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 10s));
    board->SetUnansweredCommands({OpticsElectronics::kBoardLaserEmission, OpticsElectronics::kBoardDevicePower});
    ASSERT_TRUE(optics->RequestLaser(false));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("laser controller could not be powered down"); }, 30s)) << Dump();
    EXPECT_TRUE(optics->LaserOffFailed());
    EXPECT_TRUE(board->LaserSwitchedOn());
    board->SetUnansweredCommands({});
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn() && !optics->LaserOffFailed(); }, 30s)) << Dump();
    EXPECT_EQ(board->DevicePowerPattern(), 51);
}

TEST_F(OpticsElectronicsTest, StatusPollFillsTheStatusBlock)
{
    board->SetBoardReadings(31, 44);
    board->SetPowerBoardTemperature(29);
    StartUp();
    ASSERT_TRUE(WaitUntil([&] { return status.Read<uint8_t>(nxstatus::kOpticsPowerBoardTemperature) == 29; }, 10s));
    const auto block = status.Copy();
    EXPECT_EQ(block[nxstatus::kOpticsBoardTemperature], 31);
    EXPECT_EQ(block[nxstatus::kOpticsBoardHumidity], 44);
    EXPECT_EQ(block[nxstatus::kSolenoid1], 1);
    EXPECT_EQ(block[nxstatus::kGainCode], 1);
}

TEST_F(OpticsElectronicsTest, LaserStatusReadFillsTemperaturesAndRegisters)
{
    board->SetLaserTemperatures(2531, 2498, 35, 31);
    board->SetLaserRegisters({0, 2, 0, 7, 1, 0});
    StartUp();
    ASSERT_TRUE(optics->RequestLaserStatus());
    ASSERT_TRUE(WaitUntil([&] { return optics->CrystalTemperature() > 24.0f; }, 10s)) << Dump();
    EXPECT_FLOAT_EQ(optics->CrystalTemperature(), 24.98f);
    EXPECT_FLOAT_EQ(status.Read<float>(nxstatus::kLaserDiodeTemperature), 25.31f);
    EXPECT_FLOAT_EQ(status.Read<float>(nxstatus::kLaserHeatSinkTemperature), 35.0f);
    EXPECT_FLOAT_EQ(status.Read<float>(nxstatus::kLaserHeatSinkHsTemperature), 31.0f);
    EXPECT_EQ(optics->LaserRegister(5), 1);
    EXPECT_EQ(optics->LaserRegister(4), 7);
    EXPECT_TRUE(log.Contains("ERROR: Laser Status EREG1=0, EREG2=2, EREG3=0"));
}

TEST_F(OpticsElectronicsTest, RegistersThatAreZeroLogNothing)
{
    board->SetLaserRegisters({0, 0, 0, 9, 9, 9});
    StartUp();
    ASSERT_TRUE(optics->RequestLaserStatus());
    ASSERT_TRUE(WaitUntil([&] { return optics->LaserRegister(6) == 9; }, 10s));
    EXPECT_FALSE(log.Contains("ERROR: Laser Status"));
}

// ---- the queue --------------------------------------------------------------------------------

TEST_F(OpticsElectronicsTest, FullQueueRefusesAndSaysSoButALaserOffIsNeverLost)
{
    StartUp();
    ASSERT_TRUE(optics->RequestLaser(true));
    ASSERT_TRUE(WaitUntil([&] { return board->LaserSwitchedOn(); }, 10s));
    // The board hangs: the thread is stuck in its request and the queue fills.
    sim->InjectFault(devices::SerialFault::Stall);
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                (optics->RequestGain(10) ? accepted : refused).fetch_add(1);
        });
    }
    std::thread laserOn([&] { optics->RequestLaser(true); });
    for (auto& p : producers)
        p.join();
    laserOn.join();
    EXPECT_LE(optics->QueuedRequests(), OpticsElectronics::kQueueEntries);
    EXPECT_GE(refused.load(), 40 - static_cast<int>(OpticsElectronics::kQueueEntries) - 1);
    EXPECT_EQ(accepted.load() + refused.load(), 40);
    EXPECT_GE(optics->RefusedRequests(), static_cast<uint64_t>(refused.load()));
    EXPECT_TRUE(log.Contains("Optics Electronics: command queue full, command 1 refused"));

    // Full or not, the laser off is taken, and it overtakes the laser on queued before it.
    EXPECT_TRUE(optics->RequestLaser(false));
    sim->ClearFault();
    ASSERT_TRUE(WaitUntil([&] { return !board->LaserSwitchedOn(); }, 30s)) << Dump();
    ASSERT_TRUE(WaitUntil([&] { return optics->QueuedRequests() == 0; }, 60s)) << Dump();
    EXPECT_FALSE(board->LaserSwitchedOn());
}

TEST_F(OpticsElectronicsTest, EyeSafeChecksFromTwoThreadsBothGetTheirAnswer)
{
    StartUp();
    std::atomic<int> passed{0};
    std::thread a([&] { passed += optics->EyeSafeCheck() ? 1 : 0; });
    std::thread b([&] { passed += optics->EyeSafeCheck() ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2) << Dump();
}

TEST_F(OpticsElectronicsTest, AnEyeSafeCheckOverASlowLineIsWaitedForToTheEnd)
{
    StartUp();
    // Every answer 30 ms late: the check's 35-odd exchanges take about a second on the wall
    // clock, far more than its 8 s wait shrunk by this test's fast clock, and far less than 8 s.
    sim->InjectFault(devices::SerialFault::DelayedReply, -1, 30ms);
    log.Clear();
    EXPECT_TRUE(optics->EyeSafeCheck()) << Dump();
    EXPECT_TRUE(log.Contains("Eye Safe Optical Filter check Passed")) << Dump();
    sim->ClearFault();
}

// ---- the laser log ----------------------------------------------------------------------------

TEST(OpticsLaserLog, NameIsTheFirstFreeNumber)
{
    TempDir dir;
    EXPECT_EQ(std::filesystem::path(OpticsElectronics::LaserLogName(dir.Path().string())).filename(), "LaserLog_head_0000.txt");
    for (int i = 0; i < 5; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "LaserLog_head_%04d.txt", i);
        std::ofstream(dir.Path() / name) << "x";
    }
    EXPECT_EQ(std::filesystem::path(OpticsElectronics::LaserLogName(dir.Path().string())).filename(), "LaserLog_head_0005.txt");
    for (int i = 5; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "LaserLog_head_%04d.txt", i);
        std::ofstream(dir.Path() / name) << "x";
    }
    EXPECT_EQ(std::filesystem::path(OpticsElectronics::LaserLogName(dir.Path().string())).filename(), "LaserLog_ffff.txt");
}

TEST(OpticsLaserLog, LinesAreStampedCutAndBlankTextsSkipped)
{
    ScopedKvdRoot root;
    HeadStatus status;
    OpticsElectronics optics(nullptr, status);
    EXPECT_EQ(std::filesystem::path(optics.LaserLogPath()).filename(), "LaserLog_head_0000.txt");
    EXPECT_TRUE(std::filesystem::path(optics.LaserLogPath()).parent_path() == platform::MapPath("D://KVD//LOG//x").parent_path());
    optics.LaserLog("GSER 00 00 00 00 01 00\r\nsecond line");
    optics.LaserLog("");
    optics.LaserLog(" ");
    optics.LaserLog(std::string(200, 'a'));
    const auto lines = Lines(ReadText(optics.LaserLogPath()));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{8}::\d{6}\.\d{3}: .*$)");
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    EXPECT_EQ(Logged(lines[0]), "Laser Log File: Timestamp to be provided later, after GUI connection");
    EXPECT_EQ(Logged(lines[1]), "GSER 00 00 00 00 01 00");
    EXPECT_EQ(Logged(lines[2]), std::string(127, 'a'));

    // A second object on the same disk takes the next number.
    OpticsElectronics next(nullptr, status);
    EXPECT_EQ(std::filesystem::path(next.LaserLogPath()).filename(), "LaserLog_head_0001.txt");
}

}  // namespace
