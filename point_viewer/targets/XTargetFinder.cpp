#include "point_viewer/targets/XTargetFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace pollenar {

namespace {

struct V3 {
    double x = 0, y = 0, z = 0;
};

// A plate point in the plate's own coordinates: s across, t up.
struct Sample {
    double s = 0, t = 0;
    uint32_t entry = 0;
    bool kept = false, bright = false;
};

struct XCrossing {
    double s = 0, t = 0;    // halfway
    double hs = 0, ht = 0;  // from there to the bright one
    uint32_t dark = 0, bright = 0;
};

struct XLine {
    double s = 0, t = 0;    // a point on it
    double es = 1, et = 0;  // its direction
    std::vector<size_t> members;
    double Across(double ps, double pt) const { return (ps - s) * et - (pt - t) * es; }
};

struct Arm {
    const XLine* sides[2] = {nullptr, nullptr};
    XLine middle;  // halfway between its sides; an edge's own line
    double halfWidth = 0;
};

// The best window of crossings' distances so far, over all directions tried.
struct Window {
    size_t count = 0;
    double angle = 0, rho = 0;
};

// One search for an X on one plate, stage by stage; each stage says whether the plate can still
// hold an X, and what it found stays for the stages after it.
template <class Point, class Access>
class XSearch : private TargetGeometry {
    using Finder = BasicXTargetFinder<Point, Access>;
    using Plate = typename Finder::Plate;
    using PlateLine = typename Finder::PlateLine;

public:
    explicit XSearch(const Plate& plate) : plate_(plate) {}

    std::optional<TargetCentre> Run(const std::vector<PlateLine>& lines)
    {
        if (lines.size() < 5 || !FitPlate(lines) || !LayOnPlate(lines) || !SplitLevels() || !MedianStep() ||
            !FindCrossings() || !FindEdgeLines() || !PairArms() || !CrossArms() || !EdgesRunBothWays() ||
            !PatternHolds() || !CentreIsPlaced())
            return std::nullopt;
        return Centre();
    }

private:
    static constexpr int kMinArmCrossings = Finder::kMinArmCrossings;
    static constexpr double kMinXAngle = Finder::kMinXAngle;
    static constexpr double kParallel = Finder::kParallel;
    static constexpr double kMaxArmWidth = Finder::kMaxArmWidth;
    static constexpr float kXEdgeShare = Finder::kXEdgeShare;
    static constexpr int kMaxXLines = Finder::kMaxXLines;
    static constexpr double kEdgeTurn = Finder::kEdgeTurn;

    const Point& At(uint32_t i) const { return plate_.At(i); }
    double Off(uint32_t i) const
    {
        const Point& p = At(i);
        return std::fabs(p.y - (flat_[0] + flat_[1] * p.x + flat_[2] * p.z)) /
               std::sqrt(1.0 + flat_[1] * flat_[1] + flat_[2] * flat_[2]);
    }

    bool FitPlate(const std::vector<PlateLine>& lines);
    bool LayOnPlate(const std::vector<PlateLine>& lines);
    bool SplitLevels();
    bool MedianStep();
    bool FindCrossings();
    bool FindEdgeLines();
    void BestWindowAt(double angle, Window& best);
    void WalkSorted(double angle, Window& best);
    void FitLine(const std::vector<size_t>& members, XLine& line) const;
    bool TakeLine(const Window& best);
    bool PairArms();
    bool CrossArms();
    bool EdgesRunBothWays();
    bool Within(double ps, double pt) const;
    bool PatternHolds() const;
    double SideReach(const XLine& line, const Arm& arm) const;
    bool CentreIsPlaced() const;
    std::optional<TargetCentre> Centre() const;

    const Plate& plate_;
    std::array<double, 3> flat_{};
    // The plate's frame: n its normal (n . X = depth), `across` level on the plate and `up` on it.
    V3 n_, across_, up_, origin_;
    double depth_ = 0;
    // One array for all the lines (a plate holds tens of thousands of points, and the finder
    // runs on every pick), each line a span of it.
    std::vector<Sample> all_;
    std::vector<std::span<Sample>> rows_;
    std::vector<float> levels_;
    double step_ = 0;
    std::vector<XCrossing> crossings_;
    double band_ = 0;
    std::vector<bool> taken_;
    std::vector<XLine> found_;
    // The edge search's scratch, kept between directions.
    std::vector<double> rhos_, binned_;
    std::vector<uint32_t> binStart_, next_;
    std::vector<size_t> open_;
    std::vector<Arm> arms_;
    double crossingSine_ = 0, cs_ = 0, ct_ = 0;
    std::array<std::array<double, 2>, 2> ends_{};  // [arm][before, after], along its middle

    static constexpr double kPi = 3.14159265358979323846;
};

template <class Point, class Access>
bool XSearch<Point, Access>::FitPlate(const std::vector<PlateLine>& lines)
{
    // The plate's plane, fitted again without the points the first fit left off it (a glint in
    // front of the plate, a return from its rim).
    std::vector<uint32_t> plate;
    for (const PlateLine& line : lines)
        for (uint32_t i = line.first; i <= line.last; ++i)
            plate.push_back(i);
    if (!plate_.FitPlane(plate, flat_))
        return false;
    std::vector<uint32_t> kept;
    for (uint32_t i : plate)
        if (Off(i) <= Plate::kPlaneTolerance)
            kept.push_back(i);
    if (static_cast<float>(plate.size() - kept.size()) > Plate::kOffPlaneShare * static_cast<float>(plate.size()) ||
        !plate_.FitPlane(kept, flat_))
        return false;

    const double norm = std::sqrt(1.0 + flat_[1] * flat_[1] + flat_[2] * flat_[2]);
    n_ = {-flat_[1] / norm, 1.0 / norm, -flat_[2] / norm};
    depth_ = flat_[0] / norm;
    const double level = std::hypot(n_.x, n_.y);
    if (level < 0.1)
        return false;  // a plate lying flat has no up on it
    across_ = {n_.y / level, -n_.x / level, 0.0};
    up_ = {across_.y * n_.z, -across_.x * n_.z, across_.x * n_.y - across_.y * n_.x};
    V3 origin;
    for (uint32_t i : kept) {
        origin.x += At(i).x;
        origin.y += At(i).y;
        origin.z += At(i).z;
    }
    origin = {origin.x / static_cast<double>(kept.size()), origin.y / static_cast<double>(kept.size()),
              origin.z / static_cast<double>(kept.size())};
    const double lift = n_.x * origin.x + n_.y * origin.y + n_.z * origin.z - depth_;
    origin_ = {origin.x - lift * n_.x, origin.y - lift * n_.y, origin.z - lift * n_.z};
    all_.reserve(plate.size());
    levels_.reserve(plate.size());
    return true;
}

// Each point where its line of sight meets the plane: a return's range scatters along the line
// of sight, and carried straight across onto a turned plate it would move along it. A line of
// sight that meets the plane at a glancing angle is carried straight across.
template <class Point, class Access>
bool XSearch<Point, Access>::LayOnPlate(const std::vector<PlateLine>& lines)
{
    for (const PlateLine& line : lines) {
        for (uint32_t i = line.first; i <= line.last; ++i) {
            const Point& p = At(i);
            V3 q{p.x, p.y, p.z};
            const double range = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
            const double along = n_.x * q.x + n_.y * q.y + n_.z * q.z;
            if (range > 0.0 && std::fabs(along) >= 0.3 * range) {
                const double f = depth_ / along;
                q = {q.x * f, q.y * f, q.z * f};
            } else {
                const double d = along - depth_;
                q = {q.x - d * n_.x, q.y - d * n_.y, q.z - d * n_.z};
            }
            const V3 r{q.x - origin_.x, q.y - origin_.y, q.z - origin_.z};
            Sample sample{r.x * across_.x + r.y * across_.y + r.z * across_.z, r.x * up_.x + r.y * up_.y + r.z * up_.z,
                          i, Off(i) <= Plate::kPlaneTolerance && std::isfinite(p.amplitude), false};
            if (!std::isfinite(sample.s) || !std::isfinite(sample.t))
                return false;
            if (sample.kept)
                levels_.push_back(p.amplitude);
            all_.push_back(sample);
        }
    }
    for (size_t from = 0; const PlateLine& line : lines) {
        const size_t count = line.last - line.first + 1;
        rows_.emplace_back(all_.data() + from, count);
        from += count;
    }
    return levels_.size() >= 20;
}

// Bright and dark: the plate's amplitudes parted where the two parts' logarithms lie furthest
// apart for their sizes (an X's dark parts may be a few per cent of its plate, so no fixed
// percentile would find them), and the level halfway between the parts' means.
template <class Point, class Access>
bool XSearch<Point, Access>::SplitLevels()
{
    std::vector<float>& levels = levels_;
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
        return false;
    double darkSum = 0, brightSum = 0;
    for (size_t k = 0; k < total; ++k)
        (k < split ? darkSum : brightSum) += levels[k];
    const double dark = darkSum / static_cast<double>(split), bright = brightSum / static_cast<double>(total - split);
    if (!(bright > 0.0) || !(bright >= kTargetContrast * std::max(dark, 0.0)))
        return false;  // one level on the plate: no target's contrast
    const float mid = static_cast<float>((dark + bright) / 2.0);
    for (std::span<Sample> row : rows_)
        for (Sample& sample : row)
            sample.bright = At(sample.entry).amplitude > mid;
    return true;
}

// The point spacing along the lines on the plate (the median step).
template <class Point, class Access>
bool XSearch<Point, Access>::MedianStep()
{
    std::vector<double> steps;
    for (std::span<const Sample> row : rows_)
        for (size_t j = 0; j + 1 < row.size(); ++j)
            if (row[j].kept && row[j + 1].kept)
                steps.push_back(std::hypot(row[j + 1].s - row[j].s, row[j + 1].t - row[j].t));
    if (steps.size() < 20)
        return false;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
    step_ = steps[steps.size() / 2];
    return step_ > 0.0;
}

// The crossings: between two neighbours of a line, one bright and one dark, no further apart
// than two steps (never across a gap where returns are missing), neither of them the last of its
// line on the plate (where a return may hold some of the plate's rim).
template <class Point, class Access>
bool XSearch<Point, Access>::FindCrossings()
{
    for (std::span<const Sample> row : rows_)
        for (size_t j = 1; j + 2 < row.size(); ++j) {
            const Sample& a = row[j];
            const Sample& b = row[j + 1];
            if (!a.kept || !b.kept || a.bright == b.bright || std::hypot(b.s - a.s, b.t - a.t) > 2.0 * step_)
                continue;
            const Sample& lit = a.bright ? a : b;
            const Sample& unlit = a.bright ? b : a;
            crossings_.push_back({(a.s + b.s) / 2, (a.t + b.t) / 2, (lit.s - unlit.s) / 2, (lit.t - unlit.t) / 2,
                                  unlit.entry, lit.entry});
        }
    return crossings_.size() >= static_cast<size_t>(4 * kMinArmCrossings);
}

// The straight lines through the most crossings, one after the other: for each direction the
// crossings' distances from the origin across it, and the most of them within a band as wide as
// a crossing may lie off its edge; then a straight line fitted through those and the band taken
// again about it.
template <class Point, class Access>
bool XSearch<Point, Access>::FindEdgeLines()
{
    band_ = 0.5 * step_ + 0.001;
    taken_.assign(crossings_.size(), false);
    while (static_cast<int>(found_.size()) < kMaxXLines) {
        Window best;
        open_.clear();
        for (size_t k = 0; k < crossings_.size(); ++k)
            if (!taken_[k])
                open_.push_back(k);
        for (int degree = 0; degree < 180 && !open_.empty(); ++degree)
            BestWindowAt(degree * kPi / 180.0, best);
        if (best.count < static_cast<size_t>(2 * kMinArmCrossings) || !TakeLine(best))
            break;
    }
    size_t onLines = 0;
    for (const XLine& line : found_)
        onLines += line.members.size();
    // Crossings all over the plate: no clean pattern of edges.
    return static_cast<float>(onLines) >= kXEdgeShare * static_cast<float>(crossings_.size());
}

// For each direction the distances are laid out in bins two bands wide: a window of two bands
// that starts in bin b ends in bin b + 1 (b + 2 with rounding), so only where three bins together
// hold more than the best window so far are their distances sorted and the windows starting in b
// walked. The windows walked, and their order, are those of a walk over all the distances
// sorted; the rest could not have beaten the best.
template <class Point, class Access>
void XSearch<Point, Access>::BestWindowAt(double angle, Window& best)
{
    const double c = std::cos(angle), sn = std::sin(angle);
    const double width = 2.0 * band_;
    rhos_.clear();
    double least = std::numeric_limits<double>::infinity(), most = -least;
    for (size_t k : open_) {
        const double rho = crossings_[k].s * c + crossings_[k].t * sn;
        rhos_.push_back(rho);
        least = std::min(least, rho);
        most = std::max(most, rho);
    }
    const double span = (most - least) / width;
    if (rhos_.size() < 256 || !(span < 4.0 * static_cast<double>(rhos_.size()))) {
        // Too few, or spread too thin, for bins to pay.
        WalkSorted(angle, best);
        return;
    }
    const auto binOf = [&](double rho) { return static_cast<size_t>((rho - least) / width); };
    const size_t bins = binOf(most) + 1;
    binStart_.assign(bins + 3, 0);
    for (double rho : rhos_)
        ++binStart_[binOf(rho) + 1];
    for (size_t b = 0; b + 1 < binStart_.size(); ++b)
        binStart_[b + 1] += binStart_[b];
    binned_.resize(rhos_.size());
    next_.assign(binStart_.begin(), binStart_.end() - 1);
    for (double rho : rhos_)
        binned_[next_[binOf(rho)]++] = rho;
    for (size_t b = 0; b < bins; ++b) {
        const size_t from = binStart_[b], to = binStart_[std::min(b + 3, bins)];
        if (binStart_[b + 1] == from || to - from <= best.count)
            continue;
        // Sorting whole bins keeps each bin's distances within its own part.
        std::sort(binned_.begin() + static_cast<std::ptrdiff_t>(from), binned_.begin() + static_cast<std::ptrdiff_t>(to));
        for (size_t lo = from, hi = from; lo < binStart_[b + 1]; ++lo) {
            while (hi < to && binned_[hi] - binned_[lo] <= width)
                ++hi;
            if (hi - lo > best.count)
                best = {hi - lo, angle, (binned_[lo] + binned_[hi - 1]) / 2.0};
        }
    }
}

// Every distance sorted and walked.
template <class Point, class Access>
void XSearch<Point, Access>::WalkSorted(double angle, Window& best)
{
    const double width = 2.0 * band_;
    std::sort(rhos_.begin(), rhos_.end());
    for (size_t lo = 0, hi = 0; lo < rhos_.size(); ++lo) {
        while (hi < rhos_.size() && rhos_[hi] - rhos_[lo] <= width)
            ++hi;
        if (hi - lo > best.count)
            best = {hi - lo, angle, (rhos_[lo] + rhos_[hi - 1]) / 2.0};
    }
}

template <class Point, class Access>
void XSearch<Point, Access>::FitLine(const std::vector<size_t>& members, XLine& line) const
{
    double ms = 0, mt = 0;
    for (size_t k : members)
        ms += crossings_[k].s, mt += crossings_[k].t;
    ms /= static_cast<double>(members.size());
    mt /= static_cast<double>(members.size());
    double ss = 0, tt = 0, st = 0;
    for (size_t k : members) {
        const double a = crossings_[k].s - ms, b = crossings_[k].t - mt;
        ss += a * a, tt += b * b, st += a * b;
    }
    const double angle = 0.5 * std::atan2(2.0 * st, ss - tt);
    line.s = ms, line.t = mt, line.es = std::cos(angle), line.et = std::sin(angle);
}

// The line through the best window's crossings, fitted and its band taken again about the fit;
// false when too few crossings stay on it.
template <class Point, class Access>
bool XSearch<Point, Access>::TakeLine(const Window& best)
{
    XLine line;
    for (size_t k = 0; k < crossings_.size(); ++k)
        if (!taken_[k] &&
            std::fabs(crossings_[k].s * std::cos(best.angle) + crossings_[k].t * std::sin(best.angle) - best.rho) <= band_)
            line.members.push_back(k);
    for (int round = 0; round < 3 && line.members.size() >= 2; ++round) {
        FitLine(line.members, line);
        line.members.clear();
        for (size_t k = 0; k < crossings_.size(); ++k)
            if (!taken_[k] && std::fabs(line.Across(crossings_[k].s, crossings_[k].t)) <= band_)
                line.members.push_back(k);
    }
    if (line.members.size() < static_cast<size_t>(2 * kMinArmCrossings))
        return false;
    FitLine(line.members, line);
    for (size_t k : line.members)
        taken_[k] = true;
    found_.push_back(std::move(line));
    return true;
}

// Two edges, or two arms each between a pair of parallel sides.
template <class Point, class Access>
bool XSearch<Point, Access>::PairArms()
{
    const auto sine = [](const XLine& a, const XLine& b) { return std::fabs(a.es * b.et - a.et * b.es); };
    const double parallel = std::sin(kParallel * kPi / 180.0);
    if (found_.size() == 2) {
        arms_ = {Arm{{&found_[0], nullptr}, found_[0], 0.0}, Arm{{&found_[1], nullptr}, found_[1], 0.0}};
        return true;
    }
    if (found_.size() != 4)
        return false;
    size_t partner = 0;
    for (size_t j = 1; j < 4; ++j)
        if (sine(found_[0], found_[j]) < parallel)
            partner = partner == 0 ? j : 4;  // more than one partner: no pair of sides
    if (partner == 0 || partner == 4)
        return false;
    std::vector<size_t> rest;
    for (size_t j = 1; j < 4; ++j)
        if (j != partner)
            rest.push_back(j);
    for (const auto& [a, b] : {std::pair{size_t{0}, partner}, std::pair{rest[0], rest[1]}}) {
        const XLine& one = found_[a];
        const XLine& other = found_[b];
        if (sine(one, other) >= parallel)
            return false;
        // The middle: halfway between the sides, in their mean direction.
        const double sign = one.es * other.es + one.et * other.et < 0 ? -1.0 : 1.0;
        double es = one.es + sign * other.es, et = one.et + sign * other.et;
        const double length = std::hypot(es, et);
        es /= length, et /= length;
        const double width = std::fabs(one.Across(other.s, other.t));
        if (!(width <= kMaxArmWidth))
            return false;
        const double offset = one.Across(other.s, other.t) / 2.0;  // across one, towards other
        XLine middle;
        middle.s = one.s + offset * one.et;
        middle.t = one.t - offset * one.es;
        middle.es = es, middle.et = et;
        arms_.push_back(Arm{{&one, &other}, middle, width / 2.0});
    }
    return true;
}

// The centre: where the two middles cross, at kMinXAngle at least.
template <class Point, class Access>
bool XSearch<Point, Access>::CrossArms()
{
    const XLine& l1 = arms_[0].middle;
    const XLine& l2 = arms_[1].middle;
    crossingSine_ = l1.es * l2.et - l1.et * l2.es;
    if (std::fabs(crossingSine_) < std::sin(kMinXAngle * kPi / 180.0))
        return false;
    // l1.point + a l1.dir = l2.point + b l2.dir
    const double a = ((l2.s - l1.s) * l2.et - (l2.t - l1.t) * l2.es) / crossingSine_;
    cs_ = l1.s + a * l1.es, ct_ = l1.t + a * l1.et;
    return std::isfinite(cs_) && std::isfinite(ct_);
}

// Each side's crossings run each way from the centre. How far the edges or arms are seen each way
// from the centre: the X spans the four-sided figure between those ends, and what lies beyond (a
// plate larger than its pattern, a mark painted on a larger surface) is no part of it.
template <class Point, class Access>
bool XSearch<Point, Access>::EdgesRunBothWays()
{
    for (const XLine& line : found_) {
        int before = 0, after = 0;
        for (size_t k : line.members)
            ((crossings_[k].s - cs_) * line.es + (crossings_[k].t - ct_) * line.et < 0 ? before : after) += 1;
        if (before < kMinArmCrossings || after < kMinArmCrossings)
            return false;
    }
    for (size_t k = 0; k < 2; ++k)
        for (const XLine* side : arms_[k].sides)
            if (side)
                for (size_t m : side->members) {
                    const double along =
                        (crossings_[m].s - cs_) * arms_[k].middle.es + (crossings_[m].t - ct_) * arms_[k].middle.et;
                    ends_[k][0] = std::min(ends_[k][0], along);
                    ends_[k][1] = std::max(ends_[k][1], along);
                }
    return ends_[0][0] < 0 && ends_[0][1] > 0 && ends_[1][0] < 0 && ends_[1][1] > 0;
}

// p = centre + a e1 + b e2 lies within the figure when |a| and |b| over the ends their signs
// point to add up to 1 at most.
template <class Point, class Access>
bool XSearch<Point, Access>::Within(double ps, double pt) const
{
    const XLine& l1 = arms_[0].middle;
    const XLine& l2 = arms_[1].middle;
    const double ds = ps - cs_, dt = pt - ct_;
    const double a = (ds * l2.et - dt * l2.es) / crossingSine_;
    const double b = (dt * l1.es - ds * l1.et) / crossingSine_;
    return std::fabs(a) / std::fabs(ends_[0][a < 0 ? 0 : 1]) + std::fabs(b) / std::fabs(ends_[1][b < 0 ? 0 : 1]) <= 1.0;
}

// The pattern about the centre: two edges part it into four, the parts above and below of one
// kind and those beside them of the other; two arms leave four parts of the kind the arms are
// not. Points near an edge or within an arm's reach of its sides are not counted.
template <class Point, class Access>
bool XSearch<Point, Access>::PatternHolds() const
{
    const XLine& l1 = arms_[0].middle;
    const XLine& l2 = arms_[1].middle;
    const bool edges = found_.size() == 2;
    const double margin = std::max(2.0 * step_, 0.01);
    std::array<int, 4> points{}, brightIn{};
    int armPoints = 0, armBright = 0;
    for (std::span<const Sample> row : rows_)
        for (const Sample& sample : row) {
            if (!sample.kept || !Within(sample.s, sample.t))
                continue;
            const double d1 = l1.Across(sample.s, sample.t), d2 = l2.Across(sample.s, sample.t);
            if (!edges && (std::fabs(d1) <= arms_[0].halfWidth / 2 || std::fabs(d2) <= arms_[1].halfWidth / 2)) {
                ++armPoints;
                armBright += sample.bright ? 1 : 0;
                continue;
            }
            if (std::fabs(d1) < arms_[0].halfWidth + margin || std::fabs(d2) < arms_[1].halfWidth + margin)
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
    return pattern(true) || pattern(false);
}

// How far a side may lie from its fit at the centre: the true side is a straight line through
// every crossing's gap (its points' scatter added), so across the fit it lies within the gap's
// width across plus kEdgeTurn of its length along. A crossing as near another arm's side as its
// own (about the centre, where the sides meet) may belong to either and bounds neither.
template <class Point, class Access>
double XSearch<Point, Access>::SideReach(const XLine& line, const Arm& arm) const
{
    std::vector<Crossing> frame;
    for (size_t k : line.members) {
        const XCrossing& x = crossings_[k];
        bool shared = false;
        for (const XLine& other : found_)
            shared = shared || (&other != arm.sides[0] && &other != arm.sides[1] &&
                                std::fabs(other.Across(x.s, x.t)) <= 2.0 * band_);
        if (shared)
            continue;
        const double along = (x.s - cs_) * line.es + (x.t - ct_) * line.et;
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
}

// An arm's middle lies within the mean of its sides' reaches; the centre moves with the two
// middles, and must stay within kCentreTolerance however they move.
template <class Point, class Access>
bool XSearch<Point, Access>::CentreIsPlaced() const
{
    const XLine& l1 = arms_[0].middle;
    const XLine& l2 = arms_[1].middle;
    std::array<double, 2> armReach{};
    for (size_t k = 0; k < 2; ++k) {
        const Arm& arm = arms_[k];
        armReach[k] = arm.sides[1] ? (SideReach(*arm.sides[0], arm) + SideReach(*arm.sides[1], arm)) / 2.0
                                   : SideReach(*arm.sides[0], arm);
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
    return std::isfinite(reach) && reach <= kCentreTolerance;
}

// The centre back in the table's coordinates, with the entries of every crossing the edges hold.
template <class Point, class Access>
std::optional<TargetCentre> XSearch<Point, Access>::Centre() const
{
    TargetCentre centre;
    centre.x = static_cast<float>(origin_.x + cs_ * across_.x + ct_ * up_.x);
    centre.y = static_cast<float>(origin_.y + cs_ * across_.y + ct_ * up_.y);
    centre.z = static_cast<float>(origin_.z + cs_ * across_.z + ct_ * up_.z);
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(centre.z))
        return std::nullopt;
    for (const XLine& line : found_)
        for (size_t k : line.members) {
            centre.edgePoints.push_back(crossings_[k].dark);
            centre.edgePoints.push_back(crossings_[k].bright);
        }
    std::sort(centre.edgePoints.begin(), centre.edgePoints.end());
    centre.edgePoints.erase(std::unique(centre.edgePoints.begin(), centre.edgePoints.end()), centre.edgePoints.end());
    return centre;
}

}  // namespace

template <class Point, class Access>
std::optional<TargetCentre> BasicXTargetFinder<Point, Access>::Find(const std::vector<PlateLine>& lines) const
{
    return XSearch<Point, Access>(plate_).Run(lines);
}

// The point viewer's records.
template class BasicXTargetFinder<ProcessedPoint>;

}  // namespace pollenar
