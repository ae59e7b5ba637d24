/*
 * Hands out line numbers through one atomic word for each range, without a lock. TakeOwn raises
 * the front of a range and TakeFromOthers lowers its back; both compute new bounds from a word
 * they loaded and start over when another engine changed it first. m_size keeps the starting
 * count, so Size stays fixed while Left shrinks. SetRanges must come before SetRange, which
 * ignores an index outside the count set there.
 */
#include "processing/LineShare.h"

#include <algorithm>

void LineShare::SetRanges(int ranges)
{
    m_ranges = std::clamp(ranges, 0, kMaxRanges);
    for (int i = 0; i < kMaxRanges; ++i) {
        m_range[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
        m_size[static_cast<std::size_t>(i)] = 0;
    }
}

void LineShare::SetRange(int range, int32_t first, int32_t last)
{
    if (!Valid(range))
        return;
    const auto next = static_cast<uint32_t>(std::max(first, 0));
    const uint32_t end = last < first ? next : static_cast<uint32_t>(last) + 1;
    m_range[static_cast<std::size_t>(range)].store(Pack(next, end), std::memory_order_release);
    m_size[static_cast<std::size_t>(range)] = end - next;
}

bool LineShare::TakeOwn(int own, uint32_t count, int32_t& first, int32_t& last)
{
    if (!Valid(own) || count == 0)
        return false;
    std::atomic<uint64_t>& range = m_range[static_cast<std::size_t>(own)];
    uint64_t v = range.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t next = Next(v);
        const uint32_t end = End(v);
        if (next >= end)
            return false;
        const uint32_t taken = std::min(count, end - next);
        // A failed exchange, lost or spurious, puts the current word into v, so the next round
        // works from fresh bounds.
        if (range.compare_exchange_weak(v, Pack(next + taken, end), std::memory_order_acq_rel)) {
            first = static_cast<int32_t>(next);
            last = static_cast<int32_t>(next + taken - 1);
            return true;
        }
    }
}

bool LineShare::TakeFromOthers(int own, uint32_t count, int32_t& first, int32_t& last)
{
    if (count == 0)
        return false;
    for (;;) {
        int victim = -1;
        uint32_t most = 0;
        for (int i = 0; i < m_ranges; ++i) {
            if (i == own)
                continue;
            const uint32_t left = Left(i);
            if (left > most) {
                most = left;
                victim = i;
            }
        }
        if (victim < 0)
            return false;
        std::atomic<uint64_t>& range = m_range[static_cast<std::size_t>(victim)];
        uint64_t v = range.load(std::memory_order_acquire);
        const uint32_t next = Next(v);
        const uint32_t end = End(v);
        if (next >= end)
            continue;  // its owner or another engine took the last lines meanwhile: look again
        // Half of what is left at most: a thief that takes a whole batch off a range nearly done
        // would become the engine the pass waits for.
        const uint32_t left = end - next;
        // Rounding up lets the last line still be taken: 7 left give at most 4, and 1 left gives
        // 1.
        const uint32_t taken = std::min(count, left - left / 2);
        // Failure means the victim's range has changed, so the search for the fullest range starts
        // again.
        if (range.compare_exchange_strong(v, Pack(next, end - taken), std::memory_order_acq_rel)) {
            first = static_cast<int32_t>(end - taken);
            last = static_cast<int32_t>(end - 1);
            return true;
        }
    }
}

uint32_t LineShare::Left(int range) const
{
    if (!Valid(range))
        return 0;
    const uint64_t v = m_range[static_cast<std::size_t>(range)].load(std::memory_order_acquire);
    return Next(v) < End(v) ? End(v) - Next(v) : 0;
}

uint32_t LineShare::Size(int range) const
{
    return Valid(range) ? m_size[static_cast<std::size_t>(range)] : 0;
}
