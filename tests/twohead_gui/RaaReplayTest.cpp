// Replay: records come back as the head's lines with the wire's time convention, seeks land on
// record boundaries, damaged or mixed files are resynchronised on record ids, and headers
// beyond the record's limits are refused.
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/RaaReplay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the place of the display and keeps a few values of each line, so a test can tell which
// head and which second were shown.
struct Collected final : HeadLineSink {
    struct Seen {
        int head;
        TimeTag time;
        float az0;
        float range0;
    };
    // Lines may arrive on the replay thread while the test polls Count, so both take this lock. It
    // is mutable because Count is const.
    mutable std::mutex lock;
    std::vector<Seen> lines;
    void OnScanLine(int head, const ScanLineRecord& record, bool) override
    {
        std::lock_guard l(lock);
        lines.push_back({head, record.GetTimeTag(), record.CrossTrackAz(0), record.Range(0, 0)});
    }
    size_t Count() const
    {
        std::lock_guard l(lock);
        return lines.size();
    }
};

// Writes a file with the archive: `count` lines alternating head 1 and head 2 (head 1 first),
// one per second from 10:00:00, with the LOS counts cycling through `los`.
fs::path WriteFile(const fs::path& folder, int count, std::vector<uint16_t> los = {20}, uint8_t points = 2)
{
    RaaArchive archive(nullptr, nullptr);
    ArchiveSettings s;
    s.dataFolder = folder;
    // All the lines must land in one file: the longest run here is 100 lines, 99 seconds from
    // first to last, well below 600.
    s.fileLengthSeconds = 600;
    s.minFreeBytes = 0;
    archive.SetSettings(s);
    archive.SetArchiving(true);
    ScanLineRecord line;
    for (int k = 0; k < count; ++k) {
        FillLine(line, los[static_cast<size_t>(k) % los.size()], points,
                 WireTime(2026, 1, 31, 10, static_cast<uint8_t>(k / 60), static_cast<uint8_t>(k % 60)));
        archive.ArchiveLine(k % 2 == 0 ? 1 : 2, line);
    }
    // The file is closed before its path is handed out, so the tests open, copy or damage a
    // finished file.
    archive.CloseArchive(true);
    // The name comes from the time of the first line, so the path is right only when at least one
    // line was written.
    return folder / "20260131_100000.raa";
}

}  // namespace

TEST(RaaReplay, RecordsComeBackAsTheHeadsLines)
{
    TempDir dir;
    const fs::path file = WriteFile(dir.Path(), 4);
    ScanLineRecord live;
    // The expected values come from the same fill as the written lines. Only the time tag differs
    // from line to line, so this one line serves for all four records.
    FillLine(live, 20, 2, WireTime(2026, 1, 31, 10, 0, 0));

    // The replay thread is not started here; the test pulls each record itself.
    RaaReplay replay(nullptr, nullptr);
    ASSERT_EQ(replay.Open(file.string()), RaaReplay::OpenResult::Ok);
    EXPECT_EQ(replay.FileHeader().linesOfSight, 20);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto head = replay.ReadRaaRecord();
        ASSERT_TRUE(head);
        EXPECT_EQ(*head, k % 2 == 0 ? 1 : 2);
        const TimeTag t = replay.Record().GetTimeTag();
        EXPECT_EQ(t.GetYearField(), 126);  // back to the wire's convention
        EXPECT_EQ(t.GetMonthField(), 0);
        EXPECT_EQ(t.GetSecond(), k);
        const ScanLineRecord& r = replay.Record();
        // The first, one middle and the last of the 20 lines of sight, so a wrong stride or a
        // short read shows up.
        for (uint32_t i : {0u, 7u, 19u}) {
            EXPECT_EQ(r.CrossTrackAz(i), live.CrossTrackAz(i));
            EXPECT_EQ(r.Range(i, 1), live.Range(i, 1));
            EXPECT_EQ(r.Intensity(i, 1), live.Intensity(i, 1));
            EXPECT_EQ(r.Fwhm(i, 0), live.Fwhm(i, 0));
            EXPECT_FLOAT_EQ(r.TimeOffset(i), live.TimeOffset(i));
        }
        EXPECT_EQ(r.GetLineValues().gain, 5);
        EXPECT_NE(r.Z(19, 0), 0.0f);  // read-back lines get their coordinates with offsets
    }
    // A fifth read finds the end of the file and returns nothing. The bytes read then equal the
    // file size, which includes the 923 header bytes.
    EXPECT_FALSE(replay.ReadRaaRecord());
    EXPECT_EQ(replay.BytesRead(), fs::file_size(file));
}

TEST(RaaReplay, SeekToFiftyPercentOfAHundredRecordsLandsOnRecordFifty)
{
    TempDir dir;
    const fs::path file = WriteFile(dir.Path(), 100);
    Collected shown;
    RaaReplay replay(nullptr, &shown);
    ASSERT_EQ(replay.Open(file.string()), RaaReplay::OpenResult::Ok);
    // A record of 20 lines of sight with 2 points takes 49 + 20 * 34 = 729 bytes, so record 50
    // begins at 923 + 50 * 729 = 37373.
    const int64_t size = static_cast<int64_t>(raa::RecordSize(20, 2));
    struct Case {
        double percent;
        int64_t record;
    };
    // A percentage that falls inside a record goes down to its start: 99.5 gives record 99 and
    // 33.3 gives record 33. 100 is the position after the last record, the end of the file.
    for (const Case c : {Case{50, 50}, Case{0, 0}, Case{99.5, 99}, Case{100, 100}, Case{33.3, 33}}) {
        ASSERT_TRUE(replay.SeekReplay(c.percent));
        EXPECT_EQ(replay.Position(), 923 + c.record * size) << c.percent;
        EXPECT_EQ(replay.Mode(), kModePaused);
    }
    ASSERT_TRUE(replay.SeekReplay(50));
    const auto head = replay.ReadRaaRecord();
    ASSERT_TRUE(head);
    // Even records belong to head 1, and record k carries second k for k below 60.
    EXPECT_EQ(*head, 1);
    EXPECT_EQ(replay.Record().GetTimeTag().GetSecond(), 50);
    EXPECT_EQ(shown.lines.back().time.GetSecond(), 50);  // the seek shows where it landed
}

TEST(RaaReplay, RecordsOfAnotherSizeAndDamageAreResynchronised)
{
    TempDir dir;
    // Head 1 lines of 20 LOS, head 2 of 7: position arithmetic on the first record is wrong.
    const fs::path file = WriteFile(dir.Path(), 100, {20, 7});
    RaaReplay replay(nullptr, nullptr);
    ASSERT_EQ(replay.Open(file.string()), RaaReplay::OpenResult::Ok);
    // Records here are 729 and 287 bytes in turn, so a multiple of either size does not generally
    // fall on a record start.
    for (double percent : {10.0, 50.0, 77.0}) {
        ASSERT_TRUE(replay.SeekReplay(percent));
        const auto head = replay.ReadRaaRecord();
        ASSERT_TRUE(head);
        EXPECT_EQ(replay.Resyncs(), 0u);  // walked record by record, never mid-record
    }

    // Damage the middle of record 3 and its successor's id: the reader skips to record 5.
    replay.Close();
    const int64_t r20 = static_cast<int64_t>(raa::RecordSize(20, 2));
    const int64_t r7 = static_cast<int64_t>(raa::RecordSize(7, 2));
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // Record 3 begins at 923 + 2 * 1016 - 287 = 2668, so the junk starts at 2678 and leaves
        // its id and date intact. It runs 291 bytes, over the rest of record 3 and the first 14
        // bytes of record 4, whose id is lost.
        f.seekp(923 + 2 * (r20 + r7) - r7 + 10);  // inside record 3 (head 2)
        // 0x53 is also the low byte of head 1's record id 0x3D53, so a search that matched on one
        // byte alone would stop inside the junk.
        const std::string junk(r7 + 4, '\x53');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_EQ(replay.Open(file.string()), RaaReplay::OpenResult::Ok);
    std::vector<int> seconds;
    while (const auto head = replay.ReadRaaRecord())
        seconds.push_back(replay.Record().GetTimeTag().GetSecond());
    // Losing two records of 100 leaves 98; the bound allows one more to be lost while the reader
    // finds its place again.
    ASSERT_GE(seconds.size(), 97u);
    EXPECT_EQ(seconds[0], 0);
    EXPECT_EQ(seconds[1], 1);
    EXPECT_EQ(seconds[2], 2);
    EXPECT_EQ(seconds[3], 5);  // records 3 and 4 were damaged
    EXPECT_GE(replay.Resyncs(), 1u);
}

TEST(RaaReplay, HeadersBeyondTheLimitsAreRefused)
{
    TempDir dir;
    const fs::path file = WriteFile(dir.Path(), 2);
    struct Case {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Offsets 16 and 18 are the header's line-of-sight count, low byte first, and its point count:
    // 0xC5, 0x09 reads as 0x09C5 = 2501, one over the limit.
    const Case cases[] = {
        {18, {6}},            // P = 6
        {18, {0}},            // P = 0
        {16, {0xC5, 0x09}},   // L = 2501
        {16, {0, 0}},         // L = 0
        {0, {0x00, 0x00}},    // not an archive
    };
    for (const Case& c : cases) {
        const fs::path bad = dir.Path() / "bad.raa";
        // Each case starts from a fresh copy, so the damage of the case before is gone.
        fs::copy_file(file, bad, fs::copy_options::overwrite_existing);
        {
            // Opening for both reading and writing keeps the existing contents; opening for output
            // alone would empty the file.
            std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(c.offset));
            f.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        RaaReplay replay(nullptr, nullptr);
        EXPECT_EQ(replay.Open(bad.string()), RaaReplay::OpenResult::Invalid) << c.offset;
        EXPECT_FALSE(replay.IsOpen());
    }
    RaaReplay replay(nullptr, nullptr);
    EXPECT_EQ(replay.Open((dir.Path() / "missing.raa").string()), RaaReplay::OpenResult::CannotOpen);
    // The temporary stream is closed at the end of this statement, so the three bytes are on file
    // before Open looks. They are fewer than a header needs.
    std::ofstream(dir.Path() / "short.raa") << "RAA";
    EXPECT_EQ(replay.Open((dir.Path() / "short.raa").string()), RaaReplay::OpenResult::Invalid);
}

TEST(RaaReplay, TheReplayThreadPlaysToTheEndAndPauses)
{
    TempDir dir;
    const fs::path file = WriteFile(dir.Path(), 6);
    RecordingSink log;
    std::atomic<bool> debug{true};
    // Declared before the replay, so it is destroyed after it and the replay thread never calls a
    // sink that is gone.
    Collected shown;
    RaaReplay replay(&log, &shown, &debug);
    std::atomic<int> ended{0};
    // The handler is set before the thread starts, so the end of the file cannot come before it is
    // in place.
    replay.SetEndHandler([&] { ++ended; });
    ASSERT_TRUE(replay.StartThread());
    ASSERT_EQ(replay.Open(file.string()), RaaReplay::OpenResult::Ok);
    replay.SetMode(kModePlaying);
    ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }, 30s));
    EXPECT_EQ(shown.Count(), 6u);
    EXPECT_EQ(replay.Mode(), kModePaused);
    EXPECT_FALSE(replay.IsOpen());
    EXPECT_TRUE(log.Contains("Finished replaying file."));
    // The replay still exists here, so the lines are read under the lock. The guard is released
    // before the replay is destroyed, since locals go in reverse order.
    std::lock_guard l(shown.lock);
    for (size_t k = 0; k < shown.lines.size(); ++k)
        EXPECT_EQ(shown.lines[k].head, k % 2 == 0 ? 1 : 2);
}
