// The record log files the CTD and INU receivers keep: names, rotation, flushing and what each
// feed's messages say, at which level.
#include "sensor_controller/sensors/ArchiveRecordLog.h"

#include "platform/Clock.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The texts stand in the order open failure, file opened, close without a file, write without a
// file. The open failure takes the path for %s and the error number for %d.
const ArchiveRecordLog::Texts kTexts = {
    {kLevelError, "open %s failed: %d"},
    "saving %s",
    {ArchiveRecordLog::kPlain, "close: no file\n"},
    "write: no file\n",
};

class ArchiveRecordLogTest : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    // The manual clock stands still at 18 July 2016, 14:30:05, so the names are predictable: the
    // stamp is 07182016_143005, month first.
    platform::ManualClock clock{platform::LocalTime{2016, 7, 1, 18, 14, 30, 5, 0}};
    // Declared after the clock it installs, so it is destroyed before that clock goes away.
    platform::ScopedTestClock useClock{clock};
    RecordingSink sink;
};

TEST_F(ArchiveRecordLogTest, ArrivalStampGoldenBytes)
{
    TimeTag arrival;
    arrival.SetDate(2016, 7, 18);
    arrival.SetTime(14, 30, 5, 250, 0);
    arrival.ComputeDayOfYear();
    const ArrivalStamp stamp = MakeArrivalStamp(0x3D0F, arrival);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &stamp, bytes.size());
    // The fields are little-endian: 0F 3D is 0x3D0F, E0 07 is 2016, then month 7 and day 18
    // (0x12). C8 00 is day 200 of the year, since a leap year has 182 days before July. After
    // 14:30:05 comes 0x0EE6B280, which is 250,000,000: the 250 ms in nanoseconds.
    const std::array<uint8_t, 16> expected = {0x0F, 0x3D, 0xE0, 0x07, 0x07, 0x12, 0xC8, 0x00,
                                              0x0E, 0x00, 0x1E, 0x05, 0x80, 0xB2, 0xE6, 0x0E};
    EXPECT_EQ(bytes, expected);
}

TEST_F(ArchiveRecordLogTest, FilesAreNamedForTheSecondAndNeverReplaced)
{
    ArchiveRecordLog log("CTD", kTexts, true);
    log.SetLogger(&sink);
    // Only the parent is made here, so that CreateFolder has the CTD folder left to add and
    // report.
    fs::create_directories(root.Path() / "D/DATA");
    ASSERT_TRUE(log.CreateFolder());
    EXPECT_TRUE(sink.Contains("Archive: Creating raw data folder: "));
    const uint8_t record[4] = {1, 2, 3, 4};
    ASSERT_TRUE(log.Open());
    const fs::path first = log.CurrentFileName();
    EXPECT_EQ(first, root.Path() / "D/DATA/CTD/CTD_07182016_143005.bin");
    EXPECT_TRUE(sink.Contains("saving " + first.string()));
    ASSERT_TRUE(log.Write(record));
    ASSERT_TRUE(log.Write(record));
    EXPECT_EQ(log.RecordsInFile(), 2u);
    // Flushed record by record: a reader sees them while the file is open.
    EXPECT_EQ(fs::file_size(first), 8u);
    ASSERT_TRUE(log.Close());
    EXPECT_EQ(log.RecordsInFile(), 0u);
    // The next file of the same second gets its own name.
    ASSERT_TRUE(log.Open());
    // The clock has not moved, so the stamp is the same and only the suffix _1 keeps the names
    // apart.
    EXPECT_EQ(fs::path(log.CurrentFileName()).filename(), "CTD_07182016_143005_1.bin");
    EXPECT_EQ(fs::file_size(first), 8u);
}

TEST_F(ArchiveRecordLogTest, UnflushedRecordsReachTheFileAtTheClose)
{
    fs::create_directories(root.Path() / "D/DATA/INU");
    ArchiveRecordLog log("INU", kTexts, false);
    ASSERT_TRUE(log.Open());
    const fs::path path = log.CurrentFileName();
    EXPECT_EQ(path.filename(), "INU_07182016_143005.bin");
    const uint8_t record[3] = {7, 8, 9};
    ASSERT_TRUE(log.Write(record));
    // The log was built with false as its last argument, so the three bytes are still buffered and
    // reach the file only at the close.
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_TRUE(log.Close());
    EXPECT_EQ(fs::file_size(path), 3u);
}

TEST_F(ArchiveRecordLogTest, FailuresAreSaidInTheFeedsWordsAndLevels)
{
    // No archive folder: the open fails.
    ArchiveRecordLog log("CTD", kTexts, true);
    log.SetLogger(&sink);
    EXPECT_FALSE(log.Open());
    EXPECT_FALSE(log.IsOpen());
    const uint8_t record[1] = {0};
    EXPECT_FALSE(log.Write(record));
    EXPECT_FALSE(log.Close());
    const auto entries = sink.Entries();
    // One message for each failed call, in call order: open, write, close.
    ASSERT_EQ(entries.size(), 3u);
    const std::string path = (root.Path() / "D/DATA/CTD/CTD_07182016_143005.bin").string();
    EXPECT_EQ(entries[0].text, "open " + path + " failed: 2");  // ENOENT
    EXPECT_EQ(entries[0].level, kLevelError);
    EXPECT_EQ(entries[1].text, "write: no file\n");
    // A message without a level of its own shows up in the sink as -1.
    EXPECT_EQ(entries[1].level, -1);
    EXPECT_EQ(entries[2].text, "close: no file\n");
    EXPECT_EQ(entries[2].level, -1);
}

}  // namespace
