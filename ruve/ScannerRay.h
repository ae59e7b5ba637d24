#pragma once
// The builder's ray through the scanner: the scanner mirror (angle along the line) and the line
// mirror, the front window with its glass index, refraction into the water, then the
// recording's tilt and pan. The housing's geometry is the processing core's
// (processing/HousingGeometry); what differs in this program is passed in or done here:
// - the scanner angle's scale is picked by its own sign, the line angle's by its own
//   (CalibrationCFG AZ_AI_NEG/POS_V_TO_DEG and EL_AI_NEG/POS_V_TO_DEG), and the point keeps
//   the mirror angles as its elevation (scanner) and azimuth (line), degrees;
// - the point's range is the range in the water (the housing path beyond the on-axis path taken
//   off); the layer's statistics take the measured range.
// Before tilt and pan: x across the scan, y along the viewing axis, z up; the calibration's
// offsets move the origin (x + X_OFFSET_M, y + Y_OFFSET_M - FRONT_GLASS_TO_FRONT_SENSOR_M,
// z + Z_OFFSET_M). Rotations below 0.0001 rad are skipped.
#include "processing/ConfigBlocks.h"
#include "processing/HousingGeometry.h"

namespace ruve {

struct ScannerRayInput {
    CalibrationCFG calibration;
    double waterIndex = 1.0;  // ProcessingCFG byte 0
    float panRad = 0.0f;      // PanTiltCFG degrees x DEG2RAD, in single precision
    float tiltRad = 0.0f;

    static ScannerRayInput From(const CalibrationCFG& calibration, const ProcessingCFG& processing,
                                const PanTiltCFG& panTilt);
};

struct ScannerRayPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float elevation = 0.0f;  // scanner mirror angle, degrees
    float azimuth = 0.0f;    // line mirror angle, degrees
    float range = 0.0f;      // metres in the water
};

// From the recorded read-backs: the line angle and the waveform's scanner angle (units of the
// recording, scaled by the calibration) and the measured range (metres).
ScannerRayPoint TraceScannerRay(const ScannerRayInput& input, float lineAngle, float scannerAngle, float range);

// From the mirror angles themselves (degrees, as .KLR point files keep them).
ScannerRayPoint TraceMirrorRay(const ScannerRayInput& input, float azimuthDeg, float elevationDeg, float range);

}  // namespace ruve
