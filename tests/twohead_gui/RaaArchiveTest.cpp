// The archive writer: which lines open, fill and roll files, the counts in every closed file,
// the free-space gate, and paths that must stay under the data folder. Files are read back
// with the test's own reader.
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/CalibrationStore.h"
#include "twohead_gui/RaaArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace fs = std::filesystem;

namespace {

// Feeds made-up scan lines to an archive writer and reads the resulting files back with a separate
// reader. Each test sends lines through Line, which fills one shared record and hands it to the
// archive; the lines' time tags, not the clock, decide file names and when a file rolls. Head 1 is
// the master that opens and rolls files, and head 2 only adds to an open one. A file has to be
// closed, by a stop, a switch-off or destruction, before its counts are checked.
struct ArchiveFixture : ::testing::Test {
    // Declared ahead of the archive, as are the log, the calibration and the flag it points to, so
    // they are destroyed after it and a file still open can be closed properly.
    TempDir dir;
    RecordingSink log;
    CalibrationStore calibration;
    std::atomic<bool> debug{true};
    RaaArchive archive{&log, &calibration, &debug};
    ScanLineRecord line;
    int switchedOff = 0;

    void SetUp() override
    {
        ArchiveSettings s;
        s.dataFolder = dir.Path();
        s.jobFolder = "job1";
        s.fileTag = "t";
        s.fileLengthSeconds = 10;
        s.scanWidthDeg = 7.0f;
        // Zero turns the free-space gate off, so the tests do not depend on the disk they run on.
        s.minFreeBytes = 0;
        archive.SetSettings(s);
        archive.SetArchiveMaster(1);
        archive.SetSwitchOffHandler([this] { ++switchedOff; });
        archive.SetArchiving(true);
    }

    // True does not mean the line was written: lines that come before the first file or after a
    // stop also give true. False is what a failed opening returns. The archive converts the shared
    // record in place, so it is filled anew for each call.
    bool Line(int head, const TimeTag& t, uint16_t los = 10, uint8_t points = 2)
    {
        FillLine(line, los, points, t);
        return archive.ArchiveLine(head, line);
    }

    std::vector<fs::path> Files(const fs::path& folder) const
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                files.push_back(e.path());
        // Directory order is unspecified. The names begin with date and time, so sorting puts the
        // files of one folder in order of time.
        std::sort(files.begin(), files.end());
        return files;
    }

    // Record ids in file order, 0x3D53 for head 1 and 0x3D54 for head 2, which shows how the
    // heads' lines were interleaved.
    static std::vector<uint16_t> Ids(const SecondReader& r)
    {
        std::vector<uint16_t> ids;
        for (const auto& rec : r.records)
            ids.push_back(rec.id);
        return ids;
    }
};

}  // namespace

TEST_F(ArchiveFixture, MasterOpensAndRollsFilesAndEveryCloseWritesItsCounts)
{
    const fs::path workingDirectory = fs::current_path();
    std::array<uint8_t, 450> cal{};
    cal.fill(0x11);
    // Stored before the first file opens, and for head 1 only, so the header must carry 450 bytes
    // of 0x11 for head 1 and 450 zeros for head 2.
    calibration.StoreCalibration(cal, 1);

    EXPECT_TRUE(Line(2, WireTime(2026, 1, 31, 11, 59, 59)));  // before head 1's first: not archived
    EXPECT_FALSE(archive.FileOpen());
    EXPECT_TRUE(Line(1, WireTime(2026, 1, 31, 12, 0, 0)));    // opens the first file
    EXPECT_TRUE(Line(2, WireTime(2026, 1, 31, 12, 0, 0, 500)));
    EXPECT_TRUE(Line(1, WireTime(2026, 1, 31, 12, 0, 9)));
    EXPECT_TRUE(Line(2, WireTime(2026, 1, 31, 12, 0, 11)));   // head 2 never rolls a file
    EXPECT_TRUE(Line(1, WireTime(2026, 1, 31, 12, 0, 10)));   // 10 s: closes it and opens the next
    EXPECT_TRUE(Line(2, WireTime(2026, 1, 31, 12, 0, 10)));
    archive.StopArchive(true);
    EXPECT_TRUE(Line(1, WireTime(2026, 1, 31, 12, 0, 12)));   // stopped: nothing written
    EXPECT_FALSE(archive.FileOpen());

    const auto files = Files(dir.Path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], dir.Path() / "job1" / "20260131_120000_t.raa");
    EXPECT_EQ(files[1], dir.Path() / "job1" / "20260131_120010_t.raa");
    EXPECT_TRUE(log.Contains("Archiving data to file --> " + files[0].string()));
    EXPECT_TRUE(log.Contains("Completed writing file --> " + files[0].string()));

    const SecondReader first(files[0]);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.fileId, 0x3D47);
    EXPECT_EQ(first.packetId, 0x3D08);
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(first.subversion, 3);
    // The scan width of 7 degrees is written as a half-angle to each side, -7 to 7.
    EXPECT_EQ(first.azStart, -7.0f);
    EXPECT_EQ(first.azEnd, 7.0f);
    EXPECT_EQ(first.los, 10);
    EXPECT_EQ(first.points, 2);
    EXPECT_EQ(first.cal1, std::vector<uint8_t>(450, 0x11));
    EXPECT_EQ(first.cal2, std::vector<uint8_t>(450, 0));
    // Head 2's line stamped 12:00:11 is in this file although it is past the 10 seconds, because
    // it arrived before head 1's line rolled the file.
    EXPECT_EQ(Ids(first), (std::vector<uint16_t>{0x3D53, 0x3D54, 0x3D53, 0x3D54}));
    EXPECT_EQ(first.head1Lines, 2);
    EXPECT_EQ(first.head2Lines, 2);

    const SecondReader second(files[1]);
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(Ids(second), (std::vector<uint16_t>{0x3D53, 0x3D54}));
    EXPECT_EQ(second.head1Lines, 1);
    EXPECT_EQ(second.head2Lines, 1);
    // A file has 923 fixed bytes, and a record has 49, plus 20 for each line of sight and 7 for
    // each point. With 10 lines of sight of 2 points a record takes 49 + 10 * 34 = 389 bytes, so
    // two records make 1701 in all.
    EXPECT_EQ(fs::file_size(files[1]), 923u + 2 * (49 + 10 * (20 + 7 * 2)));
    EXPECT_EQ(fs::current_path(), workingDirectory);  // folders made without changing it
}

TEST_F(ArchiveFixture, RecordsHoldTheConvertedLineWithTheFullYearAndMonth)
{
    ASSERT_TRUE(Line(1, WireTime(2026, 1, 31, 12, 0, 0, 250), 500, 1));
    // Expected values straight from the record the line left behind.
    std::vector<float> az, range, offset;
    // Taken after ArchiveLine has converted the record, so these are the values the file should
    // hold.
    for (uint32_t i = 0; i < 500; ++i) {
        az.push_back(line.CrossTrackAz(i));
        range.push_back(line.Range(i, 0));
        offset.push_back(line.CrossTrackAzOffset(i));
    }
    archive.CloseArchive(true);
    const auto files = Files(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    // One record of 500 lines of sight with one point each: 49 + 500 * 27 = 13549.
    EXPECT_EQ(fs::file_size(files[0]), 923u + 13549u);
    const SecondReader r(files[0]);
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.records.size(), 1u);
    const auto& rec = r.records[0];
    EXPECT_EQ(rec.year, 2026);
    EXPECT_EQ(rec.month, 1);
    EXPECT_EQ(rec.day, 31);
    EXPECT_EQ(rec.hour, 12);
    // The tag's 250 milliseconds, stored as nanoseconds.
    EXPECT_EQ(rec.nanoseconds, 250000000u);
    EXPECT_EQ(rec.gain, 5);
    const float values[7] = {35.5f, 11.0f, 31.0f, 501.0f, 1.34f, 1.5f, 10.0f};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(rec.values[k], values[k]) << k;
    ASSERT_EQ(rec.los, 500u);
    // The first two, a middle one and the last, so a wrong step between entries would show as a
    // growing error.
    for (uint32_t i : {0u, 1u, 250u, 499u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.lines[i].az, az[i]);
        EXPECT_EQ(rec.lines[i].ranges[0], range[i]);
        EXPECT_EQ(rec.lines[i].azOffset, offset[i]);
        // Lines of sight are 1/5000 s apart, so the last one, 499, lies 0.0998 s after the first.
        EXPECT_FLOAT_EQ(rec.lines[i].timeOffset, static_cast<float>(i) / 5000.0f);
        EXPECT_EQ(rec.lines[i].intensities[0], 100 + i);
        // The width is a single byte and wraps: entry 499 holds 499 - 256 = 243.
        EXPECT_EQ(rec.lines[i].widths[0], static_cast<uint8_t>(i));
    }
    EXPECT_NE(rec.lines[0].az, 0.0f);  // converted, not raw
}

TEST_F(ArchiveFixture, SwitchingOffAndDestroyingCloseWithCounts)
{
    ASSERT_TRUE(Line(1, WireTime(2026, 5, 1, 8, 0, 0)));
    ASSERT_TRUE(Line(1, WireTime(2026, 5, 1, 8, 0, 1)));
    ASSERT_TRUE(Line(2, WireTime(2026, 5, 1, 8, 0, 1)));
    archive.SetArchiving(false);
    EXPECT_TRUE(log.Contains("Archive disabled."));
    // Fails only if the line is accepted and a file is open. The count of 2 for head 1 below shows
    // that this third line was not added.
    EXPECT_FALSE(Line(1, WireTime(2026, 5, 1, 8, 0, 2)) && archive.FileOpen());
    {
        // No master is set here, yet head 1's line opens the file, so head 1 is the master by
        // default.
        RaaArchive other(&log, &calibration);
        ArchiveSettings s = archive.Settings();
        s.jobFolder = "job2";
        other.SetSettings(s);
        other.SetArchiving(true);
        FillLine(line, 10, 2, WireTime(2026, 5, 1, 9, 0, 0));
        ASSERT_TRUE(other.ArchiveLine(1, line));
        ASSERT_TRUE(other.ArchiveLine(2, line));
    }  // the program ends with a file open
    const SecondReader first(dir.Path() / "job1" / "20260501_080000_t.raa");
    EXPECT_EQ(first.head1Lines, 2);
    EXPECT_EQ(first.head2Lines, 1);
    const SecondReader last(dir.Path() / "job2" / "20260501_090000_t.raa");
    EXPECT_EQ(last.head1Lines, 1);
    EXPECT_EQ(last.head2Lines, 1);
}

TEST_F(ArchiveFixture, ALineOfAnotherPointCountStartsANewFile)
{
    ASSERT_TRUE(Line(1, WireTime(2026, 5, 1, 8, 0, 0), 10, 2));
    // A file's header gives one point count for all its records, so a 3-point line cannot join the
    // 2-point file, and head 2 may not open another.
    ASSERT_TRUE(Line(2, WireTime(2026, 5, 1, 8, 0, 0), 10, 3));  // no file for it: not written
    // Only one second has passed, so the point count and not the file length causes the roll. The
    // later stamp also gives the second file its own name.
    ASSERT_TRUE(Line(1, WireTime(2026, 5, 1, 8, 0, 1), 10, 3));
    archive.CloseArchive(true);
    const auto files = Files(dir.Path());
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        const SecondReader r(f);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.records.size(), 1u);
    }
}

TEST_F(ArchiveFixture, TooLittleFreeSpaceOpensNoFile)
{
    ArchiveSettings s = archive.Settings();
    // No disk can offer this much, so the gate refuses on every machine.
    s.minFreeBytes = UINT64_MAX;
    archive.SetSettings(s);
    EXPECT_FALSE(Line(1, WireTime(2026, 5, 1, 8, 0, 0)));
    EXPECT_TRUE(log.Contains("ERROR - Not enough disk space to archive data!"));
    EXPECT_EQ(switchedOff, 1);
    // Head 1's line met the gate, but archiving goes off for both heads.
    EXPECT_FALSE(archive.ArchivingEnabled(1));
    EXPECT_FALSE(archive.ArchivingEnabled(2));
    EXPECT_TRUE(Files(dir.Path()).empty());
    // Read from a fresh object, since the fixture sets its own limit to 0.
    EXPECT_EQ(ArchiveSettings{}.minFreeBytes, 20'000'000'000ull);
}

TEST_F(ArchiveFixture, JobFolderAndTagMustBeSingleComponents)
{
    struct Case {
        const char* job;
        const char* tag;
    };
    // Each case has one bad part at least: a parent step, a slash, a backslash or a control
    // character. The backslash is refused on every platform, even where it does not separate
    // folders.
    for (const Case c : {Case{"../escape", "t"}, Case{"a/b", "t"}, Case{"job", "x\\y"}, Case{"..", ""},
                         Case{"job", "../../etc"}, Case{"job", "t\n"}}) {
        SCOPED_TRACE(std::string(c.job) + " | " + c.tag);
        ArchiveSettings s = archive.Settings();
        s.jobFolder = c.job;
        s.fileTag = c.tag;
        archive.SetSettings(s);
        // Switched on again for each case, so that a failure in the one before cannot keep this
        // one from trying to open a file.
        archive.SetArchiving(true);
        log.Clear();
        EXPECT_FALSE(Line(1, WireTime(2026, 5, 1, 8, 0, 0)));
        EXPECT_TRUE(log.Contains("ERROR - Invalid argument opening archive file! --> "));
    }
    EXPECT_TRUE(Files(dir.Path()).empty());
    // Stricter than the check above, which lists regular files only: not even a job folder may be
    // left behind.
    EXPECT_TRUE(fs::is_empty(dir.Path()));

    // An empty name counts as a single component, and spaces, hyphens and underscores are allowed.
    for (const char* good : {"", "job1", "Dive 3", "2026-01-31_a"})
        EXPECT_TRUE(IsSinglePathComponent(good)) << good;
}

TEST_F(ArchiveFixture, AnUnwritableFolderIsReportedAndSwitchesArchivingOff)
{
    ArchiveSettings s = archive.Settings();
    // The data folder is itself a plain file, so job1 cannot be made beneath it. Unlike missing
    // permissions, this stops an administrator too.
    s.dataFolder = dir.Path() / "file";
    std::ofstream(dir.Path() / "file") << "not a folder";
    archive.SetSettings(s);
    EXPECT_FALSE(Line(1, WireTime(2026, 5, 1, 8, 0, 0)));
    EXPECT_TRUE(log.Contains("ERROR - Couldn't open archive file! --> ")) << testing::PrintToString(log.Texts());
    EXPECT_EQ(switchedOff, 1);
}
