// The merged runs of a pass walked in stretches on several threads: every merged place is
// handed out exactly once, with the record that belongs there, across run and stretch ends,
// and nothing beyond the places asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "processing/ProcessingMCoreThread.h"
#include "utils/ParallelChunks.h"

namespace {

struct RunsCase {
    const char* name;
    std::vector<uint32_t> sizes;  // the runs' lengths, in merged order
    uint32_t count;               // places asked for (at most the sum of the sizes)
    std::size_t threads;
};

TEST(MergedRuns, EveryPlaceOnceWithItsRecord)
{
    const uint32_t k = static_cast<uint32_t>(kPointsPerChunk);
    const RunsCase cases[] = {
        {"no runs", {}, 0, 8},
        {"one short run", {10}, 10, 8},
        {"one run over several stretches", {5 * k + 7}, 5 * k + 7, 8},
        {"a long run among short ones", {3, 4 * k, 1, 1, k / 2, 2}, 4 * k + k / 2 + 7, 4},
        {"runs ending on stretch ends", {k, k, k}, 3 * k, 3},
        {"fewer places than the runs hold", {2 * k, 2 * k}, 3 * k - 5, 8},
        {"one thread", {k + 1, k + 1}, 2 * k + 2, 1},
    };
    for (const RunsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run's records carry their merged place in `index`, as if each came from an
        // engine's array of its own.
        std::vector<std::vector<ProcessedPoint>> arrays;
        std::vector<MergedRun> runs;
        uint32_t to = 0;
        for (uint32_t size : c.sizes) {
            arrays.emplace_back(size);
            for (uint32_t i = 0; i < size; ++i)
                arrays.back()[i].index = to + i;
            runs.push_back(MergedRun{arrays.back(), to});
            to += size;
        }
        // Threads started for the walk, then waiting ones (more stretches than threads, and
        // smaller, so runs are cut in more places).
        ChunkWorkers workers(7);
        for (ChunkWorkers* pool : {static_cast<ChunkWorkers*>(nullptr), &workers}) {
            SCOPED_TRACE(pool ? "waiting workers" : "threads of their own");
            std::vector<uint32_t> seen(c.count, 0);
            std::mutex lock;
            bool misplaced = false;
            bool beyond = false;
            ForEachMergedPart(
                runs, c.count, c.threads,
                [&](std::span<const ProcessedPoint> part, uint32_t at) {
                    std::lock_guard guard(lock);
                    for (std::size_t i = 0; i < part.size(); ++i) {
                        if (at + i >= c.count) {
                            beyond = true;
                            continue;
                        }
                        ++seen[at + i];
                        misplaced = misplaced || part[i].index != at + i;
                    }
                },
                kPointsPerChunk, pool);
            EXPECT_FALSE(misplaced);
            EXPECT_FALSE(beyond);
            for (uint32_t place = 0; place < c.count; ++place)
                ASSERT_EQ(seen[place], 1u) << "place " << place;
        }
    }
}

}  // namespace
