/*
 * Clears the valid flag of unwanted points, in place, and counts them. The range gate and the
 * intensity filter are single walks over the points. Clutter removal first tabulates the start and
 * end index of the scan lines, then measures points against neighbours in their own and the
 * adjacent lines, which a per-line cursor helps to find. SetPtArray and SetParams must come before
 * a run, and the line index before either clutter pass, because the passes use the pointer and
 * count it takes.
 */
#include "point_viewer/engines/PointFilter.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace pollenar {

namespace {
// Stands for the distance to a missing or dropped neighbour: while the clutter distance is below
// it, such a neighbour never counts as close.
constexpr float kFar = 1e9f;
}

bool PointFilter::Init()
{
    try {
        // The extra entry is needed because the passes read start_[l + 1], which is index 1500 for
        // the last line of a full table.
        start_.assign(kMaxLines + 1, 0);
        end_.assign(kMaxLines + 1, 0);
        cursor_.assign(kMaxLines + 1, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PointFilter::SetParams(uint32_t lineCount, double clutterMinDistance)
{
    // The clamp keeps lineCount_ + 1 entries within the tables. It has to be set before
    // BuildLineIndex, as the passes walk the tables with the same count.
    lineCount_ = std::min(lineCount, kMaxLines);
    distance_ = static_cast<float>(clutterMinDistance);
}

uint32_t PointFilter::RangeGate(float minRange, float maxRange)
{
    uint32_t dropped = 0;
    for (ProcessedPoint& p : points_->Points()) {
        if (OutsideGate(p, minRange, maxRange)) {
            // A point that was already invalid is not counted, so the results of successive
            // filters add up.
            dropped += p.valid ? 1u : 0u;
            p.valid = 0;
        }
    }
    return dropped;
}

uint32_t PointFilter::LowIntensityFilter(uint32_t level)
{
    const float threshold = LowIntensityThreshold(level);
    uint32_t dropped = 0;
    for (ProcessedPoint& p : points_->Points()) {
        if (BelowThreshold(p, threshold)) {
            p.valid = 0;
            ++dropped;
        }
    }
    return dropped;
}

void PointFilter::BeginRun()
{
    const auto points = points_->Points();
    data_ = points.data();
    count_ = static_cast<int64_t>(points.size());
}

// The clutter passes call these for every neighbour of every point: they must inline.
[[gnu::always_inline]] inline float PointFilter::Angle(int64_t i) const
{
    return Exists(i) ? data_[i].scanAngle : 0.0f;
}

[[gnu::always_inline]] inline float PointFilter::Distance(int64_t i, int64_t j) const
{
    if (!Exists(i) || !Exists(j))
        return kFar;
    const ProcessedPoint& a = data_[i];
    const ProcessedPoint& b = data_[j];
    if (!a.valid || !b.valid)
        return kFar;
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const float dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void PointFilter::BuildLineIndex()
{
    BeginRun();
    std::fill_n(start_.begin(), lineCount_ + 1, 0u);
    std::fill_n(end_.begin(), lineCount_ + 1, 0u);
    std::fill_n(cursor_.begin(), lineCount_ + 1, 0u);
    const auto points = points_->Points();
    if (points.empty() || lineCount_ == 0)
        return;
    uint32_t current = points[0].line;
    if (current <= lineCount_)
        start_[current] = 0;
    for (uint32_t i = 1; i < points.size(); ++i) {
        const uint32_t line = points[i].line;
        if (line != current && line < lineCount_ && current < kMaxLines) {
            if (current <= lineCount_)
                end_[current] = i - 1;
            start_[line] = i;
            current = line;
        }
    }
    for (uint32_t l = 1; l < lineCount_; ++l) {
        if (start_[l] == 0 && end_[l] == 0) {
            start_[l] = start_[l - 1];
            end_[l] = end_[l - 1];
        }
    }
    for (uint32_t l = 0; l < lineCount_; ++l) {
        // Only the two end angles decide. A range shared with an empty line comes up again here,
        // but once reversed it rises and is not turned back.
        if (Angle(end_[l]) < Angle(start_[l])) {
            for (uint32_t a = start_[l], b = end_[l]; a < b && b < points.size(); ++a, --b)
                std::swap(points[a], points[b]);
        }
        cursor_[l] = start_[l];
    }
}

// Finds the two records of a rising line that bracket an angle, walking from where the last call
// for that line ended, so slowly changing angles cost few steps. Beyond either end of the line
// that end is returned twice. With records 5, 6, 7 at angles 10, 20, 30 and the cursor at 5, angle
// 22 gives {6, 7} and moves the cursor to 6; angle 15 then walks back to {5, 6}.
[[gnu::always_inline]] inline PointFilter::Pair PointFilter::NeighbourPair(float a, uint32_t line)
{
    const int64_t start = start_[line];
    const int64_t end = end_[line];
    if (Angle(start) > a) {
        cursor_[line] = static_cast<uint32_t>(start);
        return {start, start};
    }
    if (Angle(end) < a) {
        cursor_[line] = static_cast<uint32_t>(end);
        return {end, end};
    }
    const int64_t c = cursor_[line];
    if (!(a < Angle(c))) {
        for (int64_t k = c + 1; k <= end; ++k) {
            if (Angle(k) > a) {
                cursor_[line] = static_cast<uint32_t>(k - 1);
                return {k - 1, k};
            }
        }
        cursor_[line] = static_cast<uint32_t>(end);
        return {end, end};
    }
    for (int64_t k = c - 1; k >= start; --k) {
        if (Angle(k) < a) {
            cursor_[line] = static_cast<uint32_t>(k);
            return {k, k + 1};
        }
    }
    cursor_[line] = static_cast<uint32_t>(start);
    return {start, start};
}

// Stops measuring once enough close neighbours are found. It returns 1 only when it clears a flag
// that was set, so a point visited by several loops is counted at most once.
[[gnu::always_inline]] inline uint32_t PointFilter::Test(int64_t i, const int64_t* neighbours, int n, int needed)
{
    if (!Exists(i))
        return 0;
    ProcessedPoint& p = data_[i];
    if (!p.valid)
        return 0;
    int close = 0;
    for (int k = 0; k < n && close < needed; ++k)
        close += Distance(i, neighbours[k]) < distance_ ? 1 : 0;
    if (close >= needed)
        return 0;
    p.valid = 0;
    return 1;
}

uint32_t PointFilter::IsolatedPass()
{
    uint32_t dropped = 0;
    const int64_t count = count_;
    const int64_t lines = lineCount_;
    for (int64_t l = 0; l < lines; ++l) {
        if (Aborted())
            return dropped;
        // start_[lines] is 0, so this comparison also skips the last line, and l + 1 below is a
        // real line.
        if (!(start_[l] < start_[l + 1]) || end_[l] == 0)
            continue;
        // A line at records 10 to 19 is visited from 11 to 17 here; the loops further down take
        // its ends.
        for (int64_t i = int64_t{start_[l]} + 1; i <= int64_t{end_[l]} - 2 && i < count; ++i) {
            if (Aborted())
                return dropped;
            if (!data_[i].valid)
                continue;
            const float a = Angle(i);
            int64_t n[6] = {i - 1, i + 1};
            int k = 2;
            if (l == 0) {
                if (lines > 1) {
                    const Pair p = NeighbourPair(a, 1);
                    n[k++] = p.a;
                    n[k++] = p.b;
                }
            } else {
                const Pair before = NeighbourPair(a, static_cast<uint32_t>(l - 1));
                const Pair after = NeighbourPair(a, static_cast<uint32_t>(l + 1));
                n[k++] = before.a;
                n[k++] = before.b;
                n[k++] = after.a;
                n[k++] = after.b;
            }
            dropped += Test(i, n, k, 1);
        }
    }
    if (Aborted())
        return dropped;

    // A corner is tested only when all its neighbours exist, otherwise it stays. The line loops
    // below need no such check, because Test counts a missing neighbour as far.
    auto all = [&](std::initializer_list<int64_t> indices) {
        return std::all_of(indices.begin(), indices.end(), [&](int64_t i) { return Exists(i); });
    };
    // Corners.
    if (lines > 2) {
        const int64_t i = start_[0];
        if (all({i, i + 1, start_[2], int64_t{start_[2]} + 1})) {
            const int64_t n[] = {i + 1, start_[2], int64_t{start_[2]} + 1};
            dropped += Test(i, n, 3, 1);
        }
    }
    if (lines > 1) {
        const int64_t i = start_[1];
        if (i > 1 && all({i, i - 2, i - 1, i + 1})) {
            const int64_t n[] = {i - 2, i - 1, i + 1};
            dropped += Test(i, n, 3, 1);
        }
    }
    if (lines >= 2) {
        const int64_t i = count - 1;
        const int64_t other = start_[lines - 2];
        if (all({i, i - 1, other, other + 1})) {
            const int64_t n[] = {i - 1, other, other + 1};
            dropped += Test(i, n, 3, 1);
        }
    }
    if (lines >= 1) {
        const int64_t i = start_[lines - 1];
        if (i >= 2 && all({i, i + 1, i - 1, i - 2})) {
            const int64_t n[] = {i + 1, i - 1, i - 2};
            dropped += Test(i, n, 3, 1);
        }
    }
    // The bound stops at the last line but one, so there is a line on both sides: of 5 lines, 1 to
    // 3 are taken.
    for (int64_t l = 1; l + 2 <= lines; ++l) {
        if (Aborted())
            return dropped;
        const int64_t i = start_[l];
        const int64_t n[] = {start_[l - 1], i + 1, start_[l + 1]};
        dropped += Test(i, n, 3, 1);
    }
    for (int64_t l = 1; l + 2 <= lines; ++l) {
        if (Aborted())
            return dropped;
        // The second record is compared by position in the adjacent lines, not by angle, so one
        // that passed the main loop can still drop here.
        const int64_t i = int64_t{start_[l]} + 1;
        const int64_t n[] = {start_[l - 1], int64_t{start_[l - 1]} + 1, start_[l], int64_t{start_[l]} + 2,
                             start_[l + 1], int64_t{start_[l + 1]} + 1};
        dropped += Test(i, n, 6, 1);
    }
    for (int64_t l = 1; l + 2 <= lines; ++l) {
        if (Aborted())
            return dropped;
        if (end_[l] == 0)
            continue;
        const int64_t i = end_[l];
        const int64_t n[] = {end_[l - 1], i - 1, end_[l + 1]};
        dropped += Test(i, n, 3, 1);
    }
    for (int64_t l = 1; l + 2 <= lines; ++l) {
        if (Aborted())
            return dropped;
        if (end_[l] <= 1 || end_[l - 1] == 0 || end_[l + 1] == 0)
            continue;
        const int64_t i = int64_t{end_[l]} - 1;
        const int64_t n[] = {end_[l - 1], int64_t{end_[l - 1]} - 1, int64_t{end_[l]} - 2, end_[l],
                             end_[l + 1], int64_t{end_[l + 1]} - 1};
        dropped += Test(i, n, 6, 1);
    }
    return dropped;
}

uint32_t PointFilter::SparsePass()
{
    uint32_t dropped = 0;
    const int64_t count = count_;
    const int64_t lines = lineCount_;
    for (int64_t l = 0; l < lines; ++l) {
        if (Aborted())
            return dropped;
        if (!(start_[l] < start_[l + 1]) || start_[l] < 3 || end_[l] < 3)
            continue;
        // The neighbours reach two records to either side, so a line at 10 to 19 is visited from
        // 12 to 16.
        for (int64_t i = int64_t{start_[l]} + 2; i <= int64_t{end_[l]} - 3 && i < count; ++i) {
            if (Aborted())
                return dropped;
            if (!data_[i].valid)
                continue;
            const float a = Angle(i);
            const Pair before = NeighbourPair(a, static_cast<uint32_t>(l - 1));
            const Pair after = NeighbourPair(a, static_cast<uint32_t>(l + 1));
            const int64_t n[] = {i - 2, i - 1, i + 1, i + 2, before.a, before.b, after.a, after.b};
            dropped += Test(i, n, 8, 2);
        }
    }
    return dropped;
}

uint32_t PointFilter::RemoveClutter()
{
    uint32_t dropped = 0;
    if (!Aborted() && points_ && lineCount_ > 0) {
        BuildLineIndex();  // also takes the array's records for the run
        // The second round can catch a point whose only close neighbour was dropped after the
        // point had been examined.
        for (int pass = 0; pass < 2 && !Aborted(); ++pass)
            dropped += IsolatedPass();
        if (!Aborted())
            dropped += SparsePass();
    }
    // The flag is lowered only here, so an Abort that comes before the run makes it return 0 and
    // is then used up.
    abort_.store(false);
    return dropped;
}

}  // namespace pollenar
