// The head graphs: colour scales, the rotation of a return, and what a scan line leaves in the
// picture of each graph type.
#include "twohead_gui/graph/LidarGraph.h"

#include "protocol/ScanLineRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace ysolde;

namespace {

// Builds synthetic scan lines, feeds them to a graph and reads single pixels of the resulting
// picture back to check colour, position and scrolling. MakeLine fills a record, AddScanLine draws
// it, and Picture returns the image that PixelAt and AllBlack inspect. Expected positions come
// from the record's own GetPoint through PointOf. The fixture's window limits reappear as plain
// numbers in the pixel formulas, so the two must change together. Drawing tests call Attach first,
// because a line added earlier leaves no picture.
struct Return {
    float range;
    uint16_t intensity;
};

// A scan line of `los` lines of sight spread over +-10 degrees, each with the given returns.
ScanLineRecord MakeLine(uint16_t los, const std::vector<Return>& returns)
{
    ScanLineRecord record;
    const auto points = static_cast<uint8_t>(returns.size());
    EXPECT_TRUE(record.SetDimensions(los, points, 0.0f, 1.0f, 1.0f, 1.34));
    for (uint16_t i = 0; i < los; ++i) {
        LineOfSight sight;
        // Both ends are included: with 101 lines of sight the step is 0.2 degrees, index 0 is at
        // -10, 50 at 0 and 100 at +10. A single line of sight sits at 0, which also avoids
        // dividing by zero.
        sight.azimuth = los > 1 ? -10.0f + 20.0f * i / (los - 1) : 0.0f;
        for (size_t j = 0; j < returns.size(); ++j) {
            sight.ranges[j] = returns[j].range;
            sight.intensities[j] = returns[j].intensity;
        }
        sight.azimuthOffset = 0.0f;
        sight.elevationOffset = 0.0f;
        EXPECT_TRUE(record.SetLineOfSight(i, sight));
    }
    return record;
}

struct Point {
    float range, x, y;
    uint16_t intensity;
};

// Takes the position from the record, so the tests need no copy of its geometry. The azimuth is
// fetched only because GetPoint returns it too.
Point PointOf(const ScanLineRecord& record, uint32_t los, uint32_t point)
{
    Point p{};
    float azimuth;
    EXPECT_TRUE(record.GetPoint(los, point, azimuth, p.range, p.intensity, p.x, p.y));
    return p;
}

GraphColour PixelAt(const QImage& image, int x, int y)
{
    const QRgb rgb = image.pixel(x, y);
    return {static_cast<uint8_t>(qRed(rgb)), static_cast<uint8_t>(qGreen(rgb)), static_cast<uint8_t>(qBlue(rgb))};
}

bool AllBlack(const QImage& image, int row)
{
    for (int x = 0; x < image.width(); ++x)
        if (PixelAt(image, x, row) != GraphColour{}) return false;
    return true;
}

// The top of both the gray and the colour scale. Intensity 27000 gives it, so counting pixels of
// this colour counts full-scale returns.
constexpr GraphColour kRed{255, 0, 0};

}  // namespace

TEST(GraphColours, GrayAndColourScales)
{
    // Channels are truncated, not rounded: 13500 of 27000 is 127.5 and becomes gray 127. The
    // colour scale runs blue, green, red. A quarter of the way up, green is 127 and blue the
    // remaining 128. At or above the top, even the gray scale turns red.
    const struct {
        double value, low, high;
        bool colour;
        GraphColour expect;
    } cases[] = {
        {13500, 0, 27000, false, {127, 127, 127}},
        {27000, 0, 27000, false, kRed},
        {30000, 0, 27000, true, kRed},
        {0, 0, 27000, false, {0, 0, 0}},
        {0, 0, 27000, true, {0, 0, 255}},
        {13500, 0, 27000, true, {0, 255, 0}},
        {6750, 0, 27000, true, {0, 127, 128}},
        {20250, 0, 27000, true, {127, 128, 0}},
        {10.0, 1.5, 10.0, true, kRed},  // a range at the window's top
        {-5.0, 0, 10, true, {0, 0, 255}},  // below the scale: its bottom, never wrapped channels
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScaleColour(c.value, c.low, c.high, c.colour), c.expect) << c.value << " on " << c.low << ".." << c.high;
}

TEST(GraphRotation, RotationsAndFlips)
{
    // Angle b turns the point, then the cosine of a shrinks the horizontal result only, and the
    // flip negates it. In the last row cos 60 is 0.5, so x = 2 becomes -1 while y stays 3.
    const struct {
        float a, b;
        bool flip;
        double x, y, expectX, expectY;
    } cases[] = {
        {0, 0, false, 1.5, 4.0, 1.5, 4.0},
        {0, 0, true, 1.5, 4.0, -1.5, 4.0},
        {0, 90, false, 1.5, 4.0, -4.0, 1.5},     // y' = x, x' = -y cos A
        {60, 90, false, 1.5, 4.0, -2.0, 1.5},
        {60, 0, true, 2.0, 3.0, -1.0, 3.0},
    };
    for (const auto& c : cases) {
        double x, y;
        GraphRotation::Of(c.a, c.b, c.flip).Apply(c.x, c.y, x, y);
        EXPECT_NEAR(x, c.expectX, 1e-6) << c.a << "/" << c.b;
        EXPECT_NEAR(y, c.expectY, 1e-6) << c.a << "/" << c.b;
    }
}

class LidarGraphTest : public ::testing::Test {
protected:
    LidarGraphTest() : graph(1)
    {
        graph.SetGraphRect(402, 302);  // 400 x 300 drawable inside a 1-pixel border
        params.colourScale = 1;
        // The profile and column formulas below rely on these limits: the width window spans 10
        // from -5, and the range window spans 19 from 1.
        params.rangeMin = 1.0f;
        params.rangeMax = 20.0f;
        params.widthMin = -5.0f;
        params.widthMax = 5.0f;
    }

    LidarGraph graph;
    LidarGraphParameters params;
};

TEST_F(LidarGraphTest, NothingIsDrawnBeforeTheSurfaceExists)
{
    std::atomic<int> drawn{0};
    graph.SetDrawnHandler([&] { ++drawn; });
    params.type = GraphType::Profile;
    graph.SetParameters(params);
    // This line is dropped, not queued: after Attach the count reaches 1, not 2.
    graph.AddScanLine(MakeLine(200, {{8.0f, 13500}}));
    EXPECT_EQ(drawn, 0);
    EXPECT_TRUE(graph.Picture().isNull());
    graph.Attach();
    graph.AddScanLine(MakeLine(200, {{8.0f, 13500}}));
    EXPECT_EQ(drawn, 1);
    EXPECT_EQ(graph.Picture().size(), QSize(402, 302));
}

TEST_F(LidarGraphTest, TheProfileLightsEveryReturnAtItsPositionIgnoringTheWaterfallFilter)
{
    graph.Attach();
    params.type = GraphType::Profile;
    params.pixelSize = 1;
    params.intensityFilter = 1;
    params.minIntensity = 20000;  // waterfalls only
    graph.SetParameters(params);
    const ScanLineRecord line = MakeLine(101, {{8.0f, 13500}});
    graph.AddScanLine(line);
    const QImage picture = graph.Picture();

    int lit = 0;
    for (uint32_t i = 0; i < 101; i += 10) {
        const Point p = PointOf(line, i, 0);
        // The scale uses the full 402 x 302 picture, and the offsets are added after truncation. A
        // point at x = 0, y = 8 falls on column 201 + 1 = 202 and row 111 + 2 = 113. Intensity
        // 13500 is mid-scale, hence green.
        const int px = static_cast<int>((p.x + 5.0) / 10.0 * 402) + 1;
        const int py = static_cast<int>((p.y - 1.0) / 19.0 * 302) + 2;
        EXPECT_EQ(PixelAt(picture, px, py), (GraphColour{0, 255, 0})) << "line of sight " << i;
        ++lit;
    }
    EXPECT_EQ(lit, 11);
    // A second line clears the first: the profile shows the latest line only.
    graph.AddScanLine(MakeLine(3, {{15.0f, 27000}}));
    // The new returns lie at range 15 instead of 8, so they light other pixels, and this one can
    // only be lit if the old line was kept.
    const Point old = PointOf(line, 0, 0);
    EXPECT_EQ(PixelAt(graph.Picture(), static_cast<int>((old.x + 5.0) / 10.0 * 402) + 1,
                      static_cast<int>((old.y - 1.0) / 19.0 * 302) + 2),
              GraphColour{});
}

TEST_F(LidarGraphTest, TheWaterfallScrollsDownOneRowALine)
{
    graph.Attach();
    params.type = GraphType::Intensity;
    graph.SetParameters(params);
    // The newest line goes to row 2, and each further line pushes the older ones down by one.
    graph.AddScanLine(MakeLine(400, {{8.0f, 27000}}));
    QImage picture = graph.Picture();
    EXPECT_TRUE(AllBlack(picture, 0));
    EXPECT_TRUE(AllBlack(picture, 1));
    int red = 0;
    for (int x = 0; x < picture.width(); ++x) red += PixelAt(picture, x, 2) == kRed;
    // Leaving window correction aside, a fan of +-10 degrees at range 8 is about 2.8 wide. At 40
    // columns a unit that is roughly 111 columns, so the limit of 100 has little slack.
    EXPECT_GT(red, 100);
    EXPECT_TRUE(AllBlack(picture, 3));

    graph.AddScanLine(MakeLine(400, {{8.0f, 0}}));  // no intensity: an empty row
    picture = graph.Picture();
    EXPECT_TRUE(AllBlack(picture, 2));
    int moved = 0;
    for (int x = 0; x < picture.width(); ++x) moved += PixelAt(picture, x, 3) == kRed;
    // An equal count shows that the row was moved without losing pixels.
    EXPECT_EQ(moved, red);

    graph.Clear();
    picture = graph.Picture();
    EXPECT_TRUE(AllBlack(picture, 3));
}

TEST_F(LidarGraphTest, ARangeWaterfallColoursByRangeAndLeavesTheOutsideBlack)
{
    graph.Attach();
    params.type = GraphType::Range;
    params.rangeMax = 8.0f;
    params.pointsPerLos = 1;
    graph.SetParameters(params);
    // Every line of sight at the same range: the row is one colour where anything is placed.
    const ScanLineRecord line = MakeLine(400, {{5.0f, 1000}});
    graph.AddScanLine(line);
    const QImage picture = graph.Picture();
    const Point p = PointOf(line, 200, 0);
    // Unlike the profile, this scales by the 400 drawable columns and rounds by adding 0.5 before
    // truncation. For x = 0 it gives 199.5, so c is 199, and the border makes it picture column
    // 200.
    const int c = static_cast<int>((p.x + 5.0) / 10.0 * 400 - 1 + 0.5);
    // The colour follows the point's y, not its intensity; 1000 would be almost pure blue on the
    // intensity scale.
    const GraphColour expect = ScaleColour(p.y, 1.0, 8.0, true);
    EXPECT_EQ(PixelAt(picture, c + 1, 2), expect);
}

TEST_F(LidarGraphTest, ReturnsPerLineOfSightCountAcceptedReturnsEvenOutsideTheWidthWindow)
{
    graph.Attach();
    params.type = GraphType::Intensity;
    params.pointsPerLos = 1;
    graph.SetParameters(params);
    // Two returns a line of sight: the first, accepted, uses up the allowance of one, so the
    // second (brighter) is never placed.
    const ScanLineRecord line = MakeLine(400, {{8.0f, 5000}, {12.0f, 27000}});
    graph.AddScanLine(line);
    QImage picture = graph.Picture();
    // Intensity 5000 is well below the top of the scale, so a red pixel could only come from the
    // second return.
    int red = 0, placed = 0;
    for (int x = 0; x < picture.width(); ++x) {
        red += PixelAt(picture, x, 2) == kRed;
        placed += PixelAt(picture, x, 2) != GraphColour{};
    }
    EXPECT_EQ(red, 0);
    EXPECT_GT(placed, 100);

    // With the width window between the two returns of the outermost line of sight, its first
    // return is still accepted (and uses up the allowance) but not placed; the second, inside
    // the window, is never placed either.
    const Point first = PointOf(line, 399, 0);
    const Point second = PointOf(line, 399, 1);
    // The midpoint used as widthMin separates the two returns only if x grows with range here, as
    // it does at +10 degrees.
    ASSERT_LT(first.x, second.x);
    params.widthMin = (first.x + second.x) / 2.0f;
    params.widthMax = second.x + 1.0f;
    graph.SetParameters(params);
    graph.AddScanLine(line);
    picture = graph.Picture();
    // Line of sight 399 is the outermost on its side, so the first returns of all the others fall
    // short of widthMin too, and the whole row must be black. The earlier line has moved to row 3
    // and does not disturb this.
    EXPECT_TRUE(AllBlack(picture, 2));
}

TEST_F(LidarGraphTest, FlippedParametersMirrorThePicture)
{
    graph.Attach();
    params.type = GraphType::Intensity;
    graph.SetParameters(params);
    const ScanLineRecord line = MakeLine(400, {{8.0f, 27000}});
    // Only the lines of sight on one side are bright.
    ScanLineRecord half = line;
    // Indices 0 to 99 cover -10 to about -5 degrees, clear of the centre, so the bright part lies
    // wholly in one half of the picture. The rest have intensity 0 and draw nothing.
    for (uint32_t i = 0; i < 400; ++i) {
        LineOfSight sight;
        ASSERT_TRUE(half.GetLineOfSight(i, sight));
        sight.intensities[0] = i < 100 ? 27000 : 0;
        sight.azimuthOffset = 0.0f;
        sight.elevationOffset = 0.0f;
        ASSERT_TRUE(half.SetLineOfSight(i, sight));
    }
    graph.AddScanLine(half);
    const QImage plain = graph.Picture();
    params.flipX = 1;
    graph.SetParameters(params);
    graph.Clear();
    graph.AddScanLine(half);
    const QImage flipped = graph.Picture();
    int leftPlain = 0, leftFlipped = 0;
    for (int x = 1; x < 201; ++x) {
        leftPlain += PixelAt(plain, x, 2) == kRed;
        leftFlipped += PixelAt(flipped, x, 2) == kRed;
    }
    // Which half is bright without the flip is left open; the check is that exactly one of the two
    // pictures has red in its left half, columns 1 to 200.
    EXPECT_NE(leftPlain > 0, leftFlipped > 0);
}

TEST_F(LidarGraphTest, ScaleLabelsFollowTheGraphType)
{
    std::vector<std::array<float, 4>> labels;
    // The labels come from SetParameters itself, one call each time, and need neither Attach nor a
    // scan line.
    graph.SetScaleLabelsHandler([&](int head, float a, float b, float c, float d) {
        EXPECT_EQ(head, 1);
        labels.push_back({a, b, c, d});
    });
    params.type = GraphType::Profile;
    graph.SetParameters(params);
    params.type = GraphType::Range;
    graph.SetParameters(params);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], (std::array<float, 4>{-5.0f, 5.0f, 1.0f, 20.0f}));
    // A waterfall's rows are successive lines, not ranges, so -999 replaces both range limits
    // while the width limits stay.
    EXPECT_EQ(labels[1], (std::array<float, 4>{-5.0f, 5.0f, -999.0f, -999.0f}));
}
