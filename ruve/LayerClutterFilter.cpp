/*
 * Clears the valid flag of points with too few close neighbours, working on indices into the
 * layer's point array. Run builds the line-start table first, because the passes take their line
 * limits from it; two passes then demand one close neighbour and a last pass demands two. For each
 * point, Bracket looks up the enclosing pairs in the adjacent lines and reuses the previous
 * point's match as the next search's start. Missing neighbours travel as kNone, which Distance
 * turns into kFar, so the passes need no separate tests for them.
 */
#include "ruve/LayerClutterFilter.h"

#include <cmath>
#include <initializer_list>
#include <string>

namespace ruve {

namespace {

// Keeps a missing index missing: plain addition would turn kNone + 1 into 0, the layer's first
// point.
int64_t Plus(int64_t index, int64_t step) { return index == LayerClutterFilter::kNone ? index : index + step; }

// Accepts either order, since elevation may rise or fall along the index; both ends count as
// enclosed.
bool Encloses(float p, float q, float e) { return (p <= e && e <= q) || (q <= e && e <= p); }

}  // namespace

float LayerClutterFilter::Distance(std::span<const DisplayPoint> points, int64_t p, int64_t q)
{
    const auto n = static_cast<int64_t>(points.size());
    if (p < 0 || q < 0 || p >= n || q >= n)
        return kFar;
    const DisplayPoint& a = points[static_cast<std::size_t>(p)];
    const DisplayPoint& b = points[static_cast<std::size_t>(q)];
    if (!a.valid || !b.valid)
        return kFar;
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool LayerClutterFilter::Run(std::span<DisplayPoint> points, uint32_t lines, double distance)
{
    if (!IndexLineStarts(points, lines))
        return false;
    FilterIsolatedPoints(points, distance);
    // The second pass catches points whose only close neighbour came later in index order and was
    // cleared after they had been judged.
    FilterIsolatedPoints(points, distance);
    FilterByNeighbourCount(points, distance);
    return true;
}

bool LayerClutterFilter::IndexLineStarts(std::span<const DisplayPoint> points, uint32_t lines)
{
    // The table needs one entry more than there are lines, as each line ends where the next entry
    // starts: 2047 lines use entries 0 to 2047. Setting lines_ to 0 leaves later passes nothing to
    // visit.
    if (lines >= kLineStarts) {
        lines_ = 0;
        if (reports_)
            reports_->Message("ERROR: the clutter filter holds at most " + std::to_string(kLineStarts - 1) +
                              " scan lines; this layer has " + std::to_string(lines) + ", so it is not filtered");
        return false;
    }
    lines_ = lines;
    timer_.Start();
    progressBase_ = 1;
    Post(1);
    for (uint32_t i = 0; i <= lines; ++i)
        starts_[i] = 0;
    if (points.empty())
        return true;
    // Tells a line that really starts at index 0 from one that has no points, as both have a 0 in
    // the table.
    std::array<bool, kLineStarts> held{};
    uint16_t prev = points[0].scanLine;
    if (prev < lines)
        held[prev] = true;
    for (std::size_t m = 0; m < points.size(); ++m) {
        const uint16_t line = points[m].scanLine;
        // A line number outside the layer opens no line and leaves prev alone, so such points stay
        // in the index range of the line before them.
        if (line != prev && line < lines) {
            starts_[line] = static_cast<uint32_t>(m);
            held[line] = true;
            prev = line;
        }
    }
    // A line without points starts where the next line with points starts: it then has no
    // inside to visit, and the line before it ends at its own last point instead of running
    // on to whatever a start of 0 would make of it.
    for (uint32_t line = lines; line-- > 0;)
        if (!held[line])
            starts_[line] = starts_[line + 1];
    return true;
}

int64_t LayerClutterFilter::Start(int64_t line) const
{
    return line < 0 || line >= static_cast<int64_t>(lines_) ? kNone : static_cast<int64_t>(starts_[line]);
}

void LayerClutterFilter::SearchBracketingPoints(std::span<const DisplayPoint> points, uint32_t j, float e, int64_t s,
                                                int64_t& a, int64_t& b) const
{
    a = b = kNone;
    if (j >= lines_)
        return;
    const int64_t lo = starts_[j];
    const int64_t hi = starts_[j + 1];
    // hi is the next line's first point and may be the second half of a pair, so it must be a
    // readable index too. For the last line hi is 0, which leaves no pair to find.
    if (s < lo || s > hi || hi >= static_cast<int64_t>(points.size()))
        return;
    const auto elevation = [&](int64_t k) { return points[static_cast<std::size_t>(k)].elevation; };
    // Widens one step each way per round, so a good start ends the search quickly. From s = 150 it
    // tries 150/151, 150/149, 151/152, 149/148 and so on, until both line limits are reached.
    for (int64_t k = s, k2 = s;; ++k, --k2) {
        const bool up = k < hi;
        // Down to the line's second point: its pair is the line's first point, never the one
        // before it (which for line 0 or an empty line at 0 does not exist).
        const bool down = k2 > lo;
        if (!up && !down)
            return;
        if (up && Encloses(elevation(k), elevation(k + 1), e)) {
            a = k;
            b = k + 1;
            return;
        }
        if (down && Encloses(elevation(k2), elevation(k2 - 1), e)) {
            a = k2;
            b = k2 - 1;
            return;
        }
    }
}

void LayerClutterFilter::FindBracketingPoints(std::span<const DisplayPoint> points, uint32_t j, float e, int64_t hint,
                                              int64_t& a, int64_t& b) const
{
    a = b = kNone;
    // A failed search from a hint leaves a and b at kNone, so the caller's next search falls back
    // to interpolation.
    if (hint != kNone) {
        SearchBracketingPoints(points, j, e, hint, a, b);
        return;
    }
    if (j >= lines_)
        return;
    const int64_t first = starts_[j];
    const int64_t next = starts_[j + 1];
    if (next >= static_cast<int64_t>(points.size()))
        return;
    const float e1 = points[static_cast<std::size_t>(first)].elevation;
    const float e2 = points[static_cast<std::size_t>(next)].elevation;
    // Outside the elevations at the two starts the line is not searched at all. This also keeps
    // the fraction below between 0 and 1, and so s between first and next.
    if (e < std::fmin(e1, e2) || e > std::fmax(e1, e2))
        return;
    int64_t s = first;
    // Nearly equal elevations would make the division meaningless, so the search then begins at
    // first. Otherwise, starts 100 and 200 with elevations -10 and 10 put e = -5 at a quarter of
    // the way, s = 125.
    if (std::fabs(e2 - e1) > 0.0001f)
        s = first + static_cast<int64_t>(static_cast<double>(next - first) * std::fabs((e - e1) / (e2 - e1)));
    SearchBracketingPoints(points, j, e, s, a, b);
}

void LayerClutterFilter::Bracket(std::span<const DisplayPoint> points, uint32_t line, float e, Pairs& pairs) const
{
    // The previous match of the same side is where the next search starts.
    if (line > 0) {
        const int64_t hint = pairs.b1;
        FindBracketingPoints(points, line - 1, e, hint, pairs.a1, pairs.b1);
    }
    if (line + 1 < lines_) {
        const int64_t hint = pairs.b2;
        FindBracketingPoints(points, line + 1, e, hint, pairs.a2, pairs.b2);
    }
}

void LayerClutterFilter::FilterIsolatedPoints(std::span<DisplayPoint> points, double distance)
{
    for (uint32_t line = 0; line < lines_; ++line) {
        ReportProgress(line, 30.0);
        // Skips lines without points, and the last line, whose end entry is 0.
        if (starts_[line] >= starts_[line + 1])
            continue;
        // Fresh for each line, because a hint is an index within one particular adjacent line.
        Pairs pairs;
        // Leaves out the line's first and last point, which EndPointRules judges by other
        // neighbours. The signed arithmetic keeps the limits from wrapping near 0.
        for (int64_t m = int64_t{starts_[line]} + 1; m < int64_t{starts_[line + 1]} - 1; ++m) {
            DisplayPoint& p = points[static_cast<std::size_t>(m)];
            if (!p.valid)
                continue;
            Bracket(points, line, p.elevation, pairs);
            bool close = false;
            for (int64_t q : {pairs.a1, pairs.b1, m - 1, m + 1, pairs.a2, pairs.b2})
                close = close || Distance(points, m, q) < distance;
            if (!close)
                p.valid = 0;
        }
    }
    Redraw();
    EndPointRules(points, distance);
    // The base goes 1, 31, 61 over the two passes; the neighbour count adds at most 39 more,
    // ending at 100.
    progressBase_ += 30;
    Redraw();
}

void LayerClutterFilter::EndPointRules(std::span<DisplayPoint> points, double distance)
{
    // Clears the subject unless at least one listed neighbour is close. A subject that is missing
    // or already invalid is left as it is.
    const auto keep = [&](int64_t subject, std::initializer_list<int64_t> neighbours) {
        if (subject < 0 || subject >= static_cast<int64_t>(points.size()))
            return;
        DisplayPoint& p = points[static_cast<std::size_t>(subject)];
        if (!p.valid)
            return;
        for (int64_t q : neighbours)
            if (Distance(points, subject, q) < distance)
                return;
        p.valid = 0;
    };
    const int64_t n = lines_;
    const int64_t count = static_cast<int64_t>(points.size());
    const int64_t s0 = Start(0), s1 = Start(1), s2 = Start(2);
    keep(s0, {Plus(s0, 1), s2, Plus(s2, 1)});
    keep(s1, {Plus(s1, -1), Plus(s1, -2), Plus(s1, 1)});
    keep(count - 1, {count - 2, Start(n - 2), Plus(Start(n - 2), 1)});
    const int64_t sLast = Start(n - 1);
    keep(sLast, {Plus(sLast, 1), Plus(sLast, -1), Plus(sLast, -2)});
    for (int64_t j = 1; j <= n - 2; ++j) {
        const int64_t next = Start(j + 1);
        keep(Plus(next, -1), {Plus(next, -2), Start(j - 1), Plus(Start(j - 1), 1), next, Plus(next, 1)});
    }
    // Stops at n - 3 so that the line two further on exists.
    for (int64_t j = 1; j <= n - 3; ++j) {
        const int64_t first = Start(j);
        keep(first, {Plus(first, 1), Plus(first, -1), Plus(first, -2), Start(j + 2), Plus(Start(j + 2), 1)});
    }
}

void LayerClutterFilter::FilterByNeighbourCount(std::span<DisplayPoint> points, double distance)
{
    for (uint32_t line = 0; line < lines_; ++line) {
        ReportProgress(line, 40.0);
        if (starts_[line] >= starts_[line + 1])
            continue;
        Pairs pairs;
        // Two points are left out at each end so that m - 2 and m + 2 stay in the line. A line of
        // five points has only its middle one judged, a shorter one none.
        for (int64_t m = int64_t{starts_[line]} + 2; m < int64_t{starts_[line + 1]} - 2; ++m) {
            DisplayPoint& p = points[static_cast<std::size_t>(m)];
            if (!p.valid)
                continue;
            Bracket(points, line, p.elevation, pairs);
            int close = 0;
            for (int64_t q : {m - 2, m - 1, m + 1, m + 2, pairs.a1, pairs.b1, pairs.a2, pairs.b2})
                close += Distance(points, m, q) < distance ? 1 : 0;
            if (close < 2)
                p.valid = 0;
        }
    }
    Post(0);
    Redraw();
}

void LayerClutterFilter::ReportProgress(uint32_t line, double share)
{
    if (timer_.GetElapsedSeconds() <= 2.0)
        return;
    timer_.Start();
    // In floating point: a layer of fewer lines than the share would divide by zero in integers.
    Post(static_cast<unsigned>(progressBase_ + static_cast<int>(line / (lines_ / share))));
    Redraw();
}

void LayerClutterFilter::Post(unsigned percent)
{
    if (reports_)
        reports_->Progress(percent);
}

void LayerClutterFilter::Redraw()
{
    if (reports_)
        reports_->LayersChanged();
}

}  // namespace ruve
