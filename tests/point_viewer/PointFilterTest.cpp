// The viewer's point filters on small arrays with known neighbours: the range gate's inclusive
// bounds, the low-intensity levels, and the clutter filter's line index, line reversal,
// isolated and sparse passes, and its table for the full 1500-line scan.
#include "point_viewer/engines/PointFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pollenar {
namespace {

ProcessedPoint Point(float x, float y, float z, uint16_t line, float angle)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.line = line;
    p.scanAngle = angle;
    p.valid = 1;
    return p;
}

struct Layer {
    explicit Layer(uint32_t capacity = 4096) { points.Build(capacity); }
    void Add(const ProcessedPoint& p) { ASSERT_TRUE(points.Append(&p, 1)); }
    std::vector<uint8_t> Valid() const
    {
        std::vector<uint8_t> v;
        for (const ProcessedPoint& p : points.Points())
            v.push_back(p.valid);
        return v;
    }
    PtArray points;
};

// A grid of lines x columns points 1 cm apart, scan angle = column (or falling when asked).
void FillGrid(Layer& layer, uint16_t lines, uint32_t columns, float spacing = 0.01f)
{
    for (uint16_t l = 0; l < lines; ++l)
        for (uint32_t c = 0; c < columns; ++c)
            layer.Add(Point(static_cast<float>(c) * spacing, 5.0f, static_cast<float>(l) * spacing, l,
                            static_cast<float>(c)));
}

TEST(ViewerRangeGate, KeepsBothBoundsAndDropsJustOutside)
{
    struct Case {
        float range;
        uint8_t kept;
    };
    const Case cases[] = {{2.49f, 0}, {2.5f, 1}, {10.0f, 1}, {30.0f, 1}, {30.01f, 0}};
    Layer layer;
    for (const Case& c : cases) {
        ProcessedPoint p = Point(0, 0, 0, 0, 0);
        p.range = c.range;
        layer.Add(p);
    }
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    EXPECT_EQ(filter.RangeGate(2.5f, 30.0f), 2u);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(+layer.points.Points()[i].valid, cases[i].kept) << cases[i].range;
}

TEST(ViewerLowIntensityFilter, LevelsAreThresholdsOnTheSnr)
{
    struct Case {
        uint32_t level;
        float snr;
        uint8_t kept;
    };
    const Case cases[] = {
        {0, 9.99f, 0},  {0, 10.0f, 1},   {1, 64.9f, 0},   {1, 65.0f, 1},   {2, 119.9f, 0},
        {2, 120.0f, 1}, {7, 119.9f, 0},  {7, 120.0f, 1},  {300, 200.0f, 1}, {300, 119.0f, 0},
    };
    for (const Case& c : cases) {
        Layer layer;
        ProcessedPoint p = Point(0, 0, 0, 0, 0);
        p.snr = c.snr;
        p.amplitude = 1000.0f;  // the level is never an intensity threshold here
        layer.Add(p);
        PointFilter filter;
        ASSERT_TRUE(filter.Init());
        filter.SetPtArray(layer.points);
        filter.LowIntensityFilter(c.level);
        EXPECT_EQ(+layer.points.Points()[0].valid, c.kept) << "level " << c.level << " snr " << c.snr;
    }
}

TEST(ViewerClutterFilter, LineIndexReversesFallingLinesAndFillsEmptyOnes)
{
    Layer layer;
    // Line 0 rising, line 1 empty, line 2 falling, line 3 rising (the last line).
    for (int c = 0; c < 4; ++c)
        layer.Add(Point(0, 0, 0, 0, static_cast<float>(c)));
    for (int c = 3; c >= 0; --c)
        layer.Add(Point(0, 0, 0, 2, static_cast<float>(c)));
    for (int c = 0; c < 4; ++c)
        layer.Add(Point(0, 0, 0, 3, static_cast<float>(c)));
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(4, 0.05);
    filter.BuildLineIndex();
    const std::vector<uint32_t> starts(filter.LineStarts().begin(), filter.LineStarts().begin() + 5);
    const std::vector<uint32_t> ends(filter.LineEnds().begin(), filter.LineEnds().begin() + 5);
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 0, 4, 8, 0}));
    EXPECT_EQ(ends, (std::vector<uint32_t>{3, 3, 7, 0, 0}));  // the last line's end stays 0
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(layer.points.Points()[static_cast<std::size_t>(i)].scanAngle, static_cast<float>(i));
        EXPECT_EQ(layer.points.Points()[static_cast<std::size_t>(4 + i)].scanAngle, static_cast<float>(i))
            << "the falling line is reversed";
    }
}

TEST(ViewerClutterFilter, DenseGridKeepsItsInnerPointsAndDropsAStrayPoint)
{
    Layer layer;
    FillGrid(layer, 6, 12);
    // A stray return 1 m behind the surface in the middle of line 2.
    layer.points.Points()[2 * 12 + 6].y = 6.0f;
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(6, 0.05);
    filter.RemoveClutter();
    const auto valid = layer.Valid();
    EXPECT_EQ(valid[2 * 12 + 6], 0);
    for (uint32_t l = 1; l < 5; ++l)
        for (uint32_t c = 2; c < 10; ++c)
            if (!(l == 2 && c == 6)) {
                EXPECT_EQ(valid[l * 12 + c], 1) << l << "," << c;
            }
}

TEST(ViewerClutterFilter, IsolatedPassDropsAPointAtOnceAndThePointsAfterItFeelIt)
{
    // A dense grid of 5 lines x 10 points 1 cm apart (scan angle = column, distance 5 cm) where
    // some points are moved 10 m away, 1 cm from each other, and some scan angles are changed so
    // that one moved point is a neighbour of the other but not the other way round (the
    // adjacent line's pair that brackets its angle is two other points). Lines are examined in
    // order, so line 1 comes before line 2. One isolated pass.
    struct Spot {
        uint16_t line;
        uint32_t column;
        float angle;
    };
    struct Case {
        const char* name;
        std::vector<Spot> moved;   // in this order, 1 cm apart
        std::vector<Spot> angles;  // scan angles changed (still rising along each line)
        std::vector<uint8_t> kept;
    };
    const std::vector<Spot> gapInLine1 = {{1, 5, 6}, {1, 6, 7}, {1, 7, 8}, {1, 8, 9}, {1, 9, 10}};
    const std::vector<Spot> gapInLine2 = {{2, 5, 6}, {2, 6, 7}, {2, 7, 8}, {2, 8, 9}, {2, 9, 10}};
    auto with = [](std::vector<Spot> spots, std::initializer_list<Spot> more) {
        spots.insert(spots.end(), more);
        return spots;
    };
    const Case cases[] = {
        {"a stray point goes", {{2, 6, 6}}, {}, {0}},
        {"two points close only to each other keep each other", {{1, 4, 4}, {1, 5, 5}}, {}, {1, 1}},
        // Line 1's point at 4 sees line 2's pair (3, 4.2), not 4.4: it goes first; line 2's point
        // at 4.4 had it (pair 4, 6) as its only close neighbour and goes in the same pass.
        {"a point losing its only neighbour in the same pass goes", {{1, 4, 4}, {2, 5, 4.4f}},
         with(gapInLine1, {{2, 4, 4.2f}}), {0, 0}},
        // The other way round the point examined first still has its neighbour: it stays until
        // the next pass.
        {"a point whose only neighbour goes later in the pass stays", {{1, 5, 4.4f}, {2, 4, 4}},
         with(gapInLine2, {{1, 4, 4.2f}}), {1, 0}},
    };
    for (const Case& c : cases) {
        Layer layer;
        FillGrid(layer, 5, 10);
        auto at = [&](const Spot& s) -> ProcessedPoint& { return layer.points.Points()[s.line * 10u + s.column]; };
        for (const Spot& s : c.angles)
            at(s).scanAngle = s.angle;
        for (std::size_t k = 0; k < c.moved.size(); ++k) {
            ProcessedPoint& p = at(c.moved[k]);
            p.scanAngle = c.moved[k].angle;
            p.x = 10.0f + 0.01f * static_cast<float>(k);
            p.y = 10.0f;
            p.z = 10.0f;
        }
        PointFilter filter;
        ASSERT_TRUE(filter.Init());
        filter.SetPtArray(layer.points);
        filter.SetParams(5, 0.05);
        filter.BuildLineIndex();
        const auto dropped = static_cast<uint32_t>(std::count(c.kept.begin(), c.kept.end(), uint8_t{0}));
        EXPECT_EQ(filter.IsolatedPass(), dropped) << c.name << ": the grid keeps all its points";
        for (std::size_t k = 0; k < c.moved.size(); ++k)
            EXPECT_EQ(+at(c.moved[k]).valid, c.kept[k]) << c.name << ", point " << k;
    }
}

TEST(ViewerClutterFilter, ZeroDistanceRemovesEveryExaminedPoint)
{
    Layer layer;
    FillGrid(layer, 5, 10);
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(5, 0.0);
    filter.RemoveClutter();
    const auto valid = layer.Valid();
    // Inner points of lines 0..3 (the last line never takes part in the inner pass).
    for (uint32_t l = 0; l < 4; ++l)
        for (uint32_t c = 1; c + 2 <= 9; ++c)
            EXPECT_EQ(valid[l * 10 + c], 0) << l << "," << c;
}

TEST(ViewerClutterFilter, SparsePassNeedsTwoCloseNeighbours)
{
    // Points 1 m apart; in line 2 a pair of close points (columns 3, 4) and a cluster of three
    // (columns 7, 8, 9). The pair survives the isolated passes but not the sparse pass.
    Layer layer;
    FillGrid(layer, 5, 14, 1.0f);
    auto at = [&](uint32_t column) -> ProcessedPoint& { return layer.points.Points()[2 * 14 + column]; };
    at(4).x = at(3).x + 0.01f;
    at(8).x = at(7).x + 0.01f;
    at(9).x = at(7).x + 0.02f;
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(5, 0.05);
    filter.RemoveClutter();
    EXPECT_EQ(+at(3).valid, 0);
    EXPECT_EQ(+at(4).valid, 0);
    EXPECT_EQ(+at(7).valid, 1);
    EXPECT_EQ(+at(8).valid, 1);
    EXPECT_EQ(+at(9).valid, 1);
    EXPECT_EQ(+at(5).valid, 0) << "alone";
}

TEST(ViewerClutterFilter, EmptyArrayAndNoLinesChangeNothing)
{
    Layer empty;
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(empty.points);
    filter.SetParams(10, 0.05);
    EXPECT_EQ(filter.RemoveClutter(), 0u);

    Layer layer;
    FillGrid(layer, 3, 5, 1.0f);
    filter.SetPtArray(layer.points);
    filter.SetParams(0, 0.05);
    EXPECT_EQ(filter.RemoveClutter(), 0u);
    for (uint8_t v : layer.Valid())
        EXPECT_EQ(v, 1);
}

TEST(ViewerClutterFilter, FullSizeScanUsesTheEntryBehindTheLastLine)
{
    // 1500 lines: the line index writes entry 1500 (the tables hold lines + 1 entries).
    Layer layer(1500 * 4 + 1);
    FillGrid(layer, 1500, 4);
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(1500, 0.05);
    filter.RemoveClutter();
    ASSERT_EQ(filter.LineStarts().size(), 1501u);
    EXPECT_EQ(filter.LineStarts()[1499], 1499u * 4);
    EXPECT_EQ(filter.LineStarts()[1500], 0u);
}

TEST(ViewerClutterFilter, AbortStopsTheRunAndIsClearedAfterIt)
{
    Layer layer;
    FillGrid(layer, 5, 10);
    PointFilter filter;
    ASSERT_TRUE(filter.Init());
    filter.SetPtArray(layer.points);
    filter.SetParams(5, 0.0);
    filter.Abort();
    EXPECT_EQ(filter.RemoveClutter(), 0u);
    EXPECT_GT(filter.RemoveClutter(), 0u) << "the next run is no longer aborted";
}

}  // namespace
}  // namespace pollenar
