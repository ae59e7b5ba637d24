// Tarnwick's file reception against the real EC-QX on the simulated head: ten small streamed
// scans in a row each archived in its job folder under its name with its scan-log line, a scan
// stopped while it streams leaves nothing and the next archives cleanly, and a controller killed
// while it streams loses nothing already archived.
#include "processing/RawFileReader.h"
#include "platform/PathMap.h"
#include "sensor_gui/ScanLog.h"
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
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests the condition before the deadline, so it is tried at least once even with a zero timeout.
// It runs on the calling thread, every 10 ms.
bool WaitForController(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<uint8_t> ReadContents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps each path to its bytes, so comparing two results finds added, missing and altered files
// alike. A folder that does not exist yet gives an empty map through the error code.
std::map<fs::path, std::vector<uint8_t>> FileContentsBelow(const fs::path& folder)
{
    std::map<fs::path, std::vector<uint8_t>> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            files[it->path()] = ReadContents(it->path());
    return files;
}

// The callbacks arrive while the test thread is waiting, so the counters shared with it are
// atomic.
struct Watch final : SensorCommListener {
    explicit Watch(StatusStore& s) : store(s) {}
    StatusStore& store;
    std::atomic<int> down{0};
    std::atomic<int> progress{0};
    std::atomic<uint64_t> idleStatuses{0};
    void OnLinkState(bool up) override { down += up ? 0 : 1; }
    void OnTransferProgress(int percent) override { progress = percent; }
    // Counts idle statuses and does not just note the latest, so a caller can wait for ones that
    // came after a given moment.
    void OnStatus() override
    {
        if (store.GetStatus().ScanState == 0)
            ++idleStatuses;
    }
};

// The stages build on each other: ten archived scans form the snapshot that the stopped scan must
// leave untouched, one more scan renews it, and the killed scan is held against that.
TEST(FileReceptionEndToEnd, StreamedScansAreArchivedAStopLeavesNothingAKillLosesNothing)
{
    TempDir root;
    SimSensorConfig sensor;
    sensor.serialNumber = "QX1-018";
    ASSERT_TRUE(WriteSimSensorConfig(root.Path(), sensor, true));
    // The simulated head's matched-filter template, as scripts/sim-sensor provides it.
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"));
    auto controller = std::make_unique<ControllerProcess>(root.Path());
    // A process takes its environment when it starts, so this has to come before Start.
    controller->SetEnvironment("KVD_TIME_SCALE", "10");
    ASSERT_TRUE(controller->Start());

    // Separate from the controller's root, so a file found below the archive got there through the
    // topside's own reception.
    ScopedKvdRoot topside;  // the GUI's own folders
    const fs::path archive = topside.Path() / "archive";
    RecordingSink log;
    CFGParams_GUI params(&log);
    ASSERT_TRUE(params.SetString("EC_IP", "127.0.0.1"));
    ASSERT_TRUE(params.SetString("RAW_ARCHIVE_PATH", archive.string()));
    ScanLog scanLog(&log);
    ASSERT_TRUE(scanLog.CreateLogFolders());
    StatusStore store;
    Watch watch(store);
    SensorComm::Options options;
    options.basePort = controller->BasePort();
    SensorComm comm(&log, store, params, &watch, options);
    comm.SetScanLog(&scanLog);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(WaitForController([&] { return comm.Connected(); }, 60s)) << controller->Output();
    // A connection alone is not enough to scan; the head must also report itself initialised.
    ASSERT_TRUE(WaitForController([&] { return store.GetStatus().Initialised == 1; }, 120s)) << controller->Output();

    // gtest evaluates a streamed message only when its assertion fails, so the waits below cost
    // nothing extra when they pass.
    auto dump = [&] { return ::testing::PrintToString(log.Texts()) + "\n" + controller->Output(); };
    // As the dialog's scan start: the cancel flag cleared, the configuration, the start command.
    auto start = [&](const SimScanSettings& scan) {
        // Waits for two more idle statuses: from a count of 7 it goes on at 9. One may already
        // have been on its way when the count was taken, so the second is the one that shows the
        // controller is idle now.
        const uint64_t idle = watch.idleStatuses;
        EXPECT_TRUE(WaitForController([&] { return watch.idleStatuses > idle + 1; }, 60s));
        comm.ClearTransferCancel();
        // An ASSERT in a lambda leaves only the lambda; the test itself then stops at its next
        // wait.
        ASSERT_TRUE(comm.RequestFullCFG(MakeSimScanConfig(scan)));
        ASSERT_TRUE(comm.RequestAutoScan(1));
    };

    SimScanSettings small;
    small.lines = 4;
    small.points = 60;
    small.samples = 300;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        small.fileTag = "e2e" + std::to_string(i);
        start(small);
        // The count is cumulative, so scan i is done at i + 1. Only then is the stored text read
        // as the path of this scan's file.
        ASSERT_TRUE(WaitForController([&] { return comm.ArchivedCount() == uint64_t(i) + 1; }, 120s)) << dump();
        const fs::path path = store.GetText();
        EXPECT_EQ(path.parent_path(), archive / small.job / small.subFolder);
        const std::string name = path.filename().string();
        // The time is not known beforehand, so only the length and the ending are checked: 16
        // characters of date and time, 4 of "e2e0" and 4 of ".raw" make 24.
        EXPECT_EQ(name.size(), std::string("MMDDYYYY_HHMMSS_").size() + small.fileTag.size() + 4) << name;
        EXPECT_TRUE(name.ends_with("_" + small.fileTag + ".raw")) << name;
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(reader.RecordCount(), small.lines);
        // Built again from the same settings and compared byte for byte, so the header must carry
        // the configuration exactly as it was sent.
        const FullCFG sent = MakeSimScanConfig(small);
        EXPECT_EQ(std::memcmp(&reader.Header().Env, &sent.Env, sizeof(EnvCFG)), 0);
        EXPECT_EQ(std::memcmp(&reader.Header().Scanner, &sent.Scanner, sizeof(ScannerCFG)), 0);
    }
    const auto csv = ReadContents(platform::MapPath("C:\\KVD\\LOG") / (small.job + ".csv"));
    // One line for each archived scan and no heading line.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 10);
    auto archived = FileContentsBelow(archive);
    EXPECT_EQ(archived.size(), 10u);

    // Stopped while it streams (the dialog's scan stop sets the cancel flag and sends the stop).
    SimScanSettings large = small;
    // 40 x 200 x 600 is 4.8 million samples against 72,000 in the small scan, which leaves time to
    // act while the data streams.
    large.lines = 40;
    large.points = 200;
    large.samples = 600;
    large.fileTag = "stopped";
    // The previous scan leaves its last percentage here; without the reset the wait below would
    // pass before this scan had sent anything.
    watch.progress = 0;
    start(large);
    ASSERT_TRUE(WaitForController([&] { return watch.progress > 0; }, 120s)) << dump();
    comm.SetTransferCancel();
    ASSERT_TRUE(comm.RequestAutoScan(0));
    // The stop can take effect during the transfer or after the last byte has come in. Either
    // message is accepted, as neither outcome archives the file.
    ASSERT_TRUE(WaitForController([&] { return log.Contains("Warning, Ethernet file cancelled") ||
                                               log.Contains("received file not archived: the scan was stopped"); },
                                  120s))
        << dump();
    EXPECT_TRUE(FileContentsBelow(archive) == archived);
    small.fileTag = "after";
    // Shows that the stop left the links usable. The cancel flag is still set from above, so this
    // scan depends on start clearing it.
    start(small);
    ASSERT_TRUE(WaitForController([&] { return comm.ArchivedCount() == 11; }, 120s)) << dump();
    archived = FileContentsBelow(archive);
    EXPECT_EQ(archived.size(), 11u);

    // Killed while it streams.
    large.fileTag = "killed";
    watch.progress = 0;
    start(large);
    ASSERT_TRUE(WaitForController([&] { return watch.progress > 0; }, 120s)) << dump();
    // This signal cannot be caught, so the controller has no chance to finish the file or close
    // its links in order.
    controller->Signal(SIGKILL);
    ASSERT_TRUE(controller->WaitForExit(30s).has_value());
    ASSERT_TRUE(WaitForController([&] { return watch.down.load() >= 1; }, 30s));
    // Polled because the topside may still be dealing with the broken transfer when the link is
    // reported down.
    ASSERT_TRUE(WaitForController([&] { return FileContentsBelow(archive) == archived; }, 30s)) << dump();
    EXPECT_EQ(comm.ArchivedCount(), 11u);
    comm.Stop();
}

}  // namespace
