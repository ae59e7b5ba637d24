// The survey-target finder on a synthetic X target: two contrast edges on z = 0.5 + 5x and
// z = 0.5 - 5x, dark between them on each scan line and bright outside, the lines stacked in z.
#include "point_viewer/TargetFinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace pollenar;

namespace {

constexpr float kDark = 10.0f, kBright = 100.0f;

// 25 scan lines of about 200 points each: x from -1 to 1 every 0.01 m, plus a point on each edge
// (x = +-(z - 0.5)/5), so the first bright point after the dark band lies on the edge line.
struct XTarget {
    std::vector<ProcessedPoint> points;
    std::vector<ProcessedPoint*> table;
    uint32_t picked = 0;

    explicit XTarget(float edgeSlope = 5.0f, bool flat = false)
    {
        for (int line = 0; line < 25; ++line) {
            const float z = 0.5f + 0.02f * static_cast<float>(line - 12);
            const float e = std::fabs(z - 0.5f) / edgeSlope;
            std::vector<float> xs;
            for (int j = -100; j <= 100; ++j) xs.push_back(0.01f * static_cast<float>(j));
            if (e > 0.0f) {
                xs.push_back(e);
                xs.push_back(-e);
            }
            std::sort(xs.begin(), xs.end());
            xs.erase(std::unique(xs.begin(), xs.end(), [](float a, float b) { return std::fabs(a - b) < 1e-6f; }), xs.end());
            for (float x : xs) {
                ProcessedPoint p;
                p.x = x;
                p.y = 5.0f;
                p.z = z;
                p.scanAngle = x * 10.0f;
                p.lineAngle = -5.0f + 0.01f * static_cast<float>(line);
                p.snr = flat ? kBright : (std::fabs(x) >= e - 1e-6f ? kBright : kDark);
                p.valid = 1;
                if (line == 12 && std::fabs(x) < 1e-6f) picked = static_cast<uint32_t>(points.size());
                points.push_back(p);
            }
        }
        for (auto& p : points) table.push_back(&p);
    }
};

}  // namespace

TEST(TargetFinder, TheCentreOfAnXTarget)
{
    XTarget target;
    const std::vector<ProcessedPoint> before = target.points;
    TargetFinder finder(target.table, target.picked);
    const auto centre = finder.Find();
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 0.0f, 1e-4f);
    EXPECT_NEAR(centre->z, 0.5f, 1e-4f);
    EXPECT_NEAR(centre->y, 5.0f, 1e-5f);
    EXPECT_EQ(centre->edgePoints.size(), 40u);  // 20 lines with two edges each, the narrowest left out
    // Coordinates stay as measured; only the edge points are recoloured.
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(target.points[i].x, before[i].x);
        ASSERT_EQ(target.points[i].y, before[i].y);
        ASSERT_EQ(target.points[i].z, before[i].z);
    }
    for (uint32_t e : centre->edgePoints) EXPECT_EQ(target.points[e].colour, TargetFinder::EdgeColour());
}

TEST(TargetFinder, DegenerateCasesChangeNothing)
{
    const auto unchanged = [](XTarget& target, uint32_t k, const char* what) {
        const std::vector<ProcessedPoint> before = target.points;
        TargetFinder finder(target.table, k);
        EXPECT_FALSE(finder.Find()) << what;
        for (size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(target.points[i].x, before[i].x) << what;
            ASSERT_EQ(target.points[i].z, before[i].z) << what;
            ASSERT_EQ(target.points[i].colour, before[i].colour) << what;
        }
    };
    {
        XTarget target;
        unchanged(target, 5, "a pick in the first line: the lines before it cannot be bounded");
    }
    {
        XTarget target;
        unchanged(target, static_cast<uint32_t>(target.table.size() - 3), "a pick in the last line");
    }
    {
        XTarget target;
        unchanged(target, static_cast<uint32_t>(target.table.size()), "an index past the table");
    }
    {
        XTarget target(5.0f, true);
        unchanged(target, target.picked, "no contrast: no edges, no depth");
    }
    {
        // Only the middle lines of the table: 21 lines cannot all be bounded inside it.
        XTarget target;
        std::span<ProcessedPoint* const> part(target.table.data() + 2000, 1500);
        TargetFinder finder(part, target.picked - 2000);
        EXPECT_FALSE(finder.Find());
    }
}

TEST(TargetFinder, LineBoundsAndMatching)
{
    XTarget target;
    TargetFinder finder(target.table, target.picked);
    uint32_t start = 0, end = 0;
    ASSERT_TRUE(finder.FindScanLineBounds(target.picked, start, end));
    EXPECT_EQ(target.points[start].lineAngle, target.points[target.picked].lineAngle);
    EXPECT_EQ(target.points[end].lineAngle, target.points[target.picked].lineAngle);
    EXPECT_NE(target.points[start - 1].lineAngle, target.points[start].lineAngle);
    EXPECT_NE(target.points[end + 1].lineAngle, target.points[end].lineAngle);
    // A line that starts at the table's first entry cannot be bounded.
    EXPECT_FALSE(finder.FindScanLineBounds(3, start, end));

    uint32_t match = 0;
    ASSERT_TRUE(finder.FindMatchingPointInLine(target.points[target.picked], start, end, match));
    EXPECT_NEAR(target.points[match].scanAngle, 0.0f, 0.11f);
}
