// Fenwel's geometry, distances and record log, without the dialog.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "target_check/RecordLog.h"
#include "target_check/TargetCheck.h"
#include "tests/support/TempDir.h"

using namespace fenwel;

namespace {

// Builds readings in which all four targets have the same range. The angles are not set, and the
// tests rely on them being zero, so that the four points fall together. Values are stored as in
// the dialog: three per target, then the range offset at index 12.
TargetReadings FlatReadings(double range, double offset = 0.0)
{
    TargetReadings r;
    for (int t = 0; t < kTargets; ++t)
        r.values[static_cast<size_t>(3 * t + 2)] = range;
    r.values[12] = offset;
    return r;
}

// Reads the file anew at each call, so a test can compare the log while it is still open with the
// log after it was finished.
std::string ReadLogText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(TargetGeometry, ZeroAnglesLookStraightOutOfTheWindow)
{
    // tan 45 degrees is a hair under 1 in double precision: X and Z are 0 to within 1e-15.
    const TargetPoint p = ComputeTargetPoint(0, 0, 3.0);
    EXPECT_NEAR(p.x, 0.0, 1e-15);
    // Three metres straight ahead is 3.0 on the Y axis; the mirrors add nothing to it at zero
    // angles.
    EXPECT_DOUBLE_EQ(p.y, 3.0);
    EXPECT_NEAR(p.z, 0.0, 1e-15);
}

TEST(TargetGeometry, AzimuthTurnsTowardsXAndElevationTowardsZ)
{
    // Far away the mirrors' few centimetres vanish and the ray's direction shows.
    struct Case { double az, el, x, y, z; };
    // For an azimuth of 10 degrees the direction is x = sin 10 = 0.1736 and y = cos 10 = 0.9848.
    // The case of -20 degrees makes sure that the sign of the azimuth reaches x.
    for (const Case& c : {Case{10, 0, std::sin(10 * M_PI / 180), std::cos(10 * M_PI / 180), 0},
                          Case{0, 10, 0, std::cos(10 * M_PI / 180), std::sin(10 * M_PI / 180)},
                          Case{-20, 0, -std::sin(20 * M_PI / 180), std::cos(20 * M_PI / 180), 0}}) {
        const TargetPoint p = ComputeTargetPoint(c.az, c.el, 1000.0);
        // Dividing by the range of 1000 m leaves the direction alone. The tolerance of 2e-4
        // corresponds to 0.2 m at that distance, more than the mirrors' shift.
        EXPECT_NEAR(p.x / 1000.0, c.x, 2e-4) << c.az << " " << c.el;
        EXPECT_NEAR(p.y / 1000.0, c.y, 2e-4) << c.az << " " << c.el;
        EXPECT_NEAR(p.z / 1000.0, c.z, 2e-4) << c.az << " " << c.el;
    }
}

// In every build type: an optimiser that drops the rounding shows here in the release build.
TEST(TargetGeometry, CoordinatesAreKeptAtSinglePrecision)
{
    // Angles of both signs and ranges with several decimals, so that an unrounded double would
    // hardly ever happen to be a float value as well.
    struct Case { double az, el, range; };
    for (const Case& c : {Case{7.1234, -3.4567, 4.321}, Case{-12.5, 6.25, 3.01}, Case{0.1, 0.2, 2.999},
                          Case{19.75, -14.3, 11.111}}) {
        SCOPED_TRACE(testing::Message() << c.az << " " << c.el << " " << c.range);
        const TargetPoint p = ComputeTargetPoint(c.az, c.el, c.range);
        for (const double v : {p.x, p.y, p.z}) {
            // A value that was rounded to float survives the trip to float and back unchanged; one
            // that still carries double precision does not.
            EXPECT_EQ(v, static_cast<double>(static_cast<float>(v)));
            // Zero would pass the check above without any rounding, so it must not occur here.
            EXPECT_NE(v, 0.0);
        }
    }
}

// All readings are equal, so every distance is zero and each difference is 0 minus the reference,
// for example 0 - 3.6020 = -3.6020.
TEST(TargetCheck, CoincidentPointsShowZeroDistancesAndTheNegatedReferences)
{
    const TargetCheckResult r = Calculate(FlatReadings(3.0));
    for (const TargetPoint& p : r.points) {
        EXPECT_NEAR(p.x, 0.0, 1e-15);
        // Exact equality is possible here because 3.0 has an exact float value.
        EXPECT_EQ(p.y, 3.0);
        EXPECT_NEAR(p.z, 0.0, 1e-15);
    }
    // The order is that of the pairs: 106-108, 108-102, 102-100, 100-106, then the diagonals
    // 106-102 and 108-100.
    const char* expected[] = {"-3.6000", "-3.6020", "-3.5991", "-3.6000", "-5.0933", "-5.0898"};
    for (size_t i = 0; i < 6; ++i) {
        // The leading blank is part of the result: numbers are padded to seven characters, so that
        // positive and negative ones line up.
        EXPECT_EQ(FormatResult(r.distances[i]), " 0.0000");
        EXPECT_EQ(FormatResult(r.differences[i]), expected[i]);
    }
}

// The offset is added to each range before the geometry is computed: 3.0 + 0.01 gives points at
// 3.01 m along each ray.
TEST(TargetCheck, TheRangeOffsetMovesEveryPointAlongItsRay)
{
    TargetReadings readings = FlatReadings(3.0, 0.01);
    readings.values[0] = 12.5;   // 106 azimuth
    // Index 4 is 3 x 1 + 1: target 1, which is 108, and its second value, the elevation.
    readings.values[4] = -6.25;  // 108 elevation
    const TargetCheckResult r = Calculate(readings);
    const TargetPoint p106 = ComputeTargetPoint(12.5, 0, 3.01);
    const TargetPoint p108 = ComputeTargetPoint(0, -6.25, 3.01);
    EXPECT_EQ(r.points[T106].x, p106.x);
    EXPECT_EQ(r.points[T106].y, p106.y);
    EXPECT_EQ(r.points[T108].z, p108.z);
    // The angles of 102 stay at zero, so its Y is the corrected range itself. It is compared with
    // the float 3.01f because coordinates are rounded to single precision; the double 3.01 would
    // not be equal.
    EXPECT_EQ(r.points[T102].y, 3.01f);
    const double top = std::hypot(p106.x - p108.x, p106.y - p108.y, p106.z - p108.z);
    EXPECT_DOUBLE_EQ(r.distances[0], top);
    // The sign convention is measured minus surveyed: a pair that lies too far apart gives a
    // positive difference.
    EXPECT_DOUBLE_EQ(r.differences[0], top - 3.6);
}

TEST(TargetCheck, FieldTextsAndResultsReadAndPrintTheSameInEveryLocale)
{
    struct Case { const char* text; double value; };
    // Reading skips leading blanks, accepts a sign and stops at the unit. Text without a number
    // gives 0, and so does "nan", which the standard C conversion would accept as a number and
    // which would then spoil every result.
    for (const Case& c : {Case{"12.3456 deg", 12.3456}, Case{"-0.5000 m", -0.5}, Case{"  3 m", 3.0},
                          Case{"+1.25", 1.25}, Case{"deg", 0.0}, Case{"", 0.0}, Case{"nan", 0.0}})
        EXPECT_EQ(LeadingNumber(c.text), c.value) << c.text;
    EXPECT_EQ(FormatResult(3.60004), " 3.6000");
    // Nine characters where seven are the minimum: the width pads short numbers and never shortens
    // long ones.
    EXPECT_EQ(FormatResult(-123.45678), "-123.4568");
    // The second argument is the number of decimals and the third the least width: 0.01 with 4 and
    // 6 just fills "0.0100".
    EXPECT_EQ(FixedWidth(0.01, 4, 6), "0.0100");
    EXPECT_EQ(FixedWidth(12345.5, 4, 8), "12345.5000");  // wider numbers are not cut
}

TEST(RecordLog, TimeStampsAreZeroFilled)
{
    // The day is the fourth value, 5, and the third does not appear in the stamp. Each part has a
    // fixed width, 12 milliseconds becoming 012, so stamps sort as text in order of time.
    const platform::LocalTime t{2026, 1, 1, 5, 7, 8, 9, 12};
    EXPECT_EQ(LogTimeStamp(t), "20260105_070809_012");
    EXPECT_EQ(ShortLogTimeStamp(t), "20260105_070809");
}

TEST(RecordLog, ARecordIsLaidOutLikeTheTargetField)
{
    RecordContent content;
    content.readings = FlatReadings(3.0, 0.01);
    // Points and differences are filled in by hand, so this test depends only on the layout and
    // not on the geometry.
    for (TargetPoint& p : content.result.points)
        p = {0.0, 3.0, 0.0};
    // The distances are left at their initial zero, which makes each difference the negated
    // reference, as a real calculation would.
    for (size_t i = 0; i < kPairs.size(); ++i)
        content.result.differences[i] = -kPairs[i].referenceM;
    // A Windows line end in the notes must come out as a single line break, with the next line
    // indented by 13 blanks to stand under the first.
    content.notes = "first line\r\nsecond line";
    const std::string record = FormatRecord(content, "20261213_101010_001");
    // The block is drawn as the board is seen: 108 and 106 on top, 102 and 100 below, with the
    // distances of the diagonals and the sides between them. The sensor was not named, so its line
    // says "<not set>".
    const std::string expected =
        "\n"
        "--------------------------------------------------\n"
        "RECORD_ENTRY 20261213_101010_001\n"
        "SENSOR_ID    <not set>\n"
        "RANGE_OFFSET 0.0100\n"
        "\n"
        "MISC_NOTES   first line\n"
        "             second line\n"
        "\n"
        "AZ   T108   0.0000                   T106   0.0000\n"
        "EL   T108   0.0000                   T106   0.0000\n"
        "RG   T108   3.0000   DIST   0.0000   T106   3.0000\n"
        "X    T108   0.0000   TDEL  -3.6000   T106   0.0000\n"
        "Y    T108   3.0000                   T106   3.0000\n"
        "Z    T108   0.0000                   T106   0.0000\n"
        "\n\n"
        "             DIST   0.0000      DIST   0.0000\n"
        "             TDEL  -5.0898      TDEL  -5.0933\n"
        "\n\n"
        "     DIST   0.0000                   DIST   0.0000\n"
        "     TDEL  -3.6020                   TDEL  -3.6000\n"
        "\n\n"
        "AZ   T102   0.0000                   T100   0.0000\n"
        "EL   T102   0.0000                   T100   0.0000\n"
        "RG   T102   3.0000   DIST   0.0000   T100   3.0000\n"
        "X    T102   0.0000   TDEL  -3.5991   T100   0.0000\n"
        "Y    T102   3.0000                   T100   3.0000\n"
        "Z    T102   0.0000                   T100   0.0000\n";
    EXPECT_EQ(record, expected);

    content.notes.clear();
    content.sensorId = "QX-0042";
    const std::string plain = FormatRecord(content, "x");
    EXPECT_NE(plain.find("SENSOR_ID    QX-0042\nRANGE_OFFSET 0.0100\n\nMISC_NOTES   <none>\nAZ   T108"), std::string::npos);
}

// Every value in its own place: each target's readings and point beside its name, and each of
// the six distances and differences beside the pair it belongs to (a swap of the diagonals, the
// sides or two targets shows).
TEST(RecordLog, EachValueStandsAtItsTargetAndPair)
{
    RecordContent content;
    for (int t = 0; t < kTargets; ++t) {
        // Tens tell the target and decimals the reading: 106 has 10.1, 10.2 and 10.3, while 100,
        // the fourth target, has 40.1, 40.2 and 40.3. No number occurs twice, so a misplaced one
        // can be traced to its source.
        const double base = 10.0 * (t + 1);
        content.readings.values[static_cast<size_t>(3 * t)] = base + 0.1;
        content.readings.values[static_cast<size_t>(3 * t + 1)] = base + 0.2;
        content.readings.values[static_cast<size_t>(3 * t + 2)] = base + 0.3;
        content.result.points[static_cast<size_t>(t)] = {t + 1.01, t + 1.02, t + 1.03};
    }
    content.readings.values[12] = 0.02;
    // Pair i gets the distance 5.5 + i and the difference -1.25 x (i + 1). The last pair, 108 to
    // 100, therefore shows 10.5000 and -7.5000.
    for (size_t i = 0; i < kPairs.size(); ++i) {
        content.result.distances[i] = 5.5 + static_cast<double>(i);
        content.result.differences[i] = -1.25 * static_cast<double>(i + 1);
    }
    const std::string record = FormatRecord(content, "20261213_101010_002");
    const std::string targets =
        "AZ   T108  20.1000                   T106  10.1000\n"
        "EL   T108  20.2000                   T106  10.2000\n"
        "RG   T108  20.3000   DIST   5.5000   T106  10.3000\n"
        "X    T108   2.0100   TDEL  -1.2500   T106   1.0100\n"
        "Y    T108   2.0200                   T106   1.0200\n"
        "Z    T108   2.0300                   T106   1.0300\n"
        "\n\n"
        "             DIST  10.5000      DIST   9.5000\n"  // 108 to 100, 106 to 102
        "             TDEL  -7.5000      TDEL  -6.2500\n"
        "\n\n"
        "     DIST   6.5000                   DIST   8.5000\n"  // 108 to 102, 100 to 106
        "     TDEL  -2.5000                   TDEL  -5.0000\n"
        "\n\n"
        "AZ   T102  30.1000                   T100  40.1000\n"
        "EL   T102  30.2000                   T100  40.2000\n"
        "RG   T102  30.3000   DIST   7.5000   T100  40.3000\n"
        "X    T102   3.0100   TDEL  -3.7500   T100   4.0100\n"
        "Y    T102   3.0200                   T100   4.0200\n"
        "Z    T102   3.0300                   T100   4.0300\n";
    EXPECT_NE(record.find("RANGE_OFFSET 0.0200\n"), std::string::npos) << record;
    // The header above the targets was compared in full by the test before; here the record only
    // has to end with this block.
    ASSERT_TRUE(record.ends_with(targets)) << record;
}

TEST(RecordLog, ALogHasItsHeaderRecordsAndClosingLine)
{
    TempDir dir;
    const auto path = dir.Path() / "fenwel_check.txt";
    RecordContent content;
    content.result = Calculate(FlatReadings(3.0));
    RecordLog log;
    ASSERT_TRUE(log.Start(path, "20261213_090000_000"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.WriteRecord(content, "20261213_09000" + std::to_string(i) + "_000"));
    EXPECT_EQ(log.StatusText(), "  3    " + path.string());
    // The file is complete on the disk after each record, before the log is finished.
    const std::string open = ReadLogText(path);
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // file begins. The header's first character is a line break.
    EXPECT_EQ(open.rfind("\nKorvalunith -- Fenwel Survey Check -- FENWEL version 1.4\n\nlog file creation time = "
                         "20261213_090000_000\n\n-----",
                         0),
              0u);
    log.Finish("20261213_091500_000");
    const std::string text = ReadLogText(path);
    EXPECT_TRUE(text.ends_with("\nlog file terminated at = 20261213_091500_000\n\n"));
    // Counts the records by their heading. Each search starts one character after the last hit, or
    // it would find the same one for ever.
    size_t records = 0;
    for (size_t at = text.find("RECORD_ENTRY"); at != std::string::npos; at = text.find("RECORD_ENTRY", at + 1))
        ++records;
    EXPECT_EQ(records, 3u);
}

TEST(RecordLog, StartingAgainOnTheOpenFileFinishesItThenEmptiesIt)
{
    TempDir dir;
    const auto path = dir.Path() / "log.txt";
    RecordContent content;
    RecordLog log;
    ASSERT_TRUE(log.Start(path, "A"));
    ASSERT_TRUE(log.WriteRecord(content, "A1"));
    ASSERT_TRUE(log.WriteRecord(content, "A2"));
    // The log is still open on this very path. It has to be finished before the file is opened
    // anew, otherwise the old stream could write into the new log.
    ASSERT_TRUE(log.Start(path, "B"));
    ASSERT_TRUE(log.WriteRecord(content, "B1"));
    // The count belongs to the current log: the two records of the first are not carried over.
    EXPECT_EQ(log.Count(), 1);
    const std::string text = ReadLogText(path);
    EXPECT_NE(text.find("creation time = B\n"), std::string::npos);
    EXPECT_EQ(text.find("A1"), std::string::npos);
    EXPECT_NE(text.find("RECORD_ENTRY B1"), std::string::npos);
}

TEST(RecordLog, ALogThatCannotBeCreatedSaysWhy)
{
    TempDir dir;
    RecordLog log;
    // The parent folder does not exist and is not created by the log, so Start fails and leaves
    // the log closed.
    EXPECT_FALSE(log.Start(dir.Path() / "missing" / "log.txt", "A"));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_NE(log.Error().find("cannot create log file"), std::string::npos);
    EXPECT_NE(log.Error().find("missing"), std::string::npos);
    // Writing without an open log is refused with false, so a caller can tell that the record was
    // not stored.
    EXPECT_FALSE(log.WriteRecord({}, "A1"));
}
