// The main road end to end on the real EC-QX and the simulated head: start-up, streamed and
// disk stable-platform scans whose recordings show the tank, the moving-platform scans' files,
// stopping a scan, losing the link during one, and the shutdown command.
#include "tests/sensor_controller/MainRoadFixture.h"

#include "protocol/CommandIds.h"

#include <csignal>
#include <regex>

namespace mainroad {
namespace {

// Lines of a recording: markers, sizes, and the waveforms the simulated digitizer made.
void ExpectRecordsValid(const fs::path& path, uint64_t expectedRecords, bool expectTrailer)
{
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.RecordCount(), expectedRecords);
    EXPECT_EQ(reader.HasTrailer(), expectTrailer);
    if (expectTrailer) {
        EXPECT_EQ(reader.Trailer().EndMarker, 0x0F0F);
    }
    const RawLineLayout layout = reader.Layout();
    EXPECT_EQ(fs::file_size(path), 542 + expectedRecords * layout.RecordSize() + (expectTrailer ? 10 : 0));
    RawLineRecord record;
    for (uint64_t r = 0; r < reader.RecordCount(); ++r) {
        ASSERT_TRUE(reader.ReadRecord(r, record)) << "record " << r;  // checks EC 1C FE 0F
        // Samples are the card's readings / 32: within -1024..1023, and not all zero (the
        // window reflection is in every waveform).
        const auto [lo, hi] = std::minmax_element(record.Samples.begin(), record.Samples.end());
        EXPECT_GE(*lo, -1024);
        EXPECT_LE(*hi, 1023);
        EXPECT_GT(*hi, 0) << "record " << r;
    }
}

TEST_F(MainRoad, StreamedAndDiskScansShowTheSceneThenShutdownCommandPowersOffOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    // Start-up texts, in their order.
    auto indexOf = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < watch->texts.size(); ++i)
            if (watch->texts[i].find(fragment) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    };
    const int established = indexOf("Ethernet connection established with Brennic");
    const int serial = indexOf(std::string("QX Sensor: ") + kSerial);
    const int board = indexOf("Power Board Version: D");
    const int optics = indexOf("Optics Electronics Initializing Complete");
    const int success = indexOf("Successful Sensor Initialization");
    ASSERT_GE(established, 0) << watch->Dump();
    EXPECT_LT(established, serial);
    EXPECT_LT(serial, board);
    EXPECT_LT(board, optics);
    EXPECT_LT(optics, success);
    EXPECT_FALSE(watch->Saw("Fatal ERROR")) << watch->Dump();

    // A streamed stable-platform scan over the whole tank.
    SimScanSettings streamed;
    streamed.lines = 20;
    streamed.fileTag = "stream";
    const FullCFG streamedCfg = MakeSimScanConfig(streamed);
    ASSERT_NO_FATAL_FAILURE(StartScan(streamedCfg));
    TopsideClient::Recording recording;
    bool sawProgress = false;
    const auto result = Pull(recording, 120s, [&] { sawProgress |= watch->status.ScanState == 1; });
    ASSERT_EQ(result, TopsideClient::PullResult::Complete) << watch->Dump() << controller.Output();
    EXPECT_TRUE(sawProgress);
    const RawLineLayout layout = RawLineLayout::FromBlocks(streamedCfg.Scanner, streamedCfg.Digitizer);
    EXPECT_EQ(recording.elementSize, layout.RecordSize());
    EXPECT_EQ(recording.records, streamed.lines);
    EXPECT_EQ(recording.transferLength, 542 + streamed.lines * layout.RecordSize() + 10);
    const fs::path streamedPath = SaveRecording(recording, "streamed.raw");
    ExpectRecordsValid(streamedPath, streamed.lines, true);

    RecordingRanges ranges;
    std::string error;
    ASSERT_TRUE(ProcessRecordingRanges(streamedPath, PulsePath(), ranges, &error)) << error;
    ExpectHeaderMatches(ranges.header, streamedCfg);
    EXPECT_FLOAT_EQ(ranges.trailer.StartTemperature, 38.0f);
    const SceneCheck scene = CompareWithTank(ranges);
    EXPECT_GT(scene.compared, ranges.waveforms.size() * 9 / 10);
    EXPECT_GT(scene.within2cm, scene.compared * 95 / 100);
    for (const char* surface : {"floor", "target 100", "target 102", "target 106", "target 108"}) {
        SCOPED_TRACE(surface);
        ASSERT_TRUE(scene.errorsBySurface.count(surface)) << "the scan does not see it";
        EXPECT_LT(Median(scene.errorsBySurface.at(surface)), 0.02);
    }

    // The same scan onto the sensor's disk.
    SimScanSettings disk = streamed;
    disk.stream = false;
    disk.fileTag = "disk";
    const FullCFG diskCfg = MakeSimScanConfig(disk);
    ASSERT_NO_FATAL_FAILURE(StartScan(diskCfg));
    ASSERT_TRUE(watch->WaitText("Stable Platform AzEl Scan Complete", 120s)) << watch->Dump();
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 30s));
    const auto files = FilesIn(ScanFolder(disk), "");
    ASSERT_EQ(files.size(), 1u) << Tree() << watch->Dump();
    EXPECT_TRUE(files[0].filename().string().ends_with("_disk.raw")) << files[0];
    EXPECT_EQ(files[0].filename().string().size(), std::string("MMDDYYYY_HHMMSS_disk.raw").size()) << files[0];
    ExpectRecordsValid(files[0], disk.lines, true);
    RecordingRanges diskRanges;
    ASSERT_TRUE(ProcessRecordingRanges(files[0], PulsePath(), diskRanges, &error)) << error;
    ExpectHeaderMatches(diskRanges.header, diskCfg);
    const SceneCheck diskScene = CompareWithTank(diskRanges);
    EXPECT_GT(diskScene.within2cm, diskScene.compared * 95 / 100);
    EXPECT_GT(diskScene.compared, diskRanges.waveforms.size() * 9 / 10);

    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

TEST_F(MainRoad, ContinuousAndFrameScansWriteTheirFilesUntilStopped)
{
    SimSensorConfig config;
    config.motionScansPerFile = 8;
    ASSERT_NO_FATAL_FAILURE(StartSensor(config));
    // Mode 2: CT_ files of MOTION_SCANS_PER_FILE sweeps, each header's lines = its records.
    SimScanSettings continuous;
    continuous.mode = SCAN_MODE_MOVING_1D;
    continuous.lines = 2;
    continuous.elStart = -8.0f;
    continuous.stream = false;
    continuous.subFolder = "CT";
    continuous.fileTag = "ct";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(continuous)));
    ASSERT_TRUE(watch->Until([&] { return FilesIn(ScanFolder(continuous), "CT_").size() >= 3; }, 120s))
        << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(2));
    ASSERT_TRUE(watch->WaitText("Moving Platform AZ Continuous Complete", 60s)) << watch->Dump();
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 30s));
    const auto ctFiles = FilesIn(ScanFolder(continuous), "CT_");
    ASSERT_GE(ctFiles.size(), 3u);
    for (std::size_t i = 0; i < ctFiles.size(); ++i) {
        SCOPED_TRACE(ctFiles[i].string());
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(ctFiles[i])) << reader.Error();
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(reader.Header().Scanner.ScanMode, SCAN_MODE_MOVING_1D);
        EXPECT_EQ(reader.Header().Scanner.Lines, reader.RecordCount());
        if (i + 1 < ctFiles.size()) {
            EXPECT_EQ(reader.RecordCount(), 8u);
        }
        // Files of the same second take a counter after the tag rather than replace each other.
        EXPECT_TRUE(std::regex_search(ctFiles[i].filename().string(), std::regex("_ct(_[0-9]+)?\\.raw$")));
    }

    // Mode 3: one WF_ file per recorded frame, each with the frame's L lines of n waveforms.
    SimScanSettings frames;
    frames.mode = SCAN_MODE_MOVING_RASTER;
    frames.points = 100;
    frames.lines = 10;
    frames.samples = 400;
    frames.azStart = -5.0f;
    frames.azStop = 5.0f;
    frames.elStart = -5.0f;
    frames.elStop = 2.0f;
    frames.stream = false;
    frames.subFolder = "WF";
    frames.fileTag = "wf";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(frames)));
    ASSERT_TRUE(watch->Until([&] { return FilesIn(ScanFolder(frames), "WF_").size() >= 3; }, 120s))
        << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(2));
    ASSERT_TRUE(watch->WaitText("Moving Platform AzEl Scan Complete", 60s)) << watch->Dump();
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 30s));
    const auto wfFiles = FilesIn(ScanFolder(frames), "WF_");
    ASSERT_GE(wfFiles.size(), 2u);
    for (const fs::path& file : wfFiles) {
        SCOPED_TRACE(file.string());
        // WF_MMDDYYYY_HHMMSS_<ms>_wf.raw, a counter after the tag for frames of the same tick
        const std::string name = file.filename().string();
        EXPECT_TRUE(std::regex_search(name, std::regex("_wf(_[0-9]+)?\\.raw$")));
        EXPECT_GE(name.size(), std::string("WF_MMDDYYYY_HHMMSS_0_wf.raw").size());
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(file)) << reader.Error();
        EXPECT_EQ(reader.RecordCount(), frames.lines);
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(reader.Layout().Waveforms, frames.points);
    }

    controller.Signal(SIGINT);
    const auto code = controller.WaitForExit(60s);
    ASSERT_TRUE(code.has_value()) << controller.Output();
    EXPECT_EQ(controller.Output().find("POWER OFF"), std::string::npos) << controller.Output();
}

TEST_F(MainRoad, StopAndLinkLossDuringAScanLeaveTheSensorReadyToScanAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    // Stop command during a streamed scan: the GUI's next request gets RESET.
    SimScanSettings longScan;
    longScan.lines = 400;
    longScan.fileTag = "stopped";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(longScan)));
    TopsideClient::Recording recording;
    bool stopSent = false;
    const auto stopped = Pull(recording, 120s, [&] {
        if (!stopSent && watch->status.ScanState == 1 && watch->status.ScanProgress >= 2) {
            ASSERT_NO_FATAL_FAILURE(Command(2));
            stopSent = true;
        }
    });
    EXPECT_TRUE(stopSent);
    EXPECT_EQ(stopped, TopsideClient::PullResult::Reset) << watch->Dump();
    EXPECT_LT(recording.records, longScan.lines);
    ASSERT_TRUE(watch->WaitText("Stable Platform AzEl Scan Cancelled", 60s)) << watch->Dump();
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0 && watch->status.LaserOn == 0; }, 30s));

    // The next streamed scan runs normally.
    SimScanSettings small;
    small.lines = 6;
    small.fileTag = "after";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(small)));
    ASSERT_EQ(Pull(recording, 120s), TopsideClient::PullResult::Complete) << watch->Dump();
    EXPECT_EQ(recording.records, small.lines);

    // Link loss during a disk scan: laser off, scan stopped, recording closed without trailer.
    SimScanSettings lost = longScan;
    lost.stream = false;
    lost.fileTag = "lost";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(lost)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 1 && watch->status.ScanProgress >= 2; }, 120s))
        << watch->Dump();
    client->Close();
    ASSERT_TRUE(controller.WaitForOutput("closing sockets", 30s)) << controller.Output();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    // The scan's end queues the laser-off for the optics board before it shows idle: the status
    // block says the laser is off once the board has switched it.
    ASSERT_TRUE(watch->Until(
        [&] { return watch->statusCount > 3 && watch->status.ScanState == 0 && watch->status.LaserOn == 0; }, 30s))
        << int(watch->status.ScanState) << " " << int(watch->status.LaserOn) << "\n" << watch->Dump();
    EXPECT_EQ(watch->status.LaserOn, 0);
    // The warning is queued before "closing sockets" is printed and goes out on the Status
    // Thread's next pass: to the console while no GUI is connected, to the new GUI once it is.
    const std::string lossWarning = "WARNING: Ethernet Communications lost, Restarting...";
    EXPECT_TRUE(watch->Saw(lossWarning) || controller.WaitForOutput(lossWarning, 30s))
        << controller.Output() << watch->Dump();
    const auto lostFiles = FilesIn(ScanFolder(lost), "");
    ASSERT_EQ(lostFiles.size(), 1u);
    {
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(lostFiles[0])) << reader.Error();
        EXPECT_FALSE(reader.HasTrailer());
        EXPECT_GT(reader.RecordCount(), 0u);
        EXPECT_LT(reader.RecordCount(), lost.lines);
        const uint64_t size = fs::file_size(lostFiles[0]);
        EXPECT_EQ(size, 542 + reader.RecordCount() * reader.Layout().RecordSize());
    }

    // The new connection scans again.
    small.fileTag = "again";
    ASSERT_NO_FATAL_FAILURE(StartScan(MakeSimScanConfig(small)));
    ASSERT_EQ(Pull(recording, 120s), TopsideClient::PullResult::Complete) << watch->Dump();
    EXPECT_EQ(recording.records, small.lines);

    controller.Signal(SIGTERM);
    ASSERT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();
    EXPECT_EQ(controller.Output().find("POWER OFF"), std::string::npos);
}

// Scan settings the sensor cannot acquire are refused when they arrive, with the limit they
// break, and never scanned: a swept line reads the azimuth mirror back once per laser shot, and
// it fires as many shots as it has waveforms, so fewer waveforms than points never complete a
// line. The blocks in force stay, but nothing starts on them in the refused settings' place:
// the scan start and the laser-on sent after them are refused with the limit (the topside shows
// settings the sensor does not have) until settings are accepted, which are then the ones scanned.
class UnacquirableSettings : public MainRoad, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(UnacquirableSettings, AreRefusedAndNothingStartsUntilSettingsAreAccepted)
{
    const uint16_t points = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    SimScanSettings settings;
    settings.points = points;
    settings.lines = 4;
    settings.samples = 400;
    settings.stream = false;
    FullCFG good = MakeSimScanConfig(settings);
    FullCFGPacket packet;
    packet.SetCFG(good);
    ASSERT_TRUE(client->Send(packet));
    FullCFG bad = good;
    bad.Digitizer.NumWaveforms = 10;
    packet.SetCFG(bad);
    ASSERT_TRUE(client->Send(packet));
    const std::string limit = std::to_string(points) + " points per line need at least " + std::to_string(points) +
                              " waveforms per line (10 set)";
    ASSERT_TRUE(watch->WaitText("Scan configuration refused: " + limit, 60s)) << watch->Dump();

    // Neither the scan nor the laser starts on the earlier settings in force.
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::StartScan)));
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    // Each refusal is said with the limit on a line of its own.
    ASSERT_TRUE(watch->Until([&] { return watch->Count("     " + limit) >= 2; }, 60s)) << watch->Dump();
    EXPECT_TRUE(watch->Saw("Scan start refused: the scan configuration sent last was refused")) << watch->Dump();
    EXPECT_TRUE(watch->Saw("Laser on refused: the scan configuration sent last was refused")) << watch->Dump();
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] {
        EXPECT_EQ(watch->status.ScanState, 0) << "a scan started";
        EXPECT_EQ(watch->status.LaserOn, 0) << "the laser came on";
        return watch->statusCount > seen + 3;
    }, 60s)) << watch->Dump();

    // Accepted settings end the refusal: the scan is theirs, and completes.
    ASSERT_NO_FATAL_FAILURE(StartScan(good));
    ASSERT_TRUE(watch->Until(
        [&] { return (watch->Saw("Scan Complete") || watch->Saw("SCAN CANCELLED")) && watch->status.ScanState == 0; },
        120s))
        << watch->Dump() << controller.Output();
    EXPECT_TRUE(watch->Saw("Stable Platform AzEl Scan Complete")) << watch->Dump();
    EXPECT_FALSE(watch->Saw("refused")) << watch->Dump();
    EXPECT_EQ(controller.Output().find("DAQmx Error"), std::string::npos) << controller.Output();
    EXPECT_FALSE(watch->Saw("DAQmx Error")) << watch->Dump();
    const auto files = FilesIn(ScanFolder(settings), "");
    ASSERT_EQ(files.size(), 1u) << Tree();
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(files[0])) << reader.Error();
    EXPECT_EQ(reader.Header().Digitizer.NumWaveforms, good.Digitizer.NumWaveforms);
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(PointsPerLine, UnacquirableSettings, ::testing::Values(50, 100, 200),
                         [](const auto& info) { return std::to_string(info.param) + "_points"; });

}  // namespace
}  // namespace mainroad
