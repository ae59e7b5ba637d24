// The builder's ray through the scanner: the axis case, the two mirror reflections and the
// window written out step by step as the scanner's designers give them (an independent
// calculation of the same ray), and the tilt and pan thresholds.
#include "ruve/ScannerRay.h"

#include "utils/MathConstants.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ruve;

namespace {

// Every factor and offset differs, so a wrong sign branch, axis or offset shows up as a changed
// coordinate instead of cancelling out.
CalibrationCFG Calibration()
{
    CalibrationCFG cal;
    cal.AZ_AI_NEG_V_TO_DEG = 4.0f;
    cal.AZ_AI_POS_V_TO_DEG = 4.5f;
    cal.EL_AI_NEG_V_TO_DEG = 3.0f;
    cal.EL_AI_POS_V_TO_DEG = 3.5f;
    cal.X_OFFSET_M = 0.011f;
    cal.Y_OFFSET_M = 0.052f;
    cal.Z_OFFSET_M = -0.023f;
    cal.FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0125f;
    return cal;
}

// The ray written out reflection by reflection: half-angle, mirror normals, the direction after
// the second mirror, the window and the water.
struct Expected {
    double x, y, z, elevation, azimuth, range;
};

// Reference ray in double precision, sharing no code with TraceScannerRay. aL and a are multiplied
// by degrees-per-volt factors to give angles; nw is the index of the medium beyond the window.
Expected TwoMirrors(const CalibrationCFG& cal, double nw, float aL, float a, float range)
{
    const double d1 = 0.01934, d2 = 0.026, d3 = 0.016, ng = 1.7717632554;
    // The sign selects the factor: 2.0 gives 2.0 * 3.5 = 7 degrees, -2.0 gives -2.0 * 3.0 = -6.
    const double A = aL * static_cast<double>(aL >= 0 ? cal.EL_AI_POS_V_TO_DEG : cal.EL_AI_NEG_V_TO_DEG);
    // Half the beam's turn, with the sign reversed: a = 1.5 gives -1.5 * 4.5 / 2 = -3.375, so 2h
    // is -6.75 degrees.
    const double h = -a * static_cast<double>(a >= 0 ? cal.AZ_AI_POS_V_TO_DEG : cal.AZ_AI_NEG_V_TO_DEG) / 2.0;
    const double t1 = std::tan(2 * h * DEG2RAD) * d1;
    const double p1 = d1 / std::cos(2 * h * DEG2RAD);
    const double m = (h + 45.0) * DEG2RAD;
    // Cosine from the tangent; the positive root holds only while m stays within 90 degrees either
    // side of zero.
    const double cm = 1.0 / std::sqrt(1.0 + std::tan(m) * std::tan(m));
    const double sm = std::tan(m) * cm;
    const double u = 1.0 - 2.0 * cm * cm;
    const double w = -2.0 * cm * sm;
    const double g = (A / 2.0 + 45.0) * DEG2RAD;
    const double cg = 1.0 / std::sqrt(1.0 + std::tan(g) * std::tan(g));
    const double sg = -std::tan(g) * cg;
    // Direction after both mirrors, equal to (sin 2h, sin A cos 2h, cos A cos 2h): unit length,
    // and (0, 0, 1) when both angles are zero.
    const double f1 = u, f2 = (1.0 - 2.0 * sg * sg) * w, f3 = 2.0 * sg * cg * w;
    const double p2 = d2 / f3, x2 = p2 * f1, z2 = p2 * f2;
    // Snell's law divides the sideways components by ng; the forward one follows from unit length.
    const double q1 = f1 / ng, q2 = f2 / ng, q3 = std::sqrt(1.0 - q2 * q2 - q1 * q1);
    const double p3 = d3 / q3, x3 = p3 * q1, z3 = p3 * q2;
    const double r1 = ng * q1 / nw, r2 = ng * q2 / nw, r3 = std::sqrt(1.0 - r2 * r2 - r1 * r1);
    const double X = t1 + x2 + x3, Z = z2 + z3;
    // Only the path beyond the on-axis length d1 + d2 + d3 is taken off, so a straight ray keeps
    // its full range.
    const double R = range - ((p1 + p2 + p3) - (d1 + d2 + d3));
    // The order follows Expected: 2h, from the scanner angle, goes into elevation, and A, from the
    // line angle, into azimuth.
    return {R * r1 + X + cal.X_OFFSET_M, R * r3 + cal.Y_OFFSET_M - cal.FRONT_GLASS_TO_FRONT_SENSOR_M,
            R * r2 + Z + cal.Z_OFFSET_M, 2 * h, A, R};
}

// A straight ray is not bent, so both water indices must give the same point; y is 4.25 + 0.052 -
// 0.0125 = 4.2895.
TEST(ScannerRayTest, AlongTheAxisTheRangeIsNotCorrected)
{
    const CalibrationCFG cal = Calibration();
    for (double nw : {1.0, 1.34}) {
        ScannerRayInput in;
        in.calibration = cal;
        in.waterIndex = nw;
        const ScannerRayPoint p = TraceScannerRay(in, 0.0f, 0.0f, 4.25f);
        EXPECT_FLOAT_EQ(p.x, cal.X_OFFSET_M);
        EXPECT_FLOAT_EQ(p.y, 4.25f + (cal.Y_OFFSET_M - cal.FRONT_GLASS_TO_FRONT_SENSOR_M));
        EXPECT_FLOAT_EQ(p.z, cal.Z_OFFSET_M);
        EXPECT_FLOAT_EQ(p.range, 4.25f);
        EXPECT_EQ(p.elevation, 0.0f);
        EXPECT_EQ(p.azimuth, 0.0f);
    }
}

// Each angle is tried alone with both signs, then all four sign combinations together, at ranges
// from 0.5 to 14.
TEST(ScannerRayTest, AgreesWithTheReflectionsWrittenOut)
{
    const CalibrationCFG cal = Calibration();
    const struct {
        float lineAngle, scannerAngle, range;
        double nw;
    } cases[] = {
        {0.0f, 1.5f, 3.0f, 1.34},   {0.0f, -1.5f, 3.0f, 1.34}, {2.0f, 0.0f, 6.0f, 1.34},
        {-2.0f, 0.0f, 6.0f, 1.34},  {3.0f, 3.0f, 9.5f, 1.34},  {-4.0f, -3.5f, 1.2f, 1.0},
        {1.25f, -2.75f, 14.0f, 1.3}, {-4.5f, 3.25f, 0.5f, 1.34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.lineAngle << " scanner " << c.scannerAngle << " range " << c.range);
        ScannerRayInput in;
        in.calibration = cal;
        in.waterIndex = c.nw;
        const ScannerRayPoint p = TraceScannerRay(in, c.lineAngle, c.scannerAngle, c.range);
        const Expected e = TwoMirrors(cal, c.nw, c.lineAngle, c.scannerAngle, c.range);
        // Near 14 neighbouring floats are about 1e-6 apart, so this allows roughly two steps of
        // rounding.
        EXPECT_NEAR(p.x, e.x, 2e-6);
        EXPECT_NEAR(p.y, e.y, 2e-6);
        EXPECT_NEAR(p.z, e.z, 2e-6);
        EXPECT_NEAR(p.range, e.range, 2e-6);
        EXPECT_FLOAT_EQ(p.elevation, static_cast<float>(e.elevation));
        EXPECT_FLOAT_EQ(p.azimuth, static_cast<float>(e.azimuth));
    }
}

TEST(ScannerRayTest, TiltThenPanAboveTheThresholdOnly)
{
    CalibrationCFG cal = Calibration();
    // With no offsets the untilted point is exactly (0, 5, 0), so the cases show the rotation
    // alone.
    cal.X_OFFSET_M = cal.Y_OFFSET_M = cal.Z_OFFSET_M = cal.FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0f;
    const struct {
        const char* name;
        double panDeg, tiltDeg;
        float x, y, z;
    } cases[] = {
        {"none", 0.0, 0.0, 0.0f, 5.0f, 0.0f},
        // 0.0057 degrees is 0.0000995 rad: below the threshold, so nothing turns.
        {"both just below 0.0001 rad", 0.0057, -0.0057, 0.0f, 5.0f, 0.0f},
        {"tilt a quarter up", 0.0, 90.0, 0.0f, 0.0f, 5.0f},
        {"pan a quarter", 90.0, 0.0, 5.0f, 0.0f, 0.0f},
        {"tilt then pan", 90.0, 90.0, 0.0f, 0.0f, 5.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case fixes the order: tilt lifts the point to (0, 0, 5), which pan leaves
        // alone, whereas pan first would end at (5, 0, 0).
        const ScannerRayInput in = ScannerRayInput::From(cal, ProcessingCFG{1.34}, PanTiltCFG{c.panDeg, c.tiltDeg});
        const ScannerRayPoint p = TraceScannerRay(in, 0.0f, 0.0f, 5.0f);
        EXPECT_NEAR(p.x, c.x, 2e-6);
        EXPECT_NEAR(p.y, c.y, 2e-6);
        EXPECT_NEAR(p.z, c.z, 2e-6);
    }
    // Just above the threshold the point does turn.
    const ScannerRayInput in = ScannerRayInput::From(cal, ProcessingCFG{1.34}, PanTiltCFG{0.0, 0.0058});
    // 0.0058 degrees is about 0.000101 rad, which lifts z to roughly 0.0005.
    EXPECT_GT(TraceScannerRay(in, 0.0f, 0.0f, 5.0f).z, 0.0f);
}

}  // namespace
