#pragma once
// The picked layer's table read as scan lines (valid points in array order, a line a run of
// equal elevations), and the plate about the pick followed line by line: what both target
// finders work on. The table is read through TargetPointAccess, so any viewer's records will do.
#include "point_viewer/Color.h"
#include "point_viewer/ProcessedPoint.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace pollenar {

// LineAngle (the scan line's elevation; equal along a line), ScanAngle (along the line) and
// Paint (colour) of one point record.
template <class Point>
struct TargetPointAccess;

template <>
struct TargetPointAccess<ProcessedPoint> {
    static float LineAngle(const ProcessedPoint& p) { return p.lineAngle; }
    static float ScanAngle(const ProcessedPoint& p) { return p.scanAngle; }
    static void Paint(ProcessedPoint& p, Color c) { p.colour = c; }
};

template <class Point, class Access = TargetPointAccess<Point>>
class BasicTargetPlate {
public:
    // A line's bounds are searched this many entries each way from an entry on it; a point on
    // another line matches a pick within kMatchAccept of its depth, searched in kMatchSteps.
    static constexpr uint32_t kForwardLineSearch = 8000;
    static constexpr uint32_t kBackwardLineSearch = 2000;
    static constexpr float kSameLine = 0.001f;  // degrees of elevation
    static constexpr int kMatchSteps = 10;
    static constexpr float kMatchAccept = 0.06f, kMatchStep = 0.05f;

    // The plate about the pick: how far it is followed, and when two neighbours belong to it.
    static constexpr int kMaxPlateLines = 300;         // each way from the picked line
    static constexpr uint32_t kMaxPlateRun = 1000;     // points each way along a line
    static constexpr float kPlateDepthStep = 0.05f;    // metres of depth between neighbours
    static constexpr float kPlateGap = 0.15f;          // metres between neighbours
    // A target is a flat plate: its points lie within kPlaneTolerance of the plane fitted through
    // them (the range noise of a return is a few millimetres).
    static constexpr float kPlaneTolerance = 0.02f;     // metres
    // At most this share of a target's points lie off its plane.
    static constexpr float kOffPlaneShare = 0.05f;

    // `table`: the picked layer's displayed points; `k`: the picked entry in it.
    BasicTargetPlate(std::span<Point* const> table, uint32_t k) : table_(table), k_(k) {}

    bool FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const;
    bool FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end, uint32_t& match) const;

    // One line's stretch of the plate.
    struct PlateLine {
        uint32_t first = 0, last = 0;  // the plate's entries on the line, inclusive
        uint32_t match = 0;            // the entry the line was reached by
        bool cut = false;              // the stretch runs to the line's end
        uint32_t lineFirst = 0, lineLast = 0;  // the whole line's entries
    };
    // The plate about the pick: the stretch of each line that holds it, line by line up and
    // down from the picked one while the lines stay on it (`cutBefore`, `cutAfter`: the walk
    // ended at the scan's first or last line). False when the picked line cannot be bounded.
    bool FollowPlate(std::vector<PlateLine>& lines, bool& cutBefore, bool& cutAfter) const;

    // y = plane[0] + plane[1] x + plane[2] z through the table entries; false when they span no
    // plane. Inline (below): the finders keep the plane in registers through their loops only
    // while the compiler sees that the fit keeps no hold of it.
    bool FitPlane(const std::vector<uint32_t>& points, std::array<double, 3>& plane) const;

    // Two neighbours on one plate: close in depth and in space.
    bool OnePlate(uint32_t a, uint32_t b) const
    {
        const Point& p = At(a);
        const Point& q = At(b);
        const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
        return std::fabs(dy) <= kPlateDepthStep && dx * dx + dy * dy + dz * dz <= kPlateGap * kPlateGap;
    }

    const Point& At(uint32_t i) const { return *table_[i]; }
    float LineAngle(uint32_t i) const { return Access::LineAngle(At(i)); }
    float ScanAngle(uint32_t i) const { return Access::ScanAngle(At(i)); }
    uint32_t Size() const { return static_cast<uint32_t>(table_.size()); }

private:
    uint32_t NearestInLine(float scanAngle, uint32_t first, uint32_t last) const
    {
        uint32_t best = first;
        for (uint32_t i = first; i <= last; ++i)
            if (std::fabs(ScanAngle(i) - scanAngle) < std::fabs(ScanAngle(best) - scanAngle))
                best = i;
        return best;
    }

    std::span<Point* const> table_;
    uint32_t k_;
};

template <class Point, class Access>
inline bool BasicTargetPlate<Point, Access>::FitPlane(const std::vector<uint32_t>& points,
                                                     std::array<double, 3>& plane) const
{
    // Least squares of y = p0 + p1 x + p2 z, about the points' mean for a well-conditioned system.
    if (points.size() < 3)
        return false;
    double mx = 0, my = 0, mz = 0;
    for (uint32_t i : points) {
        mx += At(i).x;
        my += At(i).y;
        mz += At(i).z;
    }
    const double n = static_cast<double>(points.size());
    mx /= n, my /= n, mz /= n;
    double sxx = 0, sxz = 0, szz = 0, sxy = 0, szy = 0;
    for (uint32_t i : points) {
        const double x = At(i).x - mx, y = At(i).y - my, z = At(i).z - mz;
        sxx += x * x;
        sxz += x * z;
        szz += z * z;
        sxy += x * y;
        szy += z * y;
    }
    const double det = sxx * szz - sxz * sxz;
    if (!(det > 1e-12 * (sxx + szz) * (sxx + szz)))
        return false;
    plane[1] = (sxy * szz - szy * sxz) / det;
    plane[2] = (szy * sxx - sxy * sxz) / det;
    plane[0] = my - plane[1] * mx - plane[2] * mz;
    return std::isfinite(plane[0]) && std::isfinite(plane[1]) && std::isfinite(plane[2]);
}

extern template class BasicTargetPlate<ProcessedPoint>;

}  // namespace pollenar
