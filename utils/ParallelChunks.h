#pragma once
// Splits [0, n) into at most `chunks` contiguous stretches and calls work(first, last) for each:
// the first on the calling thread, the others on threads of their own, all joined before it
// returns. For whole-array steps (merging, converting) that would otherwise run on one core
// while the engines that made the points sit idle. A thread the system refuses leaves its
// stretch to the caller, so every item is always done once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

template <typename Work>
void ForEachChunk(std::size_t n, std::size_t chunks, const Work& work)
{
    if (n == 0)
        return;
    chunks = std::clamp<std::size_t>(chunks, 1, n);
    const std::size_t share = (n + chunks - 1) / chunks;
    std::vector<std::thread> helpers;
    helpers.reserve(chunks - 1);
    for (std::size_t c = 1; c < chunks; ++c) {
        const std::size_t first = std::min(n, c * share);
        const std::size_t last = std::min(n, (c + 1) * share);
        if (first == last)
            break;
        try {
            helpers.emplace_back([&work, first, last] { work(first, last); });
        } catch (const std::system_error&) {
            work(first, last);
        }
    }
    work(0, std::min(n, share));
    for (std::thread& helper : helpers)
        helper.join();
}

// How many stretches make sense for n items of which about `perChunk` are worth a thread, on
// at most `threads` threads (the engines the user allowed: a job run on one engine stays on one
// core).
inline std::size_t ChunksFor(std::size_t n, std::size_t perChunk, std::size_t threads)
{
    return std::clamp<std::size_t>(n / std::max<std::size_t>(perChunk, 1), 1, std::max<std::size_t>(threads, 1));
}

// Walks over a whole pass's points (tens of megabytes) go in stretches of at least this many
// points, one thread each.
inline constexpr std::size_t kPointsPerChunk = 65'536;

// The records of `points` whose valid flag is set, counted stretch by stretch on up to `threads`
// threads.
template <typename Record>
uint32_t CountValidInChunks(std::span<const Record> points, std::size_t threads)
{
    const std::size_t chunks = ChunksFor(points.size(), kPointsPerChunk, threads);
    const std::size_t share = (points.size() + chunks - 1) / chunks;  // ForEachChunk's stretches
    std::vector<uint32_t> counts(chunks, 0);
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t valid = 0;
        for (std::size_t i = first; i < last; ++i)
            valid += points[i].valid ? 1u : 0u;
        counts[first / share] = valid;
    });
    uint32_t valid = 0;
    for (uint32_t n : counts)
        valid += n;
    return valid;
}

// Each record whose valid flag is set gets its number among them in `index` (from 0, in order),
// every other record 0; stretch by stretch on up to `threads` threads, each stretch counting on
// from the valid records of the stretches before it.
template <typename Record>
void NumberValidInChunks(std::span<Record> points, std::size_t threads)
{
    const std::size_t chunks = ChunksFor(points.size(), kPointsPerChunk, threads);
    const std::size_t share = (points.size() + chunks - 1) / chunks;  // ForEachChunk's stretches
    std::vector<uint32_t> counts(chunks, 0);
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t valid = 0;
        for (std::size_t i = first; i < last; ++i)
            valid += points[i].valid ? 1u : 0u;
        counts[first / share] = valid;
    });
    std::vector<uint32_t> from(chunks, 0);
    for (std::size_t c = 1; c < chunks; ++c)
        from[c] = from[c - 1] + counts[c - 1];
    ForEachChunk(points.size(), chunks, [&](std::size_t first, std::size_t last) {
        uint32_t index = from[first / share];
        for (std::size_t i = first; i < last; ++i)
            points[i].index = points[i].valid ? index++ : 0;
    });
}
