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
// The search reads x, y, z, snr and amplitude of a point record by those names; where a record
// keeps its line and scan angles and its colour is told by TargetPointAccess, so another record
// type can use this finder as it stands. `TargetFinder` is the point viewer's; ruve keeps its
// own, simpler search of bright patches (ruve/LayerPicking).
#include "point_viewer/Color.h"
#include "point_viewer/ProcessedPoint.h"
#include "point_viewer/targets/QuadrantTargetFinder.h"
#include "point_viewer/targets/TargetGeometry.h"
#include "point_viewer/targets/TargetPlate.h"
#include "point_viewer/targets/XTargetFinder.h"

#include <cstdint>
#include <optional>
#include <span>

namespace pollenar {

template <class Point, class Access = TargetPointAccess<Point>>
class BasicTargetFinder {
public:
    static Color EdgeColour()
    {
        Color c;
        c.Set(255, 1, 0);
        return c;
    }

    // `table`: the picked layer's displayed points; `k`: the picked entry in it.
    BasicTargetFinder(std::span<Point* const> table, uint32_t k) : table_(table), k_(k), plate_(table, k) {}

    // The fitted centre, the edge points recoloured; nothing (and nothing changed) when the
    // picked line cannot be bounded, no target's pattern is found about the pick, or the scan
    // cannot place its centre within TargetGeometry::kCentreTolerance.
    std::optional<TargetCentre> Find();

    bool FindScanLineBounds(uint32_t k, uint32_t& start, uint32_t& end) const
    {
        return plate_.FindScanLineBounds(k, start, end);
    }
    bool FindMatchingPointInLine(const Point& picked, uint32_t start, uint32_t end, uint32_t& match) const
    {
        return plate_.FindMatchingPointInLine(picked, start, end, match);
    }

private:
    using PlateLine = typename BasicTargetPlate<Point, Access>::PlateLine;

    std::span<Point* const> table_;
    uint32_t k_;
    BasicTargetPlate<Point, Access> plate_;
};

using TargetFinder = BasicTargetFinder<ProcessedPoint>;
extern template class BasicTargetFinder<ProcessedPoint>;

}  // namespace pollenar
