#include "point_viewer/targets/TargetPlate.h"

#include <cmath>
#include <cstdint>

namespace pollenar {

template <class Point, class Access>
bool BasicTargetPlate<Point, Access>::FollowPlate(std::vector<PlateLine>& lines, bool& cutBefore, bool& cutAfter) const
{
    lines.clear();
    uint32_t start = 0, end = 0;
    if (!FindScanLineBounds(k_, start, end))
        return false;
    // The line's stretch of plate about its matched point, and the entry in its middle.
    const auto stretch = [&](PlateLine& line) {
        const uint32_t lineFirst = line.first, lineLast = line.last;
        line.lineFirst = lineFirst;
        line.lineLast = lineLast;
        line.first = line.last = line.match;
        while (line.first > lineFirst && line.match - line.first < kMaxPlateRun && OnePlate(line.first - 1, line.first))
            --line.first;
        while (line.last < lineLast && line.last - line.match < kMaxPlateRun && OnePlate(line.last, line.last + 1))
            ++line.last;
        // Where the stretch runs to the line's end, the plate may go on beyond the scan.
        line.cut = line.first == lineFirst || line.last == lineLast;
        return NearestInLine((ScanAngle(line.first) + ScanAngle(line.last)) / 2.0f, line.first, line.last);
    };
    PlateLine picked{start, end, k_};
    const uint32_t middle = stretch(picked);
    lines.push_back(picked);
    // Up and down the plate, line by line, from the middle of each line's stretch (a pick near
    // the plate's side still finds the whole plate), while the lines stay on it. A walk that
    // ends at the scan's first or last line leaves that side of the plate unknown.
    cutBefore = cutAfter = true;
    std::vector<PlateLine> before;
    for (int n = 0, from = static_cast<int>(middle); n < kMaxPlateLines; ++n) {
        const PlateLine& next = before.empty() ? lines.front() : before.back();
        uint32_t s = 0, e = 0;
        if (next.lineFirst < 2 || !FindScanLineBounds(next.lineFirst - 2, s, e))
            break;
        PlateLine line{s, e, NearestInLine(ScanAngle(static_cast<uint32_t>(from)), s, e)};
        if (!OnePlate(static_cast<uint32_t>(from), line.match)) {
            cutBefore = false;
            break;
        }
        from = static_cast<int>(stretch(line));
        before.push_back(line);
    }
    for (int n = 0, from = static_cast<int>(middle); n < kMaxPlateLines; ++n) {
        const PlateLine& next = lines.back();
        uint32_t s = 0, e = 0;
        if (!FindScanLineBounds(next.lineLast + 2, s, e))
            break;
        PlateLine line{s, e, NearestInLine(ScanAngle(static_cast<uint32_t>(from)), s, e)};
        if (!OnePlate(static_cast<uint32_t>(from), line.match)) {
            cutAfter = false;
            break;
        }
        from = static_cast<int>(stretch(line));
        lines.push_back(line);
    }
    lines.insert(lines.begin(), before.rbegin(), before.rend());
    return true;
}

template <class Point, class Access>
bool BasicTargetPlate<Point, Access>::FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const
{
    // Bounded by this layer's table (not the first layer's count), so a pick in any layer reads
    // only points that are there.
    const uint32_t n = Size();
    if (k >= n)
        return false;
    const float e = LineAngle(k);
    uint32_t i = k;
    for (; i < k + kForwardLineSearch && i < n; ++i)
        if (std::fabs(LineAngle(i) - e) > kSameLine)
            break;
    if (i >= k + kForwardLineSearch || i >= n)
        return false;
    const uint32_t lineEnd = i - 1;
    const int64_t lowest = static_cast<int64_t>(k) - kBackwardLineSearch;
    for (int64_t j = k; j > lowest && j > 0; --j)
        if (std::fabs(LineAngle(static_cast<uint32_t>(j)) - e) > kSameLine) {
            start = static_cast<uint32_t>(j) + 1;
            end = lineEnd;
            return true;
        }
    return false;
}

template <class Point, class Access>
bool BasicTargetPlate<Point, Access>::FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end,
                                           uint32_t& match) const
{
    const float a0 = Access::ScanAngle(picked);
    const float y0 = picked.y;
    for (uint32_t i = start; i + 1 < end; ++i) {
        const float aLow = ScanAngle(i), aUp = ScanAngle(i + 1);
        if (!((aLow <= a0 && a0 <= aUp) || (aUp <= a0 && a0 <= aLow)))
            continue;
        uint32_t lower = i, upper = i + 1, candidate = i;
        uint32_t oLow = 1, oUp = 1;
        for (int step = 0; step < kMatchSteps; ++step) {
            const float dLow = std::fabs(At(lower).y - y0), dUp = std::fabs(At(upper).y - y0);
            if (dLow <= kMatchAccept && dUp <= kMatchAccept) {
                match = candidate;
                return true;
            }
            if (dLow > kMatchStep) {
                if (oLow > i)
                    break;  // the table's first entry reached
                lower = i - oLow;
                candidate = i - oLow;
                ++oLow;
            }
            if (dUp > kMatchStep) {
                if (i + oUp >= Size())
                    break;
                upper = i + oUp;
                ++oUp;
            }
        }
    }
    return false;
}

// The point viewer's records.
template class BasicTargetPlate<ProcessedPoint>;

}  // namespace pollenar
