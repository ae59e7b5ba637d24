// Ctrl+C at every phase of the sensor's life: the real EC-QX ends in order, with the laser off,
// without error texts and without a power-off.
#include "tests/sensor_controller/MainRoadFixture.h"

#include <csignal>
#include <fstream>

namespace mainroad {
namespace {

enum class Phase { Initialising, Warmup, DiskScan, Transfer };

struct PhaseStopCase {
    const char* name;
    Phase phase;
};

class MainRoadStop : public MainRoad, public ::testing::WithParamInterface<PhaseStopCase> {
protected:
    void Launch(const std::string& extraFactory, const char* timeScale = kTimeScale)
    {
        SimSensorConfig config;
        config.serialNumber = kSerial;
        ASSERT_TRUE(WriteSimSensorConfig(root.Path(), config, true));
        // The simulated head's matched-filter template, as scripts/sim-sensor provides it.
        ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"));
        std::ofstream(SimSensorConfigFolder(root.Path()) / "factory_ec.cfg", std::ios::app) << extraFactory;
        controller.SetEnvironment("KVD_TIME_SCALE", timeScale);
        ASSERT_TRUE(controller.Start());
    }
};

TEST_P(MainRoadStop, CtrlCEndsInOrderWithTheLaserOff)
{
    const PhaseStopCase& c = GetParam();
    // In the warm-up case the laser start time is far longer than the exit bound below: a wait
    // that ignores the stop shows as a controller that does not end.
    // In the start-up case the optics board's start-up runs on the real clock (about 12 s): at ten
    // times speed the whole start-up could end on a loaded machine before the signal that follows
    // its first text arrives, and the case would test nothing.
    ASSERT_NO_FATAL_FAILURE(Launch(c.phase == Phase::Warmup ? "LASER_START_TIME_SEC = 600\n" : "",
                                   c.phase == Phase::Initialising ? "1" : kTimeScale));
    SimScanSettings scan;
    scan.lines = 400;  // long enough to be caught in the middle
    scan.stream = c.phase != Phase::DiskScan;

    std::thread puller;
    TopsideClient::Recording recording;
    if (c.phase == Phase::Initialising) {
        client = std::make_unique<TopsideClient>();
        ASSERT_TRUE(client->Connect("127.0.0.1", controller.BasePort(), 60s)) << controller.Output();
        watch = std::make_unique<Watch>(*client);
        ASSERT_TRUE(watch->WaitText("Initializing the Optics Electronics", 120s)) << watch->Dump();
    } else {
        ASSERT_TRUE(ConnectAndWaitReady());
        ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(scan)));
        if (c.phase == Phase::Warmup) {
            ASSERT_TRUE(watch->WaitText("Performing AzEl Scan Warmup", 60s)) << watch->Dump();
            ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
        } else if (c.phase == Phase::DiskScan) {
            ASSERT_TRUE(watch->Until([&] { return watch->status.ScanProgress > 5; }, 120s)) << watch->Dump();
        } else {
            // The file link is pulled on its own thread, the status link read here.
            puller = std::thread([&] { client->PullRecording(recording, 120s); });
            ASSERT_TRUE(watch->Until([&] { return client->RecordsPulled() >= 3; }, 120s)) << watch->Dump();
        }
    }
    const std::size_t textsBefore = watch->texts.size();
    controller.Signal(SIGINT);

    // The status link carries the teardown's texts and status blocks up to its end. The bound is
    // generous for a loaded machine and still half of what the warm-up case's laser start time
    // (600 s at ten times speed) would take.
    StatusBlock lastStatus{};
    bool statusAfterLaserOff = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!watch->Saw("Shut Down Complete") && std::chrono::steady_clock::now() < deadline) {
        const uint64_t before = watch->statusCount;
        if (!watch->Poll(200ms) && controller.WaitForExit(0ms))
            break;
        if (watch->statusCount != before && watch->Saw("Shutting Down QX Sensor...")) {
            lastStatus = watch->status;
            statusAfterLaserOff = true;
        }
    }
    const auto code = controller.WaitForExit(std::max(std::chrono::milliseconds(1000),
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now())));
    if (puller.joinable()) {
        // The pull is woken on its own link and ended before the client's links are freed:
        // closing them under it would free the socket the pulling thread still reads.
        if (platform::Socket* file = client->FileSocket())
            file->Shutdown();
        puller.join();
        client->Close();
    }
    ASSERT_TRUE(code.has_value()) << "no exit after Ctrl+C\n" << watch->Dump() << controller.Output();
    const std::string out = controller.Output();
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Soft Shut Down!"), std::string::npos) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    EXPECT_EQ(out.find("POWER OFF"), std::string::npos) << out;

    // No error text, no time-out after the stop.
    for (std::size_t i = textsBefore; i < watch->texts.size(); ++i) {
        const std::string& t = watch->texts[i];
        EXPECT_EQ(t.find("ERROR"), std::string::npos) << t << "\n" << watch->Dump();
        EXPECT_EQ(t.find("TIMEOUT"), std::string::npos) << t;
        EXPECT_EQ(t.find("time-out"), std::string::npos) << t;
    }
    if (c.phase == Phase::Initialising) {
        EXPECT_FALSE(watch->Saw("Successful Sensor Initialization")) << watch->Dump();
    } else {
        ASSERT_TRUE(statusAfterLaserOff) << watch->Dump();
        EXPECT_EQ(lastStatus.LaserOn, 0);
        EXPECT_EQ(lastStatus.ScanState, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, MainRoadStop,
                         ::testing::Values(PhaseStopCase{"initialising", Phase::Initialising},
                                           PhaseStopCase{"scan_warmup", Phase::Warmup},
                                           PhaseStopCase{"disk_scan", Phase::DiskScan},
                                           PhaseStopCase{"streamed_transfer", Phase::Transfer}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
