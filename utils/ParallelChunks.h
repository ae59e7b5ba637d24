#pragma once
// Splits [0, n) into at most `chunks` contiguous stretches and calls work(first, last) for each:
// the first on the calling thread, the others on threads of their own, all joined before it
// returns. For whole-array steps (merging, converting) that would otherwise run on one core
// while the engines that made the points sit idle. A thread the system refuses leaves its
// stretch to the caller, so every item is always done once.
#include <algorithm>
#include <cstddef>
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
