/*
 * Exercises a fixed-capacity point array that tracks two positions: the count of records held and
 * the cursor of the next write. The array tests call Build first, because an unbuilt array takes
 * no records, then fill it by copying blocks or by writing into slots handed out in place. Filling
 * by either route stops one record short of the capacity, whereas SetCount may reach it. Count and
 * cursor usually move together; they part after a rewind or a rebuild, and several tests check
 * just those states.
 */
#include "point_viewer/PtArray.h"

#include "tests/support/RecordingSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace pollenar {
namespace {

// The range doubles as a tag that tells the tests which record ended up where.
ProcessedPoint PointWithRange(float range, uint8_t valid = 1)
{
    ProcessedPoint p;
    p.range = range;
    p.valid = valid;
    return p;
}

// Compares raw bytes, not fields, so padding counts too, and a float of -0.0 would fail although
// it equals zero.
bool AllZero(const ProcessedPoint& p)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
    return std::all_of(bytes, bytes + sizeof p, [](uint8_t b) { return b == 0; });
}

TEST(ViewerColorTest, BlackByDefaultGreyFromOneValueAndChannelsBySet)
{
    const Color black;
    EXPECT_EQ(black.Red() + black.Green() + black.Blue(), 0);
    const Color grey(128);
    EXPECT_EQ(grey.Red(), 128);
    EXPECT_EQ(grey.Green(), 128);
    EXPECT_EQ(grey.Blue(), 128);
    Color c;
    c.Set(1, 2, 3);
    EXPECT_EQ(c.Red(), 1);
    EXPECT_EQ(c.Green(), 2);
    EXPECT_EQ(c.Blue(), 3);
    // Assigning to an object that already exists exercises the assignment operator; `Color copy =
    // c` would use the copy constructor instead.
    Color copy;
    copy = c;
    EXPECT_EQ(copy, c);
    EXPECT_EQ(ProcessedPoint{}.colour, Color{});
}

TEST(ViewerPtArrayTest, BuildZeroesEveryRecordAndKeepsTheCursor)
{
    RecordingSink trace;
    PtArray array(&trace);
    ASSERT_TRUE(array.Build(6));
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.Capacity(), 6u);
    // The count is still 0 here, yet records 0 to 5 can be read: indexing is bounded by the
    // capacity, not by the count.
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_TRUE(AllZero(array[i])) << i;
    EXPECT_TRUE(trace.Contains("PtArray::Build() ptCnt = 6"));

    // A second build over written records hands out zeroed room again.
    ProcessedPoint* slot = array.NextSlot();
    ASSERT_NE(slot, nullptr);
    *slot = PointWithRange(7.0f);
    ASSERT_TRUE(array.Build(6));
    EXPECT_EQ(array.GetCount(), 0u);
    // The earlier NextSlot moved the cursor to 1, so after this Build it stands past a count of 0.
    // Code that refills from the first record has to rewind the cursor itself.
    EXPECT_EQ(array.Cursor(), 1u) << "Build leaves the cursor alone";
    EXPECT_TRUE(AllZero(array[0]));
}

TEST(ViewerPtArrayTest, ALargeRoomIsZeroedAgainAtEachBuild)
{
    // A room of many huge pages comes from the kernel rather than the heap's free lists.
    constexpr uint32_t kRoom = (64u << 20) / sizeof(ProcessedPoint);
    PtArray array;
    const uint32_t probes[] = {0, 1, kRoom / 2, kRoom - 2, kRoom - 1};
    for (int build = 0; build < 3; ++build) {
        ASSERT_TRUE(array.Build(kRoom));
        // Build leaves the count at 0, so it is raised to the whole room before Points() is
        // indexed up to kRoom - 1.
        array.SetCount(kRoom);
        for (uint32_t i : probes) {
            EXPECT_TRUE(AllZero(array.Points()[i])) << "build " << build << ", record " << i;
            // Dirties the probed records for the next round: builds 1 and 2 pass only if they
            // clear what the round before wrote here.
            array.Points()[i] = PointWithRange(static_cast<float>(i + 1));
        }
    }
}

TEST(ViewerPtArrayTest, AppendAlwaysLeavesOneRecordFree)
{
    struct Case {
        uint32_t capacity;
        std::vector<uint32_t> appends;  // records per Append call
        std::vector<bool> accepted;
        uint32_t finalCount;
    };
    // The outcomes follow count + n < capacity. With capacity 5, 4 records fit (4 < 5) and one
    // more does not (5 < 5 fails). An append of nothing passes for capacity 3 (0 < 3) but fails
    // for capacity 0 (0 < 0). A refused block is not stored in part: 5 into 5 leaves the count at
    // 0.
    const Case cases[] = {
        {5, {4, 1}, {true, false}, 4},        // at most capacity - 1 records
        {5, {2, 2, 1}, {true, true, false}, 4},
        {5, {5}, {false}, 0},                 // the whole capacity at once is refused
        {1, {1}, {false}, 0},
        {0, {1, 0}, {false, false}, 0},       // an array of capacity 0 takes nothing
        {3, {0, 2}, {true, true}, 2},
    };
    for (const Case& c : cases) {
        PtArray array;
        ASSERT_TRUE(array.Build(c.capacity));
        // Runs on across the blocks, so record i holds range i only if each block lands right
        // behind the one before. This relies on refusals coming last in a case, since a refused
        // block uses up numbers too.
        float next = 0.0f;
        for (std::size_t k = 0; k < c.appends.size(); ++k) {
            std::vector<ProcessedPoint> block;
            for (uint32_t i = 0; i < c.appends[k]; ++i)
                block.push_back(PointWithRange(next++));
            EXPECT_EQ(array.Append(block.data(), c.appends[k]), c.accepted[k]) << c.capacity << " call " << k;
        }
        EXPECT_EQ(array.GetCount(), c.finalCount) << c.capacity;
        for (uint32_t i = 0; i < array.GetCount(); ++i)
            EXPECT_EQ(array[i].range, float(i));

        // Slots handed out to be filled in place follow the same rule.
        PtArray slots;
        ASSERT_TRUE(slots.Build(c.capacity));
        for (std::size_t k = 0; k < c.appends.size(); ++k) {
            const uint32_t before = slots.GetCount();
            const std::span<ProcessedPoint> room = slots.AppendSlots(c.appends[k]);
            // An empty span means either a refusal or a granted request for 0 slots, so for 0 the
            // answer is derived from the capacity.
            const bool accepted = c.appends[k] == 0 ? c.capacity > 0 : !room.empty();
            EXPECT_EQ(accepted, c.accepted[k]) << c.capacity << " slots " << k;
            EXPECT_EQ(room.size(), accepted ? c.appends[k] : 0u);
            if (!room.empty()) {
                EXPECT_EQ(room.data(), &slots[before]) << "the slots follow the count";
            }
        }
        EXPECT_EQ(slots.GetCount(), c.finalCount) << c.capacity;
    }
    PtArray none;
    EXPECT_FALSE(none.Append(nullptr, 0)) << "no array built";
    EXPECT_TRUE(none.AppendSlots(1).empty());
}

TEST(ViewerPtArrayTest, NextSlotHandsOutUntilOneRecordIsLeft)
{
    PtArray array;
    ASSERT_TRUE(array.Build(4));
    for (uint32_t i = 0; i < 3; ++i) {
        ProcessedPoint* slot = array.NextSlot();
        ASSERT_EQ(slot, &array[i]);
        slot->range = float(i);
        EXPECT_EQ(array.GetCount(), i + 1);
        EXPECT_EQ(array.Cursor(), i + 1);
    }
    EXPECT_EQ(array.NextSlot(), nullptr) << "capacity - 1 records held";
    EXPECT_EQ(array.GetCount(), 3u);

    PtArray empty;
    ASSERT_TRUE(empty.Build(0));
    EXPECT_EQ(empty.NextSlot(), nullptr);
    PtArray unbuilt;
    EXPECT_EQ(unbuilt.NextSlot(), nullptr);
}

TEST(ViewerPtArrayTest, ASecondShorterPassIsTrimmedToItsOwnPoints)
{
    PtArray array;
    ASSERT_TRUE(array.Build(8));
    // The result is used without a null check because capacity 8 leaves room for 7 slots.
    for (int i = 0; i < 3; ++i)
        array.NextSlot()->range = float(i);
    array.RewindCursor();
    ProcessedPoint* first = array.NextSlot();
    ProcessedPoint* second = array.NextSlot();
    EXPECT_EQ(first, &array[0]);
    EXPECT_EQ(second, &array[1]);
    EXPECT_EQ(array.GetCount(), 3u) << "overwriting does not move the count";
    // Until this call the count still includes the third record of the first pass; trimming lowers
    // it from 3 to the cursor's 2.
    array.TrimToCursor();
    EXPECT_EQ(array.GetCount(), 2u);
    // A longer pass extends the count with the cursor.
    array.RewindCursor();
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(array.NextSlot(), nullptr);
    EXPECT_EQ(array.GetCount(), 5u);
    array.TrimToCursor();
    EXPECT_EQ(array.GetCount(), 5u);
}

TEST(ViewerPtArrayTest, ClearSetCountAndLineCount)
{
    PtArray array;
    ASSERT_TRUE(array.Build(5));
    for (int i = 0; i < 3; ++i)
        array.NextSlot()->range = 1.0f + float(i);
    array.Clear();
    EXPECT_EQ(array.GetCount(), 0u);
    EXPECT_EQ(array.Cursor(), 0u);
    EXPECT_EQ(array[2].range, 3.0f) << "Clear does not touch the records";

    // SetCount clamps to the capacity (9 becomes 5) and takes the cursor along. It can also raise
    // the count over records that were never filled, here from 0 after Clear.
    const struct {
        uint32_t asked, expected;
    } counts[] = {{2, 2}, {5, 5}, {9, 5}, {0, 0}};
    for (const auto& c : counts) {
        array.SetCount(c.asked);
        EXPECT_EQ(array.GetCount(), c.expected) << c.asked;
        EXPECT_EQ(array.Cursor(), c.expected) << c.asked;
    }
    array.SetLineCount(17);
    EXPECT_EQ(array.GetLineCount(), 17u);
}

TEST(ViewerPtArrayTest, ValidFlagsBelowTheCountAndClearedBehindIt)
{
    PtArray array;
    ASSERT_TRUE(array.Build(6));
    const ProcessedPoint points[] = {PointWithRange(1, 1), PointWithRange(2, 0), PointWithRange(3, 1),
                                     PointWithRange(4, 1)};
    ASSERT_TRUE(array.Append(points, 4));
    EXPECT_EQ(array.CountValid(), 3u);
    // Only flags below the count are tallied: of 1, 0, 1, 1 the first two remain, which gives 1.
    array.SetCount(2);
    EXPECT_EQ(array.CountValid(), 1u);
    array.SetAllValid(1);
    EXPECT_EQ(array.CountValid(), 2u);
    // Records 2 and 3 were appended with flag 1, so a 0 here shows they were really cleared; 4 and
    // 5 have been 0 since Build.
    for (uint32_t i = 2; i < 6; ++i)
        EXPECT_EQ(array[i].valid, 0) << "records behind the count are cleared";
    array.SetAllValid(0);
    EXPECT_EQ(array.CountValid(), 0u);
}

TEST(ViewerPtArrayTest, IndicesNeverReachPastTheCapacity)
{
    PtArray array;
    ASSERT_TRUE(array.Build(3));
    const ProcessedPoint points[] = {PointWithRange(1), PointWithRange(2)};
    ASSERT_TRUE(array.Append(points, 2));
    // An index past the end yields the last record of the capacity, 2 here, even though only two
    // records are held. Writing through such an index would therefore change record 2.
    for (uint32_t i : {3u, 4u, 1000u, 0xFFFFFFFFu})
        EXPECT_EQ(&array[i], &array[2]) << i;
    PtArray empty;
    ASSERT_TRUE(empty.Build(0));
    EXPECT_EQ(empty.CountValid(), 0u);
    empty.SetAllValid(1);
    empty.SetCount(4);
    EXPECT_EQ(empty.GetCount(), 0u);
}

}  // namespace
}  // namespace pollenar

TEST(ViewerPtArrayTest, PointsWithoutAFinitePositionAreDroppedInOrder)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    pollenar::PtArray array;
    ASSERT_TRUE(array.Build(10));
    // The bad points cover NaN and both infinities, all three coordinates, and the first, last and
    // two adjacent places. Ranges 1, 4 and 5 survive and close up to indices 0 to 2.
    std::vector<pollenar::ProcessedPoint> points(7);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].range = static_cast<float>(i);
    points[0].x = nan;
    points[2].y = inf;
    points[3].z = -inf;
    points[6].x = nan;
    ASSERT_TRUE(array.Append(points));
    EXPECT_EQ(array.DropNonFinite(), 4u);
    ASSERT_EQ(array.GetCount(), 3u);
    EXPECT_EQ(array[0].range, 1.0f);
    EXPECT_EQ(array[1].range, 4.0f);
    EXPECT_EQ(array[2].range, 5.0f);
    // A second call finds nothing left to drop, so repeating it is harmless.
    EXPECT_EQ(array.DropNonFinite(), 0u);
    EXPECT_EQ(array.GetCount(), 3u);
}
