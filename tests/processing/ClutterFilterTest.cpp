// The clutter filter: neighbourhoods, edges, bin growth, the grid's steps and degenerate scans.
#include "processing/ClutterFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <unistd.h>

#include "tests/support/RecordingSink.h"

namespace {

constexpr double kD = 0.05;  // minimum distance of the tests, metres

// A raster scan on a wall 10 m away: line l, pulse p at azimuth p and elevation l degrees, 1 m
// apart in space (so every point is isolated unless a test adds close neighbours).
ProcessedPoint GridPoint(int line, int pulse)
{
    ProcessedPoint p;
    p.scanAz = static_cast<float>(pulse);
    p.scanEl = static_cast<float>(line);
    p.x = static_cast<float>(pulse);
    p.y = 10.0f;
    p.z = static_cast<float>(line);
    p.range = 10.0f;
    p.lineNum = static_cast<uint16_t>(line);
    p.index = static_cast<uint32_t>(pulse);
    p.valid = 1;
    return p;
}

// The same place, `dx` metres aside in x (same bin).
ProcessedPoint Near(const ProcessedPoint& of, float dx, float dRange = 0.0f)
{
    ProcessedPoint p = of;
    p.x += dx;
    p.range += dRange;
    return p;
}

class Scan {
public:
    Scan(int lines, int pulses) : lines_(lines)
    {
        for (int l = 0; l < lines; ++l)
            for (int p = 0; p < pulses; ++p)
                points_.push_back(GridPoint(l, p));
    }
    // Adds points right after grid point (line, pulse), in the same line.
    size_t AddAfter(int line, int pulse, std::vector<ProcessedPoint> extra)
    {
        size_t at = 0;
        while (!(points_[at].lineNum == line && points_[at].index == static_cast<uint32_t>(pulse)))
            ++at;
        points_.insert(points_.begin() + static_cast<long>(at) + 1, extra.begin(), extra.end());
        return at;
    }
    std::vector<ProcessedPoint>& Points() { return points_; }

    // Loads the scan into `array` (with room to spare) and runs the filter.
    uint32_t Filter(PtArray& array, ClutterFilter& filter, uint32_t lineCount = 0, double distance = kD)
    {
        EXPECT_TRUE(array.Build(static_cast<uint32_t>(points_.size() + 16)));
        for (const ProcessedPoint& p : points_)
            EXPECT_TRUE(array.Append(p));
        array.SetLineCount(lineCount ? lineCount : static_cast<uint32_t>(lines_));
        EXPECT_TRUE(filter.Init(array));
        filter.SetDistance(distance);
        return filter.Run();
    }

private:
    int lines_;
    std::vector<ProcessedPoint> points_;
};

uint32_t ValidCount(const PtArray& array)
{
    uint32_t n = 0;
    for (const ProcessedPoint& p : array.Points())
        n += p.valid;
    return n;
}

TEST(ClutterFilterTest, GridFollowsLinesAndPointSpacing)
{
    Scan scan(10, 10);
    PtArray array;
    ClutterFilter filter;
    scan.Filter(array, filter);
    EXPECT_EQ(filter.LastRow(), 9);
    EXPECT_EQ(filter.LastColumn(), 9);
    EXPECT_EQ(ValidCount(array), 0u) << "points 1 m apart are all isolated at 5 cm";
    EXPECT_EQ(array.Count(), 100u) << "points are never deleted";
}

TEST(ClutterFilterTest, NeighbourhoodCases)
{
    // Each case adds points next to one grid point of a 10 x 10 scan; `kept` is how many of the
    // grid point and its added points survive.
    struct Case {
        const char* what;
        int line, pulse;
        std::vector<float> dx;      // added points, metres aside
        std::vector<float> dRange;  // their range difference
        uint32_t kept;
    };
    const Case cases[] = {
        {"interior: two points 3 cm apart both stay", 5, 5, {0.03f}, {0.0f}, 2},
        {"interior: a point alone is removed", 5, 5, {}, {}, 0},
        {"interior: 6 cm apart is too far", 5, 5, {0.06f}, {0.0f}, 0},
        {"interior: close in space, range differs by d", 5, 5, {0.03f}, {0.05f}, 0},
        {"interior: close in space, range differs just under d", 5, 5, {0.03f}, {0.049f}, 2},
        {"edge column 0: one close neighbour is not enough", 5, 0, {0.01f}, {0.0f}, 0},
        {"edge column 0: two close neighbours", 5, 0, {0.01f, 0.02f}, {0.0f, 0.0f}, 3},
        {"edge column 1: one close neighbour is not enough", 5, 1, {0.01f}, {0.0f}, 0},
        {"edge column 1: two close neighbours", 5, 1, {0.01f, -0.01f}, {0.0f, 0.0f}, 3},
        {"last column: two close neighbours", 5, 9, {0.01f, 0.02f}, {0.0f, 0.0f}, 3},
        {"column before last: one close neighbour", 5, 8, {0.01f}, {0.0f}, 0},
        {"top row: one close neighbour", 0, 5, {0.02f}, {0.0f}, 2},
        {"bottom row: one close neighbour", 9, 5, {0.02f}, {0.0f}, 2},
        {"bottom row: alone", 9, 5, {}, {}, 0},
        // A chain 4 cm apart: each point has one or two close neighbours. In an edge column the
        // first has one and goes, and then each next one loses its only remaining neighbour.
        {"edge column 0: a chain falls point by point", 5, 0, {0.04f, 0.08f, 0.12f}, {0.0f, 0.0f, 0.0f}, 0},
        {"interior: the same chain stays", 5, 5, {0.04f, 0.08f, 0.12f}, {0.0f, 0.0f, 0.0f}, 4},
    };
    for (const Case& c : cases) {
        Scan scan(10, 10);
        std::vector<ProcessedPoint> extra;
        const ProcessedPoint base = GridPoint(c.line, c.pulse);
        for (size_t i = 0; i < c.dx.size(); ++i)
            extra.push_back(Near(base, c.dx[i], c.dRange[i]));
        const size_t at = scan.AddAfter(c.line, c.pulse, extra);
        PtArray array;
        ClutterFilter filter;
        scan.Filter(array, filter);
        ASSERT_EQ(filter.LastColumn(), 9) << c.what;
        uint32_t kept = 0;
        for (size_t i = at; i <= at + extra.size(); ++i)
            kept += array[static_cast<uint32_t>(i)].valid;
        EXPECT_EQ(kept, c.kept) << c.what;
        EXPECT_EQ(ValidCount(array), c.kept) << c.what << ": every other point is isolated";
    }
}

// Closer than d means strictly closer, in space and in range: with d = 1/16 m every difference
// below is exact in single and double precision, so a point exactly d away is no neighbour.
TEST(ClutterFilterTest, ExactlyTheMinimumDistanceIsNotClose)
{
    constexpr double kExact = 0.0625;
    constexpr float kUnder = 0.0625f - 0.0009765625f;  // d - 1/1024
    struct Case {
        const char* what;
        float dx, dRange;
        uint32_t kept;
    };
    const Case cases[] = {
        {"exactly d apart in space", 0.0625f, 0.0f, 0},
        {"just under d apart in space", kUnder, 0.0f, 2},
        {"close in space, exactly d apart in range", 0.03125f, 0.0625f, 0},
        {"close in space, just under d apart in range", 0.03125f, kUnder, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan scan(10, 10);
        scan.AddAfter(5, 5, {Near(GridPoint(5, 5), c.dx, c.dRange)});
        PtArray array;
        ClutterFilter filter;
        scan.Filter(array, filter, 0, kExact);
        EXPECT_EQ(ValidCount(array), c.kept);
    }
}

// Which bins each pass looks in: the base point's close neighbours are put, by their angles,
// into one bin of its neighbourhood (or just outside it), and only the base point's fate is
// looked at. The neighbours lie in bins tested after the base point, so they are all still
// there when it is tested.
TEST(ClutterFilterTest, EachPassLooksInItsOwnNeighbourBins)
{
    struct Case {
        const char* what;
        int line, pulse;          // the base point
        int binLine, binPulse;    // where its close neighbours are binned
        int neighbours;
        bool kept;
    };
    const Case cases[] = {
        {"top row: one neighbour in the row below", 0, 5, 1, 5, 1, true},
        {"top row: one neighbour below and to the right", 0, 5, 1, 6, 1, true},
        {"top row: one neighbour two rows below", 0, 5, 2, 5, 1, false},
        {"top row: one neighbour two columns on, a row below", 0, 5, 1, 7, 1, false},
        {"bottom row: one neighbour in the row above", 9, 5, 8, 5, 1, true},
        {"bottom row: one neighbour above and to the left", 9, 5, 8, 4, 1, true},
        {"bottom row: one neighbour two rows above", 9, 5, 7, 5, 1, false},
        {"interior: one neighbour in the row below", 4, 5, 5, 5, 1, true},
        {"interior: one neighbour in the row below, a column on", 4, 5, 5, 6, 1, true},
        {"interior: one neighbour two rows below", 4, 5, 6, 5, 1, false},
        {"edge column 0: two neighbours in the row below", 5, 0, 6, 0, 2, true},
        {"edge column 0: two neighbours in the row below, column 1", 5, 0, 6, 1, 2, false},  // column 1 goes first
        {"edge column 0: two neighbours two rows below", 5, 0, 7, 0, 2, false},
        {"edge column 1: two neighbours in column 2 of the row above", 5, 1, 4, 2, 2, true},
        {"edge column 1: two neighbours in column 3", 5, 1, 5, 3, 2, false},
        {"last column: two neighbours in the row below", 5, 9, 6, 9, 2, true},
        {"last column: two neighbours two rows below", 5, 9, 7, 9, 2, false},
        {"column before last: two neighbours in the last column, a row below", 5, 8, 6, 9, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan scan(10, 10);
        const ProcessedPoint base = GridPoint(c.line, c.pulse);
        std::vector<ProcessedPoint> extra;
        for (int i = 0; i < c.neighbours; ++i) {
            ProcessedPoint near = Near(base, 0.01f * static_cast<float>(i + 1));
            near.scanAz = static_cast<float>(c.binPulse);  // binned by its angles
            near.scanEl = static_cast<float>(c.binLine);
            near.lineNum = static_cast<uint16_t>(c.binLine);
            extra.push_back(near);
        }
        scan.AddAfter(c.binLine, c.binPulse, extra);
        PtArray array;
        ClutterFilter filter;
        scan.Filter(array, filter);
        ASSERT_EQ(filter.LastRow(), 9);
        ASSERT_EQ(filter.LastColumn(), 9);
        bool found = false;
        for (const ProcessedPoint& p : array.Points()) {
            if (p.lineNum == c.line && p.index == static_cast<uint32_t>(c.pulse) && p.x == base.x) {
                EXPECT_EQ(p.valid != 0, c.kept);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(ClutterFilterTest, NeighboursInTheNextBinCount)
{
    // Interior point (5,5) with a close point binned one column on (5,6): the 3 x 3
    // neighbourhood finds it.
    Scan scan(10, 10);
    ProcessedPoint close = GridPoint(5, 6);
    close.x = 5.02f;  // in space next to (5,5), by angle in column 6
    scan.AddAfter(5, 6, {close});
    PtArray array;
    ClutterFilter filter;
    scan.Filter(array, filter);
    EXPECT_EQ(ValidCount(array), 2u);
}

TEST(ClutterFilterTest, InvalidPointsWidenTheGridButAreNoNeighbours)
{
    Scan scan(10, 10);
    ProcessedPoint far = GridPoint(5, 5);
    far.scanAz = -5.0f;  // widens the azimuth extent by five columns
    far.valid = 0;
    ProcessedPoint twin = Near(GridPoint(5, 5), 0.01f);
    twin.valid = 0;  // dropped earlier by another filter
    scan.AddAfter(0, 0, {far});  // line 0 becomes the longest; its middle gives the 1-degree step
    scan.AddAfter(5, 5, {twin});
    PtArray array;
    ClutterFilter filter;
    scan.Filter(array, filter);
    EXPECT_EQ(filter.LastColumn(), 14);
    EXPECT_TRUE(filter.Bin(5, 0).empty()) << "the invalid point is not binned";
    EXPECT_EQ(filter.Bin(5, 10).size(), 1u) << "grid point (5,5) sits five columns on";
    EXPECT_EQ(ValidCount(array), 0u) << "an invalid twin does not keep a point";
}

TEST(ClutterFilterTest, BinsKeepArrayOrder)
{
    Scan scan(10, 10);
    scan.AddAfter(5, 5, {Near(GridPoint(5, 5), 0.01f), Near(GridPoint(5, 5), 0.02f)});
    PtArray array;
    ClutterFilter filter;
    array.Build(200);
    for (const ProcessedPoint& p : scan.Points())
        array.Append(p);
    array.SetLineCount(10);
    ASSERT_TRUE(filter.Init(array));
    filter.SetDistance(kD);
    ASSERT_TRUE(filter.FillBins());
    const std::span<const int32_t> bin = filter.Bin(5, 5);
    ASSERT_EQ(bin.size(), 3u);
    EXPECT_EQ(bin[0], 55);
    EXPECT_EQ(bin[1], 56);
    EXPECT_EQ(bin[2], 57);
    EXPECT_TRUE(filter.Bin(10, 5).empty()) << "rows beyond the last are empty";
    EXPECT_TRUE(filter.Bin(5, 10).empty()) << "columns beyond the last are empty";
    EXPECT_TRUE(filter.Bin(-1, 0).empty());
}

TEST(ClutterFilterTest, BinGrowthIsLoggedOncePerStepAndKept)
{
    struct Case {
        const char* what;
        int pulse;       // the grid point the extra points join
        int extra;       // points added to its bin
        int32_t capacity;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"middle bin, 50 points", 12, 49, 50, {}},
        {"middle bin, 51st point", 12, 50, 60, {"ClutterPointBin size was automatically increased to 60"}},
        {"middle bin, 61st point", 12, 60, 70,
         {"ClutterPointBin size was automatically increased to 60",
          "ClutterPointBin size was automatically increased to 70"}},
        {"left edge bin, 300 points", 3, 299, 300, {}},
        {"left edge bin, 301st point", 3, 300, 310, {"ClutterPointBin size was automatically increased to 310"}},
        {"right edge bin, 301st point", 22, 300, 310, {"ClutterPointBin size was automatically increased to 310"}},
        {"tenth column from the right is an edge bin", 15, 300, 310,
         {"ClutterPointBin size was automatically increased to 310"}},
        {"eleventh column from the right is a middle bin", 14, 50, 60,
         {"ClutterPointBin size was automatically increased to 60"}},
    };
    for (const Case& c : cases) {
        Scan scan(10, 25);
        scan.AddAfter(5, c.pulse, std::vector<ProcessedPoint>(static_cast<size_t>(c.extra), GridPoint(5, c.pulse)));
        PtArray array;
        RecordingSink sink;
        ClutterFilter filter(&sink);
        scan.Filter(array, filter);
        ASSERT_EQ(filter.LastColumn(), 24) << c.what;
        EXPECT_EQ(filter.Bin(5, c.pulse).size(), static_cast<size_t>(c.extra + 1)) << c.what;
        EXPECT_EQ(filter.BinCapacity(5, c.pulse), c.capacity) << c.what;
        EXPECT_EQ(sink.Texts(), c.logged) << c.what;

        // The grown capacity stays for the next recording: the same scan logs nothing more.
        sink.Clear();
        for (ProcessedPoint& p : array.Points())
            p.valid = 1;
        filter.Run();
        EXPECT_TRUE(sink.Texts().empty()) << c.what;
        EXPECT_EQ(filter.BinCapacity(5, c.pulse), c.capacity) << c.what;
    }
}

TEST(ClutterFilterTest, ManyAzimuthStepsAreFittedIntoTheGrid)
{
    // 2 lines of 2,500 pulses 0.01 degrees apart: 2,499 steps are more than 2,000 columns.
    std::vector<ProcessedPoint> points;
    for (int l = 0; l < 2; ++l)
        for (int p = 0; p < 2500; ++p) {
            ProcessedPoint q = GridPoint(l, p);
            q.scanAz = 0.01f * static_cast<float>(p);
            points.push_back(q);
        }
    PtArray array;
    ASSERT_TRUE(array.Build(6000));
    for (const ProcessedPoint& p : points)
        array.Append(p);
    array.SetLineCount(2);
    RecordingSink sink;
    ClutterFilter filter(&sink);
    ASSERT_TRUE(filter.Init(array));
    filter.SetDistance(kD);
    filter.Run();
    EXPECT_EQ(filter.LastColumn(), 1999);
    EXPECT_EQ(filter.LastRow(), 1);
    EXPECT_FALSE(sink.Contains("Exceeded")) << sink.Texts().front();
}

TEST(ClutterFilterTest, DegenerateScansNeitherDivideByZeroNorReadOutside)
{
    struct Case {
        const char* what;
        int lines, pulses;
        uint32_t lineCount;  // the array's line count
        bool sameAzimuth;    // every azimuth within 0.001 degrees
        bool sameElevation;
        int lastRow, lastColumn;
    };
    const Case cases[] = {
        {"a single line", 1, 20, 1, false, false, 0, 19},
        {"a line count of 0", 3, 20, 0, false, false, 0, 19},
        {"every azimuth alike", 5, 20, 5, true, false, 4, 0},
        {"every angle alike", 5, 20, 5, true, true, 0, 0},
        {"two points", 1, 2, 1, false, false, 0, 1},
        {"one point", 1, 1, 1, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<ProcessedPoint> points;
        for (int l = 0; l < c.lines; ++l)
            for (int p = 0; p < c.pulses; ++p) {
                ProcessedPoint q = GridPoint(l, p);
                if (c.sameAzimuth)
                    q.scanAz = 3.0f + 0.00001f * static_cast<float>(p);
                if (c.sameElevation)
                    q.scanEl = 1.0f;
                points.push_back(q);
            }
        PtArray array;
        ASSERT_TRUE(array.Build(static_cast<uint32_t>(points.size())));
        for (const ProcessedPoint& p : points)
            array.Append(p);
        array.SetLineCount(c.lineCount);
        RecordingSink sink;
        ClutterFilter filter(&sink);
        ASSERT_TRUE(filter.Init(array));
        filter.SetDistance(kD);
        filter.Run();
        EXPECT_EQ(filter.LastRow(), c.lastRow) << c.what;
        EXPECT_EQ(filter.LastColumn(), c.lastColumn) << c.what;
        EXPECT_FALSE(sink.Contains("Exceeded")) << c.what;
    }
    // An empty array passes unchanged.
    PtArray empty;
    ASSERT_TRUE(empty.Build(4));
    ClutterFilter filter;
    ASSERT_TRUE(filter.Init(empty));
    EXPECT_EQ(filter.Run(), 0u);
}

TEST(ClutterFilterTest, StaleOrdinalsDoNotMoveTheReferenceOutsideTheArray)
{
    // After an output step the ordinals count the valid points of the whole array; a re-filter
    // must still find the middle of a line inside the array.
    Scan scan(10, 10);
    scan.AddAfter(5, 5, {Near(GridPoint(5, 5), 0.02f)});
    for (ProcessedPoint& p : scan.Points())
        p.index = 1000000 + p.index;
    PtArray array;
    ClutterFilter filter;
    scan.Filter(array, filter);
    EXPECT_EQ(filter.LastColumn(), 9);
    EXPECT_EQ(ValidCount(array), 2u);
}

TEST(ClutterFilterTest, PointsOffTheGridAreLoggedOncePerRecordingAndKept)
{
    Scan scan(10, 10);
    std::vector<ProcessedPoint> bad(1000, GridPoint(5, 5));
    for (ProcessedPoint& p : bad)
        p.scanEl = std::numeric_limits<float>::quiet_NaN();
    bad[999].scanEl = 1.0f;
    bad[999].scanAz = std::numeric_limits<float>::quiet_NaN();
    scan.AddAfter(5, 5, bad);
    PtArray array;
    RecordingSink sink;
    ClutterFilter filter(&sink);
    scan.Filter(array, filter);
    const std::vector<std::string> expected = {"Exceeded clutter bin row limit, -1",
                                               "Exceeded clutter bin column limit, -1"};
    EXPECT_EQ(sink.Texts(), expected);
    EXPECT_EQ(ValidCount(array), 1000u) << "unbinned points are not tested";
}

TEST(ClutterFilterTest, AbortStopsBeforeTheNextStage)
{
    Scan scan(10, 10);
    PtArray array;
    ClutterFilter filter;
    filter.SetAbort(true);
    EXPECT_EQ(scan.Filter(array, filter), 0u);
    EXPECT_EQ(ValidCount(array), 100u);
    filter.SetAbort(false);
    EXPECT_EQ(filter.Run(), 100u);
}

TEST(ClutterFilterTest, AnArrayGrownBeyondTheGridsRoomIsRefused)
{
    PtArray array;
    ASSERT_TRUE(array.Build(4));
    RecordingSink sink;
    ClutterFilter filter(&sink);
    ASSERT_TRUE(filter.Init(array));
    ASSERT_TRUE(array.Build(8));
    for (int i = 0; i < 8; ++i)
        array.Append(GridPoint(0, i));
    EXPECT_FALSE(filter.FillBins());
    EXPECT_EQ(filter.Run(), 0u);
    EXPECT_EQ(ValidCount(array), 8u);
}

}  // namespace

namespace {

long ResidentBytesNow()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(ClutterFilterTest, GridIsSetUpByTheFirstRunNotByInit)
{
    // The grid's 24 MB of bins are touched only when the filter first runs: a program with the
    // filter off never pays for them. Before that run the capacities read as the initial ones.
    PtArray array;
    ASSERT_TRUE(array.Build(16));
    ClutterFilter filter;
    const long before = ResidentBytesNow();
    ASSERT_TRUE(filter.Init(array));
    EXPECT_LT(ResidentBytesNow() - before, 8L << 20);
    EXPECT_EQ(filter.BinCapacity(5, 0), ClutterFilter::kEdgeCapacity);
    filter.Run();
    EXPECT_EQ(filter.BinCapacity(5, 0), ClutterFilter::kEdgeCapacity);
}
