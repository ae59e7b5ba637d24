#pragma once
// The builder's neighbour-distance clutter filter: a point of a finished layer stays valid only
// when enough of its neighbours, in its own scan line and in the two adjacent lines, lie closer
// than the layer's clutter distance. Particles in the water and stray echoes have none.
//
// The points must be in scan order (line by line, as the builder stores them). The neighbours
// in an adjacent line are the two consecutive points whose elevations enclose the point's
// elevation, found by interpolating an index from the elevations at the line starts and
// searching outward from it (or from the previous match): the cost per line stays about linear.
//
// One layer is always filtered as IndexLineStarts, FilterIsolatedPoints twice, then
// FilterByNeighbourCount (Run). The passes change the valid flags in place in index order, so a
// point cleared earlier no longer counts as a neighbour of the points after it. Only valid flags
// change. The caller holds the layer store's lock around the whole run.
//
// Line starts: entry L is the first point of line L; a line without points gets the entry of
// the next line that has points (0 when none follows), so its inside is empty; entry N is 0, so
// the inside of the last line is never visited, only its end points. The table holds 2048
// entries: a layer of more than 2047 lines is refused with a message. The rules
// for a line's end points name points of lines two away; a line that does not exist, or an
// index outside the layer, counts as a missing neighbour (never close).
#include <array>
#include <cstdint>
#include <span>

#include "ruve/BuilderReports.h"
#include "ruve/DisplayPoint.h"
#include "utils/HiResTimer.h"

namespace ruve {

class LayerClutterFilter {
public:
    static constexpr uint32_t kLineStarts = 2048;
    static constexpr float kFar = 1.0e9f;  // the distance to a missing or invalid point
    static constexpr int64_t kNone = -1;

    explicit LayerClutterFilter(BuilderReports* reports = nullptr) : reports_(reports) {}
    void SetReports(BuilderReports* reports) { reports_ = reports; }

    // IndexLineStarts, pass A twice, pass B. False (with a message, flags untouched) when the
    // layer has more lines than the table holds.
    bool Run(std::span<DisplayPoint> points, uint32_t lines, double distance);

    bool IndexLineStarts(std::span<const DisplayPoint> points, uint32_t lines);
    void FilterIsolatedPoints(std::span<DisplayPoint> points, double distance);
    void FilterByNeighbourCount(std::span<DisplayPoint> points, double distance);

    // The two consecutive points (a, b) of line j whose elevations enclose e; kNone when there
    // are none. With a hint (a point of line j) the search starts there, else at the index
    // interpolated from the elevations at the line's start and the next line's start.
    void FindBracketingPoints(std::span<const DisplayPoint> points, uint32_t j, float e, int64_t hint, int64_t& a,
                              int64_t& b) const;
    // Searches up and down from s at once (up first); only when s lies in line j's index range.
    void SearchBracketingPoints(std::span<const DisplayPoint> points, uint32_t j, float e, int64_t s, int64_t& a,
                                int64_t& b) const;

    static float Distance(std::span<const DisplayPoint> points, int64_t p, int64_t q);

    uint32_t LineStart(uint32_t line) const { return line < kLineStarts ? starts_[line] : 0; }
    uint32_t Lines() const { return lines_; }
    int32_t ProgressBase() const { return progressBase_; }

private:
    struct Pairs {
        int64_t a1 = kNone, b1 = kNone;  // in the line before
        int64_t a2 = kNone, b2 = kNone;  // in the line after
    };
    void Bracket(std::span<const DisplayPoint> points, uint32_t line, float e, Pairs& pairs) const;
    void ReportProgress(uint32_t line, double share);
    void Post(unsigned percent);
    void Redraw();
    // The first point of line `line` as a neighbour index, kNone for a line that does not exist.
    int64_t Start(int64_t line) const;
    void EndPointRules(std::span<DisplayPoint> points, double distance);

    BuilderReports* reports_;
    std::array<uint32_t, kLineStarts> starts_{};
    uint32_t lines_ = 0;
    int32_t progressBase_ = 0;
    HiResTimer timer_;
};

}  // namespace ruve
