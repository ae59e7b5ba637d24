// The builder's clutter filter on small hand-made layers: the isolated-point pass, the
// neighbour-count pass, the line-start index and the bracketing search in the adjacent lines.
#include "ruve/LayerClutterFilter.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using namespace ruve;

namespace {

struct KeptReports : BuilderReports {
    std::vector<unsigned> progress;
    std::vector<std::string> messages;
    int redraws = 0;
    void Progress(unsigned percent) override { progress.push_back(percent); }
    void LayersChanged() override { ++redraws; }
    void Message(const std::string& text) override { messages.push_back(text); }
};

// A raster of `lines` x `perLine` points, `spacing` metres apart in both directions, the
// elevation running along the line as the builder stores it. Every point valid.
std::vector<DisplayPoint> Raster(uint16_t lines, int perLine, float spacing)
{
    std::vector<DisplayPoint> points;
    for (uint16_t line = 0; line < lines; ++line)
        for (int k = 0; k < perLine; ++k) {
            DisplayPoint p;
            p.x = k * spacing;
            p.z = line * spacing;
            p.y = 5.0f;
            p.elevation = static_cast<float>(k);
            p.scanLine = line;
            p.valid = 1;
            p.runningIndex = static_cast<uint32_t>(points.size());
            points.push_back(p);
        }
    return points;
}

std::string Flags(const std::vector<DisplayPoint>& points)
{
    std::string s;
    for (const DisplayPoint& p : points)
        s += p.valid ? '1' : '0';
    return s;
}

enum class Step { PassA, PassATwice, All };

struct ClutterCase {
    const char* name;
    uint16_t lines;
    int perLine;
    float spacing;
    double distance;
    // Points moved next to another one: {index, index it moves beside}.
    std::vector<std::pair<int, int>> pairs;
    Step step;
    const char* expected;  // valid flags in index order, one line after the other
};

TEST(LayerClutterFilterTest, PassesOnSmallLayers)
{
    const ClutterCase cases[] = {
        // With distance 0 no point is close to anything: every tested point goes. Never tested:
        // the last point of line 0 (the end rules start at line 1) and the inside of the last
        // line (its next entry is 0).
        {"distance 0", 3, 6, 0.01f, 0.0, {}, Step::All, "000001" "000000" "011110"},
        // Far apart: pass A clears every tested point, as with distance 0.
        {"isolated points", 3, 6, 1.0f, 0.05, {}, Step::PassATwice, "000001" "000000" "011110"},
        // Dense: everything has neighbours on all sides and stays.
        {"dense raster", 4, 8, 0.01f, 0.05, {}, Step::All, "11111111" "11111111" "11111111" "11111111"},
        // Points 9 and 10 of line 1 close together, all else far: each has exactly one close
        // neighbour, enough for pass A ...
        {"one close neighbour, pass A", 3, 8, 1.0f, 0.05, {{11, 10}}, Step::PassATwice,
         "00000001" "00" "1" "1" "0000" "01111110"},
        // ... but pass B wants two: the first falls, and then its partner has none.
        {"one close neighbour, pass B", 3, 8, 1.0f, 0.05, {{11, 10}}, Step::All, "00000001" "00000000" "01111110"},
        // Three together, each with two close neighbours: they stay through pass B.
        {"two close neighbours", 3, 8, 1.0f, 0.025, {{11, 10}, {12, 11}}, Step::All,
         "00000001" "00" "111" "000" "01111110"},
        // One line: no interior point of any line is visited; only the end rules test points 0,
        // and the last (missing neighbours count as far).
        {"a single line", 1, 6, 1.0f, 0.05, {}, Step::All, "011110"},
        {"a single dense line", 1, 6, 0.01f, 0.05, {}, Step::All, "111111"},
    };
    for (const ClutterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DisplayPoint> points = Raster(c.lines, c.perLine, c.spacing);
        for (auto [moved, beside] : c.pairs) {
            points[moved].x = points[beside].x + 0.01f;
            points[moved].z = points[beside].z;
        }
        KeptReports reports;
        LayerClutterFilter filter(&reports);
        if (c.step == Step::All) {
            ASSERT_TRUE(filter.Run(points, c.lines, c.distance));
        } else {
            ASSERT_TRUE(filter.IndexLineStarts(points, c.lines));
            filter.FilterIsolatedPoints(points, c.distance);
            filter.FilterIsolatedPoints(points, c.distance);
        }
        EXPECT_EQ(Flags(points), c.expected);
        EXPECT_TRUE(reports.messages.empty());
    }
}

TEST(LayerClutterFilterTest, EmptyLinesAreSkipped)
{
    // Four lines of which line 2 has no points. Its entry is that of the next line, so it is
    // skipped and line 1 ends where it should: the last point of line 0 stays untested.
    std::vector<DisplayPoint> points = Raster(4, 6, 1.0f);
    points.erase(points.begin() + 12, points.begin() + 18);
    LayerClutterFilter filter;
    ASSERT_TRUE(filter.IndexLineStarts(points, 4));
    const uint32_t starts[] = {0, 6, 12, 12, 0};
    for (uint32_t line = 0; line <= 4; ++line)
        EXPECT_EQ(filter.LineStart(line), starts[line]) << "line " << line;
    filter.FilterIsolatedPoints(points, 0.05);
    EXPECT_EQ(Flags(points), "000001" "000000" "011110");
}

TEST(LayerClutterFilterTest, BracketingPointsEncloseTheElevation)
{
    std::vector<DisplayPoint> points = Raster(3, 10, 1.0f);
    // Line 1 runs the other way: the search must work for falling elevations too.
    for (int k = 0; k < 10; ++k)
        points[10 + k].elevation = static_cast<float>(9 - k);
    LayerClutterFilter filter;
    ASSERT_TRUE(filter.IndexLineStarts(points, 3));
    struct Case {
        uint32_t line;
        float e;
        int64_t hint;
        int64_t a, b;
    } cases[] = {
        {0, 3.5f, LayerClutterFilter::kNone, 3, 4},
        {0, 0.0f, LayerClutterFilter::kNone, 0, 1},
        {0, 7.25f, 2, 7, 8},                          // from a hint below
        {0, 1.5f, 8, 2, 1},                           // from a hint above: found going down
        {1, 6.5f, LayerClutterFilter::kNone, 12, 13},  // elevations 9, 8, 7, 6 ...
        {1, 0.5f, LayerClutterFilter::kNone, 19, 18},  // found going down from 19
        {0, 12.0f, LayerClutterFilter::kNone, LayerClutterFilter::kNone, LayerClutterFilter::kNone},
        {0, 1.5f, 25, LayerClutterFilter::kNone, LayerClutterFilter::kNone},  // hint outside the line
        {5, 1.5f, LayerClutterFilter::kNone, LayerClutterFilter::kNone, LayerClutterFilter::kNone},  // no such line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " e " << c.e << " hint " << c.hint);
        int64_t a = 0, b = 0;
        filter.FindBracketingPoints(points, c.line, c.e, c.hint, a, b);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

TEST(LayerClutterFilterTest, DownwardSearchStopsAtTheLinesFirstPoint)
{
    // A point before the layer whose elevation would enclose the search value: reading point -1
    // of the layer would find it.
    std::vector<DisplayPoint> all = Raster(1, 1, 1.0f);
    all[0].elevation = -10.0f;
    std::vector<DisplayPoint> layer = Raster(2, 4, 1.0f);
    for (DisplayPoint& p : layer)
        p.elevation += 1.0f;  // 1, 2, 3, 4 in each line
    all.insert(all.end(), layer.begin(), layer.end());
    const std::span<const DisplayPoint> points(all.data() + 1, layer.size());
    LayerClutterFilter filter;
    ASSERT_TRUE(filter.IndexLineStarts(points, 2));
    int64_t a = 0, b = 0;
    filter.SearchBracketingPoints(points, 0, 0.5f, 0, a, b);
    EXPECT_EQ(a, LayerClutterFilter::kNone);
    EXPECT_EQ(b, LayerClutterFilter::kNone);
}

TEST(LayerClutterFilterTest, RefusesMoreLinesThanItsIndexHolds)
{
    std::vector<DisplayPoint> points = Raster(2, 4, 1.0f);
    KeptReports reports;
    LayerClutterFilter filter(&reports);
    EXPECT_FALSE(filter.Run(points, LayerClutterFilter::kLineStarts, 0.05));
    EXPECT_EQ(Flags(points), "11111111");
    ASSERT_EQ(reports.messages.size(), 1u);
    EXPECT_NE(reports.messages[0].find("2047"), std::string::npos);
    EXPECT_TRUE(filter.Run(points, LayerClutterFilter::kLineStarts - 1, 0.05));
}

// A clock whose every reading lies 2.5 s after the one before: the 2 s progress timer has run
// out at each of its checks, however fast the lines go.
class SteppingClock final : public platform::Clock {
public:
    platform::SteadyTime Now() override
    {
        std::lock_guard hold(mutex_);
        now_ += std::chrono::milliseconds(2500);
        return now_;
    }
    platform::LocalTime LocalNow() override { return {}; }
    void SleepMs(uint32_t) override {}

private:
    std::mutex mutex_;
    platform::SteadyTime now_{};
};

TEST(LayerClutterFilterTest, ProgressRunsThroughThePassesOnAFewLines)
{
    // The progress timer runs out before every line, so each pass reports each of its lines;
    // with fewer lines than the pass's share the progress must not divide by zero.
    SteppingClock stepping;
    platform::ScopedTestClock use(stepping);
    std::vector<DisplayPoint> points = Raster(3, 6, 0.01f);
    KeptReports reports;
    LayerClutterFilter filter(&reports);
    ASSERT_TRUE(filter.Run(points, 3, 0.05));
    // Start at 1; the first isolated-point pass from 1 over 30 %, the second from 31 over 30 %,
    // the neighbour-count pass from 61 over 40 %, a line at a time; 0 at the end.
    EXPECT_EQ(reports.progress, (std::vector<unsigned>{1, 1, 11, 21, 31, 41, 51, 61, 74, 87, 0}));
    EXPECT_EQ(filter.ProgressBase(), 61);
    EXPECT_GT(reports.redraws, 3);
}

}  // namespace
