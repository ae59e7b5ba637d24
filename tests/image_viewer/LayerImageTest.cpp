// The picture grids: image sizes, aspect bands, placing returns (first wins), the grey and red
// scale, filling empty pixels and the read-out.
#include "image_viewer/LayerImage.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumetta {
namespace {

ScannerCFG Scan(float azStart, float azStop, float elStart, float elStop, uint16_t points = 100, uint8_t mode = 0)
{
    ScannerCFG s;
    s.PointsPerLine = points;
    s.Lines = 100;
    s.AzStart = azStart;
    s.AzStop = azStop;
    s.ElStart = elStart;
    s.ElStop = elStop;
    s.ScanMode = mode;
    return s;
}

ProcessedPoint Point(float imageAz, float imageEl, int16_t intensity, float range = 5.0f)
{
    ProcessedPoint p;
    p.imageAz = imageAz;
    p.imageEl = imageEl;
    p.refractedAz = -imageAz;
    p.refractedEl = imageEl;
    p.intensity = intensity;
    p.intensityF = intensity;
    p.range = range;
    p.valid = 1;
    return p;
}

// The cell a point lands in, found by building a picture of it alone.
std::pair<int, int> CellOf(LayerImage& image, const ProcessedPoint& p)
{
    const std::vector<ProcessedPoint> one{p};
    image.Build(one);
    for (int r = 0; r < image.Height(); ++r)
        for (int c = 0; c < image.Width(); ++c)
            if (image.IntensityAt(r, c) != kEmptyCell)
                return {r, c};
    return {-1, -1};
}

TEST(ImageSize, ForTheScreenHeight)
{
    const std::pair<int, int> cases[] = {{768, 700}, {899, 700}, {900, 800}, {1024, 800}, {1079, 800},
                                         {1080, 955}, {1440, 955}};
    for (const auto& [screen, size] : cases)
        EXPECT_EQ(ImageSizeForScreen(screen), size) << screen;
}

TEST(LayerImage, AspectBandsAndCentring)
{
    struct Case {
        ScannerCFG scan;
        int wd, hd, col0, row0;
    };
    const Case cases[] = {
        {Scan(-20, 20, -10, 10), 700, 350, 0, 175},  // wide: bands above and below
        {Scan(-10, 10, -20, 20), 350, 700, 175, 0},  // tall: bands at the sides
        {Scan(-10, 10, -10, 10), 700, 700, 0, 0},    // equal spans
        {Scan(-20, 20, -10, 10, 100, 2), 700, 700, 0, 0},  // moving continuous: the whole grid
    };
    for (const Case& c : cases) {
        LayerImage image(700, 700);
        image.SetAspect(c.scan);
        EXPECT_EQ(image.DrawnWidth(), c.wd);
        EXPECT_EQ(image.DrawnHeight(), c.hd);
        EXPECT_EQ(image.ColumnOffset(), c.col0);
        EXPECT_EQ(image.RowOffset(), c.row0);
    }
}

TEST(LayerImage, AzimuthAcrossElevationUp)
{
    LayerImage image(100, 100);
    image.SetAspect(Scan(10, -10, -10, 10));
    // Image azimuth is negated: -imageAz runs from the azimuth minimum (-10) to the maximum.
    const auto low = CellOf(image, Point(10.0f, -10.0f, 100));   // -imageAz = -10, lowest elevation
    const auto high = CellOf(image, Point(-10.0f, 9.99f, 100));  // -imageAz = 10, highest elevation
    EXPECT_EQ(low.first, 0);
    EXPECT_EQ(low.second, 99);  // column = Wd - trunc(0 + 0.5) - 1
    EXPECT_EQ(high.first, 99);
    EXPECT_EQ(high.second, 0);
    // Drawn at x = W - column - 1: the x position grows with the azimuth.
    const auto mid = CellOf(image, Point(0.0f, 0.0f, 100));
    EXPECT_EQ(mid.first, 49);
    EXPECT_EQ(mid.second, 49);
}

TEST(LayerImage, TwoReturnsOnOnePixelKeepTheFirst)
{
    LayerImage image(100, 100);
    image.SetAspect(Scan(10, -10, -10, 10));
    const std::vector<ProcessedPoint> points{Point(0, 0, 300, 4.0f), Point(0, 0, 600, 9.0f), Point(5, 5, 100)};
    image.Build(points);
    EXPECT_EQ(image.IntensityAt(49, 49), 300);
    EXPECT_FLOAT_EQ(image.RangeAt(49, 49), 4.0f);
    // The second return did not enter the statistics either.
    EXPECT_EQ(image.LargestIntensity(), 300);
    EXPECT_EQ(image.SmallestIntensity(), 100);
}

TEST(LayerImage, GreyScaleAndRed)
{
    LayerImage image(100, 100);
    image.SetAspect(Scan(10, -10, -10, 10));
    // 780 is saturated for the engines but still grey here; red starts at 850.
    const std::vector<ProcessedPoint> points{Point(-5, 0, 100), Point(0, 0, 780), Point(5, 0, 849),
                                             Point(5, 5, 850), Point(-5, 5, 2000)};
    image.Build(points);
    const auto level = [&](float az, float el) {
        const int column = 100 - static_cast<int>((-az + 10.0f) / 20.0f * 100.0f + 0.5f) - 1;
        const int row = static_cast<int>((el + 10.0f) / 20.0f * 100.0f - 0.5f);
        return int{image.DisplayAt(row, column)};
    };
    EXPECT_EQ(image.SmallestIntensity(), 100);
    EXPECT_EQ(image.LargestIntensity(), 849);
    EXPECT_EQ(level(-5, 0), static_cast<int>(1.0f / 749.0f * 255.0f));
    EXPECT_EQ(level(0, 0), static_cast<int>(681.0f / 749.0f * 255.0f));
    EXPECT_EQ(level(5, 0), 254);  // (750 / 749) x 255, limited to 254
    EXPECT_EQ(level(5, 5), 255);
    EXPECT_EQ(level(-5, 5), 255);
    image.SetGain(0.0f);
    image.ComputeDisplay();
    EXPECT_EQ(level(0, 0), 0);
    EXPECT_EQ(level(5, 5), 255);
}

TEST(LayerImage, EqualIntensitiesShowBlack)
{
    LayerImage image(50, 50);
    image.SetAspect(Scan(10, -10, -10, 10));
    const std::vector<ProcessedPoint> points{Point(0, 0, 300), Point(5, 5, 300)};
    image.Build(points);
    for (uint8_t v : image.Display())
        EXPECT_EQ(v, 0);
}

TEST(LayerImage, AutomaticFillSize)
{
    struct Case {
        uint16_t points;
        int width;
        int fill;
    };
    const Case cases[] = {{200, 700, 4}, {100, 700, 8}, {700, 700, 1}, {1500, 700, 1}, {350, 800, 3}};
    for (const Case& c : cases) {
        LayerImage image(c.width, c.width);
        image.SetAspect(Scan(-10, 10, -10, 10, c.points));
        EXPECT_EQ(image.AutomaticFillSize(), c.fill) << c.points << " in " << c.width;
    }
}

TEST(LayerImage, FillReachesNPixelsAndNeverSpreads)
{
    LayerImage image(40, 40);
    image.SetAspect(Scan(10, -10, -10, 10, 40));
    const std::vector<ProcessedPoint> points{Point(0, 0, 100, 3.0f), Point(8, 8, 400, 6.0f)};
    image.Build(points);
    // The first drawing after a build fills automatically: 40 points in 40 pixels gives 1.
    EXPECT_EQ(image.Fill(), 1);
    EXPECT_EQ(image.Fill(), 0);  // filled already
    int filled = 0;
    for (uint8_t v : image.Display())
        filled += v != 0;
    EXPECT_EQ(filled, 9);  // the 3 x 3 square around the bright return (the dim one shows 0)

    image.SetFillSize(2);
    image.ComputeDisplay();
    EXPECT_EQ(image.Fill(), 2);
    filled = 0;
    for (uint8_t v : image.Display())
        filled += v != 0;
    EXPECT_EQ(filled, 25);
    image.SetFillSize(0);
    image.ComputeDisplay();
    EXPECT_EQ(image.Fill(), 0);
    filled = 0;
    for (uint8_t v : image.Display())
        filled += v != 0;
    EXPECT_EQ(filled, 1);
}

TEST(LayerImage, ReadoutUnderTheCursorAndOverGaps)
{
    LayerImage image(100, 100);
    image.SetAspect(Scan(10, -10, -10, 10));
    const std::vector<ProcessedPoint> points{Point(0, 0, 100, 3.0f), Point(0, 0.2f, 400, 6.5f)};
    image.Build(points);
    // Before any fill the bright return's cell alone shows a level; find where it is drawn.
    int row = -1;
    int column = -1;
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c)
            if (image.DisplayAt(r, c) != 0) {
                row = r;
                column = c;
            }
    ASSERT_GE(row, 0);
    const int x = 100 - column - 1;
    const int y = 100 - row - 1;
    ReadoutLines lines = image.Readout(x, y);
    EXPECT_EQ(lines.range, "Range   6.50 m");
    EXPECT_EQ(lines.el, "El   0.20 deg");
    EXPECT_EQ(lines.az, "Az   0.00 deg");
    // Diagonally 3 away still finds it; straight 2 away or 5 away finds nothing.
    EXPECT_EQ(image.Readout(x + 3, y - 3).range, "Range   6.50 m");
    EXPECT_EQ(image.Readout(x + 2, y).range, "(no data)");
    lines = image.Readout(x + 5, y + 5);
    EXPECT_EQ(lines.az, "(no data)");
    EXPECT_EQ(lines.el, "(no data)");
    EXPECT_EQ(lines.range, "(no data)");
}

TEST(LayerImage, ReadoutByScanType)
{
    LayerImage image(20, 20);
    image.SetAspect(Scan(10, -10, 0, 19, 20, 2));
    ProcessedPoint p = Point(0, 7, 400, 2.0f);
    const std::vector<ProcessedPoint> points{p, Point(5, 3, 100)};
    image.Build(points);
    bool seen = false;
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c)
            if (image.DisplayAt(r, c) != 0) {
                const ReadoutLines lines = image.Readout(20 - c - 1, 20 - r - 1);
                EXPECT_EQ(lines.el, "scanline    7");
                seen = true;
            }
    EXPECT_TRUE(seen);
    LayerImage empty(20, 20);
    EXPECT_EQ(empty.Readout(3, 3).range, "(no data)");
}

}  // namespace
}  // namespace lumetta
