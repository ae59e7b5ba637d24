// tarnwick_scan against the real controller, as an operator runs both: Ctrl+C during a scan
// stops the scan before the links close (the controller logs the operator's stop, not a lost
// link), and a scan whose recording stays on the sensor's disk ends as soon as the sensor shows
// it ended.
#include "devices/LaserPulse.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(TARNWICK_SCAN_PATH) && defined(KVD_SCAN_CLIENT_PATH)

class TarnwickScanWithController : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ProgramRun config = RunWithKvdRoot(KVD_SCAN_CLIENT_PATH, "--write-default-config", root.Path(), "config.log");
        ASSERT_EQ(config.exitCode, 0) << config.output;
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(root.Path() / "D/KVD/CFG/mf_pulse.bin"));
        controller.SetEnvironment("KVD_TIME_SCALE", "10");
        ASSERT_TRUE(controller.Start());
    }

    // One line of the written scan configuration default.cfg, as the operator would edit it.
    void ReplaceInScanConfig(const std::string& from, const std::string& to)
    {
        const fs::path cfg = root.Path() / "C/KVD/CFG/default.cfg";
        std::string text;
        {
            std::ifstream in(cfg, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, from.size(), to);
        std::ofstream(cfg, std::ios::binary) << text;
    }

    std::unique_ptr<ChildProcess> StartScan(const std::string& timeout = "240")
    {
        auto scan = std::make_unique<ChildProcess>(TARNWICK_SCAN_PATH);
        scan->SetEnvironment("KVD_ROOT", root.Path().string());
        scan->DropEnvironment("KVD_EC_BASE_PORT");
        scan->SetArguments({"--base-port", std::to_string(controller.BasePort()), "--timeout", timeout});
        EXPECT_TRUE(scan->Start());
        return scan;
    }

    // The controller's own log file (its console shows only part of what it logs).
    std::string ControllerLog() const
    {
        std::string text;
        std::error_code ec;
        for (fs::directory_iterator d(root.Path() / "D/KVD/LOG", ec), end; !ec && d != end; d.increment(ec)) {
            if (d->path().filename().string().rfind("EC-QX_", 0) != 0)
                continue;
            std::ifstream in(d->path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    TempDir root;
    ControllerProcess controller{root.Path()};
};

// The stop once while the start may still wait in the queue, once while the scan runs (its
// recording comes in); either way it goes out and is run before the links close. Repeated, as
// the race between the stop and the closing links showed only now and then.
TEST_F(TarnwickScanWithController, CtrlCStopsTheScanBeforeTheLinksClose)
{
    constexpr int kRuns = 8;
    std::vector<std::string> figures;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::size_t consoleFrom = controller.Output().size();
        auto scan = StartScan();
        ASSERT_TRUE(scan->WaitForOutput("scan 1 of 1 started", 120s)) << scan->Output();
        if (run % 2 == 1) {
            ASSERT_TRUE(scan->WaitForOutput("transfer 10%", 120s)) << scan->Output();
        }
        scan->Signal(SIGINT);
        const std::optional<int> status = scan->WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << scan->Output();
        const std::string out = scan->Output();
        EXPECT_EQ(*status, 130) << out;
        EXPECT_NE(out.find("tarnwick_scan: scan stopped ("), std::string::npos) << out;
        EXPECT_EQ(out.find("not sent"), std::string::npos) << out;
        if (const std::size_t at = out.find("scan stopped ("); at != std::string::npos)
            figures.push_back(out.substr(at + 14, out.find(')', at) - at - 14));

        // The controller ran the operator's stop while the links were up (its text came in on
        // them), and only then saw the links go.
        // (A stop right behind the start may reach the controller before the scan began: then no
        // scan runs at all.)
        if (out.find("Starting Stable Platform AzEl Scan") != std::string::npos) {
            EXPECT_NE(out.find("Stable Platform AzEl Scan Cancelled"), std::string::npos) << out;
        }
        ASSERT_TRUE(WaitUntil([&] { return controller.Output().find("Ethernet Communications lost", consoleFrom) !=
                                           std::string::npos; }, 60s))
            << controller.Output();
    }
    // Nothing the controller said, on its console or in its log, tells of a scan ended by a
    // failure or a lost link.
    for (const std::string& said : {controller.Output(), ControllerLog()}) {
        EXPECT_EQ(said.find("Digitizer acquisition failed"), std::string::npos) << said;
        EXPECT_EQ(said.find("SCAN CANCELLED"), std::string::npos) << said;
    }
    std::string line;
    for (const std::string& f : figures)
        line += (line.empty() ? "" : ", ") + f;
    std::cout << "[ figures  ] Ctrl+C to the scan shown ended, per run: " << line << "\n";
}

// TRANSER_RAW_DATA = 0: nothing is streamed; the program ends as soon as the sensor shows the
// scan ended, with the sensor's own path of the recording, long before its time-out.
TEST_F(TarnwickScanWithController, AScanWithoutTransferEndsWhenTheSensorEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(ReplaceInScanConfig("TRANSER_RAW_DATA = 1", "TRANSER_RAW_DATA = 0"));

    auto scan = StartScan("600");
    const std::optional<int> status = scan->WaitForExit(300s);
    ASSERT_TRUE(status.has_value()) << scan->Output() << "\n--- controller ---\n" << controller.Output();
    const std::string out = scan->Output();
    EXPECT_EQ(*status, 0) << out << "\n--- controller ---\n" << controller.Output();
    EXPECT_NE(out.find("no transfer (TRANSER_RAW_DATA = 0): the recording is kept on the sensor's disk as "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("no recording archived"), std::string::npos) << out;
    EXPECT_NE(out.find("Stable Platform AzEl Scan Complete"), std::string::npos) << out;
}

// SCAN_MODE = 3, the moving-platform raster, never ends by itself: the program stops it at its
// --timeout bound, the stop going out (the controller logs the operator's stop) and the sensor
// showing the scan ended before the links close, and the recording the sensor kept counts as
// done.
TEST_F(TarnwickScanWithController, AMovingRasterIsStoppedAtTheBoundWithTheStopSentFirst)
{
    ASSERT_NO_FATAL_FAILURE(ReplaceInScanConfig("SCAN_MODE        = 0", "SCAN_MODE        = 3"));

    constexpr int kBoundSeconds = 90;
    const auto started = std::chrono::steady_clock::now();
    auto scan = StartScan(std::to_string(kBoundSeconds));
    const std::optional<int> status = scan->WaitForExit(std::chrono::seconds(kBoundSeconds + 60));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(status.has_value()) << scan->Output() << "\n--- controller ---\n" << controller.Output();
    const std::string out = scan->Output();
    EXPECT_EQ(*status, 0) << out << "\n--- controller ---\n" << controller.Output();
    EXPECT_NE(out.find("a moving pattern: it runs until it is stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("the --timeout bound of 90 s is reached: stopping the scan"), std::string::npos) << out;
    EXPECT_NE(out.find("scan stopped at the bound ("), std::string::npos) << out;
    EXPECT_NE(out.find("the recording is kept on the sensor's disk as "), std::string::npos) << out;
    // The sensor ran the operator's stop while the links were up, and saw them go only after.
    ASSERT_TRUE(WaitUntil([&] { return ControllerLog().find("Scan stopped by the operator") != std::string::npos; }, 30s))
        << controller.Output();
    const std::string console = controller.Output();
    const std::size_t stopped = console.find("Scan stopped by the operator");
    ASSERT_NE(stopped, std::string::npos) << console;
    const std::size_t lost = console.find("Ethernet Communications lost");
    EXPECT_TRUE(lost == std::string::npos || lost > stopped) << console;
    std::string stopFigure;
    if (const std::size_t f = out.find("stopped at the bound ("); f != std::string::npos)
        stopFigure = out.substr(f + 22, out.find(')', f) - f - 22);
    std::cout << "[ figures  ] moving raster bound " << kBoundSeconds << " s: program ended after " << seconds
              << " s; stop sent to scan shown ended: " << stopFigure << "\n";
}

// More than one scan of a pattern that never ends cannot be run within one bound: refused
// before anything is sent.
TEST_F(TarnwickScanWithController, MoreThanOneMovingScanIsRefused)
{
    const fs::path cfg = root.Path() / "C/KVD/CFG/default.cfg";
    std::string text;
    {
        std::ifstream in(cfg, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t at = text.find("SCAN_MODE        = 0");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 20, "SCAN_MODE        = 3");
    std::ofstream(cfg, std::ios::binary) << text;
    const ProgramRun run = RunWithKvdRoot(TARNWICK_SCAN_PATH,
                                          "--base-port " + std::to_string(controller.BasePort()) + " --scans 2",
                                          root.Path(), "scan.log");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("--scans 2 cannot be run; give --scans 1"), std::string::npos) << run.output;
}

#endif

}  // namespace
