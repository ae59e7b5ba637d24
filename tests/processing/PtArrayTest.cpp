/*
 * Checks the point array as a writer uses it. Build reserves a fixed room, BeginPass puts the
 * write position back at the start, Append fills records from there, and EndPass cuts the count to
 * what the pass wrote. During a later pass the count and the write position differ, so new points
 * replace old ones in place while the old tail still reads back. The other tests cover the cost of
 * unused room, a full array and clearing.
 */
#include "processing/PtArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <unistd.h>

namespace {

ProcessedPoint PointWithRange(float range)
{
    ProcessedPoint p;
    p.range = range;
    p.valid = 1;
    return p;
}

TEST(PtArrayTest, FreshArrayIsEmptyAndRecordsReadBackAsWritten)
{
    // The room is reserved, not zeroed: what the array hands out is only what was written.
    PtArray array;
    ASSERT_TRUE(array.Build(16));
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.Capacity(), 16u);
    EXPECT_TRUE(array.Points().empty());
    array.BeginPass();
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(array.Append(PointWithRange(float(i))));
    ASSERT_EQ(array.Count(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(array[i].range, float(i));
        EXPECT_EQ(array[i].valid, 1);
        EXPECT_EQ(array[i].spare, 0);
        EXPECT_EQ(array[i].index, 0u);
    }
}

// The second number in statm is the resident size in pages, hence the scaling by the page size. If
// the file can't be read the result is 0.
long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(PtArrayTest, RoomIsReservedNotTouched)
{
    // Two million records (152 MB) take memory only as they are written: the memory the process
    // holds follows the points, not the room.
    constexpr uint32_t kRecords = 2000000;
    const long before = ResidentBytes();
    PtArray array;
    ASSERT_TRUE(array.Build(kRecords));
    // A quarter of the room, 38 MB, is left for whatever else the process touches; zeroing all 152
    // MB in Build would go far past it.
    EXPECT_LT(ResidentBytes() - before, long(kRecords) * long(sizeof(ProcessedPoint)) / 4);
    array.BeginPass();
    ASSERT_TRUE(array.Append(PointWithRange(3.0f)));
    EXPECT_EQ(array[0].range, 3.0f);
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

    // The count starts at 4 here: four appends overwrite, and the fifth and sixth raise it to 6
    // without waiting for EndPass.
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
    // Raising the count writes no record, so reading 7 again shows that Clear reset only the
    // counters.
    ASSERT_TRUE(array.SetCount(1));
    EXPECT_EQ(array[0].range, 7.0f);
}

} // namespace
