#include "point_viewer/QuadrantTargetFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace pollenar {

template <class Point, class Access>
std::optional<TargetCentre> BasicQuadrantTargetFinder<Point, Access>::Find(const std::vector<PlateLine>& lines,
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
            byAngle.emplace_back(plate_.ScanAngle(i), i);
        std::sort(byAngle.begin(), byAngle.end());
        for (uint32_t i = upper.first; i <= upper.last; ++i) {
            if (nextToCrossing(upper, i))
                continue;
            const float a = plate_.ScanAngle(i);
            auto at = std::lower_bound(byAngle.begin(), byAngle.end(), std::make_pair(a, uint32_t{0}));
            if (at == byAngle.end() || (at != byAngle.begin() && a - std::prev(at)->first < at->first - a))
                at = std::prev(at);
            const uint32_t j = at->second;
            // The point below this one, not the nearest of a line that grazes the plate's rim.
            if (nextToCrossing(lower, j) || !plate_.OnePlate(i, j) || isBright(i) == isBright(j) ||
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
    if (!plate_.FitPlane(plate, flat))
        return std::nullopt;
    size_t offPlane = 0;
    for (uint32_t i : plate)
        offPlane +=
            std::fabs(At(i).y - (flat[0] + flat[1] * At(i).x + flat[2] * At(i).z)) > Plate::kPlaneTolerance ? 1 : 0;
    if (static_cast<float>(offPlane) > Plate::kOffPlaneShare * static_cast<float>(plate.size()))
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

// The point viewer's records.
template class BasicQuadrantTargetFinder<ProcessedPoint>;

}  // namespace pollenar
