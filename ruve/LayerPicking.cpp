#include "ruve/LayerPicking.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace ruve {

std::array<uint8_t, 3> PickColour(uint32_t runningIndex)
{
    const uint32_t code = runningIndex + 1;
    return {static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

std::optional<uint32_t> PickedIndex(uint8_t red, uint8_t green, uint8_t blue)
{
    const uint32_t code = (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
    if (code == 0)
        return std::nullopt;
    return code - 1;
}

DisplayPoint* FindPointByRunningIndex(LayerStore& store, uint32_t n)
{
    uint32_t k = 0;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid && k++ == n)
                return &p;
    }
    return nullptr;
}

std::vector<DisplayPoint*> BuildPointTable(LayerStore& store)
{
    std::vector<DisplayPoint*> table;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid)
                table.push_back(&p);
    }
    return table;
}

namespace {

constexpr double kSearchRadius = 0.5;  // metres around the pick in the plate's plane
constexpr double kPlateDepth = 0.05;   // metres before or behind the plane through the pick
constexpr double kLeastEdgeAngle = 30.0 * 3.14159265358979323846 / 180.0;
constexpr std::size_t kLeastPoints = 16;
constexpr std::size_t kLeastEdgeSamples = 5;

// A point near the pick in the plate's frame: s to the right, t up, w away from the scanner.
struct PlatePoint {
    double s = 0, t = 0, w = 0;
    float snr = 0;  // its logarithm once the levels are taken
    uint32_t entry = 0;
    bool saturated = false;
};

constexpr uint32_t kNoEntry = UINT32_MAX;  // a hidden point: not in the table

// Where the SNR crosses the level between a bright and a dark neighbour.
struct EdgeSample {
    double s = 0, t = 0;
    uint32_t a = 0, b = 0;  // the two table entries
};

struct Line {
    double s = 0, t = 0;    // a point on it
    double ds = 1, dt = 0;  // unit direction
    double Distance(const EdgeSample& e) const { return std::fabs((e.s - s) * dt - (e.t - t) * ds); }
};

// Cells of `size` over the points, for the neighbours of each point.
class Grid {
public:
    Grid(const std::vector<PlatePoint>& points, double size) : size_(size)
    {
        for (uint32_t i = 0; i < points.size(); ++i)
            cells_[Key(Cell(points[i].s), Cell(points[i].t))].push_back(i);
    }
    template <class F>
    void Near(const PlatePoint& p, F visit) const
    {
        const int64_t cs = Cell(p.s), ct = Cell(p.t);
        for (int64_t i = cs - 1; i <= cs + 1; ++i)
            for (int64_t j = ct - 1; j <= ct + 1; ++j)
                if (auto it = cells_.find(Key(i, j)); it != cells_.end())
                    for (uint32_t k : it->second)
                        visit(k);
    }

private:
    int64_t Cell(double v) const { return static_cast<int64_t>(std::floor(v / size_)); }
    static int64_t Key(int64_t i, int64_t j) { return i * 1'000'003 + j; }
    double size_;
    std::unordered_map<int64_t, std::vector<uint32_t>> cells_;
};

// The line through two of the samples with the most samples within `tolerance`, then fitted to
// those samples (total least squares). Candidates are drawn from at most about 80 samples.
std::optional<Line> BestLine(const std::vector<EdgeSample>& samples, double tolerance, double leastBase,
                             std::vector<uint32_t>& inliers)
{
    const std::size_t m = samples.size();
    const std::size_t stride = std::max<std::size_t>(1, m / 50);
    std::size_t bestCount = 0;
    Line best;
    for (std::size_t i = 0; i < m; i += stride)
        for (std::size_t j = i + stride; j < m; j += stride) {
            const double ds = samples[j].s - samples[i].s, dt = samples[j].t - samples[i].t;
            const double length = std::hypot(ds, dt);
            if (length < leastBase)
                continue;
            const Line line{samples[i].s, samples[i].t, ds / length, dt / length};
            std::size_t count = 0;
            for (const EdgeSample& e : samples)
                count += line.Distance(e) <= tolerance;
            if (count > bestCount) {
                bestCount = count;
                best = line;
            }
        }
    if (bestCount < kLeastEdgeSamples)
        return std::nullopt;
    inliers.clear();
    double ms = 0, mt = 0;
    for (uint32_t k = 0; k < m; ++k)
        if (best.Distance(samples[k]) <= tolerance) {
            inliers.push_back(k);
            ms += samples[k].s;
            mt += samples[k].t;
        }
    ms /= static_cast<double>(inliers.size());
    mt /= static_cast<double>(inliers.size());
    double css = 0, ctt = 0, cst = 0;
    for (uint32_t k : inliers) {
        const double a = samples[k].s - ms, b = samples[k].t - mt;
        css += a * a;
        ctt += b * b;
        cst += a * b;
    }
    // The direction of largest spread.
    const double angle = 0.5 * std::atan2(2.0 * cst, css - ctt);
    return Line{ms, mt, std::cos(angle), std::sin(angle)};
}

}  // namespace

std::optional<TargetCentre> FindTargetCentre(std::span<DisplayPoint* const> table, uint32_t n,
                                             std::span<DisplayPoint* const> hiddenSaturated)
{
    if (n >= table.size())
        return std::nullopt;
    const DisplayPoint& pick = *table[n];
    const double ox = pick.x, oy = pick.y, oz = pick.z;
    const double distance = std::sqrt(ox * ox + oy * oy + oz * oz);
    if (!(distance > 1e-6))
        return std::nullopt;
    // The plate's frame: u along the pick's ray, h to the right of it, v up.
    const double ux = ox / distance, uy = oy / distance, uz = oz / distance;
    double hx = uy, hy = -ux;
    const double hl = std::hypot(hx, hy);
    if (hl < 0.1)
        return std::nullopt;  // looking straight up or down: no right or up on the plate
    hx /= hl, hy /= hl;
    const double vx = hy * uz, vy = -hx * uz, vz = hx * uy - hy * ux;  // h x u

    std::vector<PlatePoint> points;
    const auto take = [&](const DisplayPoint& p, uint32_t entry) {
        const double dx = p.x - ox, dy = p.y - oy, dz = p.z - oz;
        PlatePoint q{dx * hx + dy * hy, dx * vx + dy * vy + dz * vz, dx * ux + dy * uy + dz * uz, p.snr, entry,
                     p.saturated != 0};
        if (q.s * q.s + q.t * q.t <= kSearchRadius * kSearchRadius && std::fabs(q.w) <= kPlateDepth &&
            (q.saturated || (std::isfinite(q.snr) && q.snr > 0.0f)))
            points.push_back(q);
    };
    for (uint32_t i = 0; i < table.size(); ++i)
        take(*table[i], i);
    for (DisplayPoint* p : hiddenSaturated)
        take(*p, kNoEntry);
    if (points.size() < kLeastPoints)
        return std::nullopt;

    // Bright and dark: halfway, on a log scale, between the levels most points lie above and
    // below (the ratio of a return spreads over a factor of ten on one surface, so it is the
    // contrast, not the difference, that tells the two apart).
    // A saturated return is bright whatever its ratio: it takes the highest level of the others.
    float brightest = -INFINITY;
    for (PlatePoint& p : points)
        if (!p.saturated) {
            p.snr = std::log(std::max(p.snr, 1e-6f));
            brightest = std::max(brightest, p.snr);
        }
    std::vector<float> levels;
    for (PlatePoint& p : points) {
        if (p.saturated)
            p.snr = std::isfinite(brightest) ? brightest : 0.0f;
        levels.push_back(p.snr);
    }
    std::sort(levels.begin(), levels.end());
    const double low = levels[levels.size() / 10], high = levels[levels.size() * 9 / 10];
    if (!(high - low > std::log(2.0)))
        return std::nullopt;  // no contrast: no edges
    const double mid = (low + high) / 2.0;

    // The point spacing: the median distance to the nearest neighbour.
    double minS = points[0].s, maxS = minS, minT = points[0].t, maxT = minT;
    for (const PlatePoint& p : points) {
        minS = std::min(minS, p.s), maxS = std::max(maxS, p.s);
        minT = std::min(minT, p.t), maxT = std::max(maxT, p.t);
    }
    const double guess = std::max(std::sqrt((maxS - minS) * (maxT - minT) / static_cast<double>(points.size())), 1e-4);
    std::vector<double> nearest;
    {
        const Grid grid(points, 2.0 * guess);
        for (uint32_t i = 0; i < points.size(); ++i) {
            double best = INFINITY;
            grid.Near(points[i], [&](uint32_t k) {
                if (k != i)
                    best = std::min(best, std::hypot(points[k].s - points[i].s, points[k].t - points[i].t));
            });
            if (std::isfinite(best))
                nearest.push_back(best);
        }
    }
    if (nearest.size() < kLeastPoints)
        return std::nullopt;
    std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
    const double spacing = std::max(nearest[nearest.size() / 2], 1e-4);

    // Edge samples between neighbours on either side of the level.
    const double reach = 1.5 * spacing;
    std::vector<EdgeSample> samples;
    const Grid grid(points, reach);
    for (uint32_t i = 0; i < points.size(); ++i) {
        const PlatePoint& a = points[i];
        grid.Near(a, [&](uint32_t k) {
            const PlatePoint& b = points[k];
            if (k <= i || (a.snr > mid) == (b.snr > mid) || std::hypot(b.s - a.s, b.t - a.t) > reach)
                return;
            const double f = std::clamp((mid - a.snr) / (static_cast<double>(b.snr) - a.snr), 0.0, 1.0);
            samples.push_back({a.s + f * (b.s - a.s), a.t + f * (b.t - a.t), a.entry, b.entry});
        });
    }

    // The two edges: the straight lines through the most samples, far enough apart in angle.
    const double tolerance = std::max(0.5 * spacing, 0.002);
    std::vector<uint32_t> first, second;
    const std::optional<Line> line1 = BestLine(samples, tolerance, 2.0 * spacing, first);
    if (!line1)
        return std::nullopt;
    std::vector<EdgeSample> rest;
    for (const EdgeSample& e : samples)
        if (line1->Distance(e) > 2.0 * tolerance)
            rest.push_back(e);
    const std::optional<Line> line2 = BestLine(rest, tolerance, 2.0 * spacing, second);
    if (!line2)
        return std::nullopt;
    const double sine = line1->ds * line2->dt - line1->dt * line2->ds;
    if (std::fabs(sine) < std::sin(kLeastEdgeAngle))
        return std::nullopt;
    // line1.p + a d1 = line2.p + b d2
    const double ps = line2->s - line1->s, pt = line2->t - line1->t;
    const double a = (ps * line2->dt - pt * line2->ds) / sine;
    const double cs = line1->s + a * line1->ds, ct = line1->t + a * line1->dt;
    if (!std::isfinite(cs) || !std::isfinite(ct) || cs * cs + ct * ct > kSearchRadius * kSearchRadius)
        return std::nullopt;

    // The plate's depth at the crossing: the plane through the points near the crossing.
    double sw = 0, cnt = 0;
    for (const PlatePoint& p : points)
        if (std::hypot(p.s - cs, p.t - ct) <= 4.0 * spacing)
            sw += p.w, cnt += 1;
    const double wc = cnt > 0 ? sw / cnt : 0.0;

    TargetCentre centre;
    centre.x = static_cast<float>(ox + cs * hx + ct * vx + wc * ux);
    centre.y = static_cast<float>(oy + cs * hy + ct * vy + wc * uy);
    centre.z = static_cast<float>(oz + ct * vz + wc * uz);
    std::vector<uint32_t> edges;
    const auto mark = [&](const EdgeSample& e) {
        for (uint32_t entry : {e.a, e.b})
            if (entry != kNoEntry)
                edges.push_back(entry);
    };
    for (uint32_t k : first)
        mark(samples[k]);
    for (uint32_t k : second)
        mark(rest[k]);
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    centre.edgePoints = std::move(edges);
    return centre;
}

std::vector<DisplayPoint*> HiddenSaturatedPoints(LayerStore& store)
{
    std::vector<DisplayPoint*> hidden;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (!p.valid && p.saturated)
                hidden.push_back(&p);
    }
    return hidden;
}

std::optional<TargetCentre> FindTarget(LayerStore& store, uint32_t n)
{
    const std::vector<DisplayPoint*> table = BuildPointTable(store);
    std::optional<TargetCentre> centre = FindTargetCentre(table, n, HiddenSaturatedPoints(store));
    if (centre) {
        for (uint32_t e : centre->edgePoints) {
            table[e]->red = 255;
            table[e]->green = 1;
            table[e]->blue = 0;
        }
        DisplayPoint& p = *table[n];
        p.x = centre->x;
        p.y = centre->y;
        p.z = centre->z;
        p.red = kTargetMarker[0];
        p.green = kTargetMarker[1];
        p.blue = kTargetMarker[2];
    }
    return centre;
}

}  // namespace ruve

#include <cmath>

#include "utils/NumberText.h"

namespace ruve {

namespace {
std::string F(double v, int decimals) { return numtext::Fixed(v, decimals); }
}  // namespace

std::array<std::string, 4> PointInfoLines(const DisplayPoint& p)
{
    return {F(p.x, 4) + ", " + F(p.y, 4) + ", " + F(p.z, 4), F(p.azimuth, 4) + ", " + F(p.elevation, 4) + " El",
            F(p.range, 3) + ", " + F(p.snr, 0) + ", " + (p.saturated ? "Y" : "N"), F(p.peakPosition, 4)};
}

std::string FirstPointText(const DisplayPoint& p)
{
    return "First Pt (XYZ): " + F(p.x, 3) + ", " + F(p.y, 3) + ", " + F(p.z, 3);
}

std::string SecondPointText(const DisplayPoint& p, const DisplayPoint& first)
{
    const double dx = double{p.x} - first.x, dy = double{p.y} - first.y, dz = double{p.z} - first.z;
    return "Second Pt (XYZ): " + F(p.x, 3) + ", " + F(p.y, 3) + ", " + F(p.z, 3) +
           "    Dist(m): " + F(std::sqrt(dx * dx + dy * dy + dz * dz), 3);
}

}  // namespace ruve
