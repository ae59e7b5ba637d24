#include "point_viewer/targets/QuadrantTargetFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace pollenar {

namespace {

// One search for a plate of quadrants on one plate, stage by stage; each stage says whether the
// plate can still be one, and what it found stays for the stages after it.
template <class Point, class Access>
class QuadrantSearch : private TargetGeometry {
    using Finder = BasicQuadrantTargetFinder<Point, Access>;
    using Plate = typename Finder::Plate;
    using PlateLine = typename Finder::PlateLine;

public:
    QuadrantSearch(const Plate& plate, const std::vector<PlateLine>& lines) : plate_(plate), lines_(lines) {}

    std::optional<TargetCentre> Run(bool cutBefore, bool cutAfter, bool& quadrants)
    {
        quadrants = false;
        if (lines_.size() < 5 || !SplitLevels() || !MedianStep() || !FindUpright())
            return std::nullopt;
        quadrants = true;
        if (!FindLevel() || !FitCentre())
            return std::nullopt;
        MeasureExtents(cutBefore, cutAfter);
        if (!OnOnePlane() || !CentreIsPlaced() || !CentredOnPlate() || !EdgesStraightAndSquare() ||
            !CheckerboardHolds())
            return std::nullopt;
        return centre_;
    }

private:
    static constexpr int kMinEdgeCrossings = Finder::kMinEdgeCrossings;
    static constexpr float kEdgeFitTolerance = Finder::kEdgeFitTolerance;
    static constexpr float kExtentTolerance = Finder::kExtentTolerance;
    static constexpr float kSquareness = Finder::kSquareness;
    static constexpr double kSquareTolerance = Finder::kSquareTolerance;
    static constexpr float kQuadrantBalance = Finder::kQuadrantBalance;

    const Point& At(uint32_t i) const { return plate_.At(i); }
    bool IsBright(uint32_t i) const { return At(i).amplitude > mid_; }
    bool NextToCrossing(const PlateLine& line, uint32_t i) const
    {
        return (i > line.first && IsBright(i - 1) != IsBright(i)) || (i < line.last && IsBright(i + 1) != IsBright(i));
    }
    // Halfway between two entries; `alongX` tells which way the edge between them is crossed
    // (true: along x, as a line crosses an upright edge; false: along z, between two lines).
    Crossing Between(uint32_t a, uint32_t b, bool alongX) const
    {
        const Point& p = At(a);
        const Point& q = At(b);
        return {(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2, a, b, std::fabs(alongX ? q.x - p.x : q.z - p.z) / 2};
    }
    static double CrossingX(const Crossing& p) { return double{p.x}; }
    static double CrossingZ(const Crossing& p) { return double{p.z}; }

    bool SplitLevels();
    bool MedianStep();
    bool FindUpright();
    bool FindLevel();
    bool FitCentre();
    void MeasureExtents(bool cutBefore, bool cutAfter);
    bool OnOnePlane();
    bool CentreIsPlaced() const;
    bool CentredOnPlate() const;
    bool EdgesStraightAndSquare() const;
    bool CheckerboardHolds() const;

    const Plate& plate_;
    const std::vector<PlateLine>& lines_;
    float mid_ = 0, step_ = 0;
    std::vector<Crossing> upright_, level_;
    // x = a + b z through the upright crossings, z = c + d x through the level ones.
    double a_ = 0, b_ = 0, c_ = 0, d_ = 0;
    TargetCentre centre_;
    std::vector<uint32_t> plate_entries_;
    float left_ = 0.0f, right_ = 0.0f, down_ = 0.0f, up_ = 0.0f;
    bool leftCut_ = false, rightCut_ = false, upCut_ = false, downCut_ = false;
    std::array<double, 3> flat_{};
};

// Bright and dark: halfway between the plate's tenth and ninetieth percentile.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::SplitLevels()
{
    std::vector<float> levels;
    for (const PlateLine& line : lines_)
        for (uint32_t i = line.first; i <= line.last; ++i)
            levels.push_back(At(i).amplitude);
    std::sort(levels.begin(), levels.end());
    const float dark = levels[levels.size() / 10];
    const float bright = levels[levels.size() - 1 - levels.size() / 10];
    if (!(bright > 2.0f * dark) || !(bright > 0.0f))
        return false;  // no contrast: no plate of quadrants
    mid_ = (dark + bright) / 2.0f;
    return true;
}

// The plate's point spacing along its lines (the median step): a crossing is placed only between
// points that close together, never across a gap where returns are missing.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::MedianStep()
{
    std::vector<float> steps;
    for (const PlateLine& line : lines_)
        for (uint32_t i = line.first; i < line.last; ++i)
            steps.push_back(std::fabs(At(i + 1).x - At(i).x));
    if (steps.empty())
        return false;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    step_ = steps[steps.size() / 2];
    return true;
}

// Along the lines: a plate of quadrants is crossed once by each line.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::FindUpright()
{
    int once = 0, more = 0;
    for (const PlateLine& line : lines_) {
        std::vector<Crossing> found;
        for (uint32_t i = line.first; i < line.last; ++i)
            if (IsBright(i) != IsBright(i + 1) && std::fabs(At(i + 1).x - At(i).x) <= 2.0f * step_)
                found.push_back(Between(i, i + 1, true));
        if (found.size() == 1) {
            ++once;
            upright_.push_back(found.front());
        } else if (found.size() > 1) {
            ++more;
        }
    }
    return once >= kMinEdgeCrossings && once >= 3 * more;
}

// Between neighbouring lines: the same scan angle changes from bright to dark or back, away from
// the upright edge.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::FindLevel()
{
    for (size_t l = 0; l + 1 < lines_.size(); ++l) {
        const PlateLine& upper = lines_[l];
        const PlateLine& lower = lines_[l + 1];
        std::vector<std::pair<float, uint32_t>> byAngle;
        for (uint32_t i = lower.first; i <= lower.last; ++i)
            byAngle.emplace_back(plate_.ScanAngle(i), i);
        std::sort(byAngle.begin(), byAngle.end());
        for (uint32_t i = upper.first; i <= upper.last; ++i) {
            if (NextToCrossing(upper, i))
                continue;
            const float a = plate_.ScanAngle(i);
            auto at = std::lower_bound(byAngle.begin(), byAngle.end(), std::make_pair(a, uint32_t{0}));
            if (at == byAngle.end() || (at != byAngle.begin() && a - std::prev(at)->first < at->first - a))
                at = std::prev(at);
            const uint32_t j = at->second;
            // The point below this one, not the nearest of a line that grazes the plate's rim.
            if (NextToCrossing(lower, j) || !plate_.OnePlate(i, j) || IsBright(i) == IsBright(j) ||
                std::fabs(At(i).x - At(j).x) > step_)
                continue;
            level_.push_back(Between(i, j, false));
        }
    }
    return static_cast<int>(level_.size()) >= kMinEdgeCrossings;
}

// The centre where the two fitted edges cross, with the entries of every crossing they hold.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::FitCentre()
{
    if (!FitEdge(upright_, CrossingZ, CrossingX, a_, b_) || !FitEdge(level_, CrossingX, CrossingZ, c_, d_) ||
        std::fabs(1.0 - b_ * d_) < 1e-6)
        return false;
    const double x = (a_ + b_ * c_) / (1.0 - b_ * d_);
    centre_.x = static_cast<float>(x);
    centre_.z = static_cast<float>(c_ + d_ * x);
    for (const auto* edge : {&upright_, &level_})
        for (const Crossing& p : *edge) {
            centre_.edgePoints.push_back(p.a);
            centre_.edgePoints.push_back(p.b);
        }
    std::sort(centre_.edgePoints.begin(), centre_.edgePoints.end());
    centre_.edgePoints.erase(std::unique(centre_.edgePoints.begin(), centre_.edgePoints.end()), centre_.edgePoints.end());
    return std::isfinite(centre_.x) && std::isfinite(centre_.z);
}

// How far the plate reaches each way from the centre, and which of those sides the scan cuts.
template <class Point, class Access>
void QuadrantSearch<Point, Access>::MeasureExtents(bool cutBefore, bool cutAfter)
{
    for (const PlateLine& line : lines_)
        for (uint32_t i = line.first; i <= line.last; ++i) {
            plate_entries_.push_back(i);
            const bool end = line.cut && (i == line.first || i == line.last);
            if (centre_.x - At(i).x >= left_) {
                left_ = centre_.x - At(i).x;
                leftCut_ = end;
            }
            if (At(i).x - centre_.x >= right_) {
                right_ = At(i).x - centre_.x;
                rightCut_ = end;
            }
            down_ = std::max(down_, centre_.z - At(i).z);
            up_ = std::max(up_, At(i).z - centre_.z);
        }
    // The first and last lines' sides: which of them is up.
    const bool firstUp = At(lines_.front().match).z > At(lines_.back().match).z;
    upCut_ = firstUp ? cutBefore : cutAfter;
    downCut_ = firstUp ? cutAfter : cutBefore;
}

// What a plate of quadrants is, checked about the centre found; anything else is refused:
// - one flat plate (a box's edge has two faces): nearly all its points on one plane, whose depth
//   at the centre is the centre's;
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::OnOnePlane()
{
    if (!plate_.FitPlane(plate_entries_, flat_))
        return false;
    size_t offPlane = 0;
    for (uint32_t i : plate_entries_)
        offPlane +=
            std::fabs(At(i).y - (flat_[0] + flat_[1] * At(i).x + flat_[2] * At(i).z)) > Plate::kPlaneTolerance ? 1 : 0;
    if (static_cast<float>(offPlane) > Plate::kOffPlaneShare * static_cast<float>(plate_entries_.size()))
        return false;
    centre_.y = static_cast<float>(flat_[0] + flat_[1] * centre_.x + flat_[2] * centre_.z);
    return true;
}

// - the scan dense enough about the edges: the upright edge shifted across by e1 and the level
//   one up by e2 move the crossing by ((e1 + b e2), (d e1 + e2)) / (1 - b d).
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::CentreIsPlaced() const
{
    const double a = a_, b = b_, c = c_, d = d_;
    const double uncertainty = CentreReach(EdgeReach(upright_, CrossingZ, CrossingX, centre_.z, a + b * centre_.z),
                                           EdgeReach(level_, CrossingX, CrossingZ, centre_.x, c + d * centre_.x), flat_,
                                           [&](double e1, double e2) {
                                               return std::pair{(e1 + b * e2) / (1.0 - b * d), (d * e1 + e2) / (1.0 - b * d)};
                                           });
    return uncertainty <= kCentreTolerance;
}

// - the pattern centred on its plate: the plate reaches as far each way from the centre, across
//   and up, and is as wide as it is high (a plate cut by the scan's edge, or a centre off its
//   plate, fails); a side the scan cuts reaches at least as far as the other (nothing is known
//   beyond);
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::CentredOnPlate() const
{
    const float evenness = std::max(kExtentTolerance, 2.0f * step_);
    const auto even = [&](float one, bool oneCut, float other, bool otherCut) {
        if (oneCut && otherCut)
            return true;
        if (oneCut)
            return one >= other - evenness;
        if (otherCut)
            return other >= one - evenness;
        return std::fabs(one - other) <= evenness;
    };
    if (!even(left_, leftCut_, right_, rightCut_) || !even(up_, upCut_, down_, downCut_))
        return false;
    return leftCut_ || rightCut_ || upCut_ || downCut_ ||
           !(std::fabs((left_ + right_) - (up_ + down_)) > evenness + kSquareness * (up_ + down_));
}

// - two straight edges, square to each other, each crossing near its fitted line;
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::EdgesStraightAndSquare() const
{
    const double a = a_, b = b_, c = c_, d = d_;
    const double across = std::fabs(b + d) / std::sqrt((1.0 + b * b) * (1.0 + d * d));
    if (across > kSquareTolerance)
        return false;
    const auto straight = [&](const std::vector<Crossing>& edge, auto off, float limit) {
        double sum = 0.0;
        for (const Crossing& p : edge)
            sum += off(p) * off(p);
        return std::sqrt(sum / static_cast<double>(edge.size())) <= limit;
    };
    return straight(upright_, [&](const Crossing& p) { return (p.x - (a + b * p.z)) / std::sqrt(1.0 + b * b); },
                    std::max(kEdgeFitTolerance / 2.0f, step_)) &&
           straight(level_, [&](const Crossing& p) { return (p.z - (c + d * p.x)) / std::sqrt(1.0 + d * d); },
                    kEdgeFitTolerance / 2.0f);
}

// - the checkerboard about the centre: in each quadrant, away from the edges, the points are
//   nearly all of its kind, and the four quadrants hold alike many points.
template <class Point, class Access>
bool QuadrantSearch<Point, Access>::CheckerboardHolds() const
{
    const float reach = std::min({left_, right_, up_, down_});
    std::array<int, 4> points{}, brightIn{};  // upper right, upper left, lower left, lower right
    for (uint32_t i : plate_entries_) {
        const float dx = At(i).x - centre_.x, dz = At(i).z - centre_.z;
        if (std::fabs(dx) > reach || std::fabs(dz) > reach || std::fabs(dx) < reach / 4 || std::fabs(dz) < reach / 4)
            continue;
        const size_t q = dz > 0 ? (dx > 0 ? 0 : 1) : (dx > 0 ? 3 : 2);
        ++points[q];
        brightIn[q] += IsBright(i) ? 1 : 0;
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
        return false;
    const auto [fewest, most] = std::minmax_element(points.begin(), points.end());
    return static_cast<float>(*fewest) >= kQuadrantBalance * static_cast<float>(*most);
}

}  // namespace

template <class Point, class Access>
std::optional<TargetCentre> BasicQuadrantTargetFinder<Point, Access>::Find(const std::vector<PlateLine>& lines,
                                                                         bool cutBefore, bool cutAfter,
                                                                         bool& quadrants) const
{
    return QuadrantSearch<Point, Access>(plate_, lines).Run(cutBefore, cutAfter, quadrants);
}

// The point viewer's records.
template class BasicQuadrantTargetFinder<ProcessedPoint>;

}  // namespace pollenar
