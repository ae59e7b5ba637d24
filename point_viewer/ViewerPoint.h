#pragma once
// The viewer's record of a point the processing engines made: the range along the beam in the
// water (the housing path beyond the on-axis path taken off the measured range), the scan and
// line angles in the water, and the amplitude never below 0 (the raw-peak pass keeps a peak
// below the baseline as it is; it is no bright return).
#include "point_viewer/ProcessedPoint.h"
#include "processing/ProcessedPoint.h"

namespace pollenar {

ProcessedPoint ToViewerPoint(const ::ProcessedPoint& point);

}  // namespace pollenar
