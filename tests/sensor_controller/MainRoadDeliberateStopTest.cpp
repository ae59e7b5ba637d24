// A scan stopped on purpose is no fault: stopped from the topside, or by the GUI's emergency
// stop (laser off, pan-tilt stop, scan stop in that order), the real EC-QX ends the scan's
// acquisitions without reporting them as time-outs.
#include "protocol/CommandIds.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <vector>

namespace mainroad {
namespace {

struct DeliberateStop {
    const char* name;
    std::vector<EcCommand> commands;
};

class MainRoadDeliberateStop : public MainRoad, public ::testing::WithParamInterface<DeliberateStop> {};

TEST_P(MainRoadDeliberateStop, EndsTheScanWithoutAcquisitionErrorTexts)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    SimScanSettings scan;
    scan.lines = 400;  // long enough to be caught in the middle
    scan.stream = false;
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(scan)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanProgress > 5; }, 120s)) << watch->Dump();
    const std::size_t outputBefore = controller.Output().size();

    for (EcCommand id : GetParam().commands)
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(id)));
    ASSERT_TRUE(watch->WaitText("Scan Cancelled", 120s)) << watch->Dump() << controller.Output();
    // The scan's last acquisitions end after the stop: give their texts time to come.
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] { return watch->statusCount > seen + 20 && watch->status.ScanState == 0; }, 60s));

    const std::string after = controller.Output().substr(outputBefore);
    for (const char* fault : {"Acquisition ERROR", "samples were acquired within the time-out", "DAQmx Error",
                              "Number Segments Captured"}) {
        EXPECT_EQ(after.find(fault), std::string::npos) << fault << "\n" << after;
        EXPECT_FALSE(watch->Saw(fault)) << fault << "\n" << watch->Dump();
    }
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(Stops, MainRoadDeliberateStop,
                         ::testing::Values(DeliberateStop{"TopsideStop", {EcCommand::StopScan}},
                                           DeliberateStop{"EmergencyStop",
                                                          {EcCommand::LaserOff, EcCommand::PanTiltEStop,
                                                           EcCommand::StopScan}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
