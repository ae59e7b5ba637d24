/*
 * Exercises RawArchive both as a bounded ring of equal-sized records and as a writer of .raw
 * files. SmallScan supplies matching configuration and line data, so a test sets up a recording,
 * feeds it lines, then checks slots, return values, log text or file bytes. With TransferFlag set
 * to 1 the tests work on the ring's slots; with it left at zero the lines go to disk and are read
 * back with ReadArchiveBytes. On the disk path the order matters: scan or folder first, then the
 * header or disk file, then lines, then the trailer or close. A ManualClock stands in where a wait
 * or a file name depends on time.
 */
#include "sensor_controller/archive/RawArchive.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "processing/RawFileReader.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads the whole file unformatted, so offsets into the result equal offsets in the file. A file
// that cannot be opened gives an empty vector, so callers compare sizes or contents instead of
// relying on an error.
std::vector<uint8_t> ReadArchiveBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small scan: n points, W waveforms of S samples, L lines.
struct SmallScan {
    ScannerCFG scanner{};
    DigitizerCFG digitizer{};
    EnvCFG env{};
    // Arguments follow the order n, W, S, L. TransferFlag stays zero from the value-initialised
    // env, which selects recording to disk; ring tests set it to 1 themselves before OpenScan.
    SmallScan(uint16_t n, uint16_t w, uint16_t s, uint16_t lines)
    {
        scanner.PointsPerLine = n;
        scanner.Lines = lines;
        scanner.RecordMultiplier = 1;
        digitizer.NumWaveforms = w;
        digitizer.NumSamples = s;
        digitizer.Temperature = 31.5f;
        SetCfgText(env.JobName, "Job");
        SetCfgText(env.SubFolder, "Sub");
        SetCfgText(env.FileTag, "tag");
    }
    // Line i, with values that differ per line and per field.
    bool WriteLine(RawArchive& archive, int i, bool split = false) const
    {
        std::vector<float> perPoint(scanner.PointsPerLine, 0.5f * i);
        std::vector<double> positions(digitizer.NumWaveforms, 1.25 * i);
        std::vector<uint32_t> stamps(digitizer.NumWaveforms, 1000u + i);
        // The cast comes before the multiplication because two uint16_t values promote to int, and
        // a large product could overflow it.
        std::vector<int16_t> samples(size_t(digitizer.NumWaveforms) * digitizer.NumSamples);
        // Samples run from -1000 to 999: with i = 2, k = 0 gives -998 and k = 1 gives 9 - 1000 =
        // -991. The subtraction is done in size_t and may wrap; the cast to int16_t brings back
        // the negative value.
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = static_cast<int16_t>((k * 7 + i) % 2000 - 1000);
        TimeTag time;
        time.SetDate(2021, 6, 7);
        // The line number goes into the seconds, so i has to stay below 50 for a valid time.
        time.SetTime(8, 9, static_cast<uint8_t>(10 + i), 0, 0);
        if (split)
            return archive.WriteSplitLine(time, perPoint, 0.1f * i, digitizer.NumSamples, digitizer.NumWaveforms,
                                          positions, stamps, samples, ProcessingCFG{});
        return archive.WriteLine(time, perPoint, 0.1f * i, digitizer.NumSamples, digitizer.NumWaveforms, positions,
                                 stamps, samples);
    }
};

// One set of scan dimensions with the results expected from it. A record takes 22 + 4n + 12w + 2ws
// bytes; a transfer is a 542-byte header, one record per line and a 10-byte trailer.
struct SizeCase {
    uint16_t n, w, s, lines;
    uint32_t element;
    uint32_t slots;
    uint64_t transfer;
};

class RawArchiveSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RawArchiveSizes, ElementSlotsAndTransferLength)
{
    const SizeCase c = GetParam();
    RawArchive archive;  // the full-size ring
    SmallScan scan(c.n, c.w, c.s, c.lines);
    ASSERT_TRUE(archive.SetupTransfer(scan.scanner, scan.digitizer));
    archive.ResetQueue();
    EXPECT_EQ(archive.GetElementSize(), c.element);
    EXPECT_EQ(archive.SlotCount(), c.slots);
    EXPECT_EQ(archive.GetTransferLength(), c.transfer);
}

// The first case gives 22 + 800 + 2,400 + 240,000 = 243,222 bytes per record, and 200 of them plus
// 552 bytes make 48,644,952. The last gives 22 + 4 + 12 + 962 = 1,000 bytes, so three lines need
// 3,552; its slot count is set by the cap of 2000, not by the ring's bytes.
INSTANTIATE_TEST_SUITE_P(Cases, RawArchiveSizes,
                         ::testing::Values(SizeCase{200, 200, 600, 200, 243'222, 858, 48'644'952},
                                           // 100,000-byte records: 2,089 fit, the ring is capped at 2000.
                                           SizeCase{1, 1, 49'981, 3, 100'000, 2000, 542 + 300'000 + 10},
                                           SizeCase{1, 1, 481, 3, 1000, 2000, 3552}));

TEST(RawArchive, RecordLargerThanTheRingIsRefused)
{
    RecordingSink sink;
    RawArchive archive(4096);
    archive.SetLogger(&sink);
    // The samples alone take 2 * 2 * 2000 = 8,000 bytes, so not even one record fits the
    // 4,096-byte ring.
    SmallScan scan(1, 2, 2000, 2);  // 8,022 bytes
    EXPECT_FALSE(archive.SetupTransfer(scan.scanner, scan.digitizer));
    EXPECT_TRUE(sink.Contains("WARNING: xfer buffer too small for scan CFG"));
}

TEST(RawArchive, QueueBusyAndFullAreRefused)
{
    RecordingSink sink;
    RawArchive archive(1 << 20);
    archive.SetLogger(&sink);
    SmallScan scan(2, 2, 8, 2);
    scan.env.TransferFlag = 1;
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));

    // Only one write slot can be out at a time: a second request gets nullptr until the first is
    // committed.
    ASSERT_NE(archive.AcquireWriteSlot(), nullptr);
    EXPECT_EQ(archive.AcquireWriteSlot(), nullptr);
    EXPECT_TRUE(sink.Contains("Archive ERROR: Queue is busy"));
    // The commit counts as the first of the two expected lines although nothing was filled in, so
    // the next WriteLine is the second and the one after it is refused. The ring has plenty of
    // room here; the limit is the scan's line count.
    ASSERT_TRUE(archive.CommitWriteSlot());

    EXPECT_TRUE(scan.WriteLine(archive, 1));
    EXPECT_FALSE(scan.WriteLine(archive, 2));  // one more than the two expected
    EXPECT_TRUE(sink.Contains("Archive ERROR: Queue is full"));
}

TEST(RawArchive, ReaderOfAReplacedRecordingTakesAndFreesNothing)
{
    RawArchive archive(1 << 20);
    RecordingSink sink;
    archive.SetLogger(&sink);
    SmallScan scan(2, 2, 8, 4);
    scan.env.TransferFlag = 1;
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));
    // Kept from before the second OpenScan, this is the number a reader still working on the
    // replaced recording would hold.
    const uint32_t first = archive.StreamNumber();
    ASSERT_TRUE(scan.WriteLine(archive, 0));
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));  // next recording
    ASSERT_TRUE(scan.WriteLine(archive, 1));
    // A line is waiting in the ring, so the empty result comes from the old stream number and not
    // from a lack of data. The refused release must leave that line in place, which the read under
    // the current number then confirms.
    EXPECT_TRUE(archive.AcquireReadSlot(first, 1).empty());
    EXPECT_FALSE(archive.ReleaseReadSlot(first));
    const auto slot = archive.AcquireReadSlot(archive.StreamNumber(), 1);
    ASSERT_EQ(slot.size(), archive.GetElementSize());
    EXPECT_TRUE(archive.ReleaseReadSlot(archive.StreamNumber()));
}

TEST(RawArchive, WaitScanFinishedGivesUpAfterTwentyLooks)
{
    platform::ManualClock clock;
    platform::ScopedTestClock scoped(clock);
    RawArchive archive(1024);
    // Twenty looks of 100 ms make exactly 2,000 ms on the manual clock, so the test checks the
    // full wait without spending it in real time. Once the finished flag is set, the same call
    // succeeds.
    const auto before = clock.Now();
    EXPECT_FALSE(archive.WaitScanFinished());
    EXPECT_EQ(clock.Now() - before, std::chrono::milliseconds(2000));
    archive.SetScanFinished(true);
    EXPECT_TRUE(archive.WaitScanFinished());
}

// Wires an archive with a small ring to a hub that knows only the status reporter and the archive.
// Members are destroyed in reverse order, so archive goes first, while the hub and sink it points
// to still exist.
class RawArchiveDisk : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
    StatusReporter status;  // not started: only its scan log is looked at
    SensorData data;
    RawArchive archive{4096};

    void SetUp() override
    {
        data.SetComponents(&status, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &archive, nullptr,
                           nullptr, nullptr, nullptr);
        archive.SetHub(&data);
        archive.SetLogger(&sink);
        archive.SetArchivePath("D:\\DATA");
    }
};

TEST_F(RawArchiveDisk, WritesTheNamedFileRewritesPitchRollAndHandsOverTheScanLog)
{
    // The fields are year, month, weekday, day, hour, minute, second and a zero fraction: Monday 7
    // June 2021, 08:09:10. That becomes 06072021_080910 in the file name.
    platform::ManualClock clock(platform::LocalTime{2021, 6, 1, 7, 8, 9, 10, 0});
    platform::ScopedTestClock scoped(clock);
    SmallScan scan(3, 2, 16, 3);
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));
    // Opening the scan must not announce anything yet; the scan log becomes pending only with
    // WriteHeader, when the path it carries is known.
    EXPECT_FALSE(status.IsScanLogPending());
    PitchRollBlock start{1.0, 2.0, 3.0};
    ASSERT_TRUE(archive.WriteHeader(scan.scanner, scan.digitizer, ProcessingCFG{}, scan.env, CalibrationCFG{},
                                    PanTiltCFG{}, start));
    EXPECT_EQ(archive.LastDiskPath(), "D:\\DATA\\Job\\Sub\\06072021_080910_tag.raw");
    ASSERT_TRUE(status.IsScanLogPending());
    EXPECT_EQ(status.PendingScanLog().GetPath(), archive.LastDiskPath());

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(scan.WriteLine(archive, i));
    const PitchRollBlock final{-4.5, 6.25, 0.0};
    ASSERT_TRUE(archive.UpdatePitchRoll(final));
    RawTrailer trailer;
    trailer.StartTemperature = 30.0f;
    trailer.EndTemperature = 32.0f;
    ASSERT_TRUE(archive.WriteTrailer(trailer));

    const auto bytes = ReadArchiveBytes(platform::MapPath(archive.LastDiskPath()));
    // For n = 3, W = 2 and S = 16 this is 22 + 12 + 24 + 64 = 122 bytes, so the whole file is 542
    // + 366 + 10 = 918.
    const uint32_t element = 22 + 4 * 3 + 12 * 2 + 2 * 2 * 16;
    ASSERT_EQ(bytes.size(), 542u + 3 * element + 10);
    // The pitch and roll block is the last 24 bytes of the 542-byte header, three doubles from
    // offset 518. Finding the final values there shows that the start values were overwritten in
    // place, with the file size unchanged.
    EXPECT_EQ(std::memcmp(bytes.data() + 518, &final, sizeof final), 0);
    // The first record begins right behind the header with the bytes EC 1C, and the file ends with
    // the trailer's marker 0F 0F.
    EXPECT_EQ(bytes[542], 0xEC);
    EXPECT_EQ(bytes[543], 0x1C);
    EXPECT_EQ(bytes[bytes.size() - 2], 0x0F);
    EXPECT_EQ(bytes[bytes.size() - 1], 0x0F);
}

TEST_F(RawArchiveDisk, NamesFromTheGuiCannotLeaveTheArchiveFolder)
{
    SmallScan scan(1, 1, 4, 1);
    SetCfgText(scan.env.JobName, "..");
    SetCfgText(scan.env.SubFolder, "../../etc");
    SetCfgText(scan.env.FileTag, "..\\..\\x");
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));
    ASSERT_TRUE(archive.WriteHeader(scan.scanner, scan.digitizer, ProcessingCFG{}, scan.env, CalibrationCFG{},
                                    PanTiltCFG{}, PitchRollBlock{}));
    // Both paths are resolved before comparing, so any ".." left in the name would show up as a
    // location outside the root.
    const auto archiveRoot = std::filesystem::weakly_canonical(platform::MapPath("D:\\DATA"));
    const auto file = std::filesystem::weakly_canonical(platform::MapPath(archive.LastDiskPath()));
    // rfind with position 0 is a prefix test. The added slash keeps a sibling such as DATA2 from
    // passing as DATA.
    EXPECT_EQ(file.string().rfind(archiveRoot.string() + "/", 0), 0u) << file;
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(RawArchiveDisk, OpenFailureSendsNoScanLog)
{
    SmallScan scan(1, 1, 4, 1);
    // A file where the scan folder should be: the recording cannot be created.
    std::filesystem::create_directories(platform::MapPath("D:\\DATA\\Job"));
    std::ofstream(platform::MapPath("D:\\DATA\\Job\\Sub")) << "x";
    EXPECT_FALSE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));
    // The result is ignored on purpose: the folder cannot be made, and the next call has to fail
    // by itself without leaving a scan log pending.
    archive.MakeScanFolder("Job", "Sub");
    EXPECT_FALSE(archive.OpenDiskFile(scan.scanner, scan.digitizer, ProcessingCFG{}, scan.env, CalibrationCFG{},
                                      PanTiltCFG{}, PitchRollBlock{}, TimeTag{}));
    EXPECT_FALSE(status.IsScanLogPending());
    EXPECT_FALSE(scan.WriteLine(archive, 0));
}

TEST_F(RawArchiveDisk, SplitFilesRewriteTheirLineCountAndCarryTheStartTemperature)
{
    platform::ManualClock clock(platform::LocalTime{2021, 6, 1, 7, 8, 9, 10, 0});
    platform::ScopedTestClock scoped(clock);
    archive.SetScansPerFile(2);
    SmallScan scan(2, 1, 8, 0);
    scan.scanner.ScanMode = SCAN_MODE_MOVING_1D;
    scan.scanner.Lines = 999;  // what the GUI asked for; each file says what it holds
    ASSERT_TRUE(archive.MakeScanFolder("Job", "Sub"));
    TimeTag start;
    ASSERT_TRUE(archive.OpenSplitFile(scan.scanner, scan.digitizer, ProcessingCFG{}, scan.env, CalibrationCFG{},
                                      PanTiltCFG{}, PitchRollBlock{}, start, 31.5f));
    std::vector<std::string> paths{archive.LastDiskPath()};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(scan.WriteLine(archive, i, true));
        // The archive changes files by itself inside WriteSplitLine, so a changed LastDiskPath is
        // how the test learns of a new one. Five lines at two per file give three paths.
        if (archive.LastDiskPath() != paths.back())
            paths.push_back(archive.LastDiskPath());
    }
    ASSERT_TRUE(archive.CloseSplitFile());
    ASSERT_EQ(paths.size(), 3u);
    const uint16_t expectedLines[3] = {2, 2, 1};
    for (size_t f = 0; f < paths.size(); ++f) {
        const auto bytes = ReadArchiveBytes(platform::MapPath(paths[f]));
        ASSERT_GT(bytes.size(), 552u);
        uint16_t lines = 0;
        // The line count is a 16-bit value at offset 22 of the header. It must read 2, 2 and 1,
        // not the configured 999.
        std::memcpy(&lines, bytes.data() + 22, 2);
        EXPECT_EQ(lines, expectedLines[f]) << paths[f];
        RawTrailer trailer;
        // The trailer is the last 10 bytes of each file, whether it was closed by a change of file
        // or by CloseSplitFile.
        std::memcpy(&trailer, bytes.data() + bytes.size() - 10, 10);
        EXPECT_FLOAT_EQ(trailer.StartTemperature, 31.5f);
        EXPECT_FLOAT_EQ(trailer.EndTemperature, 31.5f);
        EXPECT_EQ(trailer.EndMarker, 0x0F0F);
    }
}

// Frames within one tick of the name's clock get the same name: each takes the next free
// "<name>_<n>.raw", so no file is ever replaced, a file of someone else's among them included,
// and the log names the file each recording went to.
TEST_F(RawArchiveDisk, RecordingsOfOneNameNeverReplaceAFileThere)
{
    SmallScan scan(2, 1, 8, 1);
    ASSERT_TRUE(archive.OpenScan(scan.digitizer, scan.scanner, scan.env));  // onto the disk
    TimeTag tick;  // every frame within the same hundredth of a second
    tick.SetDate(2021, 6, 7);
    tick.SetTime(8, 9, 10, 0, 0);
    const std::string first = "D:\\DATA\\Job\\Sub\\06072021_080910_tag.raw";
    // A file already there under the third name, not written by this job.
    const std::vector<uint8_t> foreign{'k', 'e', 'e', 'p'};
    {
        std::ofstream out(platform::MapPath("D:\\DATA\\Job\\Sub\\06072021_080910_tag_3.raw"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
    }
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> written;
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(archive.OpenDiskFile(scan.scanner, scan.digitizer, ProcessingCFG{}, scan.env, CalibrationCFG{},
                                         PanTiltCFG{}, PitchRollBlock{}, tick));
        ASSERT_TRUE(scan.WriteLine(archive, frame));  // different bytes in each frame
        ASSERT_TRUE(archive.CloseDiskFile(RawTrailer{}));
        paths.push_back(archive.LastDiskPath());
        // Each file is captured right after its close, so the comparison after the loop shows
        // whether a later frame altered it.
        written.push_back(ReadArchiveBytes(platform::MapPath(paths.back())));
    }
    // Frame 0 takes the plain name and frame 1 takes _2; frame 2 finds _3 occupied and moves on to
    // _4, and frame 3 gets _5.
    EXPECT_EQ(paths, (std::vector<std::string>{first, "D:\\DATA\\Job\\Sub\\06072021_080910_tag_2.raw",
                                               "D:\\DATA\\Job\\Sub\\06072021_080910_tag_4.raw",
                                               "D:\\DATA\\Job\\Sub\\06072021_080910_tag_5.raw"}));
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(ReadArchiveBytes(platform::MapPath(paths[i])), written[i]) << paths[i];
    EXPECT_EQ(ReadArchiveBytes(platform::MapPath("D:\\DATA\\Job\\Sub\\06072021_080910_tag_3.raw")), foreign);
    // Starts at 1 because frame 0 found its name free and serves as the reference for the others.
    for (std::size_t i = 1; i < paths.size(); ++i) {
        EXPECT_NE(written[i], written[0]);
        EXPECT_TRUE(sink.Contains("Archiving File to Sensor: " + paths[i]));
        EXPECT_TRUE(sink.Contains("     " + first + " exists and is kept; this recording is " + paths[i]));
    }
}

}  // namespace
