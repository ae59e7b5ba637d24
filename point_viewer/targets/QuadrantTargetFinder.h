#pragma once
// The centre of a plate of four quadrants (see TargetFinder.h): the upright edge fitted through
// the crossings along the lines, the level one through the crossings between lines, and the
// centre where they cross, given only where the pattern about it is a target's.
#include "point_viewer/targets/TargetGeometry.h"
#include "point_viewer/targets/TargetPlate.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pollenar {

template <class Point, class Access = TargetPointAccess<Point>>
class BasicQuadrantTargetFinder : private TargetGeometry {
public:
    using Plate = BasicTargetPlate<Point, Access>;
    using PlateLine = typename Plate::PlateLine;

    // Beyond what tells any target from a plain surface (TargetGeometry), a plate of quadrants
    // shows:
    // - kMinEdgeCrossings crossings on each edge at least, to fit a line through;
    // - each edge's crossings close to its fitted line (their spread at most half
    //   kEdgeFitTolerance);
    // - at most Plate::kOffPlaneShare of its points off its plane; its reach from the centre the
    //   same each way within kExtentTolerance (or two point spacings), and its width its height
    //   within kSquareness; the edges square within kSquareTolerance (the cosine of their
    //   angle); each quadrant holding at least kQuadrantBalance of the fullest one's points.
    static constexpr int kMinEdgeCrossings = 3;
    static constexpr float kEdgeFitTolerance = 0.02f;  // metres
    static constexpr float kExtentTolerance = 0.02f;  // metres
    static constexpr float kSquareness = 0.15f;
    static constexpr double kSquareTolerance = 0.17;  // about 10 degrees
    static constexpr float kQuadrantBalance = 0.5f;

    explicit BasicQuadrantTargetFinder(const Plate& plate) : plate_(plate) {}

    // The four-quadrant plate's centre on the plate's lines (`cutBefore`, `cutAfter` as
    // BasicTargetPlate::FollowPlate gives them); `quadrants` tells whether the plate is one (when
    // it is, nothing else is tried).
    std::optional<TargetCentre> Find(const std::vector<PlateLine>& lines, bool cutBefore, bool cutAfter,
                                     bool& quadrants) const;

private:
    Plate plate_;
};

extern template class BasicQuadrantTargetFinder<ProcessedPoint>;

}  // namespace pollenar
