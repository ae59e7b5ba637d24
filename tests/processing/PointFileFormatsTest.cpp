// The LAS and KLR format classes with the full scale as a parameter: what each scale gives in
// the stored bytes, the KLR packer's two range rules, the writer picked by the extension, and a
// failed write that leaves nothing under the final name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "processing/KlrReader.h"
#include "processing/KlrWriter.h"
#include "processing/LasFile.h"
#include "processing/LasReader.h"
#include "processing/LasWriter.h"
#include "processing/PointFileFormats.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty vector when the file can't be opened, so the callers' size checks fail before a
// field is read.
std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a field at any byte offset. The copy is needed because offsets such as 107 are not aligned
// for the type. The offset is not checked, so a test asserts the file's size first.
template <typename T>
T At(const std::vector<uint8_t>& bytes, std::size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

TEST(PointScaleTest, IntensityOfEachFullScale)
{
    struct Case {
        PointScale scale;
        float counts;
        uint16_t las;
        int16_t klrCounts;
        uint8_t klr;
    };
    // Counts times the type's maximum over the full scale, cut off and not rounded: 779 x 65535 /
    // 780 = 65450.98 is stored as 65450, and 779 x 255 / 780 = 254.7 as 254. Counts at or above
    // the full scale give the maximum, negative ones 0. The KLR point takes whole counts, so the
    // row that is not a number passes 0 there.
    const Case cases[] = {
        {kViewerPointScale, 874.0f, 65460, 874, 254},
        {kViewerPointScale, 875.0f, 65535, 875, 255},
        {kViewerPointScale, 780.0f, 58419, 780, 227},  // 58419.8
        {kViewerPointScale, -3.0f, 0, -3, 0},
        {kProcessingPointScale, 779.0f, 65450, 779, 254},
        {kProcessingPointScale, 780.0f, 65535, 780, 255},
        {kProcessingPointScale, NAN, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleLasIntensity(c.counts, c.scale), c.las) << c.scale.fullScale << " " << c.counts;
        // A range of 1 m at angle 0 fits under either range rule, so the choice of rule has no
        // influence on the intensity tested here.
        const KlrPoint p = PackKlrPoint(KlrWritePoint{1.0f, 0.0f, c.klrCounts, false}, c.scale, KlrRangeRule::Wrap);
        // The plus signs turn the bytes into ints, so a failure prints numbers instead of
        // characters.
        EXPECT_EQ(+p.Intensity, +c.klr) << c.scale.fullScale << " " << c.counts;
    }
    // Ten counts alone would give 10 x 255 / 875 = 2; the saturated flag overrides them.
    const KlrPoint saturated = PackKlrPoint(KlrWritePoint{1.0f, 0.0f, 10, true}, kViewerPointScale, KlrRangeRule::Wrap);
    EXPECT_EQ(+saturated.Intensity, 255);
}

TEST(KlrPackingTest, TheSaturatingRuleHoldsWhatThePointCannotStore)
{
    struct Case {
        float range, azimuth;
        int8_t whole;
        uint16_t fraction;
        int16_t angle;
        bool clipped;
    };
    const Case cases[] = {
        {12.25f, 1.5f, 12, 16383, 2234, false},       // 0.25 x 65535 = 16383.75; 1.5 x 1489 + 0.5 = 2234
        {127.5f, 0.0f, 127, 32767, 0, false},
        {200.0f, 0.0f, 127, 65535, 0, true},          // wraps to 127.999 under the stored files' rule
        {-0.5f, 0.0f, -1, 32767, 0, false},           // whole metres rounded down: -1 + 0.5
        {-300.0f, 0.0f, -127, 0, 0, true},
        {NAN, 0.0f, 0, 0, 0, true},
        {5.0f, 23.0f, 5, 0, 32767, true},             // 23 x 1489 = 34247 would wrap
        {5.0f, -23.0f, 5, 0, -32768, true},
        {5.0f, 22.0f, 5, 0, 32758, false},
    };
    // The angle code is the azimuth x 1489 + 0.5, cut off, and must fit in 16 signed bits. 22
    // degrees gives 32758 and fits; 23 gives 34247 and is held at 32767. A held value sets the
    // clipped flag, whether it is the range or the angle that did not fit.
    for (const Case& c : cases) {
        bool clipped = false;
        const KlrPoint p =
            PackKlrPoint(KlrWritePoint{c.range, c.azimuth, 100, false}, kViewerPointScale, KlrRangeRule::Saturate, &clipped);
        EXPECT_EQ(+p.WholeMetres, +c.whole) << c.range;
        EXPECT_EQ(+p.Fraction, +c.fraction) << c.range;
        EXPECT_EQ(+p.AngleCode, +c.angle) << c.azimuth;
        EXPECT_EQ(clipped, c.clipped) << c.range << " " << c.azimuth;
        // What was stored reads back within the file's resolution where it could be stored.
        if (!c.clipped) {
            // The fraction is cut off, so a stored range reads back low by less than one step of
            // 1/65535 m: 12.25 comes back as 12 + 16383/65535, about 0.00001 m short. Clipped
            // points are left out, as what they store is not their range.
            KlrLineHeader line;
            const KlrRecord r = UnpackKlrPoint(p, line);
            EXPECT_NEAR(r.range, c.range, 1.0 / 65535 + 1e-6) << c.range;
        }
    }
}

// The packing as the writers have always done it, one general rule per point: the reference the
// packers' quicker paths for usual points must give byte for byte.
int64_t ReferenceTruncate(double value)
{
    // Converting a float beyond the 64-bit range to an integer is undefined in C++, so such values
    // become 0 first. The limit of 9.0e18 lies a little below 2^63.
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18)
        return 0;
    return static_cast<int64_t>(value);
}

// Gives the expected bytes for one point under either rule and reports whether a value was held.
// It is kept free of shortcuts, because the packers' faster paths are judged against it; a change
// in the stored format has to be made here as well.
KlrPoint ReferencePack(const KlrWritePoint& point, PointScale scale, KlrRangeRule rule, bool& clipped)
{
    KlrPoint packed;
    clipped = false;
    // Under this rule nothing is reported as clipped. The whole metres are held within +-127, and
    // what is left over goes into a fraction reduced to its low 16 bits.
    if (rule == KlrRangeRule::Wrap) {
        const float r = point.range;
        int whole = 0;
        if (std::isnan(r))
            whole = 0;
        else if (r < -127.0f)
            whole = -127;
        else if (r > 127.0f)
            whole = 127;
        else
            whole = static_cast<int>(r);
        packed.WholeMetres = static_cast<int8_t>(whole);
        // For 200 m the whole part is 127 and the remainder 73 x 65535, whose low 16 bits are
        // 65463. For -0.5 m the whole part is 0 and the fraction -32767, stored as 32769.
        const float fraction = (r - static_cast<float>(whole)) * 65535.0f;
        packed.Fraction = static_cast<uint16_t>(ReferenceTruncate(fraction) & 0xFFFF);
        // The product is formed in float and the half added in double. Doing both in one precision
        // could round differently near a code boundary and break the byte-for-byte match.
        const float angle = point.azimuth * 1489.0f;
        const double rounded = static_cast<double>(angle) + 0.5;
        // An angle out of range wraps: 23 degrees gives 34247, stored as 34247 - 65536 = -31289.
        packed.AngleCode = static_cast<int16_t>(static_cast<uint16_t>(ReferenceTruncate(rounded) & 0xFFFF));
    } else {
        float r = point.range;
        // Not a number is stored as 0 m and counts as clipped, and it is replaced before the
        // comparisons below, which would all be false for it.
        if (std::isnan(r)) {
            r = 0.0f;
            clipped = true;
        }
        // The lower end is -127 with no fraction, not -128, although a signed byte could hold
        // that.
        if (r < -127.0f) {
            packed.WholeMetres = -127;
            packed.Fraction = 0;
            clipped = true;
        } else if (r >= 128.0f) {
            // The largest value the two fields hold together. Ranges from 127 up to 128 are not
            // held; they take the branch below.
            packed.WholeMetres = 127;
            packed.Fraction = 65535;
            clipped = true;
        } else {
            // Rounding down keeps the fraction from going negative: -126.9 becomes -127 + 0.1.
            // With a cut towards zero, as under the other rule, the remainder would be negative.
            const float whole = std::floor(r);
            packed.WholeMetres = static_cast<int8_t>(static_cast<int>(whole));
            // A tiny negative range such as -1e-45 has a whole part of -1, and the float
            // difference rounds to exactly 1. The fraction is then 65535, which still fits in 16
            // bits.
            const double fraction = static_cast<double>((r - whole) * 65535.0f);
            packed.Fraction = static_cast<uint16_t>(std::min(65535.0, std::max(0.0, std::trunc(fraction))));
        }
        const float angle = point.azimuth * 1489.0f;
        double code = std::trunc(static_cast<double>(angle) + 0.5);
        // Infinity can come from the azimuth itself or from a finite one whose product overflows a
        // float. It goes to the end of the code range with the same sign, while not a number
        // becomes 0; either way the point counts as clipped.
        if (!std::isfinite(code)) {
            clipped = true;
            code = std::isnan(code) ? 0.0 : (code > 0 ? 32767.0 : -32768.0);
        }
        // The limits apply after the half is added and cut off: 22.006 degrees gives 32767 and
        // fits, 22.007 gives 32768 and is held.
        if (code > 32767.0 || code < -32768.0) {
            clipped = true;
            code = code > 0 ? 32767.0 : -32768.0;
        }
        packed.AngleCode = static_cast<int16_t>(code);
    }
    // The intensity is the same under both range rules. The order of the tests matters: saturated
    // comes first, so a saturated point stores 255 even when its amplitude is negative. Full scale
    // is tested before the product, which therefore stays below 255 and fits in the byte.
    const double factor = scale.KlrFactor();
    if (point.saturated)
        packed.Intensity = 255;
    else if (point.amplitude < 0)
        packed.Intensity = 0;
    else if (point.amplitude >= scale.fullScale)
        packed.Intensity = 255;
    else
        packed.Intensity = static_cast<uint8_t>(static_cast<double>(point.amplitude) * factor);
    return packed;
}

// Compares the stored bytes, which is what a file keeps, so a difference in any field counts.
bool SamePacked(const KlrPoint& a, const KlrPoint& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Ranges and angles: the ends of each rule's quick path and beyond, no numbers, every metre from
// -130 to 130 with fractions across it, and random bit patterns (any float at all).
std::vector<KlrWritePoint> PackingTable()
{
    // Values sit just on either side of 127 and 128, where the two rules change branch, along with
    // both zeros, a denormal, huge numbers, infinities and not a number.
    std::vector<float> ranges = {0.0f, -0.0f, 1e-45f, 0.5f, 12.25f, 126.99999f, 127.0f, 127.00001f, 127.5f,
                                 127.99999f, 128.0f, 128.5f, 130.5f, -0.5f, -126.9f, -127.0f, -127.00001f,
                                 -127.5f, -128.0f, -200.0f, 1e6f, 1e10f, 1e15f, 1e20f, -1e20f, 3e38f, INFINITY,
                                 -INFINITY, NAN, -NAN};
    // The steps are 1/256 m, some lowered by one or two millionths, so that near zero metres some
    // ranges fall just under a round fraction.
    for (int whole = -130; whole <= 130; ++whole)
        for (int step = 0; step <= 256; ++step)
            ranges.push_back(static_cast<float>(whole) + static_cast<float>(step) / 256.0f - 1e-6f * (step % 3));
    // 22.006 and 22.007 lie on either side of the largest code that fits. The products of 1e6 and
    // 1.5e6 with 1489 lie on either side of 2^31, where a conversion through 32-bit integers would
    // go wrong.
    std::vector<float> angles = {0.0f, -0.0f, 1.5f, -1.5f, 22.0f, 22.006f, 22.007f, -22.006f, -22.007f, 23.0f,
                                 -23.0f, 1e6f, 1442000.0f, 1442212.0f, 1442213.0f, -1442213.0f, 1.5e6f, 1e30f,
                                 INFINITY, -INFINITY, NAN};
    // The first term lands on code k and each unit of k % 5 adds 0.00033 x 1489 = 0.49 of a code,
    // which puts angles just short of the point where adding a half reaches the next code.
    for (int k = -4000; k <= 4000; ++k)
        angles.push_back(static_cast<float>(k) / 1489.0f + 0.00033f * (k % 5));
    // The fixed seed gives the same table on each run, so the point index in a failure message can
    // be looked up again.
    std::mt19937 rng(38);
    for (int k = 0; k < 100000; ++k) {
        const uint32_t a = rng(), b = rng();
        float r, z;
        // Copying the bits, rather than converting the number, is what brings in denormals,
        // infinities and values that are not numbers.
        std::memcpy(&r, &a, sizeof r);
        std::memcpy(&z, &b, sizeof z);
        ranges.push_back(r);
        angles.push_back(z);
    }
    // Usual points first (ranges within +-127 m, angles within +-22 degrees), so the vector
    // paths take them in whole fours: every amplitude code, saturated and not.
    std::vector<KlrWritePoint> points;
    for (uint32_t i = 0; i < 2 * 65536; ++i) {
        // The product wraps in 32 bits, which scatters neighbouring indices. The upper 24 bits
        // over 2^24 give a fraction of at least 0 and below 1, exact in a float; range and angle
        // then run in opposite directions with it.
        const float spread = static_cast<float>((i * 2654435761u) >> 8) / 16777216.0f;  // 0 ... 1
        // The low 16 bits of the index, read as signed, are the amplitude: 40000 becomes -25536.
        // Each half of the loop passes through all 65,536 codes, first unsaturated and then
        // saturated.
        points.push_back({-127.0f + 254.0f * spread, 22.0f - 44.0f * spread, static_cast<int16_t>(static_cast<uint16_t>(i)),
                          i >= 65536});
    }
    // Then every amplitude code again, each with a range and an angle from the lists.
    const std::size_t n = std::max<std::size_t>({ranges.size(), angles.size(), 2 * 65536});
    // 7919 shares no factor with the 108,022 angles, so the stride reaches each of them before
    // repeating and pairs them with ranges far from their own place in the list. The saturated
    // flag changes after each full pass through the amplitude codes.
    for (std::size_t i = 0; i < n; ++i)
        points.push_back({ranges[i % ranges.size()], angles[(i * 7919) % angles.size()],
                          static_cast<int16_t>(static_cast<uint16_t>(i)), (i / 65536) % 2 == 1});
    return points;
}

#if defined(__x86_64__)
// The SSSE3 path is in the baseline of this project's x86-64 builds: a machine where the table
// below passed it over would leave it untested.
TEST(KlrPackingTest, TheSsse3PathRunsOnThisMachine) { EXPECT_TRUE(KlrPackPathAvailable(KlrPackPath::Ssse3)); }
#endif

TEST(KlrPackingTest, EveryPointPacksAsTheGeneralRuleDoes)
{
    const std::vector<KlrWritePoint> points = PackingTable();
    TempDir dir;
    // The same table goes through both scales and both rules, and in each combination through the
    // single call, the batch call and the writer, all against one reference.
    for (const PointScale scale : {kProcessingPointScale, kViewerPointScale}) {
        for (const KlrRangeRule rule : {KlrRangeRule::Wrap, KlrRangeRule::Saturate}) {
            // One point at a time...
            uint32_t wrong = 0, clippedCount = 0;
            for (const KlrWritePoint& p : points) {
                bool clipped = false, expectedClipped = false;
                const KlrPoint packed = PackKlrPoint(p, scale, rule, &clipped);
                const KlrPoint expected = ReferencePack(p, scale, rule, expectedClipped);
                // Taken from the reference, not from the packer. The batch call and the writer
                // must later report the same total, which under Wrap is 0.
                clippedCount += expectedClipped ? 1 : 0;
                // The count goes up for each mismatch, but a message is added for the first five
                // alone, so a broken path does not flood the log. The increment must stay behind
                // the comparison, or matching points would be counted too.
                if ((!SamePacked(packed, expected) || clipped != expectedClipped) && ++wrong <= 5)
                    ADD_FAILURE() << "range " << p.range << ", azimuth " << p.azimuth << ", amplitude " << p.amplitude
                                  << ", rule " << static_cast<int>(rule) << ", full scale " << scale.fullScale;
            }
            EXPECT_EQ(wrong, 0u);
            // ... in stretches on every packing path ...
            for (const KlrPackPath path : {KlrPackPath::Auto, KlrPackPath::Portable, KlrPackPath::Ssse3}) {
                // A path this machine can't run is passed over.
                if (!KlrPackPathAvailable(path))
                    continue;
                // The 16 extra bytes are a guard: a vector path that stores more than the last
                // point needs would overwrite the 0x5A there.
                std::vector<uint8_t> packed(points.size() * sizeof(KlrPoint) + 16, 0x5A);
                EXPECT_EQ(PackKlrPoints(points, packed.data(), scale, rule, path), clippedCount);
                wrong = 0;
                for (std::size_t i = 0; i < points.size(); ++i) {
                    bool unused = false;
                    const KlrPoint expected = ReferencePack(points[i], scale, rule, unused);
                    if (std::memcmp(packed.data() + i * sizeof(KlrPoint), &expected, sizeof expected) != 0 &&
                        ++wrong <= 5)
                        ADD_FAILURE() << "path " << static_cast<int>(path) << ", point " << i << ": range "
                                      << points[i].range << ", azimuth " << points[i].azimuth;
                }
                EXPECT_EQ(wrong, 0u);
                for (std::size_t k = points.size() * sizeof(KlrPoint); k < packed.size(); ++k)
                    EXPECT_EQ(packed[k], 0x5A) << "path " << static_cast<int>(path) << " wrote past the points";
            }
            // ... and through the writer, as the file keeps them.
            const fs::path path = dir.Path() / "table.KLR";
            KlrWriter writer(scale, rule);
            ASSERT_TRUE(writer.Open(path, RawFileHeader{}));
            ASSERT_TRUE(writer.Write(points));
            ASSERT_TRUE(writer.Commit());
            EXPECT_EQ(writer.PointsClipped(), clippedCount);
            const std::vector<uint8_t> bytes = ReadBytes(path);
            // No line was begun, so there are no line blocks and the points follow the header
            // directly. The comparison below relies on this to find point i.
            ASSERT_EQ(bytes.size(), sizeof(KlrFileHeader) + points.size() * sizeof(KlrPoint));
            wrong = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                bool unused = false;
                const KlrPoint expected = ReferencePack(points[i], scale, rule, unused);
                if (std::memcmp(bytes.data() + sizeof(KlrFileHeader) + i * sizeof(KlrPoint), &expected,
                                sizeof expected) != 0 &&
                    ++wrong <= 5)
                    ADD_FAILURE() << "stored point " << i << ": range " << points[i].range << ", azimuth "
                                  << points[i].azimuth;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(LasWriterTest, RecordsHeaderAndSizeFollowTheScale)
{
    TempDir dir;
    const fs::path path = dir.Path() / "v.las";
    LasWriter las(kViewerPointScale);
    ASSERT_TRUE(las.Open(path));
    // In order: the position, the two angles, the counts, the saturated flag and the edge mark.
    // The rows cover counts below full scale, at full scale, saturated with low counts, and
    // negative.
    const std::vector<LasWritePoint> points = {
        {1.234567, -2.0, 0.5, 1.5, -3.0, 874.0f, false, true},
        {0.0, 0.0, 0.0, 0.0, 0.0, 875.0f, false, false},
        {0.0, 0.0, 0.0, 0.0, 0.0, 10.0f, true, false},
        {0.0, 0.0, 0.0, 0.0, 0.0, -5.0f, false, true},
    };
    ASSERT_TRUE(las.Write(points));
    ASSERT_TRUE(las.Commit());
    const std::vector<uint8_t> b = ReadBytes(path);
    ASSERT_EQ(b.size(), 297u + 20u * points.size());
    // The number of points sits at byte 107, and the points start at byte 297, 20 bytes apiece.
    EXPECT_EQ(At<uint32_t>(b, 107), points.size());
    EXPECT_EQ(At<int32_t>(b, 297), 123457);  // 123456.703 + 0.5 rounded down
    EXPECT_EQ(At<int32_t>(b, 301), -200000);
    const uint16_t intensities[] = {65460, 65535, 65535, 0};
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(At<uint16_t>(b, 297 + 20 * i + 12), intensities[i]) << i;
    // The edge mark is the top bit of the return byte: 0xC9 is 0x49 + 0x80.
    EXPECT_EQ(b[297 + 14], 0xC9);
    EXPECT_EQ(b[297 + 20 + 14], 0x49);
    // Cut off, not rounded: 1.5 x 1485 = 2227.5 is stored as 2227. The position above is rounded
    // by adding a half, so the two kinds of field differ.
    EXPECT_EQ(At<int16_t>(b, 297 + 16), 2227);   // 1.5 x 1485
    EXPECT_EQ(At<int16_t>(b, 297 + 18), -4455);  // -3 x 1485
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 3);
}

// Bytes 12 to 19 of a record under each rule: the intensity (or full scale when saturated), the
// return byte with the edge mark, and the two angles each in its own place.
TEST(LasWriterTest, EachRuleStoresEachFieldInItsPlace)
{
    struct Case {
        LasWritePoint point;
        uint16_t intensity;
        uint8_t returnByte;
        uint8_t bytes16to19[4];  // AngleCodes
        uint8_t fields16to19[4]; // ByteFields
    };
    // The bytes are listed low byte first, so code 0x4882 appears as 82 48. Whole degrees add a
    // half and cut off: 12.5 gives 13, and -3.25 gives -2.75 and so -2, or 0xFE. Under ByteFields
    // the last two bytes hold 1 for all three points.
    const Case cases[] = {
        // first angle 12.5 (code 18,562 = 0x4882; byte 13), second -3.25 (code -4,826 = 0xED26; byte -2)
        {{0, 0, 0, 12.5, -3.25, 390.0f, false, false}, 32767, 0x49, {0x82, 0x48, 0x26, 0xED}, {13, 0xFE, 1, 0}},
        // the same angles the other way round
        {{0, 0, 0, -3.25, 12.5, 100.0f, false, true}, 8401, 0xC9, {0x26, 0xED, 0x82, 0x48}, {0xFE, 13, 1, 0}},
        // saturated: full scale whatever the counts
        {{0, 0, 0, 1.0, 2.0, 10.0f, true, false}, 65535, 0x49, {0xCD, 0x05, 0x9A, 0x0B}, {1, 2, 1, 0}},
    };
    // The same points are written under both rules; the intensity and the return byte must agree,
    // and just the last four bytes depend on the rule.
    for (const LasRecordRule rule : {LasRecordRule::AngleCodes, LasRecordRule::ByteFields}) {
        SCOPED_TRACE(rule == LasRecordRule::AngleCodes ? "angle codes" : "byte fields");
        TempDir dir;
        const fs::path path = dir.Path() / "r.las";
        LasWriter las(kProcessingPointScale, rule);
        ASSERT_TRUE(las.Open(path));
        std::vector<LasWritePoint> points;
        for (const Case& c : cases)
            points.push_back(c.point);
        ASSERT_TRUE(las.Write(points));
        ASSERT_TRUE(las.Commit());
        const std::vector<uint8_t> b = ReadBytes(path);
        ASSERT_EQ(b.size(), 297u + 20u * points.size());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::size_t r = 297 + 20 * i;
            EXPECT_EQ(At<uint16_t>(b, r + 12), c.intensity) << i;
            EXPECT_EQ(b[r + 14], c.returnByte) << i;
            const uint8_t* expected = rule == LasRecordRule::AngleCodes ? c.bytes16to19 : c.fields16to19;
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(r + 16),
                                           b.begin() + static_cast<std::ptrdiff_t>(r + 20)),
                      std::vector<uint8_t>(expected, expected + 4))
                << i;
        }
    }
}

TEST(LasReaderTest, CompactRecordsAreTheStoredBytesWhateverTheRecordLength)
{
    TempDir dir;
    const fs::path path = dir.Path() / "r.las";
    LasWriter las;
    ASSERT_TRUE(las.Open(path));
    std::vector<LasWritePoint> points(50);
    // The values change with the index, every third point is saturated and the first has the edge
    // mark, so a record read from the wrong place shows up.
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {0.01 * i, -0.5 * i, 3.0, 2.0, -1.0 * i, static_cast<float>(i), i % 3 == 0, i == 0};
    ASSERT_TRUE(las.Write(points));
    ASSERT_TRUE(las.Commit());
    const std::vector<uint8_t> b = ReadBytes(path);
    // The same points with 6 bytes more per record (read through the reader's own buffer).
    std::vector<uint8_t> wide(b.begin(), b.begin() + 297);
    // 20 stored bytes and 6 extra. The length is patched at byte 105 of the copied header, while
    // the point count stays as it was.
    const uint16_t length = 26;
    std::memcpy(wide.data() + 105, &length, 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        wide.insert(wide.end(), b.begin() + 297 + 20 * i, b.begin() + 317 + 20 * i);
        // The filler differs from zero, so a reader stepping by 20 instead of 26 would bring it
        // into the records.
        wide.resize(wide.size() + 6, 0xAB);
    }
    const fs::path widePath = dir.Path() / "w.las";
    std::ofstream(widePath, std::ios::binary).write(reinterpret_cast<const char*>(wide.data()), wide.size());

    for (const fs::path& file : {path, widePath}) {
        // Two readers on the same file, because each keeps its own position; one returns stored
        // records and the other unpacked points.
        LasReader records, unpacked;
        ASSERT_TRUE(records.Open(file)) << records.Error();
        ASSERT_TRUE(unpacked.Open(file)) << unpacked.Error();
        std::vector<LasRecord> r(64);
        std::vector<LasPoint> p(64);
        // The second call must carry on at record 7, without repeating or skipping one. Its span
        // has 57 places but 43 records remain, so the end of the file shortens the result.
        ASSERT_EQ(records.ReadRecords(std::span(r).first(7)), 7u);  // a span shorter than the file
        ASSERT_EQ(records.ReadRecords(std::span(r).subspan(7)), 43u);
        ASSERT_EQ(unpacked.Read(p), 50u);
        EXPECT_TRUE(records.Finished());
        for (std::size_t i = 0; i < 50; ++i) {
            // Both files are compared with the narrow one's bytes, so the six extra bytes must
            // have been dropped on the way.
            EXPECT_EQ(std::memcmp(&r[i], b.data() + 297 + 20 * i, 20), 0) << file << " " << i;
            const std::array<double, 3> xyz = records.Position(r[i]);
            EXPECT_EQ(xyz[0], p[i].x);
            EXPECT_EQ(xyz[2], p[i].z);
            EXPECT_EQ(int16_t{r[i].firstCode}, FirstAngleCode(p[i]));
            EXPECT_EQ(static_cast<int16_t>(r[i].secondCode), SecondAngleCode(p[i]));
        }
    }
}

TEST(LasFileReadScaleTest, TheEnginesReadIntensitiesBackWithTheGivenFullScale)
{
    TempDir dir;
    const fs::path path = dir.Path() / "s.las";
    LasWriter las;
    ASSERT_TRUE(las.Open(path));
    const LasWritePoint points[] = {{1.0, 2.0, 3.0, 0.0, 0.0, 780.0f, false, false},
                                    {1.0, 2.0, 3.0, 0.0, 0.0, 390.0f, false, false}};
    ASSERT_TRUE(las.Write(points));
    ASSERT_TRUE(las.Commit());
    // The same stored values, 65535 and 32767, are read under both scales. They turn into 780 and
    // about 389.99, or 875 and about 437.49, so the reader must be given the full scale that is
    // wanted.
    for (const PointScale scale : {kProcessingPointScale, kViewerPointScale}) {
        LasFile file(nullptr, scale);
        ASSERT_TRUE(file.OpenRead(path));
        ASSERT_EQ(file.CountRecords(), 2u);
        ProcessedPoint read[2];
        ASSERT_TRUE(file.ReadRecords(read, 0, 2));
        EXPECT_FLOAT_EQ(read[0].intensity, scale.fullScale);
        EXPECT_NEAR(read[1].intensity, 32767.0 / 65535.0 * scale.fullScale, 1e-3);  // 390 x 65535/780 = 32767.5
    }
}

TEST(KlrWriterTest, TheHeaderCarriesTheScaleAndTheCountsAreFilledIn)
{
    TempDir dir;
    const fs::path path = dir.Path() / "v.KLR";
    KlrWriter klr(kViewerPointScale, KlrRangeRule::Saturate);
    RawFileHeader raw;
    raw.Scanner.Lines = 2;
    ASSERT_TRUE(klr.Open(path, raw));
    ASSERT_TRUE(klr.BeginLine(0, 1.0f));
    ASSERT_TRUE(klr.BeginLine(1, 2.0f));  // a line without points keeps its block
    // The second range does not fit and is held, so one clipped point is expected; it is still
    // stored and counted.
    const KlrWritePoint pts[] = {{3.0f, 1.0f, 100, false}, {300.0f, 1.0f, 100, false}};
    ASSERT_TRUE(klr.Write(pts));
    ASSERT_TRUE(klr.Commit());
    EXPECT_EQ(klr.PointsClipped(), 1u);
    const std::vector<uint8_t> b = ReadBytes(path);
    // 562 header bytes, two line blocks of 12 and two points of 6 make 598.
    ASSERT_EQ(b.size(), 562u + 2 * 12 + 2 * 6);
    EXPECT_DOUBLE_EQ(At<double>(b, 542), 255.0 / 875.0);
    EXPECT_EQ(At<uint32_t>(b, 558), 2u);
    // Each line block carries its own point count 2 bytes in. The first block, at 562, has 0
    // points; the second follows at once at 574 and has both.
    EXPECT_EQ(At<uint32_t>(b, 562 + 2), 0u);
    EXPECT_EQ(At<uint32_t>(b, 574 + 2), 2u);

    KlrReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    std::vector<KlrRecord> records(10);
    ASSERT_EQ(reader.Read(records), 2u);
    EXPECT_TRUE(reader.Finished()) << reader.Error();
    EXPECT_EQ(records[0].line, 1);
    EXPECT_FLOAT_EQ(records[0].lineAngle, 2.0f);
}

TEST(PointFileSinkTest, TheExtensionPicksTheFormat)
{
    const RawFileHeader raw;
    struct Case {
        const char* name;
        const char* format;
    };
    // Upper and lower case are treated alike and the last extension decides, so a.las.txt has no
    // format. A bare "las" is a name without an extension.
    const Case cases[] = {{"a.las", "LAS"}, {"a.LAS", "LAS"}, {"a_u.KLR", "KLR"}, {"a.klr", "KLR"},
                          {"a.e57", nullptr}, {"a.las.txt", nullptr}, {"las", nullptr}};
    for (const Case& c : cases) {
        const auto sink = MakePointFileSink(c.name, kProcessingPointScale, raw);
        if (!c.format) {
            EXPECT_EQ(sink, nullptr) << c.name;
        } else {
            ASSERT_NE(sink, nullptr) << c.name;
            EXPECT_STREQ(sink->Format(), c.format) << c.name;
        }
    }
}

TEST(PointFileSinkTest, AFailedWriteLeavesNoFileUnderTheFinalName)
{
    TempDir dir;
    const RawFileHeader raw;
    std::vector<ProcessedPoint> points(3);
    // Marked valid so that the Valid selection below would have points to write.
    for (ProcessedPoint& p : points)
        p.valid = 1;
    for (const char* name : {"x.las", "x.KLR"}) {
        // The folder of the final name is a file: nothing can be created there.
        const fs::path blocker = dir.Path() / "blocker";
        // A regular file stands where the folder should be, so a path beneath it can't be created
        // on any account that runs the test.
        std::ofstream(blocker) << "x";
        const fs::path path = blocker / name;
        const auto sink = MakePointFileSink(path, kProcessingPointScale, raw);
        ASSERT_NE(sink, nullptr);
        // The chain stops at the first step that fails. The test does not fix which one refuses,
        // just that the whole sequence can't succeed and that a reason is kept in Error.
        EXPECT_FALSE(sink->Open(path) && sink->WriteArray(points, PointSelection::Valid) && sink->Commit()) << name;
        EXPECT_FALSE(sink->Error().empty()) << name;
        EXPECT_FALSE(fs::exists(path)) << name;
    }
}

}  // namespace
