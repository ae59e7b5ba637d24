#pragma once
// The scan lines of one pass, shared among the engines. Each engine owns the contiguous range
// the controller's split gives it and takes its lines from the front of that range, in file
// order. An engine whose own range is used up takes lines from the back of the range that has
// the most lines left, never more than half of them (rounded up), so the owner keeps work and the
// last lines of the pass are handed out in small pieces. So an engine slowed by other work on its
// core (a compiler, a viewer, the machine's own services) holds the pass up by the lines it has in
// hand, not by the rest of its range, while on a quiet machine every engine still reads its own
// block front to back.
//
// Each range is [next, end) packed into one 64-bit atomic (next in the low half), so taking
// lines is one compare-and-swap that no two engines can win for the same line. The controller
// sets the ranges while every engine is idle; the engines only ever shrink them.
#include <array>
#include <atomic>
#include <cstdint>

class LineShare {
public:
    static constexpr int kMaxRanges = 20;

    // Lines [first, last] inclusive; last below first is an empty range. Only while no engine
    // takes lines (the controller before its hand-overs).
    void SetRanges(int ranges);
    void SetRange(int range, int32_t first, int32_t last);
    int Ranges() const { return m_ranges; }

    // Up to `count` lines from the front of range `own`: true with [first, last] taken.
    bool TakeOwn(int own, uint32_t count, int32_t& first, int32_t& last);
    // Up to `count` lines, and at most half (rounded up) of what it has left, from the back of
    // the range, other than `own`, with the most lines left: true with [first, last] taken;
    // false when every range is used up.
    bool TakeFromOthers(int own, uint32_t count, int32_t& first, int32_t& last);

    // Lines of range i not taken yet, and the lines it started with.
    uint32_t Left(int range) const;
    uint32_t Size(int range) const;

private:
    static uint64_t Pack(uint32_t next, uint32_t end) { return (static_cast<uint64_t>(end) << 32) | next; }
    static uint32_t Next(uint64_t v) { return static_cast<uint32_t>(v); }
    static uint32_t End(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
    bool Valid(int range) const { return range >= 0 && range < m_ranges; }

    int m_ranges = 0;
    std::array<std::atomic<uint64_t>, kMaxRanges> m_range{};
    std::array<uint32_t, kMaxRanges> m_size{};
};
