/*
 * Follows the plate around the picked entry once, then tries the four-quadrant pattern and,
 * failing that, the X on the same lines.
 */
#include "point_viewer/targets/TargetFinder.h"

#include <vector>

namespace pollenar {

template <class Point, class Access>
std::optional<TargetCentre> BasicTargetFinder<Point, Access>::Find()
{
    if (k_ >= plate_.Size())
        return std::nullopt;
    std::vector<PlateLine> lines;
    bool cutBefore = true, cutAfter = true;
    if (!plate_.FollowPlate(lines, cutBefore, cutAfter))
        return std::nullopt;
    bool quadrants = false;
    std::optional<TargetCentre> centre =
        BasicQuadrantTargetFinder<Point, Access>(plate_).Find(lines, cutBefore, cutAfter, quadrants);
    // Once the lines have shown a quadrant plate's upright edge, a centre refused later stays
    // refused and the X is not tried.
    if (!centre && !quadrants)
        centre = BasicXTargetFinder<Point, Access>(plate_).Find(lines);
    if (!centre)
        return std::nullopt;
    // Painted only after a centre is accepted, so a refused pick recolours nothing here.
    for (uint32_t e : centre->edgePoints)
        Access::Paint(*table_[e], EdgeColour());
    return centre;
}

template class BasicTargetFinder<ProcessedPoint>;

}  // namespace pollenar
