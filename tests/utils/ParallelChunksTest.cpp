#include "utils/ParallelChunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// Every item is handed out exactly once, in stretches that follow each other, whatever the
// split; the caller's thread takes a share too.
TEST(ParallelChunks, EveryItemOnceWhateverTheSplit)
{
    struct Case {
        std::size_t items;
        std::size_t chunks;
    };
    const Case cases[] = {{0, 4}, {1, 8}, {7, 3}, {8, 8}, {9, 8}, {100, 1}, {100, 0}, {1000, 7}, {5, 50}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> seen(c.items);
        std::atomic<int> calls{0};
        std::atomic<bool> callerTookAShare{c.items == 0};
        const auto caller = std::this_thread::get_id();
        ForEachChunk(c.items, c.chunks, [&](std::size_t first, std::size_t last) {
            EXPECT_LT(first, last) << "no empty stretch is handed out";
            EXPECT_LE(last, c.items);
            for (std::size_t i = first; i < last; ++i)
                ++seen[i];
            ++calls;
            if (std::this_thread::get_id() == caller)
                callerTookAShare = true;
        });
        for (std::size_t i = 0; i < c.items; ++i)
            EXPECT_EQ(seen[i].load(), 1) << c.items << " items in " << c.chunks << ": item " << i;
        EXPECT_LE(static_cast<std::size_t>(calls.load()), std::max<std::size_t>(c.chunks, 1));
        EXPECT_TRUE(callerTookAShare.load());
    }
}

TEST(ParallelChunks, ChunksFollowTheWorkAndNeverPassTheThreadsAllowed)
{
    EXPECT_EQ(ChunksFor(0, 65'536, 8), 1u);
    EXPECT_EQ(ChunksFor(65'535, 65'536, 8), 1u);
    EXPECT_EQ(ChunksFor(3 * 65'536, 65'536, 8), 3u);
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 8), 8u);
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 1), 1u) << "a job on one engine stays on one thread";
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 0), 1u);
}
