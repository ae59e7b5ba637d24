#pragma once
// What the two target finders share: the centre they give, the limits that tell a target's
// pattern from a plain surface, and the geometry of a straight edge fitted through crossings:
// the fit, and how far the scan's gaps let the true edge, and so the centre, lie from it. The
// geometry is templated on how a crossing's coordinates are read (the four-quadrant finder reads
// x and z, the X finder across and up on its plate), so it stays here, where the finders' loops
// inline it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pollenar {

struct TargetCentre {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::vector<uint32_t> edgePoints;  // table entries the fit used
};

// The limits and the edge geometry both finders use (each finder class takes them in).
class TargetGeometry {
public:
    // What tells a target from a plain surface. A wall's or floor's returns scatter and fade with
    // range, and the finders' searches find "edges" and "crossings" in that scatter as readily as
    // on a target, so a centre counts only when the target's own pattern is there about it:
    // - the two levels differ by at least this factor (a target's bright parts return several
    //   times what its dark parts do);
    static constexpr float kTargetContrast = 2.0f;
    // - a plate of quadrants: about the centre, each quadrant holds at least kQuadrantPoints
    //   points, and in each at least kQuadrantShare of them are of its kind (bright upper right
    //   and lower left, dark in the other two, or the other way round); points closer to an
    //   edge than a quarter of the pattern's size are not counted (the edges blur);
    static constexpr int kQuadrantPoints = 4;
    static constexpr float kQuadrantShare = 0.8f;
    // How far the true centre may lie from the one given, for every placing of the edges within
    // the gaps about them (metres).
    static constexpr double kCentreTolerance = 0.01;
    // How far a crossing's points may scatter about their true places, beyond the gap between
    // them (metres): range noise of a few millimetres moves a point across the beam by far less.
    static constexpr double kCrossingSlack = 0.0002;
    static constexpr size_t kReachCrossings = 24;

    struct Crossing {
        float x = 0, y = 0, z = 0;
        uint32_t a = 0, b = 0;  // the two entries it lies between
        float reach = 0;        // half the gap between them, across the edge: how far off the edge may be
    };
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
};

}  // namespace pollenar
