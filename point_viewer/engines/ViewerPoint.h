#pragma once
// The viewer's record of a point the processing engines made: the range along the beam in the
// water (the housing path beyond the on-axis path taken off the measured range), the scan and
// line angles in the water, and the amplitude never below 0 (the raw-peak pass keeps a peak
// below the baseline as it is; it is no bright return).
#include "point_viewer/ProcessedPoint.h"
#include "processing/HousingGeometry.h"
#include "processing/ProcessedPoint.h"

namespace pollenar {

ProcessedPoint ToViewerPoint(const ::ProcessedPoint& point);

// ToViewerPoint over a walk of points in their merged order: the points of one scan line share
// the elevation mirror's angle, so its sine and cosine are worked out once per run of equal
// angles instead of once per point. The same records as ToViewerPoint, bit for bit.
class ViewerPointConverter {
public:
    ProcessedPoint operator()(const ::ProcessedPoint& point);

private:
    HousingElevation elevation_;
    bool known_ = false;
};

}  // namespace pollenar
