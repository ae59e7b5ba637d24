// Range gate and low-intensity filter: tables of their edges.
#include "processing/LowIntensityFilter.h"
#include "processing/RangeGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Returns void because ASSERT_TRUE leaves through a bare return; a failure here therefore ends
// Fill, not the calling test. The room is one more than the number of points: four points get
// Build(5).
void Fill(PtArray& array, const std::vector<ProcessedPoint>& points)
{
    ASSERT_TRUE(array.Build(static_cast<uint32_t>(points.size() + 1)));
    for (const ProcessedPoint& p : points)
        ASSERT_TRUE(array.Append(p));
}

ProcessedPoint WithRange(float range, bool valid = true)
{
    ProcessedPoint p;
    p.range = range;
    p.valid = valid ? 1 : 0;
    return p;
}

ProcessedPoint WithSignal(float strength, float intensity)
{
    ProcessedPoint p;
    p.strength = strength;
    p.intensity = intensity;
    p.valid = 1;
    return p;
}

// Both ends belong to the gate: at 2.5 to 30, the ranges 2.5 and 30.0 pass while 2.49 and 30.01 do
// not. A gate of 0 to 0 still keeps a range of exactly 0.
TEST(RangeGateTest, BoundsAreKept)
{
    struct Case {
        float min, max, range;
        bool kept;
    };
    const Case cases[] = {
        {2.5f, 30.0f, 2.5f, true},     {2.5f, 30.0f, 30.0f, true},   {2.5f, 30.0f, 2.49f, false},
        {2.5f, 30.0f, 30.01f, false},  {2.5f, 30.0f, 10.0f, true},   {2.5f, 30.0f, -1.0f, false},
        {0.0f, 0.0f, 0.0f, true},      {5.0f, 1.0f, 3.0f, false},  // an inverted gate keeps nothing
        {2.5f, 30.0f, std::numeric_limits<float>::quiet_NaN(), true},  // no comparison fails
    };
    for (const Case& c : cases)
        EXPECT_EQ(RangeGate(c.min, c.max).Keep(WithRange(c.range)), c.kept) << c.min << ".." << c.max << " " << c.range;
}

TEST(RangeGateTest, ClearsOnlyValidFlagsAndNeverRevives)
{
    PtArray array;
    // Apply's result counts the flags it clears. At 2.5 to 30, the ranges 1 and 40 are dropped,
    // which gives 2; the last point is in range but came in invalid, so it is neither counted nor
    // revived.
    Fill(array, {WithRange(1.0f), WithRange(10.0f), WithRange(40.0f), WithRange(10.0f, false)});
    // A copy, because Apply changes the array in place.
    const std::vector<ProcessedPoint> before(array.Points().begin(), array.Points().end());
    EXPECT_EQ(RangeGate(2.5f, 30.0f).Apply(array), 2u);
    EXPECT_EQ(array.Count(), 4u) << "nothing is deleted";
    const uint8_t valid[] = {0, 1, 0, 0};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(array[i].valid, valid[i]) << i;
        EXPECT_EQ(array[i].range, before[i].range) << "nothing is moved";
    }
    // Looser settings afterwards keep the earlier drops.
    EXPECT_EQ(RangeGate(0.0f, 100.0f).Apply(array), 0u);
    // The ranges 1 and 40 lie inside 0 to 100, so a gate that set the flag both ways would have
    // revived them.
    EXPECT_EQ(array[0].valid, 0);
    EXPECT_EQ(array[2].valid, 0);

    PtArray empty;
    ASSERT_TRUE(empty.Build(4));
    EXPECT_EQ(RangeGate(2.5f, 30.0f).Apply(empty), 0u);
    EXPECT_EQ(empty.Count(), 0u);
}

// Levels 0, 1 and 2 compare the strength with 10, 65 and 120. From level 3 up the level itself is
// the lowest intensity kept: level 25 keeps 25.0 and drops 24.0 even at a strength of 1e9.
TEST(LowIntensityFilterTest, LevelsAndThresholds)
{
    struct Case {
        int32_t level;
        float strength, intensity;
        bool kept;
    };
    const Case cases[] = {
        {0, 9.99f, 1000.0f, false},  {0, 10.0f, 0.0f, true},
        {1, 64.9f, 1000.0f, false},  {1, 65.0f, 0.0f, true},
        {2, 119.9f, 1000.0f, false}, {2, 120.0f, 0.0f, true},
        {-4, 119.9f, 1000.0f, false}, {-4, 120.0f, 0.0f, true},  // any negative level is 120
        {3, 0.0f, 3.0f, true},       {3, 1e9f, 2.99f, false},     // level 3: intensity, strength ignored
        {25, 1e9f, 24.0f, false},    {25, 0.0f, 25.0f, true},
        {1000, 0.0f, 999.0f, false},
    };
    for (const Case& c : cases) {
        const LowIntensityFilter filter(c.level);
        EXPECT_EQ(filter.Keep(WithSignal(c.strength, c.intensity)), c.kept)
            << "level " << c.level << " strength " << c.strength << " intensity " << c.intensity;
    }
    // Levels 2 and 3 are the two sides of the switch from strength to intensity.
    EXPECT_FALSE(LowIntensityFilter(2).OnIntensity());
    EXPECT_EQ(LowIntensityFilter(2).Threshold(), 120.0f);
    EXPECT_TRUE(LowIntensityFilter(3).OnIntensity());
    EXPECT_EQ(LowIntensityFilter(3).Threshold(), 3.0f);
}

TEST(LowIntensityFilterTest, InvalidPointsStayInvalidAndAnEmptyArrayPasses)
{
    // Far above level 1's threshold of 65, so only its cleared flag can keep this point out.
    ProcessedPoint dropped = WithSignal(500.0f, 500.0f);
    dropped.valid = 0;
    PtArray array;
    Fill(array, {WithSignal(5.0f, 0.0f), dropped, WithSignal(80.0f, 0.0f)});
    // Only the strength of 5 is newly dropped: 80 passes, and the point that was already invalid
    // does not count.
    EXPECT_EQ(LowIntensityFilter(1).Apply(array), 1u);
    EXPECT_EQ(array[0].valid, 0);
    EXPECT_EQ(array[1].valid, 0) << "a strong point already dropped is not revived";
    EXPECT_EQ(array[2].valid, 1);

    PtArray empty;
    ASSERT_TRUE(empty.Build(1));
    EXPECT_EQ(LowIntensityFilter(0).Apply(empty), 0u);
}

}  // namespace
