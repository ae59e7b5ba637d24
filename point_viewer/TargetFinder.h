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
// - a target whose two edges both cross the lines (an X): on the 21 scan lines about the pick
//   the two places where the SNR rises above the level halfway between the target's dark and
//   bright parts, out of the dark band the line's matched point lies in, are found, one straight
//   line is fitted through each edge in the x-z plane, and the centre is their crossing on the
//   plane of the target's edges.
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
    static constexpr int kLines = 21;
    static constexpr int kMiddle = 10;
    static constexpr uint32_t kForwardLineSearch = 8000;
    static constexpr uint32_t kBackwardLineSearch = 2000;
    static constexpr float kSameLine = 0.001f;  // degrees of elevation
    static constexpr int kMatchSteps = 10;
    static constexpr float kMatchAccept = 0.06f, kMatchStep = 0.05f;
    static constexpr uint32_t kEdgeSearch = 50;
    static constexpr float kEdgeDepth = 0.05f;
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
    // - an X: at least kMinEdgeLines lines with both edges, each edge within kEdgeFitTolerance
    //   of its fitted line, and the crossing within the edges' span.
    static constexpr int kMinEdgeLines = 5;
    static constexpr float kEdgeFitTolerance = 0.02f;  // metres
    // A target is a flat plate: its points lie within kPlaneTolerance of the plane fitted through
    // them (the range noise of a return is a few millimetres).
    static constexpr float kPlaneTolerance = 0.02f;     // metres
    // - of an X's band between the edges, at least this share are the plane's dark points, and
    //   no gap between them is wider than kBandGap of the line's own point spacing.
    static constexpr float kBandShare = 0.8f;
    static constexpr float kBandGap = 3.0f;
    // - an X is crossed by at least kMinXLines of the lines examined, and of the kXOutside points
    //   beyond each edge's bright pair at least kBrightShare are the plane's bright ones;
    static constexpr int kMinXLines = 14;
    static constexpr uint32_t kXOutside = 5;
    static constexpr float kBrightShare = 0.9f;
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

    // The fitted centre, the edge points recoloured; nothing (and nothing changed) when a line
    // cannot be bounded or matched, or the fit is degenerate.
    std::optional<TargetCentre> Find();

    bool FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const;
    bool FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end, uint32_t& match) const;
    bool MeasureTargetLevels(const std::array<uint32_t, kLines>& matches, float& outer, float& inner) const;
    // The edges of the dark band about matched entry m, each as the first of two bright entries
    // beyond it on m's line: edge1 forward, edge2 backward; 0 where there is none (a matched
    // point that is itself bright lies in no band).
    void FindTargetEdges(uint32_t m, float levelA, float levelB, uint32_t& edge1, uint32_t& edge2) const;
    // The two edges fitted (x = c + d z each, through the crossings) and their crossing; `fit`
    // gets what the centre's tolerance needs. The centre's y is the crossings' mean depth.
    struct XEdges {
        double d1 = 0, d2 = 0;          // the edges' slopes
        double reach1 = 0, reach2 = 0;  // how far across each true edge may lie from its fit at the centre
    };
    std::optional<TargetCentre> FitTargetCenter(const std::array<uint32_t, kLines>& matches,
                                                const std::array<uint32_t, kLines>& edges1,
                                                const std::array<uint32_t, kLines>& edges2, float mid,
                                                XEdges& fit) const;

    // The four-quadrant plate's centre; `quadrants` tells whether the pick lies on such a plate
    // (when it does, nothing else is tried).
    std::optional<TargetCentre> FindQuadrantCentre(bool& quadrants) const;

    // Whether the edges found are an X target's: both edges and the dark band between them lie on
    // one plane, the band holds that plane's dark points without a gap (a shadow on a wall has
    // its edges on one plane but no points of it between them; a box's edge has two planes), and
    // the narrowest line lies where the fitted edges cross.
    bool IsXTarget(const std::array<uint32_t, kLines>& edges1, const std::array<uint32_t, kLines>& edges2,
                   float mid, std::array<double, 3>& plane) const;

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
    // The crossing of the edge that rises to bright entry `edge` on matched entry m's line:
    // halfway between it and the last dark entry at m's depth before it (m, the furthest).
    Crossing EdgeCrossing(uint32_t m, uint32_t edge, float mid) const
    {
        const float y0 = At(m).y;
        uint32_t dark = m;
        if (edge > m) {
            for (uint32_t j = edge - 1; j > m; --j)
                if (std::fabs(y0 - At(j).y) <= kEdgeDepth && At(j).snr < mid) {
                    dark = j;
                    break;
                }
        } else {
            for (uint32_t j = edge + 1; j < m; ++j)
                if (std::fabs(y0 - At(j).y) <= kEdgeDepth && At(j).snr < mid) {
                    dark = j;
                    break;
                }
        }
        return Between(dark, edge, true);
    }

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
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::FindQuadrantCentre(bool& quadrants) const
{
    quadrants = false;
    std::vector<PlateLine> lines;
    uint32_t start = 0, end = 0;
    if (!FindScanLineBounds(k_, start, end))
        return std::nullopt;
    // The line's stretch of plate about its matched point, and the entry in its middle.
    std::vector<float> levels;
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
    bool cutBefore = true, cutAfter = true;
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
    bool quadrants = false;
    if (std::optional<TargetCentre> centre = FindQuadrantCentre(quadrants)) {
        for (uint32_t e : centre->edgePoints)
            Access::Paint(*table_[e], EdgeColour());
        return centre;
    }
    if (quadrants)
        return std::nullopt;
    std::array<uint32_t, kLines> start{}, end{};
    if (!FindScanLineBounds(k_, start[kMiddle], end[kMiddle]))
        return std::nullopt;
    for (int i = kMiddle - 1; i >= 0; --i)
        if (start[i + 1] < 2 || !FindScanLineBounds(start[i + 1] - 2, start[i], end[i]))
            return std::nullopt;
    for (int i = kMiddle + 1; i < kLines; ++i)
        if (!FindScanLineBounds(end[i - 1] + 2, start[i], end[i]))
            return std::nullopt;

    const Point& picked = At(k_);
    std::array<uint32_t, kLines> match{};
    bool matched = true;
    for (int i = 0; i < kLines; ++i)
        matched = FindMatchingPointInLine(picked, start[i], end[i], match[i]) && matched;
    if (!matched)
        return std::nullopt;

    float outer = 0.0f, inner = 0.0f;
    if (!MeasureTargetLevels(match, outer, inner))
        return std::nullopt;
    const float high = std::max(outer, inner), low = std::min(outer, inner);
    if (!(high > 0.0f) || !(high >= kTargetContrast * std::max(low, 0.0f)))
        return std::nullopt;  // one level about the pick: no target's contrast
    const float mid = (outer + inner) / 2.0f;
    std::array<uint32_t, kLines> edge1{}, edge2{};
    for (int i = 0; i < kLines; ++i)
        FindTargetEdges(match[i], outer, inner, edge1[i], edge2[i]);
    // The edges' lines, checked to be an X's, and the centre on the target's plane when the
    // crossings bound it closely enough.
    XEdges fit;
    std::optional<TargetCentre> centre = FitTargetCenter(match, edge1, edge2, mid, fit);
    std::array<double, 3> plane{};
    if (!centre || !IsXTarget(edge1, edge2, mid, plane))
        return std::nullopt;
    centre->y = static_cast<float>(plane[0] + plane[1] * centre->x + plane[2] * centre->z);
    // Edges shifted across by e1 and e2 (x = c + d z + e) move their crossing up by
    // (e2 - e1) / (d1 - d2) and across by e1 + d1 times that.
    const double reach = CentreReach(fit.reach1, fit.reach2, plane, [&](double e1, double e2) {
        const double dz = (e2 - e1) / (fit.d1 - fit.d2);
        return std::pair{e1 + fit.d1 * dz, dz};
    });
    if (!std::isfinite(centre->y) || !(reach <= kCentreTolerance))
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
bool BasicTargetFinder<Point, Access>::MeasureTargetLevels(const std::array<uint32_t, kLines>& matches, float& outer, float& inner) const
{
    if (k_ < 6 || k_ + 6 >= Size())
        return false;
    float sum = 0.0f;
    for (uint32_t d : {4u, 5u, 6u})
        sum += At(k_ - d).snr + At(k_ + d).snr;
    inner = sum / 6.0f;
    sum = 0.0f;
    for (int d : {2, 3, 4})
        sum += At(matches[static_cast<size_t>(kMiddle - d)]).snr + At(matches[static_cast<size_t>(kMiddle + d)]).snr;
    outer = sum / 6.0f;
    return true;
}

template <class Point, class Access>
void BasicTargetFinder<Point, Access>::FindTargetEdges(uint32_t m, float levelA, float levelB, uint32_t& edge1, uint32_t& edge2) const
{
    edge1 = edge2 = 0;
    const float mid = (levelA + levelB) / 2.0f;
    const float y0 = At(m).y;
    // The SNR rises at an edge only out of the dark: a matched point that is already bright lies
    // beside the band (or where it closes, at the crossing), and two bright points found there
    // would be no edge at all.
    if (!(At(m).snr < mid))
        return;
    const auto onLine = [&](uint32_t i) { return std::fabs(LineAngle(i) - LineAngle(m)) <= kSameLine; };
    bool forward = false;
    for (uint32_t i = m; i < m + kEdgeSearch && i + 1 < Size() && onLine(i + 1); ++i) {
        const Point& p = At(i);
        const Point& q = At(i + 1);
        if (std::fabs(y0 - p.y) <= kEdgeDepth && p.snr > mid && std::fabs(y0 - q.y) <= kEdgeDepth && q.snr > mid) {
            edge1 = i;
            forward = true;
            break;
        }
    }
    if (!forward || m < kEdgeSearch)
        return;
    for (uint32_t i = m; i > m - kEdgeSearch && i >= 1 && onLine(i - 1); --i) {
        const Point& p = At(i);
        const Point& q = At(i - 1);
        if (std::fabs(y0 - p.y) < kEdgeDepth && p.snr > mid && std::fabs(y0 - q.y) < kEdgeDepth && q.snr > mid) {
            edge2 = i;
            return;
        }
    }
}

template <class Point, class Access>
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::FitTargetCenter(const std::array<uint32_t, kLines>& matches,
                                                                              const std::array<uint32_t, kLines>& edges1,
                                                                              const std::array<uint32_t, kLines>& edges2,
                                                                              float mid, XEdges& fit) const
{
    // Each line's two crossings, left and right; the narrowest line is where the band closes.
    std::array<Crossing, kLines> left{}, right{};
    std::array<bool, kLines> both{};
    float ySum = 0.0f;
    int lines = 0;
    int narrowest = -1;
    float narrowestWidth = 99999.0f;
    for (size_t i = 0; i < kLines; ++i) {
        const uint32_t e1 = edges1[i], e2 = edges2[i];
        if (e1 == 0 || e2 == 0)
            continue;
        Crossing c1 = EdgeCrossing(matches[i], e1, mid), c2 = EdgeCrossing(matches[i], e2, mid);
        if (c2.x < c1.x)
            std::swap(c1, c2);
        left[i] = c1;
        right[i] = c2;
        both[i] = true;
        ySum += c1.y + c2.y;
        ++lines;
        const float width = c2.x - c1.x;
        if (width < narrowestWidth) {
            narrowestWidth = width;
            narrowest = static_cast<int>(i);
        }
    }
    // Too few lines with both edges for an X (none: no depth to put the centre at either).
    if (lines < kMinEdgeLines)
        return std::nullopt;

    // Edge 1: the left crossings before the narrowest line and the right ones after it; edge 2
    // the others. x = c + d z through each: the lines are at known heights, and it is across
    // them that a crossing may be off.
    std::vector<Crossing> line1, line2;
    TargetCentre centre;
    for (int i = 0; i < kLines; ++i) {
        const size_t n = static_cast<size_t>(i);
        if (i == narrowest || !both[n])
            continue;
        line1.push_back(i < narrowest ? left[n] : right[n]);
        line2.push_back(i < narrowest ? right[n] : left[n]);
    }
    for (const auto* edge : {&line1, &line2})
        for (const Crossing& c : *edge)
            centre.edgePoints.push_back(c.b);  // the bright entry beyond the edge
    const auto crossingX = [](const Crossing& p) { return double{p.x}; };
    const auto crossingZ = [](const Crossing& p) { return double{p.z}; };
    double c1 = 0, d1 = 0, c2 = 0, d2 = 0;
    if (!FitEdge(line1, crossingZ, crossingX, c1, d1) || !FitEdge(line2, crossingZ, crossingX, c2, d2) ||
        std::fabs(d1 - d2) < 1e-6)
        return std::nullopt;  // parallel or undetermined edges cross nowhere
    const double z = (c2 - c1) / (d1 - d2);
    centre.x = static_cast<float>(c1 + d1 * z);
    centre.z = static_cast<float>(z);
    centre.y = ySum / static_cast<float>(2 * lines);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.z) || !std::isfinite(centre.y))
        return std::nullopt;
    // Two straight edges: every crossing near its line (distance across the line x = c + d z).
    const auto straight = [&](const std::vector<Crossing>& edge, double c, double d) {
        const double norm = std::sqrt(1.0 + d * d);
        for (const Crossing& p : edge)
            if (std::fabs(p.x - (c + d * p.z)) / norm > kEdgeFitTolerance)
                return false;
        return true;
    };
    if (!straight(line1, c1, d1) || !straight(line2, c2, d2))
        return std::nullopt;
    // Crossing where the edges are, not far beyond them.
    bool below = false, above = false;
    for (const auto* edge : {&line1, &line2})
        for (const Crossing& p : *edge) {
            below = below || p.z < centre.z;
            above = above || p.z > centre.z;
        }
    if (!below || !above)
        return std::nullopt;
    fit.d1 = d1;
    fit.d2 = d2;
    fit.reach1 = EdgeReach(line1, crossingZ, crossingX, z, centre.x);
    fit.reach2 = EdgeReach(line2, crossingZ, crossingX, z, centre.x);
    return centre;
}

template <class Point, class Access>
bool BasicTargetFinder<Point, Access>::IsXTarget(const std::array<uint32_t, kLines>& edges1,
                                                 const std::array<uint32_t, kLines>& edges2, float mid,
                                                 std::array<double, 3>& plane) const
{
    // The plane y = p0 + p1 x + p2 z through the edge points.
    std::vector<uint32_t> edgePoints;
    int lines = 0;
    for (int i = 0; i < kLines; ++i)
        if (edges1[static_cast<size_t>(i)] != 0 && edges2[static_cast<size_t>(i)] != 0) {
            ++lines;
            edgePoints.push_back(edges1[static_cast<size_t>(i)]);
            edgePoints.push_back(edges2[static_cast<size_t>(i)]);
        }
    // A target fills the lines examined about its centre: nearly every one crosses both edges.
    if (lines < kMinXLines)
        return false;
    if (!FitPlane(edgePoints, plane))
        return false;
    const auto onPlane = [&](uint32_t i) {
        const Point& p = At(i);
        return std::fabs(p.y - (plane[0] + plane[1] * p.x + plane[2] * p.z)) <= kPlaneTolerance;
    };
    for (uint32_t e : edgePoints)
        if (!onPlane(e))
            return false;
    size_t band = 0, darkBand = 0, outside = 0, brightOutside = 0;
    for (int i = 0; i < kLines; ++i) {
        const uint32_t e1 = edges1[static_cast<size_t>(i)], e2 = edges2[static_cast<size_t>(i)];
        if (e1 == 0 || e2 == 0)
            continue;
        const uint32_t first = std::min(e1, e2), last = std::max(e1, e2);
        // The line's own point spacing about the band.
        std::vector<float> steps;
        const uint32_t from = first > kXOutside ? first - kXOutside : 1;
        const uint32_t to = std::min(last + kXOutside, Size() - 1);
        for (uint32_t j = from; j < to; ++j)
            if (LineAngle(j) == LineAngle(j + 1))
                steps.push_back(std::fabs(At(j + 1).x - At(j).x));
        if (steps.empty())
            return false;
        std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
        const float spacing = steps[steps.size() / 2];
        // Between the edges, the plane's dark points without a gap: a shadow's edges on a wall
        // have the wall's points on their outsides only.
        float previous = At(first).x;
        for (uint32_t j = first + 1; j < last; ++j) {
            ++band;
            if (!onPlane(j) || !(At(j).snr < mid))
                continue;
            ++darkBand;
            if (std::fabs(At(j).x - previous) > kBandGap * spacing)
                return false;
            previous = At(j).x;
        }
        if (last > first + 1 && std::fabs(At(last).x - previous) > kBandGap * spacing)
            return false;
        // Beyond each edge's bright pair, the plane's bright points: a target's bright parts are
        // bright all over, where a plain surface's returns scatter about one level (and a pair
        // of them above the middle is soon found).
        const auto sameLine = [&](uint32_t j) { return std::fabs(LineAngle(j) - LineAngle(first)) <= kSameLine; };
        for (uint32_t n = 2; n < 2 + kXOutside; ++n) {
            if (first >= n && sameLine(first - n)) {
                ++outside;
                brightOutside += onPlane(first - n) && At(first - n).snr > mid ? 1 : 0;
            }
            if (last + n < Size() && sameLine(last + n)) {
                ++outside;
                brightOutside += onPlane(last + n) && At(last + n).snr > mid ? 1 : 0;
            }
        }
    }
    if (static_cast<float>(darkBand) < kBandShare * static_cast<float>(band))
        return false;
    return outside > 0 && static_cast<float>(brightOutside) >= kBrightShare * static_cast<float>(outside);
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

