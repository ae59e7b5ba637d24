/*
 * Traces one beam as a direction vector from the mirrors through window glass into water, then
 * places the return along it. The volts entry point only scales its read-backs to degrees and
 * hands them to the angle version, which does the tracing. HousingPathExcess repeats the housing
 * part of that trace for callers needing the length alone, so a change to the path terms belongs
 * in both. Nothing is kept between calls.
 */
#include "processing/HousingGeometry.h"

#include <cmath>

#include "utils/MathConstants.h"

void ComputePointGeometry(const PointGeometryInput& input, float range, float azimuthVolts, float elevationVolts,
                          uint16_t line, ProcessedPoint& point)
{
    // The calibration pointer defaults to null and is dereferenced unchecked, so the caller must
    // set it.
    const CalibrationCFG& cal = *input.calibration;
    // Read-back scales differ either side of zero; single precision as the scanner reports them.
    const float a = -azimuthVolts * (azimuthVolts < 0.0f ? cal.AZ_AI_NEG_V_TO_DEG : cal.AZ_AI_POS_V_TO_DEG);
    const float e = elevationVolts * (elevationVolts < 0.0f ? cal.EL_AI_NEG_V_TO_DEG : cal.EL_AI_POS_V_TO_DEG);
    ComputePointGeometryFromAngles(input, range, a, e, line, point);
}

void ComputePointGeometryFromAngles(const PointGeometryInput& input, float range, float a, float e, uint16_t line,
                                    ProcessedPoint& point)
{
    const CalibrationCFG& cal = *input.calibration;
    const double aRad = static_cast<double>(a) * DEG2RAD;
    const double eRad = static_cast<double>(e) * DEG2RAD;
    const double sinA = std::sin(aRad);
    const double cosA = std::cos(aRad);
    const double sinE = std::sin(eRad);
    const double cosE = std::cos(eRad);

    // Direction behind the two mirrors.
    const double lx = sinA;
    // With cosE * cosA as its y part, this is a unit vector; d2 divides by that part to get the
    // slant length.
    const double lz = sinE * cosA;

    const double d1 = HousingGeometry::kMirrorGap / cosA;
    const double d2 = HousingGeometry::kMirrorToWindow / (cosE * cosA);
    // Snell's law at a flat face divides the sideways parts by the index; the y part then restores
    // unit length. The faces are parallel, so the water direction follows from lx and lz without
    // the glass index.
    const double wx = lx / HousingGeometry::kWindowIndex;
    const double wz = lz / HousingGeometry::kWindowIndex;
    const double wy = std::sqrt(1.0 - wx * wx - wz * wz);
    const double d3 = HousingGeometry::kWindowThickness / wy;
    const double n = input.waterIndex;
    const double ux = lx / n;
    const double uz = lz / n;
    const double uy = std::sqrt(1.0 - ux * ux - uz * uz);

    // The gap between the mirrors shifts the beam in x only, as elevation is not yet applied
    // there.
    const double exitX = HousingGeometry::kMirrorGap * std::tan(aRad) + d2 * lx + d3 * wx;
    const double exitZ = d3 * wz + d2 * lz;
    // With a = 10 and e = 0 the housing path is about 0.06212 m, so 0.00078 m comes off the range.
    const double rw = static_cast<double>(range) - (d1 + d2 + d3 - HousingGeometry::kOnAxisPath);

    // Offsets go in before the rotations, so they turn with the head.
    float x = static_cast<float>(rw * ux + exitX) + cal.X_OFFSET_M;
    float z = static_cast<float>(rw * uz + exitZ) + cal.Z_OFFSET_M;
    float y = (cal.Y_OFFSET_M - cal.FRONT_GLASS_TO_FRONT_SENSOR_M) + static_cast<float>(rw * uy);

    const float tilt = input.tiltRad;
    if (std::fabs(tilt) > HousingGeometry::kMinRotation) {
        const float c = std::cos(tilt);
        const float s = std::sin(tilt);
        const float oldY = y;
        y = y * c - z * s;
        z = z * c + oldY * s;
    }
    const float pan = input.panRad;
    // A pan of +90 degrees takes a point on +y to +x.
    if (std::fabs(pan) > HousingGeometry::kMinRotation) {
        const float q = -pan;
        const float c = std::cos(q);
        const float s = std::sin(q);
        const float oldX = x;
        x = x * c - y * s;
        y = y * c + oldX * s;
    }

    point.x = x;
    point.y = y;
    point.z = z;
    // The scan angles refract each mirror angle alone; the beam angles come from the combined
    // direction, before tilt and pan.
    point.scanAz = static_cast<float>(std::asin(sinA / n) * RAD2DEG);
    point.scanEl = static_cast<float>(std::asin(sinE / n) * RAD2DEG);
    point.beamAz = static_cast<float>(-std::atan(ux / uy) * RAD2DEG);
    point.beamEl = input.lineNumberAsElevation ? static_cast<float>(line) : static_cast<float>(std::atan(uz / uy) * RAD2DEG);
    point.exitX = static_cast<float>(exitX);
    point.exitZ = static_cast<float>(exitZ);
    point.range = range;
    point.mirrorAz = a;
    point.mirrorEl = e;
    point.lineNum = line;
}

HousingElevation HousingElevationOf(float e)
{
    const double eRad = static_cast<double>(e) * DEG2RAD;
    return HousingElevation{e, std::sin(eRad), std::cos(eRad)};
}

double HousingPathExcess(float a, const HousingElevation& elevation)
{
    const double aRad = static_cast<double>(a) * DEG2RAD;
    const double cosA = std::cos(aRad);
    const double cosE = elevation.cosE;
    const double lx = std::sin(aRad);
    const double lz = elevation.sinE * cosA;
    const double d1 = HousingGeometry::kMirrorGap / cosA;
    const double d2 = HousingGeometry::kMirrorToWindow / (cosE * cosA);
    const double wx = lx / HousingGeometry::kWindowIndex;
    const double wz = lz / HousingGeometry::kWindowIndex;
    const double d3 = HousingGeometry::kWindowThickness / std::sqrt(1.0 - wx * wx - wz * wz);
    return d1 + d2 + d3 - HousingGeometry::kOnAxisPath;
}

double HousingPathExcess(float a, float e)
{
    return HousingPathExcess(a, HousingElevationOf(e));
}
