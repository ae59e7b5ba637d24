#include "processing/PtArray.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ProcessedPoint PointWithRange(float range)
{
    ProcessedPoint p;
    p.range = range;
    p.valid = 1;
    return p;
}

TEST(PtArrayTest, FreshArrayIsEmptyAndZeroed)
{
    PtArray array;
    ASSERT_TRUE(array.Build(16));
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.Capacity(), 16u);
    // Every byte of every record, padding included, is zero.
    ASSERT_TRUE(array.SetCount(16));
    const auto* bytes = reinterpret_cast<const unsigned char*>(array.Points().data());
    for (size_t i = 0; i < 16 * sizeof(ProcessedPoint); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(PtArrayTest, SecondPassOverwritesInOrderAndCutsBackOnlyAtTheEnd)
{
    PtArray array;
    ASSERT_TRUE(array.Build(8));
    array.BeginPass();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(array.Append(PointWithRange(float(i))));
    array.EndPass();
    ASSERT_EQ(array.Count(), 5u);

    array.BeginPass();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(array.Append(PointWithRange(10.0f + float(i))));
        EXPECT_EQ(array.Count(), 5u) << "the count grows only when the write position passes it";
    }
    EXPECT_EQ(array[3].range, 13.0f) << "the record just below the count is overwritten";
    EXPECT_EQ(array[4].range, 4.0f) << "the rest of the previous pass stays until the end";
    array.EndPass();
    EXPECT_EQ(array.Count(), 4u);

    array.BeginPass();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(array.Append(PointWithRange(20.0f + float(i))));
    EXPECT_EQ(array.Count(), 6u) << "a longer pass extends the array";
}

TEST(PtArrayTest, FullArrayRefusesFurtherPointsWithoutWritingOutside)
{
    PtArray array;
    ASSERT_TRUE(array.Build(3));
    array.BeginPass();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(array.Append(PointWithRange(float(i))));
    EXPECT_TRUE(array.IsFull());
    EXPECT_FALSE(array.Append(PointWithRange(99.0f)));
    EXPECT_EQ(array.Count(), 3u);
    EXPECT_EQ(array[2].range, 2.0f);
    EXPECT_FALSE(array.SetCount(4));
}

TEST(PtArrayTest, ClearKeepsRecordsButEmptiesTheArray)
{
    PtArray array;
    ASSERT_TRUE(array.Build(4));
    array.BeginPass();
    ASSERT_TRUE(array.Append(PointWithRange(7.0f)));
    array.Clear();
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.WritePos(), 0u);
    ASSERT_TRUE(array.SetCount(1));
    EXPECT_EQ(array[0].range, 7.0f);
}

} // namespace
