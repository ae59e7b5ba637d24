#pragma once
// The viewer's point filters, run on a layer's points after every processing pass, load and
// re-filter. A filter never deletes a point: it clears its valid flag (a re-filter sets every
// flag again first). Three filters:
// - the range gate on the point's range along the beam in the water, both bounds kept;
// - the low-intensity filter on the SNR: level 0 keeps SNR >= 10, level 1 >= 65, any other
//   level >= 120;
// - the clutter filter: per scan line the index range of its points (lines recorded with
//   falling scan angles are reversed in the array first, so every line rises), then twice the
//   isolated-point pass (a point stays with at least one neighbour closer than the minimum
//   distance) and once the sparse-point pass (at least two). Neighbours are the points beside it
//   in its line and the two points of each adjacent line whose scan angles bracket its own.
//
// The tables hold one entry per line plus the one behind the last line; scans of more than
// kMaxLines lines are filtered as their first kMaxLines lines (the manager refuses longer ones).
// Nothing is allocated after Init. The caller holds the array's lock; Abort may come from any
// thread and ends a clutter run at the next line or point.
#include <atomic>
#include <cstdint>
#include <vector>

#include "point_viewer/PtArray.h"

namespace pollenar {

class PointFilter {
public:
    static constexpr uint32_t kMaxLines = 1500;

    // Allocates the line tables; false when the memory is not there.
    bool Init();
    void SetPtArray(PtArray& points) { points_ = &points; }
    void SetParams(uint32_t lineCount, double clutterMinDistance);
    void Abort() { abort_.store(true); }

    // Each returns the points whose valid flag it cleared.
    uint32_t RangeGate(float minRange, float maxRange);
    uint32_t LowIntensityFilter(uint32_t level);
    uint32_t RemoveClutter();

    static float LowIntensityThreshold(uint32_t level) { return level == 0 ? 10.0f : level == 1 ? 65.0f : 120.0f; }
    // The two point-by-point tests, for a walk that already visits every point (the merge of a
    // processing pass): a point the range gate drops (either bound kept), a kept point the
    // low-intensity filter drops. RangeGate and LowIntensityFilter apply the same tests.
    static bool OutsideGate(const ProcessedPoint& p, float minRange, float maxRange)
    {
        return p.range < minRange || p.range > maxRange;
    }
    static bool BelowThreshold(const ProcessedPoint& p, float threshold) { return p.valid && p.snr < threshold; }

    // The line index of the last clutter run (lineCount + 1 entries).
    const std::vector<uint32_t>& LineStarts() const { return start_; }
    const std::vector<uint32_t>& LineEnds() const { return end_; }
    void BuildLineIndex();
    // The two clutter passes of a run, each alone on the index BuildLineIndex made: a point that
    // fails is dropped at once, so it no longer holds up the points examined after it.
    uint32_t IsolatedPass();
    uint32_t SparsePass();

private:
    struct Pair {
        int64_t a;
        int64_t b;
    };
    float Distance(int64_t i, int64_t j) const;
    float Angle(int64_t i) const;
    Pair NeighbourPair(float angle, uint32_t line);
    // Clears i's flag unless `needed` of the neighbours lie within the distance.
    uint32_t Test(int64_t i, const int64_t* neighbours, int n, int needed);
    bool Exists(int64_t i) const { return i >= 0 && i < count_; }
    void BeginRun();
    bool Aborted() const { return abort_.load(std::memory_order_relaxed); }

    PtArray* points_ = nullptr;
    // The array's records and count for the run in progress (the caller holds its lock).
    ProcessedPoint* data_ = nullptr;
    int64_t count_ = 0;
    uint32_t lineCount_ = 0;
    float distance_ = 0.0f;
    std::atomic<bool> abort_{false};
    std::vector<uint32_t> start_;
    std::vector<uint32_t> end_;
    std::vector<uint32_t> cursor_;
};

}  // namespace pollenar
