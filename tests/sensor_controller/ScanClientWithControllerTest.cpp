// kvd_scan_client against the real EC-QX: its deliberate end (Ctrl+C sends the scan stop before
// the links close, so the controller logs an operator's stop), the keep-alive it arms, and the
// refusal an older topside without it meets. Also: the scan file its --write-default-config
// writes for Tarnwick is one Tarnwick's scan form takes unchanged.
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRun.h"

#include <csignal>

namespace mainroad {
namespace {

TEST(ScanClientDefaults, TheWrittenScanFileIsOneTheScanFormTakesUnchanged)
{
    TempDir root;
    const ProgramRun run = RunWithKvdRoot(KVD_SCAN_CLIENT_PATH, "--write-default-config", root.Path(), "client.log");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const fs::path scanFile = root.Path() / "C" / "KVD" / "CFG" / "default.cfg";
    FullCFG record = ScanForm::DefaultRecord();
    ASSERT_TRUE(CFGParams_Scan().ReadIntoFullCFG(scanFile, record));
    const std::string written = CFGParams_Scan::FileText(record);

    // What Tarnwick does with it: the record into the form, the form's rules, the form back into
    // the record (as before a scan or when the file is saved again).
    struct Quiet final : FormDialogs, ScanRequests {
        std::vector<std::string> warnings;
        void Warn(const std::string& text) override { warnings.push_back(text); }
        bool Ask(const std::string&) override { return true; }
        bool WriteDefaultCfg(const FullCFG&) override { return true; }
        void RequestFullCFG(const FullCFG&) override {}
        void RequestAutoScan(bool) override {}
        void SetTransferCancel(bool) override {}
        void AlarmBeep() override {}
    } quiet;
    ScanForm form(quiet, quiet);
    form.Record() = record;
    form.SetStartupDone(true);
    form.FullCFGToForm();
    form.CTDToForm();
    const double heightPoints = form.Form().heightPoints;
    form.OnHeightPointsChanged(heightPoints);
    form.OnWidthPointsChanged();
    form.FormToFullCFG();
    EXPECT_TRUE(quiet.warnings.empty()) << quiet.warnings.front();
    EXPECT_EQ(CFGParams_Scan::FileText(form.Record()), written);
}

class ScanClientRun : public MainRoad {
protected:
    ChildProcess client{KVD_SCAN_CLIENT_PATH};

    void StartClient(std::vector<std::string> extra)
    {
        std::vector<std::string> arguments{"--base-port", std::to_string(controller.BasePort()), "--out",
                                           (root.Path() / "topside").string(), "--timeout", "300"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        client.SetArguments(arguments);
        client.SetEnvironment("KVD_ROOT", root.Path().string());
        ASSERT_TRUE(client.Start());
    }
};

TEST_F(ScanClientRun, CtrlCStopsTheScanBeforeTheLinksClose)
{
    ASSERT_NO_FATAL_FAILURE(LaunchController());
    ASSERT_NO_FATAL_FAILURE(StartClient({"--lines", "400"}));
    ASSERT_TRUE(client.WaitForOutput("progress", 180s)) << client.Output() << controller.Output();
    client.Signal(SIGINT);
    const auto code = client.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << client.Output();
    EXPECT_EQ(*code, 130) << client.Output();
    ASSERT_TRUE(controller.WaitForOutput("WARNING: Ethernet Communications lost", 60s)) << controller.Output();
    const std::string out = controller.Output();
    // The operator's stop comes first; the scan has ended by the time the link goes.
    const auto stop = out.find("Scan stopped by the operator");
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_LT(stop, out.find("WARNING: Ethernet Communications lost")) << out;
    EXPECT_NE(client.Output().find("stopping the scan"), std::string::npos) << client.Output();
    EXPECT_EQ(client.Output().find("could not be sent"), std::string::npos) << client.Output();
    ASSERT_TRUE(ConnectAndWaitReady());
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

// As an older topside (no keep-alive) the scan is refused and the client says so at once; with
// the controller's setting for older topsides it scans as before.
struct OlderCase {
    const char* name;
    bool setting;
};

class ScanClientOlderTopside : public ScanClientRun, public ::testing::WithParamInterface<OlderCase> {};

TEST_P(ScanClientOlderTopside, ScansOnlyWhereTheControllerAllowsIt)
{
    if (GetParam().setting)
        controller.SetEnvironment("KVD_TOPSIDE_WITHOUT_KEEPALIVE", "1");
    ASSERT_NO_FATAL_FAILURE(LaunchController());
    ASSERT_NO_FATAL_FAILURE(StartClient({"--lines", "4", "--no-keep-alive", "--shutdown"}));
    const auto code = client.WaitForExit(300s);
    ASSERT_TRUE(code.has_value()) << client.Output();
    if (GetParam().setting) {
        EXPECT_EQ(*code, 0) << client.Output();
        EXPECT_NE(client.Output().find("Recording complete"), std::string::npos) << client.Output();
        EXPECT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();
    } else {
        EXPECT_EQ(*code, 3) << client.Output();
        EXPECT_NE(client.Output().find("the sensor refused the scan"), std::string::npos) << client.Output();
        EXPECT_NE(controller.Output().find("Scan start refused: this topside has not armed its keep-alive"),
                  std::string::npos)
            << controller.Output();
        ASSERT_TRUE(ConnectAndWaitReady());
        ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanClientOlderTopside,
                         ::testing::Values(OlderCase{"refused", false}, OlderCase{"controller_setting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
