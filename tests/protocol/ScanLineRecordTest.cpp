/*
 * Checks how a scan line is laid out in bytes, how those bytes become angles, ranges and
 * coordinates, and when a packet header is accepted. ScanLineLayout places the arrays for L lines
 * of sight with P points each, and Pack fills them behind a time tag. ScanLineRecord needs
 * SetDimensions first, because Unpack accepts a block only if its size matches them; the accessors
 * then read the raw and converted values. The header tests rely on the same packed line size. Each
 * test builds its own objects, so no order between tests is needed.
 */
#include "protocol/NXLaserDataHeader.h"
#include "protocol/ScanLineRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Each field has a different non-zero value, so one stored in the wrong place shows up in a
// comparison. The month counts from 0 and the year from 1900, but the day of the year counts from
// 1: 14 December 2026 is 334 + 14 = 348.
TimeTag FixedTag()
{
    TimeTag tag;
    tag.SetYearField(126);  // 2026
    tag.SetMonthField(11);  // December
    tag.SetDayField(14);
    tag.SetDayOfYear(348);
    tag.SetHourField(1);
    tag.SetMinuteField(2);
    tag.SetSecondField(3);
    tag.SetNanoseconds(4000000);
    return tag;
}

// A record holding one line of L lines of sight with the given raw azimuths and raw ranges
// (P per line of sight), converted with the given parameters.
struct Line {
    uint16_t los;
    uint8_t points;
    std::vector<float> rawAz;
    // Ordered by line of sight, then by point: the range of point p in line of sight i is element
    // i * points + p.
    std::vector<float> rawRange;
    std::vector<uint16_t> intensity;
};

// Builds the block that ScanLineRecord::Unpack expects for these dimensions. Time offsets and
// pulse widths are all zero, so tests that care about them must fill the record another way.
std::vector<uint8_t> Packed(const Line& line)
{
    const ScanLineLayout layout = ScanLineLayout::For(line.los, line.points);
    const size_t np = size_t{line.los} * line.points;
    std::vector<uint16_t> intensity = line.intensity;
    // Pads or cuts the intensities to L * P, so a test may list only those it needs. The azimuths
    // and ranges are passed on as given and must already have the right length, or Pack refuses
    // them.
    intensity.resize(np, 0);
    std::vector<float> timeOffset(line.los, 0.0f);
    std::vector<uint8_t> fwhm(np, 0);
    std::vector<uint8_t> bytes(layout.size);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function that returns void. After a failure the bytes are still returned.
    EXPECT_TRUE(layout.Pack(bytes, FixedTag(), line.rawAz, line.rawRange, intensity, timeOffset, fwhm));
    return bytes;
}

}  // namespace

// The arrays follow one another without padding: a 14-byte tag, 4 bytes of azimuth per line of
// sight, 4 of range and 2 of intensity per point, 4 of time offset per line of sight and 1 of
// width per point. The size is therefore 14 + 8 * L + 7 * L * P; for L 2 and P 2 that is 14 + 16 +
// 28 = 58.
TEST(ScanLineLayout, SizesAndOffsets)
{
    struct Case {
        uint16_t los;
        uint8_t points;
        uint32_t offsets[5];
        uint32_t size;
    };
    const Case cases[] = {
        {500, 1, {14, 2014, 4014, 5014, 7014}, 7514},
        {2500, 5, {14, 10014, 60014, 85014, 95014}, 107514},
        {100, 1, {14, 414, 814, 1014, 1414}, 1514},
        {2, 2, {14, 22, 38, 46, 54}, 58},
    };
    for (const Case& c : cases) {
        // The cast to int makes the trace print a number; a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "L " << c.los << " P " << int{c.points});
        const ScanLineLayout l = ScanLineLayout::For(c.los, c.points);
        EXPECT_EQ(l.rawAz, c.offsets[0]);
        EXPECT_EQ(l.rawRange, c.offsets[1]);
        EXPECT_EQ(l.intensity, c.offsets[2]);
        EXPECT_EQ(l.timeOffset, c.offsets[3]);
        EXPECT_EQ(l.fwhm, c.offsets[4]);
        EXPECT_EQ(l.size, c.size);
        // The static size function must agree with the size of a full layout.
        EXPECT_EQ(ScanLineLayout::PackedSize(c.los, c.points), c.size);
    }
}

// Fixes the byte order as well as the positions. Values are stored low byte first: the day of year
// 348 is 0x015C and becomes 5C 01, intensity 0x0102 becomes 02 01, and 1.0f, 0x3F800000, becomes
// 00 00 80 3F.
TEST(ScanLineLayout, PacksGoldenBytes)
{
    const ScanLineLayout layout = ScanLineLayout::For(2, 2);
    const std::vector<float> rawAz = {1.0f, -2.0f};
    const std::vector<float> rawRange = {1.5f, 2.0f, 0.0f, 10.0f};
    const std::vector<uint16_t> intensity = {0x0102, 0x0304, 0, 0xFFFF};
    const std::vector<float> timeOffset = {0.0f, 0.5f};
    const std::vector<uint8_t> fwhm = {7, 8, 0, 255};
    // Two bytes more than the layout needs: Pack accepts a larger buffer and must leave the tail
    // as it was, which the 0xEE filler makes visible.
    std::vector<uint8_t> bytes(layout.size + 2, 0xEE);
    ASSERT_TRUE(layout.Pack(bytes, FixedTag(), rawAz, rawRange, intensity, timeOffset, fwhm));

    const std::vector<uint8_t> expected = {
        0x7E, 0x00, 0x0B, 0x0E, 0x5C, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x09, 0x3D, 0x00,  // time tag
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0,                                      // fRawAz
        0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x20, 0x41,                                                              // fRawRange
        0x02, 0x01, 0x04, 0x03, 0x00, 0x00, 0xFF, 0xFF,                                      // pnIntensity
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,                                      // fTimeOffset
        0x07, 0x08, 0x00, 0xFF,                                                              // pnFwhm
        0xEE, 0xEE};                                                                         // untouched
    EXPECT_EQ(bytes, expected);
}

// Pack must check the lengths before it writes anything, so a refused call leaves no half-written
// line behind. One value too few is enough for a refusal, as is an output buffer one byte short.
TEST(ScanLineLayout, RefusesArraysThatDoNotFit)
{
    const ScanLineLayout layout = ScanLineLayout::For(2, 1);
    const std::vector<float> two(2, 0.0f);
    const std::vector<float> one(1, 0.0f);
    const std::vector<uint16_t> intensity(2, 0);
    const std::vector<uint8_t> fwhm(2, 0);
    std::vector<uint8_t> bytes(layout.size, 0xEE);
    std::vector<uint8_t> shortOut(layout.size - 1, 0xEE);
    EXPECT_FALSE(layout.Pack(shortOut, FixedTag(), two, two, intensity, two, fwhm));
    EXPECT_FALSE(layout.Pack(bytes, FixedTag(), one, two, intensity, two, fwhm));
    EXPECT_FALSE(layout.Pack(bytes, FixedTag(), two, one, intensity, two, fwhm));
    // This buffer was large enough in both calls that used it, so only a check made ahead of the
    // first write, the time tag included, keeps it at 0xEE.
    EXPECT_EQ(bytes, std::vector<uint8_t>(layout.size, 0xEE));
}

// A new record is laid out for the largest line, 2500 lines of sight with 5 points, before any
// call to SetDimensions. Its defaults are a fixed elevation of 0, both scales 2 and index 1, which
// is the case of air in the conversion table.
TEST(ScanLineRecord, ConstructedForFullCapacityWithDefaultParameters)
{
    ScanLineRecord record;
    const ScanLineLayout& l = record.Layout();
    EXPECT_EQ(l.rawAz, 14u);
    EXPECT_EQ(l.rawRange, 10014u);
    EXPECT_EQ(l.intensity, 60014u);
    EXPECT_EQ(l.timeOffset, 85014u);
    EXPECT_EQ(l.fwhm, 95014u);
    EXPECT_FLOAT_EQ(record.ElevationFixed(), 0.0f);
    EXPECT_FLOAT_EQ(record.PositiveScale(), 2.0f);
    EXPECT_FLOAT_EQ(record.NegativeScale(), 2.0f);
    EXPECT_DOUBLE_EQ(record.RefractiveIndex(), 1.0);
    EXPECT_EQ(ScanLineRecord::kMaxPackedSize, 107514u);
}

// SetDimensions takes all of its arguments or none. The limits are 2500 lines of sight and 1 to 5
// points, both ends included.
TEST(ScanLineRecord, DimensionsOutsideTheCapacityAreRefused)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(500, 1, 0.0f, 2.0f, 2.0f, 1.0));
    struct Case {
        uint16_t los;
        uint8_t points;
        bool accepted;
    };
    const Case cases[] = {{2500, 5, true}, {2501, 1, false}, {100, 0, false}, {100, 6, false}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L " << c.los << " P " << int{c.points});
        ScanLineRecord r;
        // Starts from a known state that differs from the requested one in dimensions and index,
        // so a refusal that had changed just one of them would be noticed.
        ASSERT_TRUE(r.SetDimensions(500, 1, 0.0f, 2.0f, 2.0f, 1.0));
        EXPECT_EQ(r.SetDimensions(c.los, c.points, 1.0f, 1.0f, 1.0f, 1.34), c.accepted);
        uint16_t los = 0;
        uint8_t points = 0;
        uint32_t product = 0;
        r.GetDimensions(los, points, &product);
        EXPECT_EQ(los, c.accepted ? c.los : 500);
        EXPECT_EQ(points, c.accepted ? c.points : 1);
        EXPECT_EQ(product, uint32_t{los} * points);
        EXPECT_DOUBLE_EQ(r.RefractiveIndex(), c.accepted ? 1.34 : 1.0);
    }
}

// Azimuth is minus the raw angle times the scale, then refracted by Snell's law: -5 gives 10
// degrees in air, and asin(sin 10 / 1.34) = 7.4458 degrees in water. The azimuth offset and the
// range correction follow the raw angle and not the index, so they are equal in both media; the
// offset changes sign with the angle, while the range loses 0.000673 on either side.
TEST(ScanLineRecord, TwoMirrorConversionTable)
{
    struct Case {
        const char* name;
        float rawAz;
        float elevationFixed;
        double index;
        float azimuth, elevation, azOffset, elOffset;
        float rawRange, range;
    };
    const Case cases[] = {
        {"straight ahead", 0.0f, 0.0f, 1.0, 0.0f, 0.0f, 0.0f, 0.0f, 10.0f, 10.0f},
        {"V -5 in air", -5.0f, 0.0f, 1.0, 10.000f, 0.0f, 0.008473f, 0.0f, 10.0f, 9.999327f},
        {"V -5 in water", -5.0f, 0.0f, 1.34, 7.4458f, 0.0f, 0.008473f, 0.0f, 10.0f, 9.999327f},
        {"V +5 in water", 5.0f, 0.0f, 1.34, -7.4458f, 0.0f, -0.008473f, 0.0f, 10.0f, 9.999327f},
        {"below 1 mm is no range", -5.0f, 0.0f, 1.0, 10.000f, 0.0f, 0.008473f, 0.0f, 0.0009f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanLineRecord record;
        ASSERT_TRUE(record.SetDimensions(1, 1, c.elevationFixed, 2.0f, 2.0f, c.index));
        const auto bytes = Packed({1, 1, {c.rawAz}, {c.rawRange}, {100}});
        ASSERT_TRUE(record.Unpack(bytes));
        EXPECT_NEAR(record.CrossTrackAz(0), c.azimuth, 5e-5);
        EXPECT_NEAR(record.ForwardTrackEl(0), c.elevation, 1e-9);
        EXPECT_NEAR(record.CrossTrackAzOffset(0), c.azOffset, 5e-7);
        EXPECT_NEAR(record.ForwardTrackElOffset(0), c.elOffset, 1e-9);
        EXPECT_NEAR(record.Range(0, 0), c.range, 1.5e-6);
        EXPECT_EQ(record.Z(0, 0), 0.0f);  // a live line gets no vertical coordinate
    }
}

// On a live line X is range * sin(azimuth) and Y is range * cos(azimuth), using the refracted
// azimuth. The mirror offset is not added: at -5 it is about 0.0085, far above the tolerance of
// 1e-5.
TEST(ScanLineRecord, LiveCoordinatesFollowTheBeam)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(2, 2, 0.0f, 2.0f, 2.0f, 1.34));
    // Two points per line of sight, so ranges 10 and 5 belong to the first and 2 and 0 to the
    // second. Intensity(1, 0) is thus element 1 * 2 + 0, the value 3.
    ASSERT_TRUE(record.Unpack(Packed({2, 2, {-5.0f, 0.0f}, {10.0f, 5.0f, 2.0f, 0.0f}, {1, 2, 3, 4}})));
    const double az = record.CrossTrackAz(0) * ScanLineRecord::kDegToRad;
    EXPECT_NEAR(record.X(0, 0), record.Range(0, 0) * std::sin(az), 1e-5);
    EXPECT_NEAR(record.Y(0, 0), record.Range(0, 0) * std::cos(az), 1e-5);
    EXPECT_NEAR(record.X(0, 1), record.Range(0, 1) * std::sin(az), 1e-5);
    EXPECT_NEAR(record.X(1, 0), 0.0f, 1e-9);
    EXPECT_NEAR(record.Y(1, 0), 2.0f, 1e-6);
    EXPECT_EQ(record.Range(1, 1), 0.0f);
    EXPECT_EQ(record.Intensity(1, 0), 3);
    EXPECT_EQ(record.GetTimeTag(), FixedTag());
}

// All four parameters missing means keep the old ones, and conversion goes on with them. If only
// some are missing, the set is taken with the gap in it and conversion stops until a complete set
// arrives.
TEST(ScanLineRecord, MissingParametersKeepThePreviousOnesAndStopConversion)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(1, 1, 0.0f, 2.0f, 2.0f, 1.34));
    const float m = ScanLineRecord::kMissing;
    ASSERT_TRUE(record.SetDimensions(1, 1, m, m, m, m));
    EXPECT_DOUBLE_EQ(record.RefractiveIndex(), 1.34);
    EXPECT_FLOAT_EQ(record.PositiveScale(), 2.0f);
    ASSERT_TRUE(record.Unpack(Packed({1, 1, {-5.0f}, {10.0f}, {1}})));
    EXPECT_NEAR(record.CrossTrackAz(0), 7.4458f, 5e-5);

    // One missing parameter is taken as given, and nothing is converted while it is held.
    ASSERT_TRUE(record.SetDimensions(1, 1, 0.0f, 2.0f, m, 1.0));
    // Unpack still succeeds and replaces the raw block, but the converted values stay those of the
    // line before. Raw and converted data then belong to different lines: the raw range is 3 while
    // Range still gives 9.999327, and the azimuth is not the 10 degrees that index 1.0 would give.
    ASSERT_TRUE(record.Unpack(Packed({1, 1, {-5.0f}, {3.0f}, {1}})));
    EXPECT_NEAR(record.CrossTrackAz(0), 7.4458f, 5e-5);
    EXPECT_NEAR(record.Range(0, 0), 9.999327f, 1.5e-6);
    EXPECT_EQ(record.RawRange(0, 0), 3.0f);
}

// The size must match exactly, so even one extra byte gets the block refused. The earlier block
// stays in place, and it also survives a SetDimensions call that changes only the index.
TEST(ScanLineRecord, UnpackOfAnotherSizeKeepsTheBlockButConvertsIt)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(1, 1, 0.0f, 2.0f, 2.0f, 1.0));
    ASSERT_TRUE(record.Unpack(Packed({1, 1, {0.0f}, {4.0f}, {9}})));
    ASSERT_TRUE(record.SetDimensions(1, 1, 0.0f, 2.0f, 2.0f, 1.34));
    auto longer = Packed({1, 1, {-5.0f}, {8.0f}, {9}});
    longer.push_back(0);
    EXPECT_FALSE(record.Unpack(longer));
    EXPECT_EQ(record.RawRange(0, 0), 4.0f);
    EXPECT_NEAR(record.Range(0, 0), 4.0f, 1e-6);
    // The same bytes without the extra one, 14 + 8 + 7 = 29 of them, are accepted, and the new
    // index of 1.34 is applied.
    EXPECT_TRUE(record.Unpack(std::span<const uint8_t>(longer).first(longer.size() - 1)));
    EXPECT_NEAR(record.CrossTrackAz(0), 7.4458f, 5e-5);
}

// The limits are those of the current line and not of the capacity: indices (0, 1) and (2, 0)
// would fit a full-size record but lie outside 2 lines of sight with 1 point.
TEST(ScanLineRecord, GetPointOutsideTheLineGivesZeros)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(2, 1, 0.0f, 2.0f, 2.0f, 1.0));
    ASSERT_TRUE(record.Unpack(Packed({2, 1, {-5.0f, 0.0f}, {10.0f, 3.0f}, {40, 50}})));
    float az = 1, range = 1, x = 1, y = 1;
    uint16_t intensity = 1;
    ASSERT_TRUE(record.GetPoint(0, 0, az, range, intensity, x, y));
    EXPECT_NEAR(az, 10.0f, 5e-5);
    EXPECT_EQ(intensity, 40);
    const uint32_t outside[][2] = {{0, 1}, {2, 0}, {2500, 4}};
    for (const auto& at : outside) {
        SCOPED_TRACE(testing::Message() << at[0] << "," << at[1]);
        // Set to 1 again before each call, so the zeros checked below must have been written by
        // the refused call itself.
        az = range = x = y = 1;
        intensity = 1;
        EXPECT_FALSE(record.GetPoint(at[0], at[1], az, range, intensity, x, y));
        EXPECT_EQ(az, 0.0f);
        EXPECT_EQ(range, 0.0f);
        EXPECT_EQ(intensity, 0);
        EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(y, 0.0f);
    }
}

// SetLineOfSight stores angles and offsets as given, without scaling or refraction, and computes
// the coordinates from them. This is the path that gives a point a vertical coordinate, unlike the
// live one.
TEST(ScanLineRecord, LineOfSightRoundTripAndArchivePoints)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(3, 2, 0.0f, 2.0f, 2.0f, 1.0));
    LineOfSight in;
    in.azimuth = 10.0f;
    in.elevation = 5.0f;
    // The arrays have room for 5 points, but this line has P = 2. The 99s must not reach the
    // record, so reading back gives 0 for the third range.
    in.ranges = {4.0f, 8.0f, 99.0f, 99.0f, 99.0f};
    in.intensities = {300, 200, 7, 7, 7};
    in.timeOffset = 0.25f;
    in.azimuthOffset = 0.01f;
    in.elevationOffset = -0.02f;
    in.widths = std::array<uint8_t, 5>{11, 12, 13, 14, 15};
    ASSERT_TRUE(record.SetLineOfSight(1, in));

    LineOfSight out;
    ASSERT_TRUE(record.GetLineOfSight(1, out));
    EXPECT_EQ(out.azimuth, 10.0f);
    EXPECT_EQ(out.elevation, 5.0f);
    EXPECT_EQ(out.ranges[0], 4.0f);
    EXPECT_EQ(out.ranges[1], 8.0f);
    EXPECT_EQ(out.ranges[2], 0.0f);  // only P returns are held
    EXPECT_EQ(out.intensities[1], 200);
    EXPECT_EQ(out.timeOffset, 0.25f);
    EXPECT_EQ(*out.azimuthOffset, 0.01f);
    EXPECT_EQ(*out.elevationOffset, -0.02f);
    EXPECT_EQ((*out.widths)[0], 11);
    EXPECT_EQ((*out.widths)[1], 12);

    // Coordinates of a line read back: direction from both angles, offsets added.
    const double ta = std::tan(10.0 * ScanLineRecord::kDegToRad);
    const double te = std::tan(5.0 * ScanLineRecord::kDegToRad);
    // The direction is (tan az, 1, tan el) scaled to length 1, where k is about 0.9812. For a
    // range of 8 this makes Y about 7.849 and X about 7.849 * 0.1763 + 0.01 = 1.394.
    const double k = 1.0 / std::sqrt(ta * ta + 1.0 + te * te);
    EXPECT_NEAR(record.X(1, 1), 8.0 * k * ta + 0.01, 1e-5);
    EXPECT_NEAR(record.Y(1, 1), 8.0 * k, 1e-5);
    EXPECT_NEAR(record.Z(1, 1), 8.0 * k * te - 0.02, 1e-5);

    // Without the offsets nothing is computed.
    LineOfSight bare = in;
    // Dropping one of the two offsets is enough. The call still succeeds and stores the line of
    // sight, but its coordinates remain 0.
    bare.azimuthOffset.reset();
    ASSERT_TRUE(record.SetLineOfSight(2, bare));
    EXPECT_EQ(record.Y(2, 0), 0.0f);
}

// Index 2 is the first one past a line of 2. Writing there is refused without touching the block,
// while reading there clears the output instead of leaving old values in it.
TEST(ScanLineRecord, LineOfSightOutsideTheLineChangesNothing)
{
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(2, 1, 0.0f, 2.0f, 2.0f, 1.0));
    ASSERT_TRUE(record.Unpack(Packed({2, 1, {-5.0f, 0.0f}, {10.0f, 3.0f}, {40, 50}})));
    // A copy, because the block has to be compared with its own state from before the refused
    // call.
    const std::vector<uint8_t> before(record.Block().begin(), record.Block().end());
    LineOfSight in;
    in.azimuth = 3.0f;
    in.azimuthOffset = 1.0f;
    in.elevationOffset = 1.0f;
    EXPECT_FALSE(record.SetLineOfSight(2, in));
    EXPECT_EQ(std::vector<uint8_t>(record.Block().begin(), record.Block().end()), before);
    EXPECT_NEAR(record.CrossTrackAz(1), 0.0f, 1e-9);

    LineOfSight out;
    out.azimuth = 5.0f;
    out.ranges.fill(5.0f);
    out.azimuthOffset = 5.0f;
    EXPECT_FALSE(record.GetLineOfSight(2, out));
    EXPECT_EQ(out.azimuth, 0.0f);
    EXPECT_EQ(out.ranges[0], 0.0f);
    EXPECT_EQ(*out.azimuthOffset, 0.0f);
}

// Only points strictly between the range limits and strictly above the minimum intensity are
// candidates. In the strict window case, 500 at range 2 and 400 at range 4 sit on the limits, so
// 300 at range 3 wins. Among equals the first point is kept, so a later one must be stronger to
// replace it.
TEST(ScanLineRecord, StrongestReturnTable)
{
    struct Case {
        const char* name;
        std::vector<float> ranges;  // raw ranges at V = 0 (corrected = raw)
        std::vector<uint16_t> intensities;
        uint16_t minIntensity;
        float minRange, maxRange;
        bool found;
        float range;
        float intensity;
    };
    const Case cases[] = {
        {"strongest wins", {2.0f, 3.0f, 4.0f}, {100, 300, 200}, 0, 1.0f, 10.0f, true, 3.0f, 300.0f},
        {"equal intensities keep the first", {2.0f, 3.0f, 4.0f}, {300, 300, 100}, 0, 1.0f, 10.0f, true, 2.0f, 300.0f},
        {"window is strict", {2.0f, 3.0f, 4.0f}, {500, 300, 400}, 0, 2.0f, 4.0f, true, 3.0f, 300.0f},
        {"intensity must exceed the minimum", {2.0f, 3.0f, 4.0f}, {100, 150, 120}, 150, 1.0f, 10.0f, false, 0.0f,
         0.0f},
        {"nothing inside", {0.0f, 12.0f, 20.0f}, {100, 150, 120}, 0, 1.0f, 10.0f, false, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanLineRecord record;
        ASSERT_TRUE(record.SetDimensions(1, 3, 0.0f, 2.0f, 2.0f, 1.0));
        ASSERT_TRUE(record.Unpack(Packed({1, 3, {0.0f}, c.ranges, c.intensities})));
        TimeTag tag;
        // Makes the tag differ from the packed one, so the comparison below proves that the call
        // filled it in.
        tag.SetYearField(0);
        float az = 7, range = 7, intensity = 7;
        EXPECT_EQ(record.FindStrongestReturn(0, tag, az, range, intensity, c.minIntensity, c.minRange, c.maxRange),
                  c.found);
        EXPECT_NEAR(range, c.range, 1e-6);
        EXPECT_EQ(intensity, c.intensity);
        // Time tag and azimuth are delivered even if no point qualifies; only range and intensity
        // become 0 then.
        EXPECT_EQ(tag, FixedTag());
        EXPECT_EQ(az, record.CrossTrackAz(0));
    }
    ScanLineRecord record;
    ASSERT_TRUE(record.SetDimensions(1, 1, 0.0f, 2.0f, 2.0f, 1.0));
    TimeTag tag;
    float az = 7, range = 7, intensity = 7;
    // A line of sight outside the line also clears the azimuth, since there is no direction to
    // report.
    EXPECT_FALSE(record.FindStrongestReturn(1, tag, az, range, intensity, 0, 0.0f, 100.0f));
    EXPECT_EQ(az, 0.0f);
    EXPECT_EQ(range, 0.0f);
}

// The header is 54 bytes, low byte first and without padding, so the first float starts at the odd
// offset 9. The byte count matches the dimensions: 3 lines of 107514 bytes make 322542.
TEST(NXLaserDataHeader, GoldenBytes)
{
    NXLaserDataHeader h;
    h.pointsPerScanLine = 12500;
    h.lines = 3;
    h.pointsPerLos = 5;
    h.byteCount = 322542;
    h.elevationFixedDeg = 0.5f;
    h.azScalePositive = 1.0f;
    h.azScaleNegative = -2.0f;
    h.refractiveIndex = 1.5;
    h.gain = 9;
    h.digTempC = 35.0f;
    h.ctdTemperatureC = 10.0f;
    h.ctdSalinityPsu = 2.0f;
    h.ctdPressureDbar = 0.0f;
    h.minRange = 1.5f;
    h.maxRange = -1.0f;
    std::array<uint8_t, NXLaserDataHeader::kSize> bytes{};
    h.Write(bytes);
    const std::array<uint8_t, NXLaserDataHeader::kSize> expected = {
        0xD4, 0x30,                                      // 12500 points per scan line
        0x03, 0x00,                                      // 3 lines
        0x05,                                            // P
        0xEE, 0xEB, 0x04, 0x00,                          // byte count 322542
        0x00, 0x00, 0x00, 0x3F,                          // elevation 0.5
        0x00, 0x00, 0x80, 0x3F,                          // positive-side scale 1.0
        0x00, 0x00, 0x00, 0xC0,                          // negative-side scale -2.0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // index 1.5
        0x09,                                            // gain
        0x00, 0x00, 0x0C, 0x42,                          // digitizer 35
        0x00, 0x00, 0x20, 0x41,                          // CTD T 10
        0x00, 0x00, 0x00, 0x40,                          // CTD S 2
        0x00, 0x00, 0x00, 0x00,                          // CTD P 0
        0x00, 0x00, 0xC0, 0x3F,                          // min range 1.5
        0x00, 0x00, 0x80, 0xBF};                         // max range -1
    EXPECT_EQ(bytes, expected);
    const NXLaserDataHeader back = NXLaserDataHeader::Read(bytes);
    EXPECT_EQ(back.byteCount, 322542u);
    EXPECT_EQ(back.azScalePositive, 1.0f);
    EXPECT_EQ(back.azScaleNegative, -2.0f);
    EXPECT_EQ(back.refractiveIndex, 1.5);
    EXPECT_EQ(back.maxRange, -1.0f);
    // Derived and not stored: 12500 points per scan line / 5 points per line of sight = 2500.
    EXPECT_EQ(back.LinesOfSight(), 2500u);
}

// A packet fits if the byte count equals lines * packed line size and the data length is that plus
// the 54 header bytes. For 264 lines of 100 x 1 this is 264 * 1514 = 399696, and 399750 in total.
// The dimension limits are those of a record, and a packet without lines is accepted.
TEST(NXLaserDataHeader, FitsOnlyPacketsThatHoldTheirLines)
{
    struct Case {
        const char* name;
        uint16_t pointsPerScanLine;
        uint16_t lines;
        uint8_t p;
        uint32_t byteCount;
        uint32_t dataLength;
        bool fits;
    };
    const Case cases[] = {
        {"N 2500 P 5, three lines", 12500, 3, 5, 322542, 322596, true},
        {"N 100 P 1, 264 lines", 100, 264, 1, 399696, 399750, true},
        {"N 500 P 1, 53 lines", 500, 53, 1, 398242, 398296, true},
        {"no lines", 500, 0, 1, 0, 54, true},
        {"P 0", 500, 1, 0, 7514, 7568, false},
        {"P 6", 600, 1, 6, 0, 54, false},
        {"more than 2500 lines of sight", 2501, 1, 1, 17521, 17575, false},
        {"points not a multiple of P", 501, 1, 2, 0, 54, false},
        {"no lines of sight", 0, 1, 1, 14, 68, false},
        {"byte count not lines x size", 500, 2, 1, 7514, 7568, false},
        {"data length not 54 + byte count", 500, 1, 1, 7514, 7569, false},
        {"over the buffer", 12500, 8, 5, 860112, 860166, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NXLaserDataHeader h;
        h.pointsPerScanLine = c.pointsPerScanLine;
        h.lines = c.lines;
        h.pointsPerLos = c.p;
        h.byteCount = c.byteCount;
        EXPECT_EQ(h.Fits(c.dataLength), c.fits);
    }
}
