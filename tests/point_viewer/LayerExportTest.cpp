// The layer exports and averages: which points go out and in which order, the XYZ text byte for
// byte, the LAS file read back, failures that leave no file, and the averages report (its
// window, a layer with nothing in it, layers 1 and 3 only).
#include "point_viewer/layers/LayerExport.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>

#include <fstream>
#include <sstream>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

ProcessedPoint Point(float x, float y, float z, float amplitude, bool valid = true)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.amplitude = amplitude;
    p.valid = valid ? 1 : 0;
    return p;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Layers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.AllocatePoints()); }

    void Fill(int layer, std::vector<ProcessedPoint> points, bool enabled = true)
    {
        store.Points(layer)->SetCount(0);
        ASSERT_TRUE(store.Points(layer)->Append(points));
        store.GetLayer(layer)->stored.Enabled = enabled ? 1 : 0;
    }

    LayerStore store{16};
    TempDir dir;
};

}  // namespace

TEST(XyzLine, MatchesThePrintfFormatWhateverTheValue)
{
    const struct {
        double x, y, z, intensity;
        const char* line;
    } cases[] = {
        {1.5, -2.25, 0.125, 300, "1.500000,-2.250000,0.125000,300.00\n"},
        {0, -0.0, 1e-7, 0.005, "0.000000,-0.000000,0.000000,0.01\n"},
        {123456.789, -1e-6, 2.0000005, 875.125, nullptr},
    };
    for (const auto& c : cases) {
        char expected[256];
        std::snprintf(expected, sizeof expected, "%.6f,%.6f,%.6f,%.2f\n", c.x, c.y, c.z, c.intensity);
        EXPECT_EQ(XyzLine(c.x, c.y, c.z, c.intensity), expected);
        if (c.line) {
            EXPECT_EQ(XyzLine(c.x, c.y, c.z, c.intensity), c.line);
        }
    }
}

TEST_F(Layers, XyzHoldsTheValidPointsOfEnabledLayersInLayerAndArrayOrder)
{
    Fill(0, {Point(1.5f, -2.25f, 0.125f, 300.0f), Point(9, 9, 9, 9, false), Point(2, 0, 0, 1)});
    Fill(1, {Point(7, 7, 7, 7)}, false);  // disabled: skipped
    Fill(2, {Point(-1, 0.5f, 3, 875)});
    store.GetLayer(2)->loaded = false;  // whether drawn or loaded does not matter
    const fs::path path = dir.Path() / "all.xyz";
    const ExportResult result = ExportXyz(store, path);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.points, 3u);
    EXPECT_EQ(ReadText(path), "1.500000,-2.250000,0.125000,300.00\n"
                              "2.000000,0.000000,0.000000,1.00\n"
                              "-1.000000,0.500000,3.000000,875.00\n");
}

TEST_F(Layers, AnExportThatCannotBeWrittenSaysWhyAndLeavesNoFile)
{
    Fill(0, {Point(1, 2, 3, 4)});
    const fs::path missing = dir.Path() / "no such folder";
    for (const auto& [name, result] : {std::pair{"a.xyz", ExportXyz(store, missing / "a.xyz")},
                                       std::pair{"a.las", ExportLas(store, missing / "a.las")}}) {
        EXPECT_FALSE(result.ok) << name;
        EXPECT_FALSE(result.error.empty()) << name;
    }
    EXPECT_FALSE(fs::exists(missing));
    // An existing folder in place of the file: nothing replaces it, no temporary stays.
    fs::create_directories(dir.Path() / "taken.xyz");
    EXPECT_FALSE(ExportXyz(store, dir.Path() / "taken.xyz").ok);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "taken.xyz"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Layers, LasHoldsTheSamePointsWithBoundsOfTheEnabledLayers)
{
    Fill(0, {Point(1.5f, -2.25f, 0.125f, 300.0f), Point(50, 50, 50, 1, false)});
    Fill(1, {Point(100, 100, 100, 1)}, false);
    Fill(3, {Point(-4, 6, -0.5f, 875.0f)});
    store.Points(3)->Points()[0].saturated = 1;
    const LasExtent extent = ComputeLayerBounds(store);
    EXPECT_EQ(extent.count, 2u);
    EXPECT_FLOAT_EQ(extent.minX, -4.0f);
    EXPECT_FLOAT_EQ(extent.maxX, 1.5f);
    EXPECT_FLOAT_EQ(extent.minY, -2.25f);
    EXPECT_FLOAT_EQ(extent.maxY, 6.0f);
    EXPECT_FLOAT_EQ(extent.minZ, -0.5f);
    EXPECT_FLOAT_EQ(extent.maxZ, 0.125f);

    const fs::path path = dir.Path() / "shown.las";
    const ExportResult result = ExportLas(store, path);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.points, 2u);
    LasFile file;
    ASSERT_TRUE(file.OpenRead(path));
    ASSERT_EQ(file.CountRecords(), 2u);
    std::vector<LoadedLasPoint> read(2);
    ASSERT_TRUE(file.ReadPoints(read, 0, 0, 2));
    EXPECT_NEAR(read[0].x, 1.5, 1e-4);
    EXPECT_NEAR(read[0].y, -2.25, 1e-4);
    EXPECT_NEAR(read[0].z, 0.125, 1e-4);
    EXPECT_NEAR(read[1].x, -4.0, 1e-4);
    EXPECT_NEAR(read[1].z, -0.5, 1e-4);
    const LasHeaderInfo header = file.Header();
    EXPECT_EQ(header.pointCount, 2u);
}

TEST_F(Layers, NoShownPointsGivesAnEmptyButValidLasFile)
{
    const fs::path path = dir.Path() / "none.las";
    ASSERT_TRUE(ExportLas(store, path).ok);
    LasFile file;
    ASSERT_TRUE(file.OpenRead(path));
    EXPECT_EQ(file.CountRecords(), 0u);
    // The header's point count (byte 107) and its six bounds (bytes 179 to 226: max and min of
    // x, y and z as float64) are all zero, not the bounds search's start values.
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 227> header{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(header.data()), header.size()));
    EXPECT_EQ((std::array<unsigned char, 4>{header[107], header[108], header[109], header[110]}),
              (std::array<unsigned char, 4>{0, 0, 0, 0}));
    for (std::size_t at = 179; at < 227; ++at)
        EXPECT_EQ(header[at], 0) << "byte " << at;
}

namespace {

ProcessedPoint Measured(float az, float el, float range, float peak, bool valid = true)
{
    ProcessedPoint p;
    p.scanAngle = az;
    p.lineAngle = el;
    p.range = range;
    p.peakPosition = peak;
    p.valid = valid ? 1 : 0;
    return p;
}

const char* const kHeader = "LAYER    AZ [deg]     EL [deg]               Range [m]    Peak Cnt [m]\n";

}  // namespace

TEST_F(Layers, AveragesOfLayersOneAndThreeUseEachLayersOwnWindow)
{
    // Peaks 0..10: the window is [1, 9], so the points at 0 and 10 stay out.
    Fill(0, {Measured(99, 99, 99, 0), Measured(1, 2, 3, 4), Measured(3, 4, 5, 6), Measured(99, 99, 99, 10),
             Measured(-50, -50, -50, 5, false)});
    Fill(1, {Measured(7, 7, 7, 7)}, false);
    // All peaks equal: the window is that one value and every valid point counts.
    Fill(2, {Measured(-1.5f, 10, 2, 3), Measured(-2.5f, 20, 4, 3)});
    // In a fixed-pitch font every value ends under the end of its heading.
    EXPECT_EQ(LayerAverages(store), std::string(kHeader) +
                                        "  1         2.000        3.000                   4.000           5.000\n"
                                        "  3        -2.000       15.000                   3.000           3.000\n");
}

TEST_F(Layers, AveragesOfAnEmptyWindowSayNoPointsAndNoLayerSaysNothing)
{
    EXPECT_EQ(LayerAverages(store), "");
    Fill(1, {Measured(1, 1, 1, 1, false)});                  // enabled, nothing valid
    Fill(4, {Measured(1, 1, 1, 0), Measured(1, 1, 1, 10)});  // only the window's ends
    EXPECT_EQ(LayerAverages(store), std::string(kHeader) + "  2     no points in the averaging window\n"
                                                           "  5     no points in the averaging window\n");
}
