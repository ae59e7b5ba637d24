/*
 * Checks that work split into stretches over several threads gives the same result as one walk in
 * order. The callbacks count visits per item, calls and the threads seen, and the calling thread
 * compares the counts once the split call has returned. The split is tried with and without a
 * reusable group of waiting threads, then in the functions that count and number valid records.
 * The choice of the number of chunks is checked on its own with plain numbers.
 */
#include "utils/ParallelChunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <set>
#include <span>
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
    // The edges are in the table: no items, a chunk count of 0, which is treated as 1, and 50
    // chunks for 5 items, where at most 5 stretches can be non-empty.
    const Case cases[] = {{0, 4}, {1, 8}, {7, 3}, {8, 8}, {9, 8}, {100, 1}, {100, 0}, {1000, 7}, {5, 50}};
    for (const Case& c : cases) {
        // Atomic, because the callback runs on several threads at once.
        std::vector<std::atomic<int>> seen(c.items);
        std::atomic<int> calls{0};
        // With no items the callback never runs, so the flag has to start as true.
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

// Waiting threads hand out the stretches step after step: every item once, the caller's thread
// in every step, no more threads than the chunks allowed (a few stretches each); two callers at
// once each get their whole step.
TEST(ParallelChunks, WaitingWorkersTakeEveryItemOnceStepAfterStep)
{
    struct Case {
        std::size_t helpers;
        std::size_t items;
        std::size_t chunks;
    };
    const Case cases[] = {{0, 10, 4}, {1, 10, 4}, {3, 0, 4}, {3, 1, 8}, {3, 9, 8}, {7, 1000, 8}, {7, 1000, 3}, {7, 5, 50}};
    for (const Case& c : cases) {
        // Built once per case and used for all 20 steps, so the threads must be ready for new work
        // after each step.
        ChunkWorkers workers(c.helpers);
        EXPECT_EQ(workers.Threads(), c.helpers + 1);
        for (int step = 0; step < 20; ++step) {
            std::vector<std::atomic<int>> seen(c.items);
            std::atomic<int> calls{0};
            std::atomic<bool> callerTookAShare{c.items == 0};
            const auto caller = std::this_thread::get_id();
            // A std::set cannot be changed by several threads at once, so the callback takes this
            // lock before it adds its thread id.
            std::mutex idsLock;
            std::set<std::thread::id> ids;
            ForEachChunk(
                c.items, c.chunks,
                [&](std::size_t first, std::size_t last) {
                    EXPECT_LT(first, last);
                    EXPECT_LE(last, c.items);
                    for (std::size_t i = first; i < last; ++i)
                        ++seen[i];
                    ++calls;
                    if (std::this_thread::get_id() == caller)
                        callerTookAShare = true;
                    std::lock_guard lock(idsLock);
                    ids.insert(std::this_thread::get_id());
                },
                &workers);
            for (std::size_t i = 0; i < c.items; ++i)
                ASSERT_EQ(seen[i].load(), 1) << c.helpers << " helpers, " << c.items << " items, step " << step;
            // The chunk count, at least 1, and the threads present both limit the step: 3 helpers
            // with 8 chunks allow 4 threads, 7 helpers with 3 chunks allow 3.
            const std::size_t threads = std::min(std::max<std::size_t>(c.chunks, 1), workers.Threads());
            EXPECT_LE(ids.size(), threads);
            EXPECT_LE(static_cast<std::size_t>(calls.load()), threads * ChunkWorkers::kStretchesPerThread);
            EXPECT_TRUE(callerTookAShare.load());
        }
    }

    // Two callers use the same workers at the same time, each with its own items. After 50 steps
    // each item must stand at 50, so a stretch lost to or taken from the other caller would show.
    ChunkWorkers shared(3);
    std::vector<std::atomic<int>> a(500), b(500);
    auto run = [&shared](std::vector<std::atomic<int>>& items) {
        for (int step = 0; step < 50; ++step)
            ForEachChunk(items.size(), 4, [&items](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i)
                    ++items[i];
            }, &shared);
    };
    std::thread other([&] { run(b); });
    run(a);
    // The other caller must have finished before its counts are read.
    other.join();
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].load(), 50) << i;
        EXPECT_EQ(b[i].load(), 50) << i;
    }
}

// The work is divided by the size of a chunk and the result kept between 1 and the threads
// allowed: 3 full chunks give 3, 100 give 8 with 8 threads, and both no work and 0 threads still
// give 1.
TEST(ParallelChunks, ChunksFollowTheWorkAndNeverPassTheThreadsAllowed)
{
    EXPECT_EQ(ChunksFor(0, 65'536, 8), 1u);
    EXPECT_EQ(ChunksFor(65'535, 65'536, 8), 1u);
    EXPECT_EQ(ChunksFor(3 * 65'536, 65'536, 8), 3u);
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 8), 8u);
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 1), 1u) << "a job on one engine stays on one thread";
    EXPECT_EQ(ChunksFor(100 * 65'536, 65'536, 0), 1u);
}

namespace {

// The index starts at 7 so that a record the numbering skips is noticed: an invalid record must
// end with 0, not keep its 7.
struct Numbered {
    uint8_t valid = 0;
    uint32_t index = 7;
};

}  // namespace

// Counting and numbering the valid records stretch by stretch gives what one walk in order
// gives, across stretch boundaries too, whatever the number of threads.
TEST(ParallelChunks, ValidRecordsCountedAndNumberedAsInOneWalk)
{
    struct Case {
        const char* name;
        std::size_t records;
        std::size_t threads;
        int pattern;  // 0 none valid, 1 all valid, 2 every third invalid, 3 only the last of each stretch
    };
    const Case cases[] = {
        {"empty", 0, 8, 1},
        {"one stretch", 1000, 8, 2},
        {"stretches of 65,536 on 8 threads", 5 * kPointsPerChunk + 123, 8, 2},
        {"more stretches than threads allowed", 9 * kPointsPerChunk, 3, 2},
        {"none valid", 3 * kPointsPerChunk, 8, 0},
        {"all valid", 3 * kPointsPerChunk + 1, 8, 1},
        {"valid only at stretch ends", 4 * kPointsPerChunk, 4, 3},
        {"one thread", 3 * kPointsPerChunk, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Numbered> records(c.records);
        // Pattern 3 makes only the last record of each stretch valid. Four stretches then get the
        // numbers 0 to 3, which come out right only if each stretch knows the count of those
        // before it.
        for (std::size_t i = 0; i < c.records; ++i) {
            const bool valid = c.pattern == 1 || (c.pattern == 2 && i % 3 != 0) ||
                               (c.pattern == 3 && (i + 1) % kPointsPerChunk == 0);
            records[i].valid = valid ? 1 : 0;
        }
        uint32_t expected = 0;
        std::vector<uint32_t> index(c.records);
        // The reference walk: valid records get a running number, invalid ones 0. With pattern 2
        // the first five records get 0, 0, 1, 0, 2, so a 0 alone does not tell an invalid record
        // from the first valid one. Afterwards expected holds the number of valid records.
        for (std::size_t i = 0; i < c.records; ++i)
            index[i] = records[i].valid ? expected++ : 0;
        EXPECT_EQ(CountValidInChunks(std::span<const Numbered>(records), c.threads), expected);
        NumberValidInChunks(std::span<Numbered>(records), c.threads);
        // Stops at the first wrong record, since one wrong start number would shift a whole
        // stretch and report thousands of failures.
        for (std::size_t i = 0; i < c.records; ++i)
            ASSERT_EQ(records[i].index, index[i]) << "record " << i;
    }
}
