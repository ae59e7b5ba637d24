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


template <class Point, class Access>
bool BasicTargetFinder<Point, Access>::FollowPlate(std::vector<PlateLine>& lines, bool& cutBefore, bool& cutAfter) const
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
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::FindQuadrantCentre(const std::vector<PlateLine>& lines,
                                                                                 bool cutBefore, bool cutAfter,
                                                                                 bool& quadrants) const
{
    quadrants = false;
    std::vector<float> levels;
    if (lines.size() < 5)
        return std::nullopt;
    for (const PlateLine& line : lines)
        for (uint32_t i = line.first; i <= line.last; ++i)
            levels.push_back(At(i).amplitude);
    // Bright and dark: halfway between the plate's tenth and ninetieth percentile.
    std::sort(levels.begin(), levels.end());
    const float dark = levels[levels.size() / 10];
    const float bright = levels[levels.size() - 1 - levels.size() / 10];
    if (!(bright > 2.0f * dark) || !(bright > 0.0f))
        return std::nullopt;  // no contrast: no plate of quadrants
    const float mid = (dark + bright) / 2.0f;
    const auto isBright = [&](uint32_t i) { return At(i).amplitude > mid; };
    const auto nextToCrossing = [&](const PlateLine& line, uint32_t i) {
        return (i > line.first && isBright(i - 1) != isBright(i)) || (i < line.last && isBright(i + 1) != isBright(i));
    };

    // The plate's point spacing along its lines (the median step): a crossing is placed only
    // between points that close together, never across a gap where returns are missing.
    std::vector<float> steps;
    for (const PlateLine& line : lines)
        for (uint32_t i = line.first; i < line.last; ++i)
            steps.push_back(std::fabs(At(i + 1).x - At(i).x));
    if (steps.empty())
        return std::nullopt;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    const float step = steps[steps.size() / 2];

    // Along the lines: a plate of quadrants is crossed once by each line.
    std::vector<Crossing> upright, level;
    int once = 0, more = 0;
    for (const PlateLine& line : lines) {
        std::vector<Crossing> found;
        for (uint32_t i = line.first; i < line.last; ++i)
            if (isBright(i) != isBright(i + 1) && std::fabs(At(i + 1).x - At(i).x) <= 2.0f * step)
                found.push_back(Between(i, i + 1, true));
        if (found.size() == 1) {
            ++once;
            upright.push_back(found.front());
        } else if (found.size() > 1) {
            ++more;
        }
    }
    if (once < kMinEdgeCrossings || once < 3 * more)
        return std::nullopt;
    quadrants = true;
    // Between neighbouring lines: the same scan angle changes from bright to dark or back, away
    // from the upright edge.
    for (size_t l = 0; l + 1 < lines.size(); ++l) {
        const PlateLine& upper = lines[l];
        const PlateLine& lower = lines[l + 1];
        std::vector<std::pair<float, uint32_t>> byAngle;
        for (uint32_t i = lower.first; i <= lower.last; ++i)
            byAngle.emplace_back(ScanAngle(i), i);
        std::sort(byAngle.begin(), byAngle.end());
        for (uint32_t i = upper.first; i <= upper.last; ++i) {
            if (nextToCrossing(upper, i))
                continue;
            const float a = ScanAngle(i);
            auto at = std::lower_bound(byAngle.begin(), byAngle.end(), std::make_pair(a, uint32_t{0}));
            if (at == byAngle.end() || (at != byAngle.begin() && a - std::prev(at)->first < at->first - a))
                at = std::prev(at);
            const uint32_t j = at->second;
            // The point below this one, not the nearest of a line that grazes the plate's rim.
            if (nextToCrossing(lower, j) || !OnePlate(i, j) || isBright(i) == isBright(j) ||
                std::fabs(At(i).x - At(j).x) > step)
                continue;
            level.push_back(Between(i, j, false));
        }
    }
    if (static_cast<int>(level.size()) < kMinEdgeCrossings)
        return std::nullopt;
    // x = a + b z through the upright crossings, z = c + d x through the level ones.
    const auto crossingX = [](const Crossing& p) { return double{p.x}; };
    const auto crossingZ = [](const Crossing& p) { return double{p.z}; };
    double a = 0, b = 0, c = 0, d = 0;
    if (!FitEdge(upright, crossingZ, crossingX, a, b) || !FitEdge(level, crossingX, crossingZ, c, d) ||
        std::fabs(1.0 - b * d) < 1e-6)
        return std::nullopt;
    TargetCentre centre;
    const double x = (a + b * c) / (1.0 - b * d);
    centre.x = static_cast<float>(x);
    centre.z = static_cast<float>(c + d * x);
    for (const auto* edge : {&upright, &level})
        for (const Crossing& p : *edge) {
            centre.edgePoints.push_back(p.a);
            centre.edgePoints.push_back(p.b);
        }
    std::sort(centre.edgePoints.begin(), centre.edgePoints.end());
    centre.edgePoints.erase(std::unique(centre.edgePoints.begin(), centre.edgePoints.end()), centre.edgePoints.end());
    if (!std::isfinite(centre.x) || !std::isfinite(centre.z))
        return std::nullopt;

    // What a plate of quadrants is, checked about the centre found; anything else is refused.
    std::vector<uint32_t> plate;
    float left = 0.0f, right = 0.0f, down = 0.0f, up = 0.0f;
    bool leftCut = false, rightCut = false;
    for (const PlateLine& line : lines)
        for (uint32_t i = line.first; i <= line.last; ++i) {
            plate.push_back(i);
            const bool end = line.cut && (i == line.first || i == line.last);
            if (centre.x - At(i).x >= left) {
                left = centre.x - At(i).x;
                leftCut = end;
            }
            if (At(i).x - centre.x >= right) {
                right = At(i).x - centre.x;
                rightCut = end;
            }
            down = std::max(down, centre.z - At(i).z);
            up = std::max(up, At(i).z - centre.z);
        }
    // The first and last lines' sides: which of them is up.
    const bool firstUp = At(lines.front().match).z > At(lines.back().match).z;
    const bool upCut = firstUp ? cutBefore : cutAfter, downCut = firstUp ? cutAfter : cutBefore;
    // - one flat plate (a box's edge has two faces): nearly all its points on one plane, whose
    //   depth at the centre is the centre's;
    std::array<double, 3> flat{};
    if (!FitPlane(plate, flat))
        return std::nullopt;
    size_t offPlane = 0;
    for (uint32_t i : plate)
        offPlane += std::fabs(At(i).y - (flat[0] + flat[1] * At(i).x + flat[2] * At(i).z)) > kPlaneTolerance ? 1 : 0;
    if (static_cast<float>(offPlane) > kOffPlaneShare * static_cast<float>(plate.size()))
        return std::nullopt;
    centre.y = static_cast<float>(flat[0] + flat[1] * centre.x + flat[2] * centre.z);
    // - the scan dense enough about the edges: the upright edge shifted across by e1 and the
    //   level one up by e2 move the crossing by ((e1 + b e2), (d e1 + e2)) / (1 - b d).
    const double uncertainty = CentreReach(EdgeReach(upright, crossingZ, crossingX, centre.z, a + b * centre.z),
                                     EdgeReach(level, crossingX, crossingZ, centre.x, c + d * centre.x), flat,
                                     [&](double e1, double e2) {
                                         return std::pair{(e1 + b * e2) / (1.0 - b * d), (d * e1 + e2) / (1.0 - b * d)};
                                     });
    if (!(uncertainty <= kCentreTolerance))
        return std::nullopt;
    // - the pattern centred on its plate: the plate reaches as far each way from the centre,
    //   across and up, and is as wide as it is high (a plate cut by the scan's edge, or a
    //   centre off its plate, fails);
    //   a side the scan cuts reaches at least as far as the other (nothing is known beyond);
    const float evenness = std::max(kExtentTolerance, 2.0f * step);
    const auto even = [&](float one, bool oneCut, float other, bool otherCut) {
        if (oneCut && otherCut)
            return true;
        if (oneCut)
            return one >= other - evenness;
        if (otherCut)
            return other >= one - evenness;
        return std::fabs(one - other) <= evenness;
    };
    if (!even(left, leftCut, right, rightCut) || !even(up, upCut, down, downCut))
        return std::nullopt;
    if (!leftCut && !rightCut && !upCut && !downCut &&
        std::fabs((left + right) - (up + down)) > evenness + kSquareness * (up + down))
        return std::nullopt;
    // - two straight edges, square to each other, each crossing near its fitted line;
    const double across = std::fabs(b + d) / std::sqrt((1.0 + b * b) * (1.0 + d * d));
    if (across > kSquareTolerance)
        return std::nullopt;
    const auto straight = [&](const std::vector<Crossing>& edge, auto off, float limit) {
        double sum = 0.0;
        for (const Crossing& p : edge)
            sum += off(p) * off(p);
        return std::sqrt(sum / static_cast<double>(edge.size())) <= limit;
    };
    if (!straight(upright, [&](const Crossing& p) { return (p.x - (a + b * p.z)) / std::sqrt(1.0 + b * b); },
                  std::max(kEdgeFitTolerance / 2.0f, step)) ||
        !straight(level, [&](const Crossing& p) { return (p.z - (c + d * p.x)) / std::sqrt(1.0 + d * d); },
                  kEdgeFitTolerance / 2.0f))
        return std::nullopt;
    // - the checkerboard about the centre: in each quadrant, away from the edges, the points are
    //   nearly all of its kind, and the four quadrants hold alike many points.
    const float reach = std::min({left, right, up, down});
    std::array<int, 4> points{}, brightIn{};  // upper right, upper left, lower left, lower right
    for (uint32_t i : plate) {
        const float dx = At(i).x - centre.x, dz = At(i).z - centre.z;
        if (std::fabs(dx) > reach || std::fabs(dz) > reach || std::fabs(dx) < reach / 4 || std::fabs(dz) < reach / 4)
            continue;
        const size_t q = dz > 0 ? (dx > 0 ? 0 : 1) : (dx > 0 ? 3 : 2);
        ++points[q];
        brightIn[q] += isBright(i) ? 1 : 0;
    }
    const auto share = [&](size_t q, bool ofBright) {
        return points[q] < kQuadrantPoints ? 0.0f
                                           : static_cast<float>(ofBright ? brightIn[q] : points[q] - brightIn[q]) /
                                                 static_cast<float>(points[q]);
    };
    const auto pattern = [&](bool firstBright) {
        return share(0, firstBright) >= kQuadrantShare && share(2, firstBright) >= kQuadrantShare &&
               share(1, !firstBright) >= kQuadrantShare && share(3, !firstBright) >= kQuadrantShare;
    };
    if (!pattern(true) && !pattern(false))
        return std::nullopt;
    const auto [fewest, most] = std::minmax_element(points.begin(), points.end());
    if (static_cast<float>(*fewest) < kQuadrantBalance * static_cast<float>(*most))
        return std::nullopt;
    return centre;
}

template <class Point, class Access>
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::Find()
{
    if (k_ >= Size())
        return std::nullopt;
    std::vector<PlateLine> lines;
    bool cutBefore = true, cutAfter = true;
    if (!FollowPlate(lines, cutBefore, cutAfter))
        return std::nullopt;
    bool quadrants = false;
    std::optional<TargetCentre> centre = FindQuadrantCentre(lines, cutBefore, cutAfter, quadrants);
    if (!centre && !quadrants)
        centre = FindXCentre(lines);
    if (!centre)
        return std::nullopt;
    for (uint32_t e : centre->edgePoints)
        Access::Paint(*table_[e], EdgeColour());
    return centre;
}

template <class Point, class Access>
bool BasicTargetFinder<Point, Access>::FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const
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
bool BasicTargetFinder<Point, Access>::FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end,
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

template <class Point, class Access>
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::FindXCentre(const std::vector<PlateLine>& lines) const
{
    if (lines.size() < 5)
        return std::nullopt;
    // The plate's plane, fitted again without the points the first fit left off it (a glint in
    // front of the plate, a return from its rim).
    std::vector<uint32_t> plate;
    for (const PlateLine& line : lines)
        for (uint32_t i = line.first; i <= line.last; ++i)
            plate.push_back(i);
    std::array<double, 3> flat{};
    if (!FitPlane(plate, flat))
        return std::nullopt;
    const auto off = [&](uint32_t i) {
        const Point& p = At(i);
        return std::fabs(p.y - (flat[0] + flat[1] * p.x + flat[2] * p.z)) /
               std::sqrt(1.0 + flat[1] * flat[1] + flat[2] * flat[2]);
    };
    std::vector<uint32_t> kept;
    for (uint32_t i : plate)
        if (off(i) <= kPlaneTolerance)
            kept.push_back(i);
    if (static_cast<float>(plate.size() - kept.size()) > kOffPlaneShare * static_cast<float>(plate.size()) ||
        !FitPlane(kept, flat))
        return std::nullopt;

    // The plate's frame: n its normal (n . X = depth), `across` level on the plate and `up` on it.
    struct V3 {
        double x = 0, y = 0, z = 0;
    };
    const double norm = std::sqrt(1.0 + flat[1] * flat[1] + flat[2] * flat[2]);
    const V3 n{-flat[1] / norm, 1.0 / norm, -flat[2] / norm};
    const double depth = flat[0] / norm;
    const double level = std::hypot(n.x, n.y);
    if (level < 0.1)
        return std::nullopt;  // a plate lying flat has no up on it
    const V3 across{n.y / level, -n.x / level, 0.0};
    const V3 up{across.y * n.z, -across.x * n.z, across.x * n.y - across.y * n.x};
    V3 origin;
    for (uint32_t i : kept) {
        origin.x += At(i).x;
        origin.y += At(i).y;
        origin.z += At(i).z;
    }
    origin = {origin.x / static_cast<double>(kept.size()), origin.y / static_cast<double>(kept.size()),
              origin.z / static_cast<double>(kept.size())};
    const double lift = n.x * origin.x + n.y * origin.y + n.z * origin.z - depth;
    origin = {origin.x - lift * n.x, origin.y - lift * n.y, origin.z - lift * n.z};

    // Each point where its line of sight meets the plane: a return's range scatters along the
    // line of sight, and carried straight across onto a turned plate it would move along it.
    // A line of sight that meets the plane at a glancing angle is carried straight across.
    struct Sample {
        double s = 0, t = 0;
        uint32_t entry = 0;
        bool kept = false, bright = false;
    };
    // One array for all the lines (a plate holds tens of thousands of points, and the finder
    // runs on every pick), each line a span of it.
    std::vector<Sample> all;
    all.reserve(plate.size());
    std::vector<std::span<Sample>> rows;
    std::vector<float> levels;
    levels.reserve(plate.size());
    for (const PlateLine& line : lines) {
        for (uint32_t i = line.first; i <= line.last; ++i) {
            const Point& p = At(i);
            V3 q{p.x, p.y, p.z};
            const double range = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
            const double along = n.x * q.x + n.y * q.y + n.z * q.z;
            if (range > 0.0 && std::fabs(along) >= 0.3 * range) {
                const double f = depth / along;
                q = {q.x * f, q.y * f, q.z * f};
            } else {
                const double d = along - depth;
                q = {q.x - d * n.x, q.y - d * n.y, q.z - d * n.z};
            }
            const V3 r{q.x - origin.x, q.y - origin.y, q.z - origin.z};
            Sample sample{r.x * across.x + r.y * across.y + r.z * across.z, r.x * up.x + r.y * up.y + r.z * up.z, i,
                          off(i) <= kPlaneTolerance && std::isfinite(p.amplitude), false};
            if (!std::isfinite(sample.s) || !std::isfinite(sample.t))
                return std::nullopt;
            if (sample.kept)
                levels.push_back(p.amplitude);
            all.push_back(sample);
        }
    }
    for (size_t from = 0; const PlateLine& line : lines) {
        const size_t count = line.last - line.first + 1;
        rows.emplace_back(all.data() + from, count);
        from += count;
    }
    if (levels.size() < 20)
        return std::nullopt;
    // Bright and dark: the plate's amplitudes parted where the two parts' logarithms lie
    // furthest apart for their sizes (an X's dark parts may be a few per cent of its plate, so
    // no fixed percentile would find them), and the level halfway between the parts' means.
    std::sort(levels.begin(), levels.end());
    std::vector<double> logs(levels.size()), sums(levels.size() + 1, 0.0);
    for (size_t k = 0; k < levels.size(); ++k) {
        logs[k] = std::log(std::max(double{levels[k]}, 1e-6));
        sums[k + 1] = sums[k] + logs[k];
    }
    const size_t total = levels.size();
    size_t split = 0;
    double apart = -1.0;
    for (size_t k = static_cast<size_t>(2 * kQuadrantPoints); k + 2 * kQuadrantPoints <= total; ++k) {
        const double low = sums[k] / static_cast<double>(k), high = (sums[total] - sums[k]) / static_cast<double>(total - k);
        const double score = static_cast<double>(k) * static_cast<double>(total - k) * (high - low) * (high - low);
        if (score > apart)
            apart = score, split = k;
    }
    if (split == 0)
        return std::nullopt;
    double darkSum = 0, brightSum = 0;
    for (size_t k = 0; k < total; ++k)
        (k < split ? darkSum : brightSum) += levels[k];
    const double dark = darkSum / static_cast<double>(split), bright = brightSum / static_cast<double>(total - split);
    if (!(bright > 0.0) || !(bright >= kTargetContrast * std::max(dark, 0.0)))
        return std::nullopt;  // one level on the plate: no target's contrast
    const float mid = static_cast<float>((dark + bright) / 2.0);
    for (std::span<Sample> row : rows)
        for (Sample& sample : row)
            sample.bright = At(sample.entry).amplitude > mid;

    // The point spacing along the lines on the plate (the median step).
    std::vector<double> steps;
    for (std::span<const Sample> row : rows)
        for (size_t j = 0; j + 1 < row.size(); ++j)
            if (row[j].kept && row[j + 1].kept)
                steps.push_back(std::hypot(row[j + 1].s - row[j].s, row[j + 1].t - row[j].t));
    if (steps.size() < 20)
        return std::nullopt;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    const double step = steps[steps.size() / 2];
    if (!(step > 0.0))
        return std::nullopt;

    // The crossings: between two neighbours of a line, one bright and one dark, no further apart
    // than two steps (never across a gap where returns are missing), neither of them the last of
    // its line on the plate (where a return may hold some of the plate's rim).
    struct XCrossing {
        double s = 0, t = 0;    // halfway
        double hs = 0, ht = 0;  // from there to the bright one
        uint32_t dark = 0, bright = 0;
    };
    std::vector<XCrossing> crossings;
    for (std::span<const Sample> row : rows)
        for (size_t j = 1; j + 2 < row.size(); ++j) {
            const Sample& a = row[j];
            const Sample& b = row[j + 1];
            if (!a.kept || !b.kept || a.bright == b.bright || std::hypot(b.s - a.s, b.t - a.t) > 2.0 * step)
                continue;
            const Sample& lit = a.bright ? a : b;
            const Sample& unlit = a.bright ? b : a;
            crossings.push_back({(a.s + b.s) / 2, (a.t + b.t) / 2, (lit.s - unlit.s) / 2, (lit.t - unlit.t) / 2,
                                 unlit.entry, lit.entry});
        }
    if (crossings.size() < static_cast<size_t>(4 * kMinArmCrossings))
        return std::nullopt;

    // The straight lines through the most crossings, one after the other: for each direction
    // the crossings' distances from the origin across it, and the most of them within a band
    // as wide as a crossing may lie off its edge; then a straight line fitted through those and
    // the band taken again about it.
    struct XLine {
        double s = 0, t = 0;    // a point on it
        double es = 1, et = 0;  // its direction
        std::vector<size_t> members;
        double Across(double ps, double pt) const { return (ps - s) * et - (pt - t) * es; }
    };
    const double band = 0.5 * step + 0.001;
    const double pi = std::acos(-1.0);
    std::vector<bool> taken(crossings.size(), false);
    std::vector<XLine> found;
    const auto fitLine = [&](const std::vector<size_t>& members, XLine& line) {
        double ms = 0, mt = 0;
        for (size_t k : members)
            ms += crossings[k].s, mt += crossings[k].t;
        ms /= static_cast<double>(members.size());
        mt /= static_cast<double>(members.size());
        double ss = 0, tt = 0, st = 0;
        for (size_t k : members) {
            const double a = crossings[k].s - ms, b = crossings[k].t - mt;
            ss += a * a, tt += b * b, st += a * b;
        }
        const double angle = 0.5 * std::atan2(2.0 * st, ss - tt);
        line.s = ms, line.t = mt, line.es = std::cos(angle), line.et = std::sin(angle);
    };
    // For each direction the distances are laid out in bins two bands wide: a window of two
    // bands that starts in bin b ends in bin b + 1 (b + 2 with rounding), so only where three
    // bins together hold more than the best window so far are their distances sorted and the
    // windows starting in b walked. The windows walked, and their order, are those of a walk
    // over all the distances sorted; the rest could not have beaten the best.
    std::vector<double> rhos, binned;
    std::vector<uint32_t> binStart, next;
    std::vector<size_t> open;
    while (static_cast<int>(found.size()) < kMaxXLines) {
        size_t bestCount = 0;
        double bestAngle = 0, bestRho = 0;
        open.clear();
        for (size_t k = 0; k < crossings.size(); ++k)
            if (!taken[k])
                open.push_back(k);
        const double width = 2.0 * band;
        for (int degree = 0; degree < 180 && !open.empty(); ++degree) {
            const double angle = degree * pi / 180.0, c = std::cos(angle), sn = std::sin(angle);
            rhos.clear();
            double least = std::numeric_limits<double>::infinity(), most = -least;
            for (size_t k : open) {
                const double rho = crossings[k].s * c + crossings[k].t * sn;
                rhos.push_back(rho);
                least = std::min(least, rho);
                most = std::max(most, rho);
            }
            const double span = (most - least) / width;
            if (rhos.size() < 256 || !(span < 4.0 * static_cast<double>(rhos.size()))) {
                // Too few, or spread too thin, for bins to pay: every distance sorted and walked.
                std::sort(rhos.begin(), rhos.end());
                for (size_t lo = 0, hi = 0; lo < rhos.size(); ++lo) {
                    while (hi < rhos.size() && rhos[hi] - rhos[lo] <= width)
                        ++hi;
                    if (hi - lo > bestCount) {
                        bestCount = hi - lo;
                        bestAngle = angle;
                        bestRho = (rhos[lo] + rhos[hi - 1]) / 2.0;
                    }
                }
                continue;
            }
            const auto binOf = [&](double rho) { return static_cast<size_t>((rho - least) / width); };
            const size_t bins = binOf(most) + 1;
            binStart.assign(bins + 3, 0);
            for (double rho : rhos)
                ++binStart[binOf(rho) + 1];
            for (size_t b = 0; b + 1 < binStart.size(); ++b)
                binStart[b + 1] += binStart[b];
            binned.resize(rhos.size());
            next.assign(binStart.begin(), binStart.end() - 1);
            for (double rho : rhos)
                binned[next[binOf(rho)]++] = rho;
            for (size_t b = 0; b < bins; ++b) {
                const size_t from = binStart[b], to = binStart[std::min(b + 3, bins)];
                if (binStart[b + 1] == from || to - from <= bestCount)
                    continue;
                // Sorting whole bins keeps each bin's distances within its own part.
                std::sort(binned.begin() + static_cast<std::ptrdiff_t>(from), binned.begin() + static_cast<std::ptrdiff_t>(to));
                for (size_t lo = from, hi = from; lo < binStart[b + 1]; ++lo) {
                    while (hi < to && binned[hi] - binned[lo] <= width)
                        ++hi;
                    if (hi - lo > bestCount) {
                        bestCount = hi - lo;
                        bestAngle = angle;
                        bestRho = (binned[lo] + binned[hi - 1]) / 2.0;
                    }
                }
            }
        }
        if (bestCount < static_cast<size_t>(2 * kMinArmCrossings))
            break;
        XLine line;
        for (size_t k = 0; k < crossings.size(); ++k)
            if (!taken[k] &&
                std::fabs(crossings[k].s * std::cos(bestAngle) + crossings[k].t * std::sin(bestAngle) - bestRho) <= band)
                line.members.push_back(k);
        for (int round = 0; round < 3 && line.members.size() >= 2; ++round) {
            fitLine(line.members, line);
            line.members.clear();
            for (size_t k = 0; k < crossings.size(); ++k)
                if (!taken[k] && std::fabs(line.Across(crossings[k].s, crossings[k].t)) <= band)
                    line.members.push_back(k);
        }
        if (line.members.size() < static_cast<size_t>(2 * kMinArmCrossings))
            break;
        fitLine(line.members, line);
        for (size_t k : line.members)
            taken[k] = true;
        found.push_back(std::move(line));
    }
    size_t onLines = 0;
    for (const XLine& line : found)
        onLines += line.members.size();
    if (static_cast<float>(onLines) < kXEdgeShare * static_cast<float>(crossings.size()))
        return std::nullopt;  // crossings all over the plate: no clean pattern of edges

    // Two edges, or two arms each between a pair of parallel sides.
    const auto sine = [](const XLine& a, const XLine& b) { return std::fabs(a.es * b.et - a.et * b.es); };
    const double parallel = std::sin(kParallel * pi / 180.0);
    struct Arm {
        const XLine* sides[2] = {nullptr, nullptr};
        XLine middle;  // halfway between its sides; an edge's own line
        double halfWidth = 0;
    };
    std::vector<Arm> arms;
    if (found.size() == 2) {
        arms = {Arm{{&found[0], nullptr}, found[0], 0.0}, Arm{{&found[1], nullptr}, found[1], 0.0}};
    } else if (found.size() == 4) {
        size_t partner = 0;
        for (size_t j = 1; j < 4; ++j)
            if (sine(found[0], found[j]) < parallel)
                partner = partner == 0 ? j : 4;  // more than one partner: no pair of sides
        if (partner == 0 || partner == 4)
            return std::nullopt;
        std::vector<size_t> rest;
        for (size_t j = 1; j < 4; ++j)
            if (j != partner)
                rest.push_back(j);
        for (const auto& [a, b] : {std::pair{size_t{0}, partner}, std::pair{rest[0], rest[1]}}) {
            const XLine& one = found[a];
            const XLine& other = found[b];
            if (sine(one, other) >= parallel)
                return std::nullopt;
            // The middle: halfway between the sides, in their mean direction.
            const double sign = one.es * other.es + one.et * other.et < 0 ? -1.0 : 1.0;
            double es = one.es + sign * other.es, et = one.et + sign * other.et;
            const double length = std::hypot(es, et);
            es /= length, et /= length;
            const double width = std::fabs(one.Across(other.s, other.t));
            if (!(width <= kMaxArmWidth))
                return std::nullopt;
            const double offset = one.Across(other.s, other.t) / 2.0;  // across one, towards other
            XLine middle;
            middle.s = one.s + offset * one.et;
            middle.t = one.t - offset * one.es;
            middle.es = es, middle.et = et;
            arms.push_back(Arm{{&one, &other}, middle, width / 2.0});
        }
    } else {
        return std::nullopt;
    }
    const XLine& l1 = arms[0].middle;
    const XLine& l2 = arms[1].middle;
    const double crossingSine = l1.es * l2.et - l1.et * l2.es;
    if (std::fabs(crossingSine) < std::sin(kMinXAngle * pi / 180.0))
        return std::nullopt;
    // l1.point + a l1.dir = l2.point + b l2.dir
    const double a = ((l2.s - l1.s) * l2.et - (l2.t - l1.t) * l2.es) / crossingSine;
    const double cs = l1.s + a * l1.es, ct = l1.t + a * l1.et;
    if (!std::isfinite(cs) || !std::isfinite(ct))
        return std::nullopt;

    // Each side's crossings run each way from the centre.
    for (const XLine& line : found) {
        int before = 0, after = 0;
        for (size_t k : line.members)
            ((crossings[k].s - cs) * line.es + (crossings[k].t - ct) * line.et < 0 ? before : after) += 1;
        if (before < kMinArmCrossings || after < kMinArmCrossings)
            return std::nullopt;
    }
    // How far the edges or arms are seen each way from the centre: the X spans the four-sided
    // figure between those ends, and what lies beyond (a plate larger than its pattern, a mark
    // painted on a larger surface) is no part of it.
    std::array<std::array<double, 2>, 2> ends{};  // [arm][before, after], along its middle
    for (size_t k = 0; k < 2; ++k)
        for (const XLine* side : arms[k].sides)
            if (side)
                for (size_t m : side->members) {
                    const double along = (crossings[m].s - cs) * arms[k].middle.es + (crossings[m].t - ct) * arms[k].middle.et;
                    ends[k][0] = std::min(ends[k][0], along);
                    ends[k][1] = std::max(ends[k][1], along);
                }
    if (!(ends[0][0] < 0 && ends[0][1] > 0 && ends[1][0] < 0 && ends[1][1] > 0))
        return std::nullopt;
    // p = centre + a e1 + b e2 lies within the figure when |a| and |b| over the ends their signs
    // point to add up to 1 at most.
    const auto within = [&](double ps, double pt) {
        const double ds = ps - cs, dt = pt - ct;
        const double a = (ds * l2.et - dt * l2.es) / crossingSine;
        const double b = (dt * l1.es - ds * l1.et) / crossingSine;
        return std::fabs(a) / std::fabs(ends[0][a < 0 ? 0 : 1]) + std::fabs(b) / std::fabs(ends[1][b < 0 ? 0 : 1]) <= 1.0;
    };

    // The pattern about the centre: two edges part it into four, the parts above and below of
    // one kind and those beside them of the other; two arms leave four parts of the kind the
    // arms are not. Points near an edge or within an arm's reach of its sides are not counted.
    const bool edges = found.size() == 2;
    const double margin = std::max(2.0 * step, 0.01);
    std::array<int, 4> points{}, brightIn{};
    int armPoints = 0, armBright = 0;
    for (std::span<const Sample> row : rows)
        for (const Sample& sample : row) {
            if (!sample.kept || !within(sample.s, sample.t))
                continue;
            const double d1 = l1.Across(sample.s, sample.t), d2 = l2.Across(sample.s, sample.t);
            if (!edges && (std::fabs(d1) <= arms[0].halfWidth / 2 || std::fabs(d2) <= arms[1].halfWidth / 2)) {
                ++armPoints;
                armBright += sample.bright ? 1 : 0;
                continue;
            }
            if (std::fabs(d1) < arms[0].halfWidth + margin || std::fabs(d2) < arms[1].halfWidth + margin)
                continue;
            const size_t part = (d1 > 0 ? 1 : 0) + (d2 > 0 ? 2 : 0);
            ++points[part];
            brightIn[part] += sample.bright ? 1 : 0;
        }
    const auto mostly = [&](int count, int ofBright, bool brightKind) {
        return count >= kQuadrantPoints &&
               static_cast<float>(brightKind ? ofBright : count - ofBright) >= kQuadrantShare * static_cast<float>(count);
    };
    const auto pattern = [&](bool firstBright) {
        // Parts 0 and 3 lie opposite each other, as do 1 and 2.
        const bool other = edges ? !firstBright : firstBright;
        return mostly(points[0], brightIn[0], firstBright) && mostly(points[3], brightIn[3], firstBright) &&
               mostly(points[1], brightIn[1], other) && mostly(points[2], brightIn[2], other) &&
               (edges || mostly(armPoints, armBright, !firstBright));
    };
    if (!pattern(true) && !pattern(false))
        return std::nullopt;

    // How far each side may lie from its fit at the centre: the true side is a straight line
    // through every crossing's gap (its points' scatter added), so across the fit it lies within
    // the gap's width across plus kEdgeTurn of its length along. An arm's middle lies within the
    // mean of its sides' reaches; the centre moves with the two middles.
    // A crossing as near another arm's side as its own (about the centre, where the sides
    // meet) may belong to either and bounds neither.
    const auto sideReach = [&](const XLine& line, const Arm& arm) {
        std::vector<Crossing> frame;
        for (size_t k : line.members) {
            const XCrossing& x = crossings[k];
            bool shared = false;
            for (const XLine& other : found)
                shared = shared || (&other != arm.sides[0] && &other != arm.sides[1] &&
                                    std::fabs(other.Across(x.s, x.t)) <= 2.0 * band);
            if (shared)
                continue;
            const double along = (x.s - cs) * line.es + (x.t - ct) * line.et;
            const double acrossFit = line.Across(x.s, x.t);
            const double hAlong = std::fabs(x.hs * line.es + x.ht * line.et);
            const double hAcross = std::fabs(line.Across(line.s + x.hs, line.t + x.ht));
            Crossing c;
            c.x = static_cast<float>(along);
            c.z = static_cast<float>(acrossFit);
            c.reach = static_cast<float>(hAcross + kEdgeTurn * hAlong);
            frame.push_back(c);
        }
        const auto u = [](const Crossing& c) { return double{c.x}; };
        const auto v = [](const Crossing& c) { return double{c.z}; };
        return EdgeReach(frame, u, v, 0.0, 0.0);
    };
    std::array<double, 2> armReach{};
    for (size_t k = 0; k < 2; ++k) {
        const Arm& arm = arms[k];
        armReach[k] = arm.sides[1] ? (sideReach(*arm.sides[0], arm) + sideReach(*arm.sides[1], arm)) / 2.0
                                   : sideReach(*arm.sides[0], arm);
    }
    // Middles moved across by e1 and e2 (their Across() grows by e) move the crossing by the
    // shift that solves both.
    double reach = 0.0;
    for (const double e1 : {-armReach[0], armReach[0]})
        for (const double e2 : {-armReach[1], armReach[1]}) {
            // Across(p) = (p - point) x dir: a shift (ds, dt) changes it by ds et - dt es.
            const double det = l1.et * (-l2.es) - (-l1.es) * l2.et;
            const double ds = (e1 * (-l2.es) - (-l1.es) * e2) / det;
            const double dt = (l1.et * e2 - l2.et * e1) / det;
            reach = std::max(reach, std::hypot(ds, dt));
        }
    if (!std::isfinite(reach) || !(reach <= kCentreTolerance))
        return std::nullopt;

    TargetCentre centre;
    centre.x = static_cast<float>(origin.x + cs * across.x + ct * up.x);
    centre.y = static_cast<float>(origin.y + cs * across.y + ct * up.y);
    centre.z = static_cast<float>(origin.z + cs * across.z + ct * up.z);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z))
        return std::nullopt;
    for (const XLine& line : found)
        for (size_t k : line.members) {
            centre.edgePoints.push_back(crossings[k].dark);
            centre.edgePoints.push_back(crossings[k].bright);
        }
    std::sort(centre.edgePoints.begin(), centre.edgePoints.end());
    centre.edgePoints.erase(std::unique(centre.edgePoints.begin(), centre.edgePoints.end()), centre.edgePoints.end());
    return centre;
}

template <class Point, class Access>
bool BasicTargetFinder<Point, Access>::FitPlane(const std::vector<uint32_t>& points, std::array<double, 3>& plane) const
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

}  // namespace pollenar

