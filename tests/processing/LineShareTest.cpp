// The lines of a pass shared among the engines: an engine takes its own range from the front,
// then the back of the range with the most lines left (at most half of them); no line is ever
// taken twice or missed, however many engines take at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "processing/LineShare.h"

namespace {

struct Take {
    bool own;        // TakeOwn, else TakeFromOthers
    int engine;
    uint32_t count;
    bool taken;
    int32_t first;
    int32_t last;
};

struct ShareCase {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<Take> takes;
};

TEST(LineShareTest, OwnLinesFromTheFrontOthersFromTheBackOfTheFullestRange)
{
    const ShareCase cases[] = {
        {"own range front to back, then nothing more of it",
         {{0, 2}},
         {{true, 0, 1, true, 0, 0}, {true, 0, 2, true, 1, 2}, {true, 0, 1, false, 0, 0}}},
        {"a batch larger than what is left takes the rest",
         {{4, 9}},
         {{true, 0, 5, true, 4, 8}, {true, 0, 5, true, 9, 9}}},
        {"an empty range gives nothing of its own but helps the fullest",
         {{0, 3}, {4, 9}, {10, 9}},
         {{true, 2, 1, false, 0, 0}, {false, 2, 1, true, 9, 9}, {false, 2, 2, true, 7, 8},
          {true, 1, 1, true, 4, 4}, {false, 2, 1, true, 3, 3}}},
        {"nobody's own lines are taken from itself as another's",
         {{0, 1}, {2, 2}},
         {{false, 0, 1, true, 2, 2}, {false, 0, 1, false, 0, 0}, {false, 1, 1, true, 1, 1},
          {true, 0, 5, true, 0, 0}, {false, 1, 1, false, 0, 0}}},
        {"a thief takes at most half of what is left, rounded up, so the last lines go singly",
         {{0, 9}, {10, 9}},
         {{false, 1, 5, true, 5, 9}, {false, 1, 5, true, 2, 4}, {false, 1, 5, true, 1, 1},
          {false, 1, 5, true, 0, 0}, {false, 1, 5, false, 0, 0}}},
        {"no lines at all", {{0, -1}, {1, -1}}, {{true, 0, 1, false, 0, 0}, {false, 1, 1, false, 0, 0}}},
        {"a count of zero takes nothing", {{0, 5}}, {{true, 0, 0, false, 0, 0}}},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        LineShare share;
        share.SetRanges(static_cast<int>(c.ranges.size()));
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
            share.SetRange(static_cast<int>(i), c.ranges[i].first, c.ranges[i].second);
        for (std::size_t t = 0; t < c.takes.size(); ++t) {
            const Take& take = c.takes[t];
            SCOPED_TRACE(testing::Message() << "take " << t);
            int32_t first = -7;
            int32_t last = -7;
            const bool taken = take.own ? share.TakeOwn(take.engine, take.count, first, last)
                                        : share.TakeFromOthers(take.engine, take.count, first, last);
            ASSERT_EQ(taken, take.taken);
            if (taken) {
                EXPECT_EQ(first, take.first);
                EXPECT_EQ(last, take.last);
            }
        }
    }
}

TEST(LineShareTest, SizeStaysWhatTheRangeStartedWithWhileLeftShrinks)
{
    LineShare share;
    share.SetRanges(2);
    share.SetRange(0, 0, 9);
    share.SetRange(1, 10, 9);
    EXPECT_EQ(share.Size(0), 10u);
    EXPECT_EQ(share.Size(1), 0u);
    int32_t first = 0;
    int32_t last = 0;
    ASSERT_TRUE(share.TakeOwn(0, 3, first, last));
    ASSERT_TRUE(share.TakeFromOthers(1, 2, first, last));
    EXPECT_EQ(share.Size(0), 10u);
    EXPECT_EQ(share.Left(0), 5u);
    // Ranges beyond those set, or after fewer ranges are set, hold nothing.
    EXPECT_EQ(share.Left(5), 0u);
    EXPECT_FALSE(share.TakeOwn(-1, 1, first, last));
    share.SetRanges(1);
    EXPECT_EQ(share.Left(0), 0u);
    EXPECT_FALSE(share.TakeFromOthers(0, 1, first, last));
}

// Engines on several threads each take their own range line by line and then help the others:
// every line comes out exactly once.
TEST(LineShareTest, EveryLineIsTakenExactlyOnceByEnginesAtWork)
{
    constexpr int kEngines = 8;
    constexpr uint32_t kLines = 5000;
    for (uint32_t batch : {1u, 5u}) {
        SCOPED_TRACE(testing::Message() << "batches of " << batch);
        LineShare share;
        share.SetRanges(kEngines);
        const auto k = static_cast<int32_t>(kLines / kEngines);
        for (int i = 0; i < kEngines; ++i)
            share.SetRange(i, i * k, i == kEngines - 1 ? static_cast<int32_t>(kLines) - 1 : i * k + k - 1);
        std::vector<std::vector<int32_t>> taken(kEngines);
        std::vector<std::thread> engines;
        for (int i = 0; i < kEngines; ++i) {
            engines.emplace_back([&share, &taken, i, batch] {
                int32_t first = 0;
                int32_t last = 0;
                // Engine 0 starts late, as an engine on a busy core would: the others take
                // most of its range.
                if (i == 0)
                    std::this_thread::yield();
                while (share.TakeOwn(i, batch, first, last) || share.TakeFromOthers(i, batch, first, last))
                    for (int32_t line = first; line <= last; ++line)
                        taken[static_cast<std::size_t>(i)].push_back(line);
            });
        }
        for (std::thread& t : engines)
            t.join();
        std::vector<int32_t> all;
        for (const auto& lines : taken)
            all.insert(all.end(), lines.begin(), lines.end());
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), kLines);
        for (uint32_t line = 0; line < kLines; ++line)
            ASSERT_EQ(all[line], static_cast<int32_t>(line));
    }
}

}  // namespace
