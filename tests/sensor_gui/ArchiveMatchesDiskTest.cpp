// The archive against the controller's own disk recording: the controller's raw archive and
// file transfer (the classes EC-QX runs) make each scan once onto the sensor's disk and once
// streamed to Tarnwick's file reception, with the headers stamped at the same clock time. Ten
// scans in a row: every archived recording is the disk file, byte for byte, but for the one
// byte that chose the mode (the job block's transfer flag), and each adds its scan-log line.
#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/links/FileTransfer.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitForArchiver(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Real time for every wait, but a calendar time the test sets: the headers of the disk and the
// streamed recording of one scan get the same stamp, while the link threads sleep as usual.
class FixedLocalClock final : public platform::Clock {
public:
    platform::SteadyTime Now() override { return std::chrono::steady_clock::now(); }
    platform::LocalTime LocalNow() override
    {
        std::lock_guard hold(lock_);
        return local_;
    }
    void SleepMs(uint32_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
    void Set(const platform::LocalTime& local)
    {
        std::lock_guard hold(lock_);
        local_ = local;
    }

private:
    std::mutex lock_;
    platform::LocalTime local_;
};

// A scan without hardware: the same lines in stream or disk mode.
struct Producer {
    ScannerCFG scanner{};
    DigitizerCFG digitizer{};
    EnvCFG env{};
    PitchRollBlock startPitchRoll{0.5, -0.5, 0.0};
    PitchRollBlock finalPitchRoll{1.75, -2.25, 0.0};

    Producer(uint16_t n, uint16_t w, uint16_t s, uint16_t lines, const std::string& tag)
    {
        scanner.PointsPerLine = n;
        scanner.Lines = lines;
        scanner.RecordMultiplier = 1;
        digitizer.NumWaveforms = w;
        digitizer.NumSamples = s;
        digitizer.GainCode = 10;
        SetCfgText(env.JobName, "Harbour");
        SetCfgText(env.SubFolder, "North");
        SetCfgText(env.FileTag, tag);
    }
    bool Begin(RawArchive& archive, bool stream, FixedLocalClock& clock, const platform::LocalTime& at)
    {
        env.TransferFlag = stream ? 1 : 0;
        archive.SetScanFinished(false);
        clock.Set(at);
        return archive.OpenScan(digitizer, scanner, env) &&
               archive.WriteHeader(scanner, digitizer, ProcessingCFG{}, env, CalibrationCFG{}, PanTiltCFG{},
                                   startPitchRoll);
    }
    bool Lines(RawArchive& archive)
    {
        for (int i = 0; i < scanner.Lines; ++i) {
            std::vector<float> perPoint(scanner.PointsPerLine, 0.25f * i);
            std::vector<double> positions(digitizer.NumWaveforms, 2.5 * i);
            std::vector<uint32_t> stamps(digitizer.NumWaveforms, 77u * i);
            std::vector<int16_t> samples(size_t(digitizer.NumWaveforms) * digitizer.NumSamples);
            for (size_t k = 0; k < samples.size(); ++k)
                samples[k] = static_cast<int16_t>((k * 13 + i * 5) % 2048 - 1024);
            TimeTag time;
            time.SetDate(2026, 3, 4);
            time.SetTime(5, 6, 7, static_cast<uint16_t>(i), 0);
            if (!archive.WriteLine(time, perPoint, 0.01f * i, digitizer.NumSamples, digitizer.NumWaveforms, positions,
                                   stamps, samples))
                return false;
        }
        return true;
    }
    bool End(RawArchive& archive)
    {
        const bool ok = archive.UpdatePitchRoll(finalPitchRoll) && archive.WriteTrailer(RawTrailer{20.0f, 21.0f});
        archive.SetScanFinished(true);
        return ok;
    }
};

TEST(ArchiveMatchesDisk, TenStreamedScansInARowAreTheDiskRecordingsButForTheTransferFlag)
{
    FixedLocalClock clock;
    platform::ScopedTestClock scopedClock(clock);
    ScopedKvdRoot root;
    RecordingSink log;
    RecordingSink controllerLog;
    StatusStore store;
    CFGParams_GUI params(&log);
    params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
    params.SetString("RAW_ARCHIVE_PATH", (root.Path() / "archive").string());
    ScanLog scanLog(&log);
    ASSERT_TRUE(scanLog.CreateLogFolders());
    FakeController peer;
    ASSERT_NE(peer.BasePort(), 0);
    SensorComm::Options options;
    options.basePort = peer.BasePort();
    options.retryMs = 100;
    SensorComm comm(&log, store, params, nullptr, options);
    comm.SetScanLog(&scanLog);
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitForArchiver([&] { return comm.Connected(); }));
    peer.Link(2)->SetReceiveTimeout(200);

    RawArchive archive(1 << 20);
    archive.SetLogger(&controllerLog);
    constexpr size_t kTransferFlag = offsetof(RawFileHeader, Env) + offsetof(EnvCFG, TransferFlag);
    for (int scan = 0; scan < 10; ++scan) {
        SCOPED_TRACE(scan);
        Producer producer(3 + scan, 3 + scan, 64, static_cast<uint16_t>(4 + scan), "s" + std::to_string(scan));
        const platform::LocalTime at{2026, 3, 5, 4, 5, scan, 7, 0};
        ASSERT_TRUE(producer.Begin(archive, false, clock, at));
        ASSERT_TRUE(producer.Lines(archive));
        ASSERT_TRUE(producer.End(archive));
        const auto disk = ReadFileBytes(platform::MapPath(archive.LastDiskPath()));
        ASSERT_FALSE(disk.empty());

        ASSERT_TRUE(producer.Begin(archive, true, clock, at));
        std::atomic<int> outcome{-1};
        std::thread server([&] {
            FileTransfer transfer(archive, &controllerLog);
            outcome = static_cast<int>(transfer.Run(*peer.Link(2), [] { return true; }));
        });
        ASSERT_TRUE(producer.Lines(archive));
        ASSERT_TRUE(producer.End(archive));
        server.join();
        ASSERT_EQ(outcome.load(), static_cast<int>(FileTransfer::Outcome::Complete));
        ASSERT_TRUE(WaitForArchiver([&] { return comm.ArchivedCount() == uint64_t(scan) + 1; }))
            << ::testing::PrintToString(log.Texts());

        // The Part's name and place; the disk file has the same name in its own archive.
        const fs::path archived = fs::path(store.GetText());
        EXPECT_EQ(archived.parent_path(), root.Path() / "archive" / "Harbour" / "North");
        EXPECT_EQ(archived.filename(), fs::path(platform::MapPath(archive.LastDiskPath())).filename());
        auto streamed = ReadFileBytes(archived);
        ASSERT_EQ(streamed.size(), disk.size());
        EXPECT_EQ(streamed[kTransferFlag], 1);
        EXPECT_EQ(disk[kTransferFlag], 0);
        streamed[kTransferFlag] = 0;
        EXPECT_TRUE(streamed == disk);
    }
    // One scan-log line for each, under one column header.
    const auto csv = ReadFileBytes(platform::MapPath("C:\\KVD\\LOG") / "Harbour.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 10);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), ','), 20 + 10 * 21);  // the header, then rows ending in ","
    comm.Stop();
}

}  // namespace
