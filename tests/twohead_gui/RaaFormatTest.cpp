// The .raa layout: header bytes, record sizes, time-tag conventions, roll-over arithmetic and
// file names.
#include "tests/support/LaserDataPackets.h"
#include "twohead_gui/RaaFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

TEST(RaaFormat, HeaderIs923BytesWithTheseGoldenBytes)
{
    // The two head line counts and the two calibration fills all differ, so swapped fields or
    // swapped byte order would change the bytes compared below.
    raa::Header h;
    h.azimuthStart = -7.0f;
    h.azimuthEnd = 7.0f;
    h.linesOfSight = 500;
    h.pointsPerLos = 1;
    h.head1Lines = 0x0102;
    h.head2Lines = 0x0304;
    h.head1Calibration.fill(0xA1);
    h.head2Calibration.fill(0xB2);
    std::array<uint8_t, raa::kHeaderSize> bytes{};
    h.Write(bytes);
    // Multi-byte fields are stored low byte first. 0x47, 0x3D is the id 0x3D47, 0x00, 0x00, 0xE0,
    // 0xC0 at offset 8 is the float -7.0, and 0xF4, 0x01 at offset 16 is 500. The point count is a
    // single byte at 18, so both head counts begin at odd offsets, 19 and 21, with no padding.
    const std::array<uint8_t, 23> golden = {0x47, 0x3D, 0x08, 0x3D, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE0, 0xC0,
                                            0x00, 0x00, 0xE0, 0x40, 0xF4, 0x01, 0x01, 0x02, 0x01, 0x04, 0x03};
    EXPECT_TRUE(std::equal(golden.begin(), golden.end(), bytes.begin()));
    // The first and last byte of each 450-byte calibration block are checked: 23 + 450 = 473
    // begins the second block, and 473 + 450 = 923 ends the header.
    EXPECT_EQ(bytes[23], 0xA1);
    EXPECT_EQ(bytes[472], 0xA1);
    EXPECT_EQ(bytes[473], 0xB2);
    EXPECT_EQ(bytes[922], 0xB2);

    const raa::Header back = raa::Header::Read(bytes);
    EXPECT_TRUE(back.Valid());
    EXPECT_EQ(back.linesOfSight, 500);
    EXPECT_EQ(back.head2Lines, 0x0304);
    EXPECT_EQ(back.head2Calibration, h.head2Calibration);
}

TEST(RaaFormat, HeadersBeyondTheRecordLimitsAreNotValid)
{
    struct Case {
        uint16_t los;
        uint8_t points;
        bool valid;
    };
    // Both ends of each range are tried: 1 to 2500 lines of sight and 1 to 5 points. Write still
    // stores the values out of range; it is Valid on the header read back that turns them down.
    for (const Case c : {Case{500, 1, true}, Case{2500, 5, true}, Case{1, 1, true}, Case{0, 1, false},
                         Case{500, 0, false}, Case{500, 6, false}, Case{2501, 1, false}}) {
        raa::Header h;
        h.linesOfSight = c.los;
        h.pointsPerLos = c.points;
        std::array<uint8_t, raa::kHeaderSize> bytes{};
        h.Write(bytes);
        EXPECT_EQ(raa::Header::Read(bytes).Valid(), c.valid) << c.los << " x " << int{c.points};
    }
    std::array<uint8_t, raa::kHeaderSize> bytes{};
    raa::Header h;
    h.linesOfSight = 10;
    h.pointsPerLos = 1;
    h.Write(bytes);
    // The dimensions here are in range, so the changed low byte of the file id alone makes the
    // header invalid.
    bytes[0] = 0x48;
    EXPECT_FALSE(raa::Header::Read(bytes).Valid());
}

TEST(RaaFormat, RecordSizeIs49PlusLTimes20Plus7P)
{
    struct Case {
        uint32_t los, points;
        size_t size;
    };
    // With one point a line of sight takes 20 + 7 = 27 bytes, so 500 of them give 49 + 13500 =
    // 13549. With three points it takes 41 bytes, and 100 of them give 4149.
    for (const Case c : {Case{500, 1, 13549}, Case{2500, 5, 49 + 2500 * 55}, Case{1, 1, 76}, Case{100, 3, 4149}})
        EXPECT_EQ(raa::RecordSize(c.los, c.points), c.size);
}

TEST(RaaFormat, TimeTagsAreConvertedBetweenWireAndFile)
{
    // The wire counts years from 1900 and months from 0, while the file holds the calendar year
    // and months from 1, so January 2026 goes from 126 and 0 to 2026 and 1.
    const TimeTag wire = WireTime(2026, 1, 31, 23, 59, 58, 125);
    EXPECT_EQ(wire.GetYearField(), 126);
    EXPECT_EQ(wire.GetMonthField(), 0);
    const TimeTag file = raa::ToFileTime(wire);
    EXPECT_EQ(file.GetYearField(), 2026);
    EXPECT_EQ(file.GetMonthField(), 1);
    EXPECT_EQ(file.GetDay(), 31);
    EXPECT_EQ(file.GetHour(), 23);
    EXPECT_EQ(file.GetNanoseconds(), 125000000u);
    const TimeTag back = raa::ToWireTime(file);
    // Comparing all the bytes also covers the fields not checked one by one above.
    EXPECT_EQ(std::memcmp(&back, &wire, sizeof wire), 0);

    // December is 11 on the wire and must become 12 without carrying into the year.
    const TimeTag december = raa::ToFileTime(WireTime(1999, 12, 1, 0, 0, 0));
    EXPECT_EQ(december.GetYearField(), 1999);
    EXPECT_EQ(december.GetMonthField(), 12);
}

TEST(RaaFormat, FileLengthCountsSecondsAcrossMidnight)
{
    struct Case {
        TimeTag start, now;
        uint32_t length;
        int32_t elapsed;
        bool reached;
    };
    // The limit is inclusive: 60 s of 60 closes the file and 59 s does not. A clock that steps
    // back gives a negative time, -5 s here, which must not count as reached; compared as an
    // unsigned number it would be huge.
    const Case cases[] = {
        {WireTime(2026, 3, 1, 12, 0, 0), WireTime(2026, 3, 1, 12, 1, 0), 60, 60, true},
        {WireTime(2026, 3, 1, 12, 0, 0), WireTime(2026, 3, 1, 12, 0, 59), 60, 59, false},
        {WireTime(2026, 3, 1, 12, 0, 0), WireTime(2026, 3, 1, 12, 3, 0), 60, 180, true},
        {WireTime(2026, 3, 1, 23, 59, 30), WireTime(2026, 3, 2, 0, 0, 10), 60, 40, false},
        {WireTime(2026, 3, 1, 23, 59, 30), WireTime(2026, 3, 2, 0, 0, 10), 40, 40, true},
        {WireTime(2026, 3, 1, 12, 0, 10), WireTime(2026, 3, 1, 12, 0, 5), 10, -5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raa::SecondsSince(c.start, c.now), c.elapsed);
        EXPECT_EQ(raa::FileLengthReached(c.start, c.now, c.length), c.reached) << c.elapsed << " s of " << c.length;
    }
}

TEST(RaaFormat, FileNamesComeFromTheOpeningLine)
{
    EXPECT_EQ(raa::FileName(WireTime(2026, 1, 31, 9, 5, 7), ""), "20260131_090507.raa");
    EXPECT_EQ(raa::FileName(WireTime(2026, 12, 1, 23, 59, 59), "dive3"), "20261201_235959_dive3.raa");
}

TEST(RaaFormat, RecordIdsNameTheHead)
{
    EXPECT_EQ(raa::RecordId(1), 0x3D53);
    EXPECT_EQ(raa::RecordId(2), 0x3D54);
    EXPECT_EQ(raa::HeadOfRecordId(0x3D53), 1);
    EXPECT_EQ(raa::HeadOfRecordId(0x3D54), 2);
    EXPECT_FALSE(raa::HeadOfRecordId(0x3D55));
}
