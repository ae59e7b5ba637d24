// The recording header as the image viewer reads it: versions, short files, the parameter
// lines and laser power names, the size checks made before any engine reads, and the layout of
// the 64-byte image point.
#include "image_viewer/RecordingHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "image_viewer/ImagePoint.h"
#include "tests/image_viewer/TestRecording.h"
#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

// The codes tried above 12 (13, 14, 20 and 255) share one error text, so the lookup has to bound
// the code before it picks a name. Code 0 has a name of its own and is not the error entry.
TEST(LaserPowerNames, CodesAndTheErrorEntry)
{
    struct Case {
        unsigned code;
        const char* text;
    };
    const Case cases[] = {{0, "INT_ERROR_LOW_GAIN"}, {1, "Laser Pwr 1 (EyeSafe)"}, {4, "Laser Pwr 4 (EyeSafe)"},
                          {5, "Laser Pwr 100"},      {9, "Laser Pwr 1000"},        {12, "Laser Pwr 4000"},
                          {13, "Laser Pwr: Error"},  {14, "Laser Pwr: Error"},     {20, "Laser Pwr: Error"},
                          {255, "Laser Pwr: Error"}};
    for (const Case& c : cases)
        EXPECT_STREQ(LaserPowerName(c.code), c.text) << c.code;
}

TEST(ScanTypeLine, NamesEveryType)
{
    EXPECT_EQ(ScanTypeLine(0), "Scan type: Stable Raster");
    EXPECT_EQ(ScanTypeLine(2), "Scan type: Moving Continuous");
    EXPECT_EQ(ScanTypeLine(3), "Scan type: Moving Raster");
    // The real type, not a fixed number.
    EXPECT_EQ(ScanTypeLine(1), "UNSUPPORTED SCAN TYPE 1");
    EXPECT_EQ(ScanTypeLine(7), "UNSUPPORTED SCAN TYPE 7");
    // Type 1 lies between the supported types 0 and 2, so a plain "not above 3" check would accept
    // it.
    EXPECT_FALSE(IsSupportedScanType(1));
    EXPECT_FALSE(IsSupportedScanType(4));
}

TEST(RecordingHeader, ReadsTheBlocksAndMakesTheLines)
{
    TempDir dir;
    test::RecordingSpec spec;
    spec.points = 120;
    spec.lines = 3;
    spec.azStart = 20.0f;
    spec.azStop = -20.0f;
    spec.elStart = -5.5f;
    // 7.25 is exact in binary, so printing it with one decimal is a tie; the text expected below
    // is 7.2, not 7.3.
    spec.elStop = 7.25f;
    // 20 is past the named laser powers: the header must keep the code as it was written, while
    // the parameter line made from it shows the error entry.
    spec.laserPower = 20;
    const auto path = dir.Path() / "scan.raw";
    ASSERT_TRUE(test::WriteRecording(path, spec));
    RecordingHeader header;
    ASSERT_EQ(ReadRecordingHeader(path, header), HeaderRead::Ok);
    EXPECT_EQ(header.major, 3);
    // The braces take a copy of the field and compile only when its type converts without
    // narrowing, so a field made wider would stop the build here.
    EXPECT_EQ(uint16_t{header.scanner.PointsPerLine}, 120);
    EXPECT_EQ(uint16_t{header.digitizer.NumSamples}, 400);
    EXPECT_EQ(uint8_t{header.digitizer.GainCode}, 20);
    EXPECT_EQ(float{header.calibration.FF}, 1.0f);

    const ParameterLines lines = MakeParameterLines(header);
    EXPECT_EQ(lines.scanType, "Scan type: Stable Raster");
    // The azimuth start of 20 and stop of -20 print as -20.0 to 20.0, as the picture negates the
    // scanner's azimuth; the elevation ends in the next line keep their signs and order.
    EXPECT_EQ(lines.lines[0], "Width  -20.0 to  20.0 deg,  120 pts");
    EXPECT_EQ(lines.lines[1], "Height  -5.5 to   7.2 deg,    3 pts");
    EXPECT_EQ(lines.lines[2], "Laser Pwr: Error");
    EXPECT_EQ(lines.lines[3], "Pan     0.000 deg");
    EXPECT_EQ(lines.lines[4], "Tilt    0.000 deg");
    EXPECT_EQ(lines.lines[5], "Pitch   0.000 deg");
    EXPECT_EQ(lines.lines[6], "Roll    0.000 deg");
    EXPECT_TRUE(lines.lines[7].empty());
}

TEST(RecordingHeader, RefusesOtherVersionsShortAndMissingFiles)
{
    TempDir dir;
    test::RecordingSpec spec;
    spec.major = 2;
    const auto old = dir.Path() / "old.raw";
    ASSERT_TRUE(test::WriteRecording(old, spec));
    RecordingHeader header;
    EXPECT_EQ(ReadRecordingHeader(old, header), HeaderRead::WrongVersion);
    EXPECT_EQ(HeaderMessage(HeaderRead::WrongVersion, old),
              "ERROR: Loading file - convert to version 3.0 before use\n" + old.string() +
                  " is not a raw recording of version 3.0");
    // Files that are no recording at all: beside the reader's words, the file and what it is not.
    std::string random(4096, '\0');
    // The bytes follow from the index alone, so every run writes the same noise: index 0 gives
    // 0x00, and index 1 gives 324027 after the shift, whose low byte is 0xBB.
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Both contents are longer than the 541 bytes still reported as Short below, so they get as
    // far as the version check. The read result is the same for both; HeaderMessage receives only
    // that result and the path, so the LAS wording has to come from the path or the file under it.
    const struct {
        const char* name;
        std::string bytes;
        const char* isNot;
    } foreign[] = {
        {"noise.raw", random, " is not a raw recording of version 3.0"},
        {"points.las", "LASF" + std::string(1000, '\x01'), " is a LAS point file, not a raw recording (version 3.0)"},
    };
    for (const auto& f : foreign) {
        const auto path = dir.Path() / f.name;
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the header is read.
        std::ofstream(path, std::ios::binary) << f.bytes;
        ASSERT_EQ(ReadRecordingHeader(path, header), HeaderRead::WrongVersion) << f.name;
        EXPECT_EQ(HeaderMessage(HeaderRead::WrongVersion, path),
                  "ERROR: Loading file - convert to version 3.0 before use\n" + path.string() + f.isNot);
    }

    const auto good = dir.Path() / "good.raw";
    ASSERT_TRUE(test::WriteRecording(good, test::RecordingSpec{}));
    // Each cut keeps the true first bytes of a good recording, so only the length is wrong. Even
    // an empty file counts as Short, not as WrongVersion or CannotOpen.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{541}}) {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> bytes(keep);
        in.read(bytes.data(), static_cast<std::streamsize>(keep));
        const auto cut = dir.Path() / "cut.raw";
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
        EXPECT_EQ(ReadRecordingHeader(cut, header), HeaderRead::Short) << keep;
    }
    EXPECT_EQ(ReadRecordingHeader(dir.Path() / "none.raw", header), HeaderRead::CannotOpen);

    // Back to the defaults first: the major version 2 set above would otherwise end the next read
    // in WrongVersion before the scan mode mattered.
    spec = test::RecordingSpec{};
    spec.scanMode = 1;
    const auto unsupported = dir.Path() / "mode1.raw";
    ASSERT_TRUE(test::WriteRecording(unsupported, spec));
    // An unsupported scan type is no read failure. The header comes back Ok, and the type line
    // alone tells of it while the other lines stay empty.
    ASSERT_EQ(ReadRecordingHeader(unsupported, header), HeaderRead::Ok);
    const ParameterLines lines = MakeParameterLines(header);
    EXPECT_EQ(lines.scanType, "UNSUPPORTED SCAN TYPE 1");
    for (const std::string& line : lines.lines)
        EXPECT_TRUE(line.empty());
}

TEST(CheckRecordingFits, LimitsCheckedBeforeReading)
{
    struct Case {
        uint16_t pulses;
        uint16_t points;
        uint16_t samples;
        uint16_t lines;
        uint64_t window;
        bool fits;
    };
    // The limits are inclusive. 1500 pulses x 1790 samples = 2,685,000 fits, and one more sample
    // makes 2,686,500, which does not. The last two rows give the same scan of 1000 x 2251 =
    // 2,251,000 points a window of just that size and one a point smaller, which shows that the
    // argument decides and not a built-in constant.
    const Case cases[] = {
        {1500, 1500, 1790, 1500, kWindowPoints, true},    // the largest scan, 2,685,000 samples a line
        {1500, 1500, 1791, 10, kWindowPoints, false},     // one sample too many per line
        {1501, 1500, 100, 10, kWindowPoints, false},      // pulses beyond the per-pulse buffers
        {1500, 1501, 100, 10, kWindowPoints, false},      // 1501 points per line
        {1000, 1000, 600, 1500, kWindowPoints, true},
        {1000, 1000, 600, 2250, kWindowPoints, true},     // 2,250,000 points fill the window
        {1000, 1000, 600, 2251, kWindowPoints, false},    // 2,251,000 do not
        {1000, 1000, 600, 2251, 2251000, true},
        {1000, 1000, 600, 2251, 2250999, false},
    };
    for (const Case& c : cases) {
        // A new header for each case, so no size is carried over from the row before.
        RecordingHeader h;
        h.digitizer.NumWaveforms = c.pulses;
        h.digitizer.NumSamples = c.samples;
        h.scanner.PointsPerLine = c.points;
        h.scanner.Lines = c.lines;
        // An empty string means the recording fits; any other text is the refusal to show.
        const std::string refusal = CheckRecordingFits(h, c.window);
        EXPECT_EQ(refusal.empty(), c.fits) << c.pulses << " " << c.points << " " << c.samples << " " << c.lines;
        if (!c.fits) {
            EXPECT_EQ(refusal.rfind("ERROR: Max samples too large for Processing!", 0), 0u) << refusal;
        }
    }
}

// Fixes the byte offset of each field set here, so reordering or resizing members of the point
// fails the test. The expected bytes are little-endian.
TEST(ImagePoint, GoldenBytes)
{
    ProcessedPoint p;
    p.x = 1.0f;
    p.y = 2.0f;
    p.z = -1.0f;
    p.refractedAz = 0.5f;
    p.refractedEl = 0.25f;
    p.imageAz = -2.0f;
    p.imageEl = 4.0f;
    p.range = 8.0f;
    p.saturated = 1;
    p.valid = 1;
    // 0x1234 must appear as 34 12 at offset 34, right after the two flag bytes. The float
    // intensity set below holds the same number, 4660, and lands at offset 44 as 00 A0 91 45.
    p.intensity = 0x1234;
    p.line = 0xABCD;
    p.intensityF = 4660.0f;
    uint8_t bytes[64];
    std::memcpy(bytes, &p, sizeof bytes);
    // Bytes 36 to 39, 42 to 43 and 48 to 63 belong to nothing set above and must still be zero, so
    // a default-made point has to clear them.
    const uint8_t expected[64] = {
        0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F,
        0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00, 0x41,
        0x01, 0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0xA0, 0x91, 0x45,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Compared one byte at a time, so a failure names the offset that moved.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
}

}  // namespace
}  // namespace lumetta
