#include "point_viewer/XTargetFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace pollenar {

template <class Point, class Access>
std::optional<TargetCentre> BasicXTargetFinder<Point, Access>::Find(const std::vector<PlateLine>& lines) const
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
    if (!plate_.FitPlane(plate, flat))
        return std::nullopt;
    const auto off = [&](uint32_t i) {
        const Point& p = At(i);
        return std::fabs(p.y - (flat[0] + flat[1] * p.x + flat[2] * p.z)) /
               std::sqrt(1.0 + flat[1] * flat[1] + flat[2] * flat[2]);
    };
    std::vector<uint32_t> kept;
    for (uint32_t i : plate)
        if (off(i) <= Plate::kPlaneTolerance)
            kept.push_back(i);
    if (static_cast<float>(plate.size() - kept.size()) > Plate::kOffPlaneShare * static_cast<float>(plate.size()) ||
        !plate_.FitPlane(kept, flat))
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
                          off(i) <= Plate::kPlaneTolerance && std::isfinite(p.amplitude), false};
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

// The point viewer's records.
template class BasicXTargetFinder<ProcessedPoint>;

}  // namespace pollenar
