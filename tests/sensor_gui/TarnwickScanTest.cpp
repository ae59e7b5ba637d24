// tarnwick_scan against a scripted controller: the job names from default.cfg are filtered by
// the scan form's rule (and a name that would still be refused stops it before any scan), and a
// scan whose recording the sensor cancels ends at once with its reason while the next scan of
// --scans goes on.
#include "processing/RawFormat.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/StatusPacket.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/CommandLineCases.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

#if defined(TARNWICK_SCAN_PATH) && defined(KVD_SCAN_CLIENT_PATH)

// An initialised sensor's status every 100 ms on the fake controller's status link: idle until
// the test sets the scan running, and then, once, the scan-log packet of the recording the
// sensor keeps on its disk.
class SensorStatus {
public:
    explicit SensorStatus(FakeController& peer) : peer_(peer), thread_([this] { Run(); }) {}
    ~SensorStatus()
    {
        stop_ = true;
        thread_.join();
    }
    void SetScanning(bool running) { scanning_ = running; }

private:
    void Run()
    {
        StatusBlock block{};
        block.Initialised = 1;
        block.OpticsState = 33;
        bool logged = false;
        while (!stop_) {
            block.ScanState = scanning_ ? 1 : 0;
            StatusPacket packet;
            packet.SetStatus(block);
            peer_.Send(packet);
            if (scanning_ && !logged) {
                ScanLogPacket log;
                log.SetScanLog("D:\\DATA\\SIMTANK\\RUN1\\WF_03042026_050600_000_tank.raw", TimeTag{}, ScannerCFG{},
                               DigitizerCFG{}, ProcessingCFG{}, EnvCFG{}, PanTiltCFG{}, PitchRollBlock{});
                logged = peer_.Send(log);
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    FakeController& peer_;
    std::atomic<bool> scanning_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TarnwickScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ProgramRun config = RunWithKvdRoot(KVD_SCAN_CLIENT_PATH, "--write-default-config", root.Path(), "config.log");
        ASSERT_EQ(config.exitCode, 0) << config.output;
        ASSERT_NE(peer.BasePort(), 0);
    }
    // Sets a key of default.cfg: a quoted text stays quoted, a number stays bare.
    void SetDefaultCfg(const std::string& key, const std::string& value)
    {
        const fs::path file = root.Path() / "C/KVD/CFG/default.cfg";
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        const std::string old = text.str();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(old, found, std::regex(key + " *= *(\"[^\"\n]*\"|[^\\s\"]*)"))) << key;
        const bool quoted = found[1].str().starts_with('"');
        std::ofstream(file, std::ios::trunc) << found.prefix().str() << key << " = "
                                             << (quoted ? "\"" + value + "\"" : value) << found.suffix().str();
    }
    void Run(const std::string& arguments)
    {
        program = std::thread([this, arguments] {
            run = RunWithKvdRoot(TARNWICK_SCAN_PATH, "--base-port " + std::to_string(peer.BasePort()) + " " + arguments,
                                 root.Path(), "scan.log");
            ended = true;
        });
    }
    void Join()
    {
        if (program.joinable())
            program.join();
    }
    // What the running program has said so far (its standard output and error).
    std::string SaidSoFar() const
    {
        std::stringstream text;
        text << std::ifstream(root.Path() / "scan.log").rdbuf();
        return text.str();
    }
    // Waits until the program has ended or what it said so far holds `text`; the ceiling lies
    // beyond the program's own --timeout bound, so it is only reached by a program that overran
    // it. Returns what the program said by then.
    std::string WaitForEndOr(const std::string& text, std::chrono::seconds ceiling = 180s)
    {
        const auto deadline = SteadyClock::now() + ceiling;
        for (;;) {
            const bool done = ended;
            std::string said = SaidSoFar();
            if (done || (!text.empty() && said.find(text) != std::string::npos) || SteadyClock::now() > deadline)
                return said;
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override
    {
        peer.Drop();
        Join();
    }
    // The packets the program sends until a command with this id; the full configuration seen
    // on the way is kept.
    bool WaitForCommand(EcCommand id)
    {
        for (int i = 0; i < 200; ++i) {
            auto packet = peer.Next(30s);
            if (!packet)
                return false;
            if (packet->header.GetType() == PACKET_FULL_CFG) {
                FullCFGPacket full;
                if (full.Parse(packet->bytes) == PacketResult::Ok)
                    lastCfg = full.GetCFG();
            }
            if (packet->header.GetType() != PACKET_EC_CMD)
                continue;
            ECCmdPacket command;
            if (command.Parse(packet->bytes) == PacketResult::Ok && command.GetCommand().CommandId == ToByte(id))
                return true;
        }
        return false;
    }
    TempDir root;
    FakeController peer;
    std::thread program;
    ProgramRun run;
    std::atomic<bool> ended{false};
    FullCFG lastCfg{};
};

TEST_F(TarnwickScan, NamesFromDefaultCfgAreFilteredAndOneThatWouldBeRefusedStartsNoScan)
{
    // Nothing is left of this name: no connection is even tried.
    SetDefaultCfg("JOB_NAME", "###");
    const ProgramRun refused = RunWithKvdRoot(TARNWICK_SCAN_PATH, "--base-port " + std::to_string(peer.BasePort()) +
                                                                      " --timeout 60",
                                              root.Path(), "refused.log");
    EXPECT_EQ(refused.exitCode, 3) << refused.output;
    EXPECT_NE(refused.output.find("JobName \"\" would be refused as a folder or file name"), std::string::npos)
        << refused.output;
    EXPECT_EQ(refused.output.find("connecting"), std::string::npos) << refused.output;

    // "Tank#1" becomes "Tank1", as the scan form would have left it, before the scan starts.
    SetDefaultCfg("JOB_NAME", "Tank#1");
    Run("--timeout 60");
    ASSERT_TRUE(peer.Accept());
    SensorStatus status(peer);
    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan));
    EXPECT_EQ(CfgText(lastCfg.Env.JobName), "Tank1");
    peer.Drop();
    Join();
    EXPECT_NE(run.output.find("JobName \"Tank#1\" from default.cfg is used as \"Tank1\""), std::string::npos)
        << run.output;
}

// After a "RESET" the scan ends at once with its reason (not after --timeout), the next scan of
// --scans runs and is archived, and the count of failed scans closes the run.
TEST_F(TarnwickScan, AScanCancelledByTheSensorEndsAtOnceAndTheNextScanGoesOn)
{
    Run("--scans 2 --timeout 120");
    ASSERT_TRUE(peer.Accept());
    SensorStatus status(peer);

    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan)) << run.output;
    const RawFileHeader first = FakeController::RecordingHeader(1, 10);
    ASSERT_TRUE(peer.AnnounceRecording(first, 1));
    ASSERT_TRUE(peer.ReadRecordRequests(1));
    ASSERT_TRUE(peer.SendFile(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("RESET"), 5)));
    const auto resetAt = SteadyClock::now();

    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan)) << "the second scan never started; the program said:\n"
                                                      << SaidSoFar();
    const auto secondStart = SteadyClock::now() - resetAt;
    EXPECT_LT(secondStart, 10s) << "the cancelled scan was waited out";

    const RawFileHeader second = FakeController::RecordingHeader(2, 20);
    ASSERT_TRUE(peer.AnnounceRecording(second, 2));
    ASSERT_TRUE(peer.ReadRecordRequests(2));
    ASSERT_TRUE(peer.SendRecordsAndTrailer(second, 2));

    const std::string said = WaitForEndOr("");
    ASSERT_TRUE(ended) << "the program did not end after its second scan; it said:\n" << said;
    Join();
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: scan 1 of 2 failed: the sensor cancelled the recording (RESET)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: archived "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: 1 of 2 scans failed"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(root.Path() / "C/DATA/SIMTANK/RUN1" / "03042026_050620.raw")) << run.output;
}

// A recording kept in quarantine (its job name refused) and a lost link each end their scan at
// once with the reason; the run ends with the count.
TEST_F(TarnwickScan, AQuarantinedRecordingAndALostLinkEachEndTheirScanAtOnce)
{
    Run("--scans 2 --timeout 120");
    ASSERT_TRUE(peer.Accept());
    auto status = std::make_unique<SensorStatus>(peer);

    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan)) << SaidSoFar();
    RawFileHeader refused = FakeController::RecordingHeader(1, 30);
    SetCfgText(refused.Env.JobName, "Tank#1");
    ASSERT_TRUE(peer.AnnounceRecording(refused, 1));
    ASSERT_TRUE(peer.ReadRecordRequests(1));
    ASSERT_TRUE(peer.SendRecordsAndTrailer(refused, 1));

    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan)) << "the second scan never started; the program said:\n"
                                                      << SaidSoFar();
    status.reset();
    peer.Drop();
    // Within 10 s of the loss on the program's own clock, however slowly the machine runs: the
    // controller's ports still listen, so the program's attempt to connect again after the loss
    // is taken, waits 10 s for a first packet and says so. The scan must have ended, as a lost
    // link, before that line (and the program ends at its --timeout bound at the latest).
    const std::string tenSecondsOn = "accepted the links but sent nothing within 10 s";
    const std::string said = WaitForEndOr(tenSecondsOn);
    const std::size_t lost = said.find("tarnwick_scan: scan 2 of 2 failed: the link to the sensor was lost");
    ASSERT_NE(lost, std::string::npos) << "the lost link did not end scan 2; the program said:\n" << said;
    EXPECT_LT(lost, said.find(tenSecondsOn))
        << "scan 2 ended only after the program had waited 10 s for the sensor to come back; it said:\n" << said;
    EXPECT_LT(said.find("WARNING: Ethernet Communications lost"), lost) << said;
    Join();
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: scan 1 of 2 failed: the recording was not archived; it is kept in " +
                              (root.Path() / "C/DATA/QUARANTINE").string()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: scan 2 of 2 failed: the link to the sensor was lost"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: 2 of 2 scans failed"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(root.Path() / "C/DATA/QUARANTINE" / "03042026_050630_1.raw")) << run.output;
}

// A moving pattern stopped at the --timeout bound on a sensor that winds down for longer than a
// closing window waits (8 s, a loaded sensor finishing its file): the program sees the stop
// through and counts the recording kept, and its keep-alive goes on meanwhile, so the
// controller never takes it for a silent topside.
TEST_F(TarnwickScan, AMovingPatternThatWindsDownSlowlyIsSeenThroughWithTheKeepAliveGoingOn)
{
    SetDefaultCfg("SCAN_MODE", "3");
    Run("--timeout 3");
    ASSERT_TRUE(peer.Accept());
    SensorStatus status(peer);
    ASSERT_TRUE(WaitForCommand(EcCommand::StartScan)) << SaidSoFar();
    status.SetScanning(true);
    ASSERT_TRUE(WaitForCommand(EcCommand::StopScan)) << SaidSoFar();

    // The sensor still shows the scan running for 8 s after the stop; the longest the topside
    // stays silent meanwhile, on the controller's clock (the arrivals here).
    constexpr auto kWindDown = 8s;
    const auto stopAt = SteadyClock::now();
    auto lastHeard = stopAt;
    SteadyClock::duration longestSilence{};
    while (SteadyClock::now() < stopAt + kWindDown) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopAt + kWindDown - SteadyClock::now());
        if (!peer.Next(std::max(left, 1ms)))
            break;
        const auto now = SteadyClock::now();
        longestSilence = std::max(longestSilence, now - lastHeard);
        lastHeard = now;
    }
    longestSilence = std::max(longestSilence, SteadyClock::now() - lastHeard);
    status.SetScanning(false);

    const std::string said = WaitForEndOr("");
    ASSERT_TRUE(ended) << "the program did not end after the sensor showed the scan ended; it said:\n" << said;
    Join();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("tarnwick_scan: scan stopped at the bound ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the recording is kept on the sensor's disk as "), std::string::npos) << run.output;
    const auto silenceMs = std::chrono::duration_cast<std::chrono::milliseconds>(longestSilence).count();
    // The controller drops a topside silent this long while a scan runs.
    constexpr long long kControllerSilenceLimitMs = 5000;
    EXPECT_LT(silenceMs, kControllerSilenceLimitMs)
        << "the topside sent nothing for " << silenceMs << " ms while it waited for the scan to end";
}

#endif


#if defined(TARNWICK_SCAN_PATH)

// tarnwick_scan answers its command line as every tool does: --help on standard output, a
// refusal in one line that names what was wrong (an unknown option before anything else).
TEST(TarnwickScanCommandLine, HelpOnStandardOutputAndARefusalInOneLine)
{
    TempDir root;
    const CommandLineCase cases[] = {
        {"--help", 0, "--base-port"},
        {"--bogus", 2, "--bogus"},
        {"--scans 0", 2, "--scans"},
        {"--timeout soon", 2, "--timeout"},
        {"stray", 2, "stray"},
    };
    ExpectCommandLineAnswers(TARNWICK_SCAN_PATH, cases, root.Path());
}

#endif
}  // namespace
