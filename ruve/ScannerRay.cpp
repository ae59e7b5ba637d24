#include "ruve/ScannerRay.h"

#include "processing/ProcessedPoint.h"
#include "utils/MathConstants.h"

namespace ruve {

ScannerRayInput ScannerRayInput::From(const CalibrationCFG& calibration, const ProcessingCFG& processing,
                                      const PanTiltCFG& panTilt)
{
    ScannerRayInput in;
    in.calibration = calibration;
    in.waterIndex = processing.RefractiveIndex;
    in.panRad = static_cast<float>(panTilt.Pan * DEG2RAD);
    in.tiltRad = static_cast<float>(panTilt.Tilt * DEG2RAD);
    return in;
}

ScannerRayPoint TraceScannerRay(const ScannerRayInput& input, float lineAngle, float scannerAngle, float range)
{
    const CalibrationCFG& cal = input.calibration;
    // The scanner mirror turns the beam the other way from its read-back's sign.
    const float scale = scannerAngle >= 0.0f ? cal.AZ_AI_POS_V_TO_DEG : cal.AZ_AI_NEG_V_TO_DEG;
    const float elevation = -scannerAngle * scale;
    const double azimuth = static_cast<double>(lineAngle) *
                           static_cast<double>(lineAngle >= 0.0f ? cal.EL_AI_POS_V_TO_DEG : cal.EL_AI_NEG_V_TO_DEG);
    return TraceMirrorRay(input, static_cast<float>(azimuth), elevation, range);
}

ScannerRayPoint TraceMirrorRay(const ScannerRayInput& input, float azimuthDeg, float elevationDeg, float range)
{
    PointGeometryInput core;
    core.calibration = &input.calibration;
    core.waterIndex = input.waterIndex;
    core.panRad = input.panRad;
    core.tiltRad = input.tiltRad;
    // The core's first mirror is the one that sweeps along the line: this program's scanner
    // (elevation) angle; its second is the line mirror: this program's azimuth.
    ProcessedPoint p;
    ComputePointGeometryFromAngles(core, range, elevationDeg, azimuthDeg, 0, p);
    ScannerRayPoint out;
    out.x = p.x;
    out.y = p.y;
    out.z = p.z;
    out.elevation = elevationDeg;
    out.azimuth = azimuthDeg;
    out.range = static_cast<float>(static_cast<double>(range) - HousingPathExcess(elevationDeg, azimuthDeg));
    return out;
}

}  // namespace ruve
