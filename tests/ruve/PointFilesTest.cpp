// This program's LAS files (golden bytes of the header and records, rounding, intensity and
// saturation, header-honouring reads, cut files, an independent reader) and its KLR reading
// (unpacking, the file's own intensity scale, cut files).
#include "ruve/KlrFile.h"
#include "ruve/LasFile.h"

#include "processing/KlrFormat.h"
#include "tests/support/NodeTools.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

// Looks at the point files from two sides: as raw bytes at fixed offsets, and through the reading
// classes. LAS files are made with LasFile itself, then inspected, altered or shortened on disk
// and read again, so a fault shared by writer and reader would still show in the bytes or in the
// outside reader. KLR files are put together from the structs of the format, because the tests
// need to set the intensity scale themselves. In the LAS files written here the points begin at
// byte 297 and take 20 bytes each.
std::vector<uint8_t> Bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void Put(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// Copies the bytes because offsets such as 105 and 131 are not aligned for the types read there.
// Nothing checks the bounds, so the length of the data has to be asserted beforehand.
template <class T>
T At(const std::vector<uint8_t>& b, std::size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

struct WrittenPoint {
    double x, y, z;
    float intensity;
    bool saturated;
};

// Goes through the points twice, because OpenWrite takes the extent before the first point is
// written. The checks are EXPECT, not ASSERT, since an ASSERT cannot be used in a function that
// returns a value.
fs::path WriteLas(const fs::path& path, const std::vector<WrittenPoint>& points)
{
    LasExtent e;
    for (const auto& p : points) {
        e.minX = std::min(e.minX, float(p.x)), e.maxX = std::max(e.maxX, float(p.x));
        e.minY = std::min(e.minY, float(p.y)), e.maxY = std::max(e.maxY, float(p.y));
        e.minZ = std::min(e.minZ, float(p.z)), e.maxZ = std::max(e.maxZ, float(p.z));
        ++e.count;
    }
    LasFile las;
    EXPECT_TRUE(las.OpenWrite(path, e));
    for (const auto& p : points)
        EXPECT_TRUE(las.WritePoint(p.x, p.y, p.z, p.intensity, p.saturated, 1.0, 1.0));
    EXPECT_TRUE(las.Close()) << las.Error();
    return path;
}

std::vector<DisplayPoint> ReadAll(LasFile& las, uint8_t layer)
{
    // Four places more than the reader announces, so that surplus points would show in the count.
    std::vector<DisplayPoint> out(las.ReadablePoints() + 4);
    out.resize(las.ReadPoints(out, layer));
    return out;
}

}  // namespace

TEST(RuveLasFile, WrittenBytesFollowTheLayout)
{
    TempDir dir;
    const fs::path path = WriteLas(dir.Path() / "a.las", {{1.0, 2.0, 3.0, 874.99f, false},
                                                          {-2.7, -0.000015, 0.5, 875.0f, true},
                                                          {0.0, 0.0, 0.0, 100.0f, false}});
    const auto b = Bytes(path);
    // The 297 bytes are the 227 of the header and 70 of one variable length record, 54 for its own
    // header and 16 of content.
    ASSERT_EQ(b.size(), 297u + 3 * 20);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "LASF");
    EXPECT_EQ(+b[24], 1);
    EXPECT_EQ(+b[25], 3);
    EXPECT_EQ(At<uint16_t>(b, 94), 227);
    EXPECT_EQ(At<uint32_t>(b, 96), 297u);
    EXPECT_EQ(At<uint32_t>(b, 100), 1u);
    EXPECT_EQ(+b[104], 0);
    EXPECT_EQ(At<uint16_t>(b, 105), 20);
    EXPECT_EQ(At<uint32_t>(b, 107), 3u);
    // The scale is a float widened to double, so it is not exactly the double 1e-5, and a
    // comparison with that would fail.
    EXPECT_EQ(At<double>(b, 131), double(1e-5f));
    EXPECT_EQ(At<double>(b, 155), 0.0);
    EXPECT_EQ(At<double>(b, 179), 1.0);    // max x
    EXPECT_EQ(At<double>(b, 187), -2.7f);  // min x, as the extent gave it
    // The identifier of the GeoTIFF key directory, 18 bytes into the record that follows the
    // 227-byte header.
    EXPECT_EQ(At<uint16_t>(b, 245), 34735);

    // Coordinates are rounded but intensity is cut off: -0.000015 is -1.5 steps and becomes -2,
    // while 100 x 65535 / 875 = 7489.71 becomes 7489. The return byte 0xC9 is 0x49 with the top
    // bit set, which marks the saturated point.
    const struct {
        int32_t X, Y, Z;
        uint16_t intensity;
        uint8_t returnByte;
    } want[] = {
        {100000, 200000, 300000, 65534, 0x49},  // 874.99 x 65535/875 = 65534.25
        {-270000, -2, 50000, 65535, 0xC9},      // -2.7 m rounds to -270000, not -269999
        {0, 0, 0, 7489, 0x49},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t r = 297 + 20 * i;
        EXPECT_EQ(At<int32_t>(b, r), want[i].X) << i;
        EXPECT_EQ(At<int32_t>(b, r + 4), want[i].Y) << i;
        EXPECT_EQ(At<int32_t>(b, r + 8), want[i].Z) << i;
        EXPECT_EQ(At<uint16_t>(b, r + 12), want[i].intensity) << i;
        EXPECT_EQ(+b[r + 14], want[i].returnByte) << i;
        EXPECT_EQ(+b[r + 15], 0);
        EXPECT_EQ(+b[r + 16], 1);  // scan angle rank 1.0 + 0.5, truncated
        EXPECT_EQ(+b[r + 17], 1);  // user data
        EXPECT_EQ(At<uint16_t>(b, r + 18), 1);
    }
}

TEST(RuveLasFile, IntensityScale)
{
    // Values are limited at both ends, so 2000 gives 65535 and -3 gives 0 instead of wrapping
    // round. Between them the fraction is dropped: 437.5 is 32767.5 steps and is stored as 32767.
    const struct {
        float counts;
        uint16_t stored;
    } cases[] = {{0.0f, 0}, {874.99f, 65534}, {875.0f, 65535}, {2000.0f, 65535}, {437.5f, 32767}, {-3.0f, 0}};
    for (auto c : cases)
        EXPECT_EQ(LasFile::ScaleIntensity(c.counts), c.stored) << c.counts;
}

TEST(RuveLasFile, ReadsBackWithSaturationFromTheReturnByteOnly)
{
    TempDir dir;
    const fs::path path =
        WriteLas(dir.Path() / "b.las", {{1.5, -2.25, 3.0, 437.5f, false}, {0, 0, 0, 900.0f, false}, {0, 0, 1, 10.0f, true}});
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    const auto pts = ReadAll(las, 3);
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_FALSE(las.IsCut());
    EXPECT_NEAR(pts[0].x, 1.5, 1e-5);
    EXPECT_NEAR(pts[0].y, -2.25, 1e-5);
    // Half a step was lost in writing, so the amplitude comes back as about 437.493; the tolerance
    // is narrow enough to tell this from 437.5.
    EXPECT_NEAR(pts[0].amplitude, 437.5 * (32767.0 / 32767.5), 1e-3);
    EXPECT_EQ(pts[0].snr, 32767.0f);
    EXPECT_EQ(+pts[0].layer, 3);
    EXPECT_EQ(+pts[0].valid, 1);
    // The reader does not compute a range; that is left to whoever loads the points into a layer.
    EXPECT_EQ(pts[0].range, 0.0f);
    // The two bytes are read together as one 16-bit number: 1 + 1 x 256 = 257.
    EXPECT_NEAR(pts[0].elevation, 257.0 / 1485.0, 1e-6);  // bytes 1, 1
    EXPECT_NEAR(pts[0].azimuth, 1.0 / 1485.0, 1e-7);
    // 65535 with return byte 0x49: bright, not saturated.
    EXPECT_EQ(pts[1].snr, 65535.0f);
    EXPECT_EQ(+pts[1].saturated, 0);
    // Amplitude 10 is far from the top of the scale, so this mark can have come from the return
    // byte alone.
    EXPECT_EQ(+pts[2].saturated, 1);
}

TEST(RuveLasFile, HonoursTheHeadersScaleAndOffset)
{
    TempDir dir;
    const fs::path path = WriteLas(dir.Path() / "c.las", {{1.0, 2.0, -3.0, 1.0f, false}});
    auto b = Bytes(path);
    // Three doubles of scale begin at 131 and three of offset at 155, one for each axis. The
    // stored integers stay as they are, so x = 1.0, held as 100000, has to come back as 100000 x
    // 0.001 + 10 = 110.
    for (int a = 0; a < 3; ++a) {
        const double scale = 0.001, offset = 10.0;
        std::memcpy(b.data() + 131 + 8 * a, &scale, 8);
        std::memcpy(b.data() + 155 + 8 * a, &offset, 8);
    }
    Put(path, b);
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    const auto pts = ReadAll(las, 0);
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_NEAR(pts[0].x, 100000 * 0.001 + 10, 1e-4);
    EXPECT_NEAR(pts[0].y, 200000 * 0.001 + 10, 1e-4);
    EXPECT_NEAR(pts[0].z, -300000 * 0.001 + 10, 1e-4);
}

TEST(RuveLasFile, CutFileGivesItsWholeRecordsAndSaysSo)
{
    TempDir dir;
    const fs::path path = WriteLas(dir.Path() / "d.las", {{1, 1, 1, 1, false}, {2, 2, 2, 2, false}, {3, 3, 3, 3, false}});
    // Leaves two whole records and 7 bytes of the third, while the header still announces three.
    fs::resize_file(path, 297 + 2 * 20 + 7);
    LasFile las;
    // Opening a cut file succeeds; IsCut and the error text are what tell the caller about the
    // missing points.
    ASSERT_TRUE(las.OpenRead(path));
    EXPECT_TRUE(las.IsCut());
    const auto pts = ReadAll(las, 0);
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_NEAR(pts[1].x, 2.0, 1e-5);
    EXPECT_FALSE(las.Error().empty());
}

TEST(RuveLasFile, RefusesWhatIsNotLasAndWritesNothingWhereItCannot)
{
    TempDir dir;
    Put(dir.Path() / "x.las", {'N', 'O', 'P', 'E', 0, 0, 0, 0});
    LasFile las;
    EXPECT_FALSE(las.OpenRead(dir.Path() / "x.las"));
    EXPECT_FALSE(las.Error().empty());
    EXPECT_FALSE(las.OpenWrite(dir.Path() / "missing/folder/y.las", {}));
    // After a failed OpenWrite there is no file to write to, so writing a point has to fail too.
    EXPECT_FALSE(las.WritePoint(0, 0, 0, 0, false, 1, 1));
    EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
}

TEST(RuveLasFile, IndependentReaderSeesOurCoordinates)
{
    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: LAS interop check skipped";
    fs::path modules;
    // If both places hold the package, the later one, in the source tree, is used.
    for (const fs::path& c : {testpaths::BinaryDir() / "npm/node_modules", testpaths::SourceDir() / "build/npm/node_modules"})
        if (fs::exists(c / "@loaders.gl/las/dist/index.js"))
            modules = c;
    if (modules.empty())
        GTEST_SKIP() << "@loaders.gl/las is not installed (scripts/install-deps): LAS interop check skipped";
    TempDir dir;
    const std::vector<WrittenPoint> points = {{1.5, -2.7, 3.25, 100.0f, false}, {-0.00001, 4.0, -5.5, 875.0f, true}};
    const fs::path path = WriteLas(dir.Path() / "i.las", points);
    const fs::path script = testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs";
    // The paths are quoted for the shell, and the error stream is joined to the output so that a
    // failure of the script shows in the assertion text.
    const std::string out = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                                  nodetools::Quote(modules.string()) + " " +
                                                  nodetools::Quote(path.string()) + " 2>&1");
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
    const auto at = out.find("\"positions\":");
    ASSERT_NE(at, std::string::npos) << out;
    // Takes the text between the two keys, so that the number search does not pick up intensities.
    // If the second key were missing, the rest of the output would be searched, and the count of 6
    // below would normally expose it.
    const std::string body = out.substr(at, out.find("\"intensities\"") - at);
    static const std::regex number("-?[0-9.]+(e[-+]?[0-9]+)?");
    std::vector<double> xyz;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), number); it != std::sregex_iterator(); ++it)
        xyz.push_back(std::stod(it->str()));
    ASSERT_EQ(xyz.size(), 6u) << out;
    LasFile ours;
    ASSERT_TRUE(ours.OpenRead(path));
    const auto pts = ReadAll(ours, 0);
    ASSERT_EQ(pts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Both readers decode the same stored integers and so have to agree closely; the
        // comparison with the original value below allows for the storage step of 0.00001.
        EXPECT_NEAR(xyz[3 * i], pts[i].x, 1e-6);
        EXPECT_NEAR(xyz[3 * i + 1], pts[i].y, 1e-6);
        EXPECT_NEAR(xyz[3 * i + 2], pts[i].z, 1e-6);
        EXPECT_NEAR(xyz[3 * i], points[i].x, 1e-5);
    }
}

namespace {

// A KLR file of one line of the given points, with the file's intensity scale.
fs::path WriteKlr(const fs::path& path, const std::vector<KlrPoint>& points, double scale, float lineAngle = 1.5f)
{
    KlrFileHeader h = MakeKlrFileHeader(RawFileHeader{}, static_cast<uint32_t>(points.size()));
    // Replaces the scale set by MakeKlrFileHeader, so that a test can tell whether the reader uses
    // the one in the file.
    h.Tail.IntensityScale = scale;
    KlrLineHeader line;
    line.Points = static_cast<uint32_t>(points.size());
    line.LineNumber = 7;
    line.LineAngle = lineAngle;
    std::ofstream out(path, std::ios::binary);
    // File header, line header and points follow one another without gaps, as the structs lie in
    // memory. The stream closes when the function returns, so the caller gets the path of a
    // finished file.
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    out.write(reinterpret_cast<const char*>(&line), sizeof line);
    out.write(reinterpret_cast<const char*>(points.data()), std::streamsize(points.size() * sizeof(KlrPoint)));
    return path;
}

KlrPoint Packed(int8_t whole, uint16_t fraction, int16_t angle, uint8_t intensity)
{
    KlrPoint p;
    p.WholeMetres = whole;
    p.Fraction = fraction;
    p.AngleCode = angle;
    p.Intensity = intensity;
    return p;
}

}  // namespace

TEST(RuveKlrFile, UnpacksRangeAngleAndIntensityWithTheFilesScale)
{
    // The fraction is added upwards even to negative metres: -3 and 32768 / 65535 make about -2.5.
    // The divisor is 65535, so the largest fraction is a full metre. Angles have 1489 steps to the
    // unit, so -2978 is -2, and intensity is divided by the scale: 51 / (255 / 875) = 175.
    const struct {
        KlrPoint packed;
        double scale;
        float range, elevation, amplitude;
    } cases[] = {
        {Packed(-3, 32768, 1489, 255), 255.0 / 780.0, -3.0f + 32768.0f / 65535.0f, 1.0f, 780.0f},
        {Packed(12, 0, -2978, 255), 255.0 / 875.0, 12.0f, -2.0f, 875.0f},
        {Packed(0, 65535, 0, 51), 255.0 / 875.0, 1.0f, 0.0f, 175.0f},
    };
    for (const auto& c : cases) {
        DisplayPoint p;
        // A value that unpacking has no reason to write, to show that it leaves the other fields
        // alone.
        p.x = 42.0f;
        KlrFile::UnpackPoint(p, c.packed, c.scale);
        EXPECT_FLOAT_EQ(p.range, c.range);
        EXPECT_FLOAT_EQ(p.elevation, c.elevation);
        EXPECT_NEAR(p.amplitude, c.amplitude, 1e-3);
        EXPECT_EQ(p.x, 42.0f);  // nothing else touched
    }
}

TEST(RuveKlrFile, ReadsRecordsAndItsScaleAndReportsACut)
{
    TempDir dir;
    const std::vector<KlrPoint> pts = {Packed(5, 0, 10, 100), Packed(6, 0, 20, 200), Packed(-3, 32768, 30, 255)};
    // Two different scales, because a reader with one of them built in would pass with that one
    // alone.
    for (double scale : {255.0 / 780.0, 255.0 / 875.0}) {
        const fs::path path = WriteKlr(dir.Path() / "a.KLR", pts, scale);
        KlrFile klr;
        ASSERT_TRUE(klr.OpenRead(path)) << klr.Error();
        EXPECT_DOUBLE_EQ(klr.IntensityScale(), scale);
        std::vector<KlrRecord> recs(8);
        ASSERT_EQ(klr.Read(recs), 3u);
        // The line number and angle stand once in the line header and have to be handed on with
        // the records.
        EXPECT_EQ(recs[2].line, 7);
        EXPECT_FLOAT_EQ(recs[2].lineAngle, 1.5f);
        DisplayPoint p;
        KlrFile::UnpackPoint(p, recs[2], klr.IntensityScale());
        EXPECT_NEAR(p.range, -3.0 + 32768.0 / 65535.0, 1e-6);
        EXPECT_NEAR(p.amplitude, 255.0 / scale, 1e-3);
    }
    const fs::path cut = WriteKlr(dir.Path() / "cut.KLR", pts, 255.0 / 875.0);
    // Four bytes are less than one point, whose fields need six, so the last point is damaged and
    // the first two stay whole.
    fs::resize_file(cut, fs::file_size(cut) - 4);
    KlrFile klr;
    ASSERT_TRUE(klr.OpenRead(cut));
    std::vector<KlrRecord> recs(8);
    EXPECT_EQ(klr.Read(recs), 2u);
    // The cut does not stop the file from opening; after the read, the error text is what reports
    // it.
    EXPECT_FALSE(klr.Error().empty());
}

TEST(RuveKlrFile, OpenFailuresGiveTheirMessages)
{
    TempDir dir;
    KlrFile klr;
    EXPECT_FALSE(klr.OpenRead(dir.Path() / "none.KLR"));
    EXPECT_EQ(klr.Error(), "ERROR opening file: " + (dir.Path() / "none.KLR").string());
    // The file exists and opens, but its bytes carry no valid version, so the message has to
    // differ from the one for a missing file.
    Put(dir.Path() / "bad.KLR", std::vector<uint8_t>(600, 7));
    EXPECT_FALSE(klr.OpenRead(dir.Path() / "bad.KLR"));
    EXPECT_EQ(klr.Error(), "ERROR: Loading KLR file, invalid file version");
}
