// Tarnwick's link core, headless, against the real EC-QX on the simulated head: connect, texts
// and status, a full configuration and a scan command that the controller carries out; then
// the controller is killed and started again on the same ports, and the link comes back by
// itself with the program's own retry times. A controller frozen longer than the links' time-outs
// and then resumed is met again on all three links, and scans afterwards.
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include "devices/LaserPulse.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool WaitForSensor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Watch final : SensorCommListener {
    explicit Watch(StatusStore& s) : store(s) {}
    StatusStore& store;
    std::atomic<int> up{0}, down{0}, scanLogs{0};
    std::atomic<bool> scanning{false};
    void OnLinkState(bool isUp) override { ++(isUp ? up : down); }
    void OnStatus() override
    {
        if (store.GetStatus().ScanState == 1)
            scanning = true;
    }
    void OnScanLog(const ScanLogPacket&) override { ++scanLogs; }
};

TEST(SensorCommEndToEnd, AFrozenControllerIsMetAgainOnAllThreeLinksAndScans)
{
    TempDir root;
    SimSensorConfig sensor;
    sensor.serialNumber = "QX1-019";
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), sensor, true));
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"));
    ControllerProcess controller(root.Path());
    controller.SetEnvironment("KVD_TIME_SCALE", "10");
    ASSERT_TRUE(controller.Start());

    ScopedKvdRoot topside;
    RecordingSink log;
    CFGParams_GUI params(&log);
    ASSERT_TRUE(params.SetString("EC_IP", "127.0.0.1"));
    ASSERT_TRUE(params.SetString("RAW_ARCHIVE_PATH", (topside.Path() / "archive").string()));
    StatusStore store;
    Watch watch(store);
    SensorComm::Options options;
    options.basePort = controller.BasePort();
    SensorComm comm(&log, store, params, &watch, options);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(WaitForSensor([&] { return comm.Connected(); }, 60s)) << controller.Output();
    ASSERT_TRUE(WaitForSensor([&] { return store.GetStatus().Initialised == 1; }, 120s)) << controller.Output();
    auto dump = [&] { return ::testing::PrintToString(log.Texts()) + "\n" + controller.Output(); };

    // Frozen: the silent status link is lost after its receive time-out, and the connection
    // attempts meanwhile (which the system accepts for the frozen process) never count as
    // established. The freeze outlasts the controller's own 10 s status time-out.
    const auto frozenAt = std::chrono::steady_clock::now();
    controller.Signal(SIGSTOP);
    ASSERT_TRUE(WaitForSensor([&] { return watch.down.load() == 1; }, 60s)) << dump();
    std::this_thread::sleep_until(frozenAt + 25s);
    EXPECT_FALSE(comm.Connected()) << "a link the frozen controller never answered on counted as up";
    EXPECT_EQ(watch.up.load(), 1);
    EXPECT_TRUE(log.Contains("accepted the links but sent nothing")) << dump();
    controller.Signal(SIGCONT);

    // Resumed: all three links come back by themselves, and a streamed scan is archived.
    ASSERT_TRUE(WaitForSensor([&] { return comm.Connected(); }, 120s)) << dump();
    EXPECT_EQ(watch.up.load(), 2);
    EXPECT_EQ(comm.Restarts(), 1u);
    ASSERT_TRUE(
        WaitForSensor([&] { return store.GetStatus().Initialised == 1 && store.GetStatus().ScanState == 0; }, 120s))
        << dump();
    SimScanSettings scan;
    scan.lines = 4;
    scan.points = 100;
    scan.samples = 300;
    scan.fileTag = "thawed";
    comm.ClearTransferCancel();
    ASSERT_TRUE(comm.RequestFullCFG(MakeSimScanConfig(scan)));
    ASSERT_TRUE(comm.RequestAutoScan(1));
    ASSERT_TRUE(WaitForSensor([&] { return comm.ArchivedCount() == 1; }, 180s)) << dump();
    EXPECT_TRUE(std::string(store.GetText()).ends_with("_thawed.raw")) << store.GetText();
    comm.RequestShutdown();
    EXPECT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();
    comm.Stop();
}

TEST(SensorCommEndToEnd, DrivesTheRealControllerAndComesBackAfterItRestarts)
{
    TempDir root;
    SimSensorConfig sensor;
    sensor.serialNumber = "QX1-017";
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), sensor, true));
    // The simulated head's matched-filter template, as scripts/sim-sensor provides it.
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"));
    auto controller = std::make_unique<ControllerProcess>(root.Path());
    controller->SetEnvironment("KVD_TIME_SCALE", "10");
    ASSERT_TRUE(controller->Start());
    const uint16_t base = controller->BasePort();

    RecordingSink log;
    CFGParams_GUI params(&log);
    ASSERT_TRUE(params.SetString("EC_IP", "127.0.0.1"));
    StatusStore store;
    Watch watch(store);
    SensorComm::Options options;
    options.basePort = base;
    SensorComm comm(&log, store, params, &watch, options);
    ASSERT_TRUE(comm.Start());

    ASSERT_TRUE(WaitForSensor([&] { return comm.Connected(); }, 60s)) << controller->Output();
    ASSERT_TRUE(WaitForSensor([&] { return log.Contains("Successful Sensor Initialization"); }, 120s))
        << controller->Output();
    ASSERT_TRUE(WaitForSensor([&] { return store.GetStatus().Initialised == 1; }, 30s));
    EXPECT_EQ(comm.StatusVersion(), StatusBlock::kVersionWord);

    // A small scan onto the sensor's disk: configuration, then the start command.
    SimScanSettings scan;
    scan.lines = 4;
    scan.points = 100;
    scan.samples = 300;
    scan.stream = false;
    scan.fileTag = "link";
    ASSERT_TRUE(comm.RequestFullCFG(MakeSimScanConfig(scan)));
    ASSERT_TRUE(comm.RequestAutoScan(1));
    ASSERT_TRUE(WaitForSensor([&] { return watch.scanning.load(); }, 60s)) << controller->Output();
    ASSERT_TRUE(WaitForSensor([&] { return log.Contains("Scan Complete"); }, 120s)) << controller->Output();
    ASSERT_TRUE(WaitForSensor([&] { return watch.scanLogs.load() == 1; }, 30s));
    ASSERT_TRUE(WaitForSensor([&] { return store.GetStatus().ScanState == 0; }, 30s));

    // The controller dies; the link notices, clears the shown status and keeps trying.
    controller->Signal(SIGKILL);
    ASSERT_TRUE(controller->WaitForExit(30s).has_value());
    ASSERT_TRUE(WaitForSensor([&] { return watch.down.load() == 1; }, 30s));
    EXPECT_FALSE(comm.Connected());
    EXPECT_EQ(store.GetStatus().Initialised, 0);
    EXPECT_TRUE(log.Contains("WARNING: Ethernet Communications lost, Restarting..."));

    // Started again where the topside expects it: the link comes back by itself.
    controller = std::make_unique<ControllerProcess>(root.Path());
    controller->SetEnvironment("KVD_TIME_SCALE", "10");
    controller->UseBasePort(base);
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(WaitForSensor([&] { return comm.Connected(); }, 60s)) << controller->Output();
    EXPECT_EQ(watch.up.load(), 2);
    EXPECT_EQ(comm.Restarts(), 1u);
    ASSERT_TRUE(WaitForSensor([&] { return store.GetStatus().Initialised == 1; }, 120s)) << controller->Output();

    comm.RequestShutdown();
    EXPECT_TRUE(controller->WaitForExit(60s).has_value()) << controller->Output();
    comm.Stop();
}

}  // namespace
