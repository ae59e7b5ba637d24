// Mirrolet's conversion of .raa archives into CSV, checked against the CSV computed from the
// archive's layout and the formulas in the test (MirroletTestFiles.h); the worker's jobs (stop,
// a new selection during a conversion); and the built program started with --raa.
#include "data_tools/ConversionWorker.h"
#include "data_tools/RaaToCsv.h"
#include "tests/data_tools/MirroletTestFiles.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace mirroletfiles;
using namespace std::chrono_literals;

namespace {

// Steps on by one character after a hit, so overlapping hits count too. The check on zero rows
// below needs that: its pattern both begins and ends with a newline, and two neighbouring hits
// share one.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Writes to the path that CsvPathFor derives from the archive, which the tests read back as
// csv/<name>.csv beside it. Without `stop` an empty function is passed on, and the conversion runs
// to the end of the archive.
mirrolet::ConversionResult Convert(const fs::path& raa, const mirrolet::RotationBoxes& boxes,
                                   std::function<bool()> stop = {})
{
    return mirrolet::ConvertRaa(raa, mirrolet::CsvPathFor(raa), boxes, stop);
}

// Boxes 0 and 1 are head 1's azimuth and elevation, 2 and 3 are head 2's. The values go in as
// typed text, so the tests also cover how that text is read as a number.
void SetRotations(mirrolet::RotationBoxes& boxes, const char* azA, const char* elA, const char* azB, const char* elB)
{
    boxes.SetText(0, azA);
    boxes.SetText(1, elA);
    boxes.SetText(2, azB);
    boxes.SetText(3, elB);
}

}  // namespace

TEST(MirroletCsv, EveryRecordIsConvertedAsTheArchiveAndTheFormulasGiveIt)
{
    TempDir dir;
    // 40 lines of sight with 3 returns make 120 rows per record. The counts 2 and 3 match the
    // lines of head 1 and head 2 added below.
    ArchiveBuilder archive(40, 3, 2, 3);
    // The times are not in order: the last record is dated before the others. The expected CSV
    // follows the archive's order, so a converter that sorted by time would fail here.
    archive.Line(1, WireTime(2026, 3, 14, 9, 26, 53, 589))
        .Line(2, WireTime(2026, 3, 14, 9, 26, 53, 590))
        .Line(2, WireTime(2026, 3, 14, 9, 26, 54, 7))
        .Line(1, WireTime(2026, 12, 31, 23, 59, 59, 999))
        .Line(2, WireTime(2026, 1, 1, 0, 0, 0, 0));
    const fs::path raa = archive.Save(dir.Path() / "20260314_092653.raa");
    mirrolet::RotationBoxes boxes;
    SetRotations(boxes, "10", "-5.5", " 2.5", "30");
    mirrolet::Progress progress;
    // The working directory belongs to the whole process, so a conversion that changed it would
    // upset relative paths elsewhere.
    const fs::path workingDirectory = fs::current_path();

    // Called directly because Convert has no parameter for the progress counters.
    const auto result = mirrolet::ConvertRaa(raa, mirrolet::CsvPathFor(raa), boxes, {}, &progress);

    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(result.message, "File Convertion Complete!");
    EXPECT_EQ(progress.records.load(), 5u);
    // The read counter has to reach the full file size, header included, not just the bytes of the
    // records.
    EXPECT_EQ(progress.bytesRead.load(), fs::file_size(raa));
    EXPECT_EQ(fs::current_path(), workingDirectory);
    const std::string csv = ReadText(dir.Path() / "csv" / "20260314_092653.csv");
    ExpectCsv(csv, ExpectedCsv(raa, {10, -5.5, 2.5, 30}));
    // The newlines on both sides keep the header's "Head A Scanline Cnt" line out of the count.
    EXPECT_EQ(Count(csv, "\nHead A\n"), 2u);
    EXPECT_EQ(Count(csv, "\nHead B\n"), 3u);
    // The stamp is month, day, year, then the time, then microseconds in six digits: 999 ms is
    // 999000000 ns, and divided by 1000 that prints as 999000.
    EXPECT_NE(csv.find("\nHead A\n12312026.235959::999000\nPulse Count Scanline,40\n"), std::string::npos);
}

TEST(MirroletCsv, EmptyRotationsLeaveOnlyTheHeadOffsets)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(12, 2).Lines(4).Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    // Text without a leading number reads as 0, the same as an empty box, so the expected CSV is
    // computed with the default rotations of zero.
    SetRotations(boxes, "", "not a number", "", "");
    ASSERT_TRUE(Convert(raa, boxes).ok);
    ExpectCsv(ReadText(dir.Path() / "csv" / "a.csv"), ExpectedCsv(raa));
}

TEST(MirroletCsv, LinesOfSightBeyondTheHeadersCountPrintZerosInEveryColumn)
{
    TempDir dir;
    ArchiveBuilder archive(5, 2);
    // The header promises 5 lines of sight. The first record has 7, two more than that, and the
    // second has 3, so it must end early without being padded to 5.
    archive.Line(1, WireTime(2026, 3, 14, 9, 0, 0), 7).Line(2, WireTime(2026, 3, 14, 9, 0, 1), 3);
    const fs::path raa = archive.Save(dir.Path() / "long.raa");
    mirrolet::RotationBoxes boxes;
    SetRotations(boxes, "4", "4", "4", "4");
    ASSERT_TRUE(Convert(raa, boxes).ok);
    const std::string csv = ReadText(dir.Path() / "csv" / "long.csv");
    ExpectCsv(csv, ExpectedCsv(raa, {4, 4, 4, 4}));
    // The printed count is the record's own, 7 or 3, not the header's 5.
    EXPECT_NE(csv.find("Pulse Count Scanline,7\n"), std::string::npos);
    EXPECT_NE(csv.find("Pulse Count Scanline,3\n"), std::string::npos);
    // The last three zeros are the global coordinates: neither the head's offset nor the 4 degree
    // rotation is applied to a line of sight that the header does not cover. With the offset, X
    // global would not be zero.
    const std::string zeroFirst = "0.00000, 0.00000, 0.00000, 0.00000, 0.000000,0.00000, 0, 0, 0.00000, 0.00000, "
                                  "0.00000, 0.00000, 0.00000, 0.00000\n";
    // From the second return on, the five fields of the line of sight are blanks, while range,
    // intensity, width and coordinates are still printed.
    const std::string zeroSecond = " ,  ,  ,  ,  , 0.00000, 0, 0, 0.00000, 0.00000, 0.00000, 0.00000, 0.00000, 0.00000\n";
    EXPECT_EQ(Count(csv, "\n" + zeroFirst + zeroSecond), 2u);  // LOS 5 and 6 of the first record
}

TEST(MirroletCsv, AHeaderOnlyArchiveGivesTheTwoHeadLineGroups)
{
    TempDir dir;
    // Without any Line call the file is the bare header. The counts 12 and 11 come from its
    // fields, so they are printed although no record follows.
    const fs::path raa = ArchiveBuilder(500, 2, 12, 11).Save(dir.Path() / "empty.raa");
    mirrolet::RotationBoxes boxes;
    ASSERT_TRUE(Convert(raa, boxes).ok);
    // Compared with literal text rather than ExpectedCsv, which pins the exact bytes: the 0X
    // prefix with lower-case digits, the spellings and the blank line closing both groups.
    EXPECT_EQ(ReadText(dir.Path() / "csv" / "empty.csv"),
              "sep=,\nID,0X3d47\nPacket,0X3d08\nVersion,1\nSubvesion,3\n\n"
              "AZ Start deg,-7.50\nAZ End deg,7.50\nPulses per Scanline,500\nPulses per LOS,2\n"
              "Head A Scanline Cnt,12\nHead B ScanlineCnt,11\n\n");
}

TEST(MirroletCsv, TheCsvIsTheSameInACommaDecimalLocale)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(20, 5).Lines(3).Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    SetRotations(boxes, "1.5", "-2.25", "0.5", "3");
    ASSERT_TRUE(Convert(raa, boxes).ok);
    // The reference is made and checked before the locale changes, so a difference afterwards can
    // come from the locale alone.
    const std::string plain = ReadText(dir.Path() / "csv" / "a.csv");
    ExpectCsv(plain, ExpectedCsv(raa, {1.5, -2.25, 0.5, 3}));

    if (const std::string why = commalocale::Use(); !why.empty())
        GTEST_SKIP() << why;
    // The boxes are read again under the comma locale, so this covers both parsing "1.5" and
    // printing numbers. The second run replaces the first run's CSV.
    const auto result = Convert(raa, boxes);
    // Restored ahead of the ASSERT, which leaves the test when it fails and would otherwise pass
    // the comma locale on to later tests.
    commalocale::Restore();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(ReadText(dir.Path() / "csv" / "a.csv"), plain);
}

TEST(MirroletCsv, AStopEndsTheCsvAfterAWholeBlock)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(30, 2).Lines(6).Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    int asked = 0;
    // The first two calls answer false and the third true. Two blocks are expected, which fits one
    // question ahead of each record.
    const auto result = Convert(raa, boxes, [&asked] { return ++asked > 2; });  // STOP while writing the 2nd
    ASSERT_TRUE(result.ok);
    // A stopped conversion still counts as ok and carries the usual completion text; `stopped` is
    // what tells the two apart.
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.message, "File Convertion Complete!");
    ExpectCsv(ReadText(dir.Path() / "csv" / "a.csv"), FirstBlocks(ExpectedCsv(raa), 2));
}

TEST(MirroletCsv, ARotationTypedDuringAConversionAppliesFromTheNextRecord)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(20, 2).Lines(4).Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    int asked = 0;
    // The operator types into head A's azimuth box while the first record is written.
    ASSERT_TRUE(Convert(raa, boxes, [&] {
                    // The second call falls between the first and second records. The heads
                    // alternate from head A, so among records 2 to 4 it is the third, head A's,
                    // that shows the 90 degrees.
                    if (++asked == 2)
                        boxes.SetText(0, "90");
                    return false;
                }).ok);
    // Rotations change coordinates but not the number of lines, so both expectations can be joined
    // at the same index. Here the first part has 13 head lines and one block of 4 + 40 + 1 lines,
    // so the turned lines are taken from index 58 on.
    auto expected = FirstBlocks(ExpectedCsv(raa), 1);
    const auto turned = ExpectedCsv(raa, {90, 0, 0, 0});
    expected.insert(expected.end(), turned.begin() + static_cast<long>(expected.size()), turned.end());
    ExpectCsv(ReadText(dir.Path() / "csv" / "a.csv"), expected);
}

TEST(MirroletCsv, ARecordWithAnotherIdIsSkippedToTheNextWholeRecord)
{
    TempDir dir;
    ArchiveBuilder archive(10, 2);
    archive.Line(1, WireTime(2026, 3, 14, 9, 0, 0));
    // The archive's length before the second record is added is the offset of that record's first
    // byte.
    const size_t damaged = archive.Bytes().size();
    archive.Line(2, WireTime(2026, 3, 14, 9, 0, 1)).Line(1, WireTime(2026, 3, 14, 9, 0, 2));
    // Has to happen before Save, which writes the bytes as they stand at that moment.
    archive.Bytes()[damaged] = 0x12;  // the second record's id
    const fs::path raa = archive.Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    const mirrolet::ConversionResult result = Convert(raa, boxes);
    ASSERT_TRUE(result.ok);
    const std::string csv = ReadText(dir.Path() / "csv" / "a.csv");
    EXPECT_EQ(Count(csv, "Pulse Count Scanline,10\n"), 2u);
    // The damaged record is the only one from head B, so two Head A blocks show that conversion
    // resumed at the third record and did not end at the damage.
    EXPECT_EQ(Count(csv, "\nHead A\n"), 2u);  // the first and the third record
    // The skip is reported with where it happened, and the completion says records are missing.
    ASSERT_EQ(result.skipped.size(), 1u);
    // rfind with position 0 matches at the start of the string or not at all, so this is a prefix
    // test. The text after " of " is left unchecked.
    EXPECT_EQ(result.skipped[0].rfind("Skipped a damaged record: no record at byte " + std::to_string(damaged) + " of ", 0),
              0u)
        << result.skipped[0];
    EXPECT_EQ(result.message, std::string(mirrolet::kTextComplete) + " (1 damaged stretch skipped; see below)");
}

TEST(MirroletCsv, AnUndamagedArchiveReportsNoSkip)
{
    TempDir dir;
    ArchiveBuilder archive(10, 2);
    archive.Line(1, WireTime(2026, 3, 14, 9, 0, 0)).Line(2, WireTime(2026, 3, 14, 9, 0, 1));
    const fs::path raa = archive.Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    const mirrolet::ConversionResult result = Convert(raa, boxes);
    ASSERT_TRUE(result.ok);
    // The counterpart to the damaged archive: the completion text must stand bare, without the
    // note on skipped stretches.
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_EQ(result.message, mirrolet::kTextComplete);
}

TEST(MirroletCsv, AReadOnlyArchiveIsConverted)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(10, 1).Lines(2).Save(dir.Path() / "a.raa");
    // The folder keeps its write permission, so the CSV can still be made. A converter that opened
    // the archive for writing as well would fail here, unless run as root.
    fs::permissions(raa, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    mirrolet::RotationBoxes boxes;
    EXPECT_TRUE(Convert(raa, boxes).ok);
    ExpectCsv(ReadText(dir.Path() / "csv" / "a.csv"), ExpectedCsv(raa));
}

struct RefusedFile {
    const char* name;
    size_t offset;  // a header byte changed, or the file's new length when `truncate`
    // Written over the header from `offset` on; left empty for the truncating case, which does not
    // use it.
    std::vector<uint8_t> bytes;
    bool truncate;
    // Compared as a prefix, so a case may leave off the end of the message.
    const char* message;
};

class MirroletRefusals : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(MirroletRefusals, ComeWithAMessageAndNoCsv)
{
    const RefusedFile& c = GetParam();
    TempDir dir;
    // Valid until one case alters it. The field a case leaves alone therefore shows up in its
    // message as 500 lines of sight or 2 returns.
    ArchiveBuilder archive(500, 2);
    archive.Lines(2);
    if (c.truncate)
        archive.Bytes().resize(c.offset);
    else
        std::copy(c.bytes.begin(), c.bytes.end(), archive.Bytes().begin() + static_cast<long>(c.offset));
    const fs::path raa = archive.Save(dir.Path() / "a.raa");
    const fs::path csv = mirrolet::CsvPathFor(raa);
    mirrolet::RotationBoxes boxes;
    const auto result = Convert(raa, boxes);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
    // The header has to be judged before the output file is created, or a refused archive would
    // leave an empty CSV behind.
    EXPECT_FALSE(fs::exists(csv));
}

// Offset 18 holds the returns and offset 16 the lines of sight, low byte first: C5 09 is 0x09C5,
// or 2501, one above the limit of 2500. In the same way 6 is one above 5 returns, and 922 bytes is
// one short of the header. The lambda turns `name` into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Headers, MirroletRefusals,
    ::testing::Values(
        RefusedFile{"SixReturnsPerLos", 18, {6}, false,
                    "ERROR - RAA HEADER REFUSED: 6 returns per LOS and 500 LOS per scan line (1 to 5 and 1 to 2500"},
        RefusedFile{"NoReturns", 18, {0}, false, "ERROR - RAA HEADER REFUSED: 0 returns per LOS"},
        RefusedFile{"TooManyLinesOfSight", 16, {0xC5, 0x09}, false,
                    "ERROR - RAA HEADER REFUSED: 2 returns per LOS and 2501 LOS per scan line"},
        RefusedFile{"NoLinesOfSight", 16, {0, 0}, false, "ERROR - RAA HEADER REFUSED: 2 returns per LOS and 0 LOS"},
        RefusedFile{"AnotherFileId", 0, {0x48}, false, "ERROR - NOT AN RAA FILE"},
        RefusedFile{"AnotherPacketId", 2, {0x09}, false, "ERROR - NOT AN RAA FILE"},
        RefusedFile{"ShorterThanAHeader", 922, {}, true, "ERROR - NOT AN RAA FILE: shorter than the 923-byte header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirroletCsv, AMissingArchiveIsNamedAndNoCsvMade)
{
    TempDir dir;
    mirrolet::RotationBoxes boxes;
    const auto result = Convert(dir.Path() / "gone.raa", boxes);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "ERROR - COULDN'T OPEN SELECTED FILE");
    // The archive must be opened before the CSV is created, so a wrong path leaves no empty
    // output.
    EXPECT_FALSE(fs::exists(dir.Path() / "csv" / "gone.csv"));
}

TEST(MirroletCsv, ACsvFolderThatCannotBeMadeStopsTheConversion)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(10, 1).Lines(1).Save(dir.Path() / "in" / "a.raa");
    // A plain file takes the name the folder needs. The temporary stream closes at the end of this
    // statement, so the file is in place before the conversion starts. Save above has already made
    // "in".
    std::ofstream(dir.Path() / "in" / "csv") << "a file where the folder would be";
    mirrolet::RotationBoxes boxes;
    const fs::path workingDirectory = fs::current_path();
    const auto result = Convert(raa, boxes);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message.rfind("ERROR - Cannot create directory " + (dir.Path() / "in" / "csv").string(), 0), 0u)
        << result.message;
    EXPECT_EQ(fs::current_path(), workingDirectory);
}

TEST(MirroletCsv, AFolderWithoutWriteAccessIsNamedAsSuch)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "access rights do not hold for root";
    TempDir dir;
    mirrolet::RotationBoxes boxes;
    const fs::path workingDirectory = fs::current_path();
    const fs::path locked = dir.Path() / "locked";
    const fs::path raa = ArchiveBuilder(10, 1).Lines(1).Save(locked / "b.raa");
    // Read and search rights remain, so the archive can still be opened; without write permission
    // no csv folder can be added beside it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = Convert(raa, boxes);
    // Given back before the checks, since deleting what the folder holds needs write permission on
    // it.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "ERROR - Access denied, cannot create directory!");
    EXPECT_EQ(fs::current_path(), workingDirectory);
}

TEST(MirroletCsv, ACsvThatCannotBeWrittenIsAFailureNotACompletion)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full to stand for a full disk";
    TempDir dir;
    const fs::path raa = ArchiveBuilder(100, 2).Lines(4).Save(dir.Path() / "a.raa");
    mirrolet::RotationBoxes boxes;
    // The output path is passed directly, since /dev/full opens normally and then refuses the data
    // written to it. With buffered output such an error may not surface until a flush or the
    // close.
    const auto result = mirrolet::ConvertRaa(raa, "/dev/full", boxes, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "ERROR - WRITING THE CSV FILE FAILED: /dev/full");
}

TEST(MirroletCsv, TheCsvTakesTheArchivesNameWithItsExtensionReplaced)
{
    // Only the last extension is replaced, whatever its case, so a.b.raa becomes a.b.csv.
    const std::pair<const char*, const char*> cases[] = {
        {"/data/job/20260314_092653_t.raa", "/data/job/csv/20260314_092653_t.csv"},
        {"/data/job/x.raa", "/data/job/csv/x.csv"},
        {"/data/job/X.RAA", "/data/job/csv/X.csv"},
        {"/data/job/archive", "/data/job/csv/archive.csv"},  // no extension: nothing of the name is lost
        {"/data/job/a.b.raa", "/data/job/csv/a.b.csv"},
        {"/data/job/ab", "/data/job/csv/ab.csv"},
    };
    for (const auto& [raa, csv] : cases)
        EXPECT_EQ(mirrolet::CsvPathFor(raa), fs::path(csv)) << raa;
}

TEST(MirroletCsv, RotationBoxesReadTheLeadingNumberOfTheirFirstNineCharacters)
{
    // Reading stops at the first character that does not fit, so "1,5" gives 1. "1.00000019" is
    // cut to "1.0000001"; uncut it would round to the next float up, so the exact comparison
    // proves the cut. Infinity, NaN and the overflowing 1e99 give 0 rather than reach the
    // coordinates.
    const std::pair<const char*, float> cases[] = {
        {"", 0.0f},           {"abc", 0.0f},         {"12.5", 12.5f},     {" -3", -3.0f},      {"+2", 2.0f},
        {"1.5e1", 15.0f},     {"7deg", 7.0f},        {"1,5", 1.0f},       {".5", 0.5f},        {"-.25", -0.25f},
        {"123456789012", 123456789.0f},              {"1.00000019", 1.0000001f},               {"inf", 0.0f},
        {"nan", 0.0f},        {"-", 0.0f},           {"1e99", 0.0f},      {"\t4", 4.0f},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(mirrolet::RotationFromText(text), value) << '"' << text << '"';

    mirrolet::RotationBoxes boxes;
    SetRotations(boxes, "1", "2", "3", "4");
    EXPECT_EQ(boxes.ForHead(1).azimuthDeg, 1.0f);
    EXPECT_EQ(boxes.ForHead(1).elevationDeg, 2.0f);
    EXPECT_EQ(boxes.ForHead(2).azimuthDeg, 3.0f);
    EXPECT_EQ(boxes.ForHead(2).elevationDeg, 4.0f);
}

TEST(MirroletCsv, GlobalPointsTurnAboutZThenXAndTakeTheHeadsOffset)
{
    // A point 1 m straight ahead, turned 90 degrees in azimuth, lies along -X; turned 90 in
    // elevation it lies along -Z.
    const mirrolet::Point ahead = mirrolet::LocalPoint(0, 0, 0, 0, 1.0f);
    EXPECT_FLOAT_EQ(ahead.y, 1.0f);
    // The turn gives x = 0 * cos 90 - 1 * sin 90 = -1 and y = 0; head A's offsets of -0.012224,
    // -0.062005 and 0.120282 are then added.
    const mirrolet::Point a = mirrolet::HeadToGlobal(1, {90, 0})(ahead);
    EXPECT_NEAR(a.x, -1.0 - 0.012224, 1e-6);
    EXPECT_NEAR(a.y, -0.062005, 1e-6);
    EXPECT_NEAR(a.z, 0.120282, 1e-6);
    // The elevation turn takes y = 1 to z = -1. Head B negates x and z before its offset, so z
    // becomes 1 - 0.120282 = 0.879718.
    const mirrolet::Point b = mirrolet::HeadToGlobal(2, {0, 90})(ahead);
    EXPECT_NEAR(b.x, 0.012224, 1e-6);
    EXPECT_NEAR(b.y, -0.062005, 1e-6);
    EXPECT_NEAR(b.z, 1.0 - 0.120282, 1e-6);  // head B is mirrored in Z
    // At 45 degrees the tangent is 1 and the divisor sqrt(2), so a range of sqrt(2) gives x = y =
    // 1. The offsets then shift x to 1.5 and z to -0.25.
    const mirrolet::Point side = mirrolet::LocalPoint(45, 0, 0.5f, -0.25f, std::sqrt(2.0f));
    EXPECT_NEAR(side.x, 1.5, 1e-6);
    EXPECT_NEAR(side.y, 1.0, 1e-6);
    EXPECT_NEAR(side.z, -0.25, 1e-6);
}

// The worker: each conversion a job on its own thread, stopped and joined before the next.
struct WorkerFixture : ::testing::Test {
    // Enough records that a job on `big` can be caught midway, with 400 rows in every record.
    static constexpr int kLines = 300;
    TempDir dir;
    mirrolet::RotationBoxes boxes;
    fs::path big;
    fs::path small;
    // Atomic because the callback that raises it may run on the job's thread while the test runs
    // on its own.
    std::atomic<int> changes{0};

    void SetUp() override
    {
        big = ArchiveBuilder(200, 2).Lines(kLines).Save(dir.Path() / "big.raa");
        small = ArchiveBuilder(10, 3).Lines(3).Save(dir.Path() / "small.raa");
    }
};

TEST_F(WorkerFixture, StopEndsTheJobAfterAWholeBlockAndSaysItIsComplete)
{
    mirrolet::ConversionWorker worker(boxes, [this] { ++changes; });
    ASSERT_TRUE(worker.Start(big));
    EXPECT_EQ(worker.CurrentStatus().text, "Converting File...");
    EXPECT_EQ(worker.CurrentStatus().csv, dir.Path() / "csv" / "big.csv");
    // Each record is a third of a percent of the file: past five the bar has moved.
    ASSERT_TRUE(WaitUntil([&] { return worker.RecordsWritten() >= 5; }, 60s));
    // Stop asks the job to end and Join waits until it has; status, counters and CSV are compared
    // after that, when they no longer change.
    worker.Stop();
    worker.Join();
    const auto status = worker.CurrentStatus();
    EXPECT_EQ(status.state, mirrolet::ConversionWorker::State::Done);
    EXPECT_EQ(status.text, "File Convertion Complete!");
    EXPECT_TRUE(status.stopped);
    // Stop itself adds no notification: the end of the job is reported once, stopped or not.
    EXPECT_EQ(changes.load(), 2);  // started, ended
    const std::string partial = ReadText(dir.Path() / "csv" / "big.csv");
    ExpectCsv(partial, FirstBlocks(ExpectedCsv(big), worker.RecordsWritten()));
    // Shows that the stop came before the end of the archive; a finished job would make the checks
    // on the partial CSV meaningless.
    EXPECT_LT(worker.RecordsWritten(), static_cast<uint64_t>(kLines));
    EXPECT_GT(worker.Percent(), 0);
    EXPECT_LT(worker.Percent(), 100);
    worker.Stop();  // nothing running: the progress falls back
    EXPECT_EQ(worker.Percent(), 0);
}

TEST_F(WorkerFixture, ANewSelectionStopsTheRunningJobAndConvertsTheNewFileFromItsStart)
{
    mirrolet::ConversionWorker worker(boxes);
    ASSERT_TRUE(worker.Start(big));
    // Waits for a written record, so that the new selection really interrupts a conversion under
    // way.
    ASSERT_TRUE(WaitUntil([&] { return worker.RecordsWritten() >= 1; }, 60s));
    ASSERT_TRUE(worker.Start(small));
    // The first job has ended (joined) before the second began: its CSV stops after a block.
    const std::string bigPartial = ReadText(dir.Path() / "csv" / "big.csv");
    worker.Join();
    EXPECT_EQ(worker.CurrentStatus().text, "File Convertion Complete!");
    EXPECT_EQ(worker.CurrentStatus().input, small);
    ExpectCsv(ReadText(dir.Path() / "csv" / "small.csv"), ExpectedCsv(small));
    // Counted from the file, because RecordsWritten now belongs to the job for `small`.
    const size_t blocks = Count(bigPartial, "Pulse Count Scanline,");
    EXPECT_LT(blocks, static_cast<size_t>(kLines));
    EXPECT_EQ(ReadText(dir.Path() / "csv" / "big.csv"), bigPartial);  // nothing more was written to it
    ExpectCsv(bigPartial, FirstBlocks(ExpectedCsv(big), blocks));

    // The same file chosen again during its conversion is written anew from its beginning.
    ASSERT_TRUE(worker.Start(big));
    ASSERT_TRUE(WaitUntil([&] { return worker.RecordsWritten() >= 2; }, 60s));
    ASSERT_TRUE(worker.Start(big));
    worker.Join();
    // The status describes the latest job, so the interrupted run before it must leave no trace
    // here.
    EXPECT_FALSE(worker.CurrentStatus().stopped);
    EXPECT_EQ(worker.Percent(), 100);
    ExpectCsv(ReadText(dir.Path() / "csv" / "big.csv"), ExpectedCsv(big));
}

TEST_F(WorkerFixture, AFailedJobLeavesTheWorkerReadyForTheNext)
{
    mirrolet::ConversionWorker worker(boxes);
    // Start succeeds even for a missing archive: the file is opened within the job, and the
    // failure is seen in the status after Join.
    ASSERT_TRUE(worker.Start(dir.Path() / "gone.raa"));
    worker.Join();
    EXPECT_EQ(worker.CurrentStatus().state, mirrolet::ConversionWorker::State::Failed);
    EXPECT_EQ(worker.CurrentStatus().text, "ERROR - COULDN'T OPEN SELECTED FILE");
    ASSERT_TRUE(worker.Start(small));
    worker.Join();
    EXPECT_EQ(worker.CurrentStatus().state, mirrolet::ConversionWorker::State::Done);
    // The failed job is counted as well.
    EXPECT_EQ(worker.CurrentStatus().jobs, 2u);
}

TEST_F(WorkerFixture, ClosingDuringAConversionEndsTheJobBetweenTwoScanLines)
{
    {
        // The inner scope destroys the worker in mid-conversion without Stop or Join, so its
        // destructor must end the job and wait before the CSV is read.
        mirrolet::ConversionWorker worker(boxes);
        ASSERT_TRUE(worker.Start(big));
        ASSERT_TRUE(WaitUntil([&] { return worker.RecordsWritten() >= 1; }, 60s));
    }
    const std::string csv = ReadText(dir.Path() / "csv" / "big.csv");
    // The block count is taken from the text itself. A block cut off in its rows would still be
    // counted by its heading, and the comparison would then fail on the number of lines.
    ExpectCsv(csv, FirstBlocks(ExpectedCsv(big), Count(csv, "Pulse Count Scanline,")));
}

// The built program, started as an operator starts it with an archive on the command line.
TEST(MirroletProgram, TheArchiveOnTheCommandLineIsConverted)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(25, 2).Lines(6).Save(dir.Path() / "20260314_092653.raa");
    const fs::path csv = dir.Path() / "csv" / "20260314_092653.csv";
    const auto expected = ExpectedCsv(raa);
    // The newline of the last row and the blank line closing a block. The sixth heading alone
    // shows that the block has begun, not that its rows are written. Until the CSV exists ReadText
    // returns an empty string, so polling early does no harm.
    const std::string ending = "\n\n";
    ChildProcess mirrolet(MIRROLET_PATH);
    // Qt's offscreen platform lets the program run without a display.
    mirrolet.SetEnvironment("QT_QPA_PLATFORM", "offscreen");
    mirrolet.SetArguments({"--raa", raa.string()});
    ASSERT_TRUE(mirrolet.Start());
    // Done when the CSV holds all six blocks (the program stays open for the next file).
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadText(csv), "Pulse Count Scanline,") == 6 &&
                                       ReadText(csv).ends_with(ending); }, 60s))
        << mirrolet.Output();
    ExpectCsv(ReadText(csv), expected);
    mirrolet.Signal(SIGTERM);
    // Any exit status will do; what counts is that the program ends within 30 seconds of the
    // signal.
    EXPECT_TRUE(mirrolet.WaitForExit(30s).has_value());
}

TEST(MirroletProgram, AnUnknownOptionGivesTheUsage)
{
    ChildProcess mirrolet(MIRROLET_PATH);
    mirrolet.SetEnvironment("QT_QPA_PLATFORM", "offscreen");
    mirrolet.SetArguments({"--csv", "x"});
    ASSERT_TRUE(mirrolet.Start());
    // Bad arguments must end the program by itself with status 2, without a signal.
    EXPECT_EQ(mirrolet.WaitForExit(30s), 2);
    EXPECT_NE(mirrolet.Output().find("USAGE: Mirrolet [--raa <archive.raa>]"), std::string::npos);
}
