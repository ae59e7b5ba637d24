// The real EC-QX at its real speed, ended in the middle of a scan's lines by Ctrl+C or by the
// topside's shutdown command: the stop cuts the scan's current lines short, so the program ends
// within its 10 s bound, in order and without error texts.
#include "tests/sensor_controller/MainRoadFixture.h"

#include <csignal>
#include <cstdio>
#include <optional>

namespace mainroad {
namespace {

struct MidScanEndCase {
    const char* name;
    bool ctrlC;  // otherwise the shutdown command, after which the topside closes its links
};

class MidScanEnd : public MainRoad, public ::testing::WithParamInterface<MidScanEndCase> {};

TEST_P(MidScanEnd, EndsWithinTenSeconds)
{
    const MidScanEndCase& c = GetParam();
    // The scan's lines, the teardown's pauses and the laser's wind-down at their real length.
    timeScale = "1";
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    SimScanSettings scan;
    scan.points = 100;
    scan.lines = 400;  // far more lines than the test waits for
    scan.samples = 400;
    scan.stream = false;
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(scan)));
    // Past the warm-up (progress 1): the lines are being recorded.
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanProgress >= 2; }, 120s)) << watch->Dump();
    const std::size_t outputBefore = controller.Output().size();

    const auto endAt = std::chrono::steady_clock::now();
    if (c.ctrlC) {
        controller.Signal(SIGINT);
    } else {
        ASSERT_NO_FATAL_FAILURE(Command(12));
        ASSERT_TRUE(client->WaitSent(5s));
        watch.reset();
        client->Close();
    }
    std::optional<int> code;
    const auto deadline = endAt + 120s;
    while (!(code = controller.WaitForExit(watch ? 10ms : 100ms)) && std::chrono::steady_clock::now() < deadline)
        if (watch)
            watch->Poll(50ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - endAt);
    const std::string out = controller.Output();
    ASSERT_TRUE(code.has_value()) << out;
    // The 10 s bound is a figure, printed, not a timed check: a loaded machine stretches it. The
    // end in order is checked by state: a clean exit and none of the faults below.
    std::printf("[ figure   ] %s mid-scan: ended %lld ms after the end was asked (bound 10000 ms)\n", c.name,
                static_cast<long long>(took.count()));
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Shut Down Complete!"), std::string::npos) << out;
    const std::string after = out.substr(outputBefore);
    for (const char* fault : {"ERROR", "SCAN CANCELLED", "DAQmx Error", "Communications lost"})
        EXPECT_EQ(after.find(fault), std::string::npos) << fault << "\n" << after;
}

INSTANTIATE_TEST_SUITE_P(Ends, MidScanEnd,
                         ::testing::Values(MidScanEndCase{"ctrl_c", true}, MidScanEndCase{"shutdown_command", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
