// Back-to-back small streamed scans with the link dropped between them: every recording
// arrives whole, and the controller ends with the threads and file descriptors it had.
#include "tests/sensor_controller/MainRoadFixture.h"

#include <csignal>
#include <thread>

namespace mainroad {
namespace {

std::size_t EntriesIn(const fs::path& folder)
{
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

struct Resources {
    std::size_t threads = 0;
    std::size_t fds = 0;
};

Resources Measure(pid_t pid)
{
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    return {EntriesIn(proc / "task"), EntriesIn(proc / "fd")};
}

// The counts settle once the link restart and the status pass are over: take the lowest of a
// few looks.
Resources Settled(pid_t pid)
{
    Resources best = Measure(pid);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        const Resources now = Measure(pid);
        best.threads = std::min(best.threads, now.threads);
        best.fds = std::min(best.fds, now.fds);
    }
    return best;
}

TEST_F(MainRoad, SoakOfScansAndLinkDropsLosesNoRecordingAndLeaksNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    SimScanSettings small;
    small.points = 100;
    small.lines = 4;
    small.samples = 400;
    TopsideClient::Recording recording;

    auto scanOnce = [&](int index) {
        small.fileTag = "soak" + std::to_string(index);
        const FullCFG cfg = MakeSimScanConfig(small);
        ASSERT_NO_FATAL_FAILURE(StartScan(cfg));
        const auto result = Pull(recording, 120s);
        ASSERT_EQ(result, TopsideClient::PullResult::Complete) << "scan " << index << "\n" << watch->Dump();
        ASSERT_EQ(recording.records, small.lines);
        RawFileHeader header;
        std::memcpy(&header, recording.raw.data(), sizeof header);
        EXPECT_EQ(CfgText(header.Env.FileTag), small.fileTag);
        EXPECT_EQ(recording.raw.size(), recording.transferLength);
        // The scan's end steps run after the last element went out.
        ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 30s)) << watch->Dump();
    };

    // The first scan and link drop bring every lazily made resource into being.
    ASSERT_NO_FATAL_FAILURE(scanOnce(0));
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    ASSERT_NO_FATAL_FAILURE(scanOnce(1));
    const Resources before = Settled(controller.Pid());

    constexpr int kRounds = 12;
    for (int i = 2; i < 2 + kRounds; ++i) {
        ASSERT_NO_FATAL_FAILURE(scanOnce(i));
        if (i % 2 == 0) {
            ASSERT_NO_FATAL_FAILURE(Reconnect());
        }
    }
    const Resources after = Settled(controller.Pid());
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);

    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

}  // namespace
}  // namespace mainroad
