#pragma once
// Where a measured return lies: the beam leaves the laser, turns on the azimuth mirror, then on
// the elevation mirror 19.34 mm further on, crosses 26 mm of air to the window, 16 mm of glass
// (index 1.7717632554) and then the water. The range the waveform processor measures counts the
// on-axis path inside the housing (0.06134 m) as zero, so the path inside the housing beyond
// that is taken off before the range is laid along the beam in the water.
//
// Frame: x across the scan (a positive mirror azimuth turns the beam towards -x), y out of the
// window along the boresight, z up; the calibration's offsets move the origin to the sensor's
// reference point. Tilt (about x) and then pan (about z, by -pan) turn the point into the frame
// of the pan-tilt unit's base. Angles in degrees, lengths in metres.
#include <cstdint>

#include "processing/ConfigBlocks.h"
#include "processing/ProcessedPoint.h"

struct HousingGeometry {
    static constexpr double kMirrorGap = 0.01934;       // azimuth mirror to elevation mirror
    static constexpr double kMirrorToWindow = 0.026;    // elevation mirror to window
    static constexpr double kWindowThickness = 0.016;
    static constexpr double kWindowIndex = 1.7717632554;
    static constexpr double kOnAxisPath = 0.06134;      // the three above, both mirrors at 0
    // Pan or tilt below this (radians) leaves the point unrotated: the unit's reading noise.
    static constexpr float kMinRotation = 0.0001f;
};

// What a point needs of its recording beyond the return itself.
struct PointGeometryInput {
    const CalibrationCFG* calibration = nullptr;
    double waterIndex = 1.0;   // ProcessingCFG field 0 as the reader holds it
    float panRad = 0.0f;
    float tiltRad = 0.0f;
    bool lineNumberAsElevation = false;  // scan mode 2: beamEl carries the line number
};

// Fills x, y, z, scanAz, scanEl, beamAz, beamEl, exitX, exitZ, range, mirrorAz and mirrorEl of
// `point` from the measured range (metres), the waveform's azimuth read-back and the line's
// elevation read-back (volts).
void ComputePointGeometry(const PointGeometryInput& input, float range, float azimuthVolts, float elevationVolts,
                          uint16_t line, ProcessedPoint& point);
// The beam's path inside the housing beyond the on-axis path, metres, for the mirror angles
// (degrees, azimuth in the point's sign): what ComputePointGeometry takes off the measured range
// before laying it along the beam in the water.
double HousingPathExcess(float mirrorAzDeg, float mirrorElDeg);
// The elevation mirror's sine and cosine, which every point of a scan line shares: a walk over a
// line's points works them out once, and HousingPathExcess(a, HousingElevationOf(e)) is
// HousingPathExcess(a, e) bit for bit.
struct HousingElevation {
    float deg = 0.0f;
    double sinE = 0.0;
    double cosE = 1.0;
};
HousingElevation HousingElevationOf(float mirrorElDeg);
double HousingPathExcess(float mirrorAzDeg, const HousingElevation& elevation);
// The same from the mirror angles themselves (degrees, azimuth in the point's sign), as point
// files that keep the angles instead of the read-backs (.KLR) give them back.
void ComputePointGeometryFromAngles(const PointGeometryInput& input, float range, float mirrorAzDeg,
                                    float mirrorElDeg, uint16_t line, ProcessedPoint& point);
