#pragma once
// The centre of a survey target around a picked point. Two kinds of target are told apart by
// what the scan lines show on the plate:
// - a plate of four quadrants (bright upper right and lower left, the edges running across and
//   up): each line crosses the upright edge once, and the level edge lies between two lines.
//   The plate is followed line by line from the pick as far as it goes (its points lie close to
//   their neighbours; the background does not), its points are split into bright and dark by
//   their amplitude (the return's strength: the SNR of single points scatters too widely to
//   tell the quadrants apart) at the level halfway between the two, and a straight line is fitted through each edge: the
//   upright one through the crossings along the lines, the level one through the crossings
//   between neighbouring lines. The centre is where they cross, at the crossings' mean depth.
// - an X: two straight edges (or two dark arms) crossing on the plate, so a line crosses an edge
//   twice (an arm four times). The same plate is followed from the pick; its plane is fitted
//   and every point carried along its line of sight onto it, so the pattern is seen in the
//   plate's own coordinates (across and up on the plate), whichever way the plate is turned.
//   The points are split into bright and dark by their amplitude, a crossing is placed between
//   two neighbours of a line on either side, and straight lines are fitted through the
//   crossings: two edges (the dark parts of the X above and below the centre, bright to its
//   sides) or two pairs of parallel ones (an arm's two sides: the arm runs halfway between
//   them). The centre is where the edges or the arms cross, on the plate's plane.
// An edge is known only to lie between the last point before it and the first beyond it, so
// each crossing is placed halfway between the two, and a centre is given only when the scan is
// dense enough about the edges: wherever in those gaps the edges truly lie, the centre lies
// within kCentreTolerance of the one found. A sparser scan gives no centre, whatever the pick.
//
// It works on the points of a table as they are drawn (valid points in array order, so a scan
// line is a run of equal elevations) and reads nothing outside that table. The table's points
// keep their coordinates: what to do with the centre is the caller's. The edge points are
// recoloured to show what was found.
//
// The search reads x, y, z, snr and amplitude of a point record by those names; where a record keeps its
// line and scan angles and its colour is told by TargetPointAccess, so both viewers' records use
// this one finder (`TargetFinder` is the point viewer's).
#include "point_viewer/Color.h"
#include "point_viewer/ProcessedPoint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace pollenar {

struct TargetCentre {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::vector<uint32_t> edgePoints;  // table entries the fit used
};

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
class BasicTargetFinder {
public:
    static constexpr uint32_t kForwardLineSearch = 8000;
    static constexpr uint32_t kBackwardLineSearch = 2000;
    static constexpr float kSameLine = 0.001f;  // degrees of elevation
    static constexpr int kMatchSteps = 10;
    static constexpr float kMatchAccept = 0.06f, kMatchStep = 0.05f;
    static Color EdgeColour()
    {
        Color c;
        c.Set(255, 1, 0);
        return c;
    }

    // The four-quadrant plate: how far it is followed, and when two neighbours belong to it.
    static constexpr int kMaxPlateLines = 300;         // each way from the picked line
    static constexpr uint32_t kMaxPlateRun = 1000;     // points each way along a line
    static constexpr float kPlateDepthStep = 0.05f;    // metres of depth between neighbours
    static constexpr float kPlateGap = 0.15f;          // metres between neighbours
    static constexpr int kMinEdgeCrossings = 3;        // each edge, to fit a line through

    // What tells a target from a plain surface. A wall's or floor's returns scatter and fade with
    // range, and the searches above find "edges" and "crossings" in that scatter as readily as on
    // a target, so a centre counts only when the target's own pattern is there about it:
    // - the two levels differ by at least this factor (a target's bright parts return several
    //   times what its dark parts do);
    static constexpr float kTargetContrast = 2.0f;
    // - a plate of quadrants: about the centre, each quadrant holds at least kQuadrantPoints
    //   points, and in each at least kQuadrantShare of them are of its kind (bright upper right
    //   and lower left, dark in the other two, or the other way round); points closer to an
    //   edge than a quarter of the pattern's size are not counted (the edges blur);
    static constexpr int kQuadrantPoints = 4;
    static constexpr float kQuadrantShare = 0.8f;
    // - a plate of quadrants: each edge's crossings close to its fitted line (their spread at
    //   most half this).
    static constexpr float kEdgeFitTolerance = 0.02f;  // metres
    // A target is a flat plate: its points lie within kPlaneTolerance of the plane fitted through
    // them (the range noise of a return is a few millimetres).
    static constexpr float kPlaneTolerance = 0.02f;     // metres
    // - an X: each of its edges (each side of each arm) holds at least kMinArmCrossings
    //   crossings each way from the centre (fewer cannot tell a target's edges from a painted
    //   mark's or two seams'), the edges or arms cross at kMinXAngle at least, an arm is at most
    //   kMaxArmWidth wide, and the crossings the edges hold are at least kXEdgeShare of all on
    //   the plate; about the centre, the four parts between the edges each hold kQuadrantPoints
    //   points and more, kQuadrantShare of them of one kind (the parts above and below alike,
    //   those beside them the other kind; between arms all four the kind the arms are not).
    static constexpr int kMinArmCrossings = 7;
    static constexpr double kMinXAngle = 15.0;   // degrees
    static constexpr double kParallel = 10.0;    // degrees: two sides of one arm
    static constexpr double kMaxArmWidth = 0.1;  // metres
    static constexpr float kXEdgeShare = 0.7f;
    static constexpr int kMaxXLines = 4;
    // How far a true edge's direction may lie from the fitted one's (the tangent of the angle):
    // a crossing's gap bounds the edge across the fit by its own width across and this share of
    // its length along.
    static constexpr double kEdgeTurn = 0.25;
    // - of a plate of quadrants: at most kOffPlaneShare of its points off its plane; its reach
    //   from the centre the same each way within kExtentTolerance (or two point spacings), and
    //   its width its height within kSquareness; the edges square within kSquareTolerance (the
    //   cosine of their angle); each quadrant holding at least kQuadrantBalance of the fullest
    //   one's points.
    static constexpr float kOffPlaneShare = 0.05f;
    static constexpr float kExtentTolerance = 0.02f;  // metres
    static constexpr float kSquareness = 0.15f;
    static constexpr double kSquareTolerance = 0.17;  // about 10 degrees
    static constexpr float kQuadrantBalance = 0.5f;
    // How far the true centre may lie from the one given, for every placing of the edges within
    // the gaps about them (metres).
    static constexpr double kCentreTolerance = 0.01;
    // How far a crossing's points may scatter about their true places, beyond the gap between
    // them (metres): range noise of a few millimetres moves a point across the beam by far less.
    static constexpr double kCrossingSlack = 0.0002;
    static constexpr size_t kReachCrossings = 24;

    // `table`: the picked layer's displayed points; `k`: the picked entry in it.
    BasicTargetFinder(std::span<Point* const> table, uint32_t k) : table_(table), k_(k) {}

    // The fitted centre, the edge points recoloured; nothing (and nothing changed) when the
    // picked line cannot be bounded, no target's pattern is found about the pick, or the scan
    // cannot place its centre within kCentreTolerance.
    std::optional<TargetCentre> Find();

    bool FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const;
    bool FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end, uint32_t& match) const;

private:
    struct PlateLine {
        uint32_t first = 0, last = 0;  // the plate's entries on the line, inclusive
        uint32_t match = 0;            // the entry the line was reached by
        bool cut = false;              // the stretch runs to the line's end
        uint32_t lineFirst = 0, lineLast = 0;  // the whole line's entries
    };
    struct Crossing {
        float x = 0, y = 0, z = 0;
        uint32_t a = 0, b = 0;  // the two entries it lies between
        float reach = 0;        // half the gap between them, across the edge: how far off the edge may be
    };
    bool OnePlate(uint32_t a, uint32_t b) const
    {
        const Point& p = At(a);
        const Point& q = At(b);
        const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
        return std::fabs(dy) <= kPlateDepthStep && dx * dx + dy * dy + dz * dz <= kPlateGap * kPlateGap;
    }
    uint32_t NearestInLine(float scanAngle, uint32_t first, uint32_t last) const
    {
        uint32_t best = first;
        for (uint32_t i = first; i <= last; ++i)
            if (std::fabs(ScanAngle(i) - scanAngle) < std::fabs(ScanAngle(best) - scanAngle))
                best = i;
        return best;
    }
    // Halfway between two entries; `across` tells which way the edge between them is crossed
    // (true: along x, as a line crosses an upright edge; false: along z, between two lines).
    Crossing Between(uint32_t a, uint32_t b, bool alongX) const
    {
        const Point& p = At(a);
        const Point& q = At(b);
        return {(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2, a, b, std::fabs(alongX ? q.x - p.x : q.z - p.z) / 2};
    }
    // Least squares v = a + b u through the crossings (u, v taken of each); false when they do not
    // determine a line.
    template <class U, class V>
    static bool FitEdge(const std::vector<Crossing>& points, U u, V v, double& a, double& b)
    {
        if (points.size() < 2)
            return false;
        const double n = static_cast<double>(points.size());
        double mu = 0, mv = 0;
        for (const Crossing& c : points) {
            mu += u(c);
            mv += v(c);
        }
        mu /= n, mv /= n;
        double suu = 0, suv = 0;
        for (const Crossing& c : points) {
            suu += (u(c) - mu) * (u(c) - mu);
            suv += (u(c) - mu) * (v(c) - mv);
        }
        if (!(suu > 1e-12))
            return false;
        b = suv / suu;
        a = mv - b * mu;
        return std::isfinite(a) && std::isfinite(b);
    }
    // How far the fitted edge's v at u0 (`fitted`) may lie from the true edge's: the true edge
    // is a straight line v = a + b u that passes every crossing within its reach (and
    // kCrossingSlack for the points' own scatter), and of all such lines the one farthest from
    // the fit at u0 decides. That v is linear in (a, b), so its extremes lie at corners of the
    // region the crossings leave for (a, b): the meeting points of two of its bounds. Infinite
    // when no line passes them all. Of many crossings a spread of kReachCrossings is taken:
    // fewer bounds leave a region no smaller, so the reach stays on the safe side.
    template <class U, class V>
    static double EdgeReach(const std::vector<Crossing>& all, U u, V v, double u0, double fitted)
    {
        struct Bound {
            double u, v;  // a + b u = v
        };
        std::vector<Crossing> points = all;
        if (points.size() > kReachCrossings) {
            std::sort(points.begin(), points.end(), [&](const Crossing& p, const Crossing& q) { return u(p) < u(q); });
            std::vector<Crossing> spread;
            for (size_t k = 0; k < kReachCrossings; ++k)
                spread.push_back(points[k * (points.size() - 1) / (kReachCrossings - 1)]);
            points = std::move(spread);
        }
        std::vector<Bound> bounds;
        for (const Crossing& c : points) {
            const double r = double{c.reach} + kCrossingSlack;
            bounds.push_back({u(c), v(c) - r});
            bounds.push_back({u(c), v(c) + r});
        }
        const auto inside = [&](double a, double b) {
            for (size_t k = 0; k < points.size(); ++k) {
                const double at = a + b * bounds[2 * k].u;
                if (at < bounds[2 * k].v - 1e-9 || at > bounds[2 * k + 1].v + 1e-9)
                    return false;
            }
            return true;
        };
        double reach = -1.0;
        for (size_t i = 0; i < bounds.size(); ++i)
            for (size_t j = i + 1; j < bounds.size(); ++j) {
                const double du = bounds[j].u - bounds[i].u;
                if (std::fabs(du) < 1e-9)
                    continue;  // the two bounds of one crossing, or of two at the same place
                const double b = (bounds[j].v - bounds[i].v) / du;
                const double a = bounds[i].v - b * bounds[i].u;
                if (inside(a, b))
                    reach = std::max(reach, std::fabs(a + b * u0 - fitted));
            }
        return reach >= 0.0 && std::isfinite(reach) ? reach : INFINITY;
    }
    // The farthest the true centre may lie from the found one: each edge's fit off by up to its
    // reach either way (`shift` maps the two offsets to the centre's shift in x and z), the depth
    // following the target's plane y = plane[0] + plane[1] x + plane[2] z.
    template <class Shift>
    static double CentreReach(double reach1, double reach2, const std::array<double, 3>& plane, Shift shift)
    {
        double worst = 0;
        for (const double e1 : {-reach1, reach1})
            for (const double e2 : {-reach2, reach2}) {
                const auto [dx, dz] = shift(e1, e2);
                const double dy = plane[1] * dx + plane[2] * dz;
                worst = std::max(worst, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
        return std::isfinite(worst) ? worst : INFINITY;
    }
    // The plate about the pick: the stretch of each line that holds it, line by line up and
    // down from the picked one while the lines stay on it (`cutBefore`, `cutAfter`: the walk
    // ended at the scan's first or last line). False when the picked line cannot be bounded.
    bool FollowPlate(std::vector<PlateLine>& lines, bool& cutBefore, bool& cutAfter) const;
    // The four-quadrant plate's centre; `quadrants` tells whether the plate is one (when it is,
    // nothing else is tried).
    std::optional<TargetCentre> FindQuadrantCentre(const std::vector<PlateLine>& lines, bool cutBefore, bool cutAfter,
                                                   bool& quadrants) const;
    // The X's centre on the plate.
    std::optional<TargetCentre> FindXCentre(const std::vector<PlateLine>& lines) const;

    // y = plane[0] + plane[1] x + plane[2] z through the table entries; false when they span no
    // plane.
    bool FitPlane(const std::vector<uint32_t>& points, std::array<double, 3>& plane) const;

    const Point& At(uint32_t i) const { return *table_[i]; }
    float LineAngle(uint32_t i) const { return Access::LineAngle(At(i)); }
    float ScanAngle(uint32_t i) const { return Access::ScanAngle(At(i)); }
    uint32_t Size() const { return static_cast<uint32_t>(table_.size()); }

    std::span<Point* const> table_;
    uint32_t k_;
};

using TargetFinder = BasicTargetFinder<ProcessedPoint>;
extern template class BasicTargetFinder<ProcessedPoint>;

}  // namespace pollenar
