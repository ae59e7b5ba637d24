/*
 * Pins the KLR format byte for byte: first the packing of one point, then the file header, then
 * whole files on disk. Points made in memory pass through a PtArray into PointFileWriter, and the
 * tests look at the raw bytes or sizes of the results without a KLR reader, so a mistake shared by
 * writer and reader would still show. Unsaturated points belong in the _u file and saturated ones
 * in the _s file. The last test gives a path that cannot be opened and expects a refusal with a
 * message.
 */
#include "utils/AtomicFileWriter.h"
#include "processing/KlrFormat.h"
#include "processing/PointFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace {

// A file that cannot be opened comes back as an empty vector, so a failed write shows in the
// callers' size assertions.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RawFileHeader SampleHeader()
{
    RawFileHeader header;
    header.Time.SetDate(2024, 3, 9);
    header.Time.SetTime(13, 5, 7, 250, 0);
    header.Scanner.Lines = 3;
    return header;
}

ProcessedPoint Point(uint16_t line, float range, float mirrorAz, uint16_t amplitude, bool saturated,
                     bool valid = true, float mirrorEl = 0.0f)
{
    ProcessedPoint p;
    p.lineNum = line;
    p.range = range;
    p.mirrorAz = mirrorAz;
    p.mirrorEl = mirrorEl;
    p.amplitude = amplitude;
    p.saturated = saturated ? 1 : 0;
    p.valid = valid ? 1 : 0;
    return p;
}

// The appends must sit between BeginPass and EndPass. An ASSERT here returns only from this
// helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void Fill(PtArray& array, const std::vector<ProcessedPoint>& points)
{
    // One more than needed, so an empty list still asks for a capacity of 1.
    ASSERT_TRUE(array.Build(static_cast<uint32_t>(points.size() + 1)));
    array.BeginPass();
    for (const ProcessedPoint& p : points)
        ASSERT_TRUE(array.Append(p));
    array.EndPass();
}

TEST(KlrFormatTest, PointPackingTable)
{
    struct Case {
        float range, mirrorAz;
        uint16_t amplitude;
        bool saturated;
        int8_t whole;
        uint16_t fraction;
        int16_t angle;
        uint8_t intensity;
    };
    // Intensity is amplitude x 255 / 780, truncated: 100 gives 32.69, so 32. It stops at 255 for
    // 1000, and a saturated point gets 255 even at amplitude 0. Whole metres stop at 127 either
    // way and the rest goes into the fraction, which keeps its low 16 bits: 130.5 leaves 3.5 x
    // 65535 = 229372.5.
    const Case cases[] = {
        {3.25f, 0.0f, 100, false, 3, 16383, 0, 32},          // 0.25 x 65535 = 16383.75 truncated
        {0.0f, 10.0f, 779, false, 0, 0, 14890, 254},        // 14890 + 0.5 truncated
        {0.0f, -10.0f, 780, false, 0, 0, -14889, 255},      // -14889.5 truncated toward zero
        {130.5f, 0.0f, 0, true, 127, uint16_t(229372 & 0xFFFF), 0, 255},
        {-200.0f, 0.0f, 0x8000, false, -127, uint16_t((-73 * 65535) & 0xFFFF), 0, 0},  // negative count
        {5.5f, 23.0f, 1000, false, 5, 32767, int16_t(uint16_t(34247 & 0xFFFF)), 255},  // angle wraps
        {NAN, NAN, 10, false, 0, 0, 0, 3},                  // corrupt input packs as zeros
    };
    for (const Case& c : cases) {
        const KlrPoint p = PackKlrPoint(Point(0, c.range, c.mirrorAz, c.amplitude, c.saturated));
        // The unary plus widens to int, so a failure prints a number instead of a character, and
        // EXPECT_EQ binds to a temporary rather than to a packed field.
        EXPECT_EQ(+p.WholeMetres, +c.whole) << c.range;
        EXPECT_EQ(+p.Fraction, +c.fraction) << c.range;
        EXPECT_EQ(+p.AngleCode, +c.angle) << c.mirrorAz;
        EXPECT_EQ(+p.Intensity, +c.intensity) << c.amplitude;
    }
}

TEST(KlrFileTest, HeaderCopiesTheRawHeaderAndEndsWithTheTail)
{
    const RawFileHeader header = SampleHeader();
    // Four different count bytes, so a wrong byte order would show in the tail.
    const KlrFileHeader klr = MakeKlrFileHeader(header, 0x01020304);
    std::vector<uint8_t> bytes(sizeof(klr));
    std::memcpy(bytes.data(), &klr, sizeof(klr));
    ASSERT_EQ(bytes.size(), 562u);
    EXPECT_EQ(bytes[0], 0x30);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[3], 0x00);
    // Only the first 4 bytes differ from the raw header; 4 + 538 puts the 20-byte tail at 542.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 4, reinterpret_cast<const uint8_t*>(&header) + 4, 538));
    // 255 / 780 as a little-endian double, 0.0, the count.
    const uint8_t tail[20] = {0xC5, 0x4E, 0xEC, 0xC4, 0x4E, 0xEC, 0xD4, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x04, 0x03, 0x02, 0x01};
    double scale = 0;
    std::memcpy(&scale, tail, 8);
    ASSERT_EQ(scale, 255.0 / 780.0) << "the golden tail holds 255/780";
    EXPECT_EQ(0, std::memcmp(bytes.data() + 542, tail, 20));
}

TEST(KlrFileTest, GoldenBytesOfASmallPair)
{
    ScopedKvdRoot root;
    PtArray array;
    // Line 0: a filtered first record (its angle still names the line), one unsaturated point,
    // one saturated. Line 2: only a saturated point (no block in _u). Line 4: unsaturated.
    ASSERT_NO_FATAL_FAILURE(Fill(array, {
        Point(0, 1.0f, 0.0f, 50, false, false, 1.5f),
        Point(0, 3.25f, 10.0f, 100, false, true, 9.0f),
        Point(0, 2.0f, -10.0f, 900, true),
        Point(2, 4.0f, 1.0f, 780, true, true, -2.0f),
        Point(4, 0.5f, 0.0f, 779, false, true, 3.0f),
    }));
    const RawFileHeader header = SampleHeader();
    PointFileWriter writer;
    const auto u = root.Path() / "scan_u.KLR";
    const auto s = root.Path() / "scan_s.KLR";
    ASSERT_TRUE(writer.WriteKlrPair(u, s, header, array));

    const std::vector<uint8_t> uBytes = ReadAll(u);
    ASSERT_EQ(uBytes.size(), 562u + 2 * 12 + 2 * 6);
    // The body starts 4 bytes before the header ends, to take in the point count.
    const std::vector<uint8_t> uBody(uBytes.begin() + 558, uBytes.end());
    // A line block opens with 12 bytes: a two-byte marker, a four-byte point count, a two-byte
    // line number and the angle as a float. Six bytes per point follow.
    const std::vector<uint8_t> uGolden = {
        0x02, 0x00, 0x00, 0x00,                                      // 2 points in the file
        0xCC, 0x33, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F,  // line 0, 1.5 deg
        0x03, 0xFF, 0x3F, 0x2A, 0x3A, 0x20,                          // 3.25 m, 14890, 32
        0xCC, 0x33, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x40, 0x40,  // line 4, 3.0 deg
        0x00, 0xFF, 0x7F, 0x00, 0x00, 0xFE,                          // 0.5 m, 0, 254
    };
    EXPECT_EQ(uBody, uGolden);

    const std::vector<uint8_t> sBytes = ReadAll(s);
    ASSERT_EQ(sBytes.size(), 562u + 2 * 12 + 2 * 6);
    const std::vector<uint8_t> sBody(sBytes.begin() + 558, sBytes.end());
    const std::vector<uint8_t> sGolden = {
        0x02, 0x00, 0x00, 0x00,
        0xCC, 0x33, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F,
        0x02, 0x00, 0x00, 0xD7, 0xC5, 0xFF,                          // 2.0 m, -14889, 255
        0xCC, 0x33, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC0,  // line 2, -2.0 deg
        0x04, 0x00, 0x00, 0xD1, 0x05, 0xFF,                          // 4.0 m, 1489, 255
    };
    EXPECT_EQ(sBody, sGolden);
    // After a successful write the temporary file must be gone.
    EXPECT_FALSE(std::filesystem::exists(TemporaryPathOf(root.Path() / "scan_u.KLR")));
}

TEST(KlrFileTest, EmptyAndAllUnsaturatedScans)
{
    TempDir dir;
    PointFileWriter writer;
    const RawFileHeader header = SampleHeader();

    PtArray empty;
    ASSERT_TRUE(empty.Build(4));
    ASSERT_TRUE(writer.WriteKlrPair(dir.Path() / "e_u.KLR", dir.Path() / "e_s.KLR", header, empty));
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "e_u.KLR"), 562u);
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "e_s.KLR"), 562u);

    PtArray array;
    std::vector<ProcessedPoint> points;
    for (uint16_t line = 0; line < 3; ++line)
        for (int i = 0; i < 4; ++i)
            points.push_back(Point(line, 2.0f + float(i), 0.0f, 300, false));
    ASSERT_NO_FATAL_FAILURE(Fill(array, points));
    ASSERT_TRUE(writer.WriteKlrPair(dir.Path() / "a_u.KLR", dir.Path() / "a_s.KLR", header, array));
    // Three line headers of 12 bytes and twelve points of 6 make 670 bytes; the saturated file is
    // still created, with its header alone.
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "a_u.KLR"), 562u + 12 * 3 + 6 * 12);
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / "a_s.KLR"), 562u);
}

TEST(KlrFileTest, AFileThatCannotBeCreatedIsReportedAndLeavesNothing)
{
    TempDir dir;
    RecordingSink sink;
    PointFileWriter writer(&sink);
    PtArray array;
    ASSERT_TRUE(array.Build(1));
    // The parent folder does not exist, so opening the file for writing fails.
    const auto missing = dir.Path() / "no_such_folder" / "x_u.KLR";
    EXPECT_FALSE(writer.WriteKlrFile(missing, SampleHeader(), array, KlrSelection::Unsaturated));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(sink.Contains("ERROR opening KLR file"));
}

} // namespace
