#pragma once
// The centre of an X on a plate (see TargetFinder.h): the plate seen in its own coordinates,
// straight lines through the bright-dark crossings, two edges or two arms, and the centre where
// they cross, given only where the pattern about it is a target's.
#include "point_viewer/targets/TargetGeometry.h"
#include "point_viewer/targets/TargetPlate.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pollenar {

template <class Point, class Access = TargetPointAccess<Point>>
class BasicXTargetFinder : private TargetGeometry {
public:
    using Plate = BasicTargetPlate<Point, Access>;
    using PlateLine = typename Plate::PlateLine;

    // Beyond what tells any target from a plain surface (TargetGeometry), an X shows: each of
    // its edges (each side of each arm) holds at least kMinArmCrossings crossings each way from
    // the centre (fewer cannot tell a target's edges from a painted mark's or two seams'), the
    // edges or arms cross at kMinXAngle at least, an arm is at most kMaxArmWidth wide, and the
    // crossings the edges hold are at least kXEdgeShare of all on the plate; about the centre,
    // the four parts between the edges each hold kQuadrantPoints points and more, kQuadrantShare
    // of them of one kind (the parts above and below alike, those beside them the other kind;
    // between arms all four the kind the arms are not).
    static constexpr int kMinArmCrossings = 7;
    static constexpr double kMinXAngle = 15.0;   // degrees
    static constexpr double kParallel = 10.0;    // degrees: two sides of one arm
    static constexpr double kMaxArmWidth = 0.1;  // metres
    static constexpr float kXEdgeShare = 0.7f;
    static constexpr int kMaxXLines = 4;
    // How far a true edge's direction may lie from the fitted one's (the tangent of the angle):
    // a crossing's gap bounds the edge across the fit by its own width across and this share of
    // its length along.
    static constexpr double kEdgeTurn = 0.25;

    explicit BasicXTargetFinder(const Plate& plate) : plate_(plate) {}

    // The X's centre on the plate.
    std::optional<TargetCentre> Find(const std::vector<PlateLine>& lines) const;

private:
    const Point& At(uint32_t i) const { return plate_.At(i); }

    Plate plate_;
};

extern template class BasicXTargetFinder<ProcessedPoint>;

}  // namespace pollenar
