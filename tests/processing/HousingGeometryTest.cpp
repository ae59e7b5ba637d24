// Where the housing geometry puts a return: the on-axis beam, the path through mirrors and
// window taken off the range, pan and tilt, and agreement with the simulated tank's own beam.
#include "processing/HousingGeometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "devices/SimWorld.h"

namespace {

CalibrationCFG Calibration(float scale = 4.0f)
{
    CalibrationCFG c;
    c.AZ_AI_NEG_V_TO_DEG = scale;
    c.AZ_AI_POS_V_TO_DEG = scale;
    c.EL_AI_NEG_V_TO_DEG = scale;
    c.EL_AI_POS_V_TO_DEG = scale;
    c.X_OFFSET_M = 0.011f;
    c.Y_OFFSET_M = 0.12f;
    c.Z_OFFSET_M = -0.034f;
    c.FRONT_GLASS_TO_FRONT_SENSOR_M = 0.05f;
    return c;
}

TEST(HousingGeometryTest, OnAxisRangeLiesAlongTheBoresightFromTheOffsets)
{
    const CalibrationCFG cal = Calibration();
    PointGeometryInput in;
    in.calibration = &cal;
    in.waterIndex = 1.34;
    ProcessedPoint p;
    ComputePointGeometry(in, 5.0f, 0.0f, 0.0f, 7, p);
    // d1 + d2 + d3 is the on-axis path 0.01934 + 0.026 + 0.016, so the water range is the range.
    EXPECT_FLOAT_EQ(p.x, cal.X_OFFSET_M);
    EXPECT_FLOAT_EQ(p.z, cal.Z_OFFSET_M);
    EXPECT_FLOAT_EQ(p.y, cal.Y_OFFSET_M - cal.FRONT_GLASS_TO_FRONT_SENSOR_M + 5.0f);
    EXPECT_EQ(p.exitX, 0.0f);
    EXPECT_EQ(p.exitZ, 0.0f);
    EXPECT_EQ(p.range, 5.0f);
    EXPECT_EQ(p.mirrorAz, 0.0f);
    EXPECT_EQ(p.mirrorEl, 0.0f);
    EXPECT_EQ(p.lineNum, 7);
    EXPECT_EQ(p.beamAz, 0.0f);
    EXPECT_EQ(p.beamEl, 0.0f);
}

TEST(HousingGeometryTest, AnglesFollowTheReadBackScalesAndSnell)
{
    CalibrationCFG cal = Calibration();
    cal.AZ_AI_NEG_V_TO_DEG = 5.0f;  // a negative read-back uses the negative scale
    PointGeometryInput in;
    in.calibration = &cal;
    in.waterIndex = 1.34;
    ProcessedPoint p;
    ComputePointGeometry(in, 3.0f, -2.0f, 1.5f, 0, p);
    EXPECT_FLOAT_EQ(p.mirrorAz, 10.0f);  // -(-2 V) x 5
    EXPECT_FLOAT_EQ(p.mirrorEl, 6.0f);   // 1.5 V x 4
    const double a = 10.0 * M_PI / 180.0, e = 6.0 * M_PI / 180.0;
    EXPECT_NEAR(p.scanAz, std::asin(std::sin(a) / 1.34) * 180.0 / M_PI, 1e-5);
    EXPECT_NEAR(p.scanEl, std::asin(std::sin(e) / 1.34) * 180.0 / M_PI, 1e-5);
    EXPECT_GT(p.x, cal.X_OFFSET_M);  // positive mirror azimuth here: sin a > 0 gives +x
    EXPECT_GT(p.z, cal.Z_OFFSET_M);
}

TEST(HousingGeometryTest, ModeTwoRecordingsCarryTheLineNumberInBeamElevation)
{
    const CalibrationCFG cal = Calibration();
    PointGeometryInput in;
    in.calibration = &cal;
    in.waterIndex = 1.34;
    in.lineNumberAsElevation = true;
    ProcessedPoint p;
    ComputePointGeometry(in, 3.0f, 0.5f, 0.5f, 412, p);
    EXPECT_EQ(p.beamEl, 412.0f);
}

struct RotationCase {
    const char* name;
    float panRad;
    float tiltRad;
    float x, y, z;  // expected, before offsets are involved (offsets 0)
};

TEST(HousingGeometryTest, TiltThenPanTurnThePoint)
{
    CalibrationCFG cal = Calibration();
    cal.X_OFFSET_M = cal.Y_OFFSET_M = cal.Z_OFFSET_M = cal.FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0f;
    const float half = static_cast<float>(M_PI / 2);
    const RotationCase cases[] = {
        {"below the threshold", 0.00005f, 0.00005f, 0.0f, 4.0f, 0.0f},
        {"tilt up a quarter", 0.0f, half, 0.0f, 0.0f, 4.0f},
        {"pan a quarter", half, 0.0f, 4.0f, 0.0f, 0.0f},
        {"tilt then pan", half, half, 0.0f, 0.0f, 4.0f},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        PointGeometryInput in;
        in.calibration = &cal;
        in.waterIndex = 1.34;
        in.panRad = c.panRad;
        in.tiltRad = c.tiltRad;
        ProcessedPoint p;
        ComputePointGeometry(in, 4.0f, 0.0f, 0.0f, 0, p);
        EXPECT_NEAR(p.x, c.x, 1e-5);
        EXPECT_NEAR(p.y, c.y, 1e-5);
        EXPECT_NEAR(p.z, c.z, 1e-5);
    }
}

// The simulated tank builds its beams with the same housing; a point laid along the beam at
// the water range of a hit must land on the hit.
TEST(HousingGeometryTest, AgreesWithTheSimulatedBeamOffAxis)
{
    CalibrationCFG cal = Calibration(1.0f);
    cal.X_OFFSET_M = cal.Y_OFFSET_M = cal.Z_OFFSET_M = cal.FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0f;
    devices::SimWorld world;
    world.LoadTestTank();
    for (double az : {-14.0, -7.0, 0.0, 9.0, 14.0}) {
        for (double el : {-14.0, -3.0, 5.0}) {
            SCOPED_TRACE(testing::Message() << "az " << az << " el " << el);
            const devices::RayHit hit = world.Cast(az, el);
            ASSERT_TRUE(hit.hit);
            PointGeometryInput in;
            in.calibration = &cal;
            in.waterIndex = world.WaterIndex();
            ProcessedPoint p;
            // Volts = degrees with scale 1; the scanner's azimuth sign is the read-back's.
            ComputePointGeometry(in, static_cast<float>(hit.range), static_cast<float>(az), static_cast<float>(el), 0, p);
            const double miss = std::hypot(p.x - hit.point.x, p.y - hit.point.y, p.z - hit.point.z);
            EXPECT_LT(miss, 0.005);
        }
    }
}

// The path excess from a line's elevation worked out once is the excess worked out point by
// point, bit for bit, and both are the four-function formula: mirrors, air and window.
TEST(HousingGeometryTest, PathExcessFromTheLinesElevationIsThePointByPointExcess)
{
    auto reference = [](float a, float e) {
        const double aRad = static_cast<double>(a) * (3.14159265358979323846 / 180.0);
        const double eRad = static_cast<double>(e) * (3.14159265358979323846 / 180.0);
        const double lx = std::sin(aRad);
        const double lz = std::sin(eRad) * std::cos(aRad);
        const double wx = lx / HousingGeometry::kWindowIndex;
        const double wz = lz / HousingGeometry::kWindowIndex;
        return HousingGeometry::kMirrorGap / std::cos(aRad) +
               HousingGeometry::kMirrorToWindow / (std::cos(eRad) * std::cos(aRad)) +
               HousingGeometry::kWindowThickness / std::sqrt(1.0 - wx * wx - wz * wz) - HousingGeometry::kOnAxisPath;
    };
    const float angles[] = {0.0f, -0.0f, 1e-6f, 0.37f, -3.5f, 10.0f, -17.25f, 22.0f, -22.5f};
    for (float e : angles) {
        const HousingElevation elevation = HousingElevationOf(e);
        for (float a : angles) {
            const double once = HousingPathExcess(a, elevation);
            EXPECT_EQ(std::bit_cast<uint64_t>(once), std::bit_cast<uint64_t>(HousingPathExcess(a, e))) << a << " " << e;
            EXPECT_NEAR(once, reference(a, e), 1e-15) << a << " " << e;
        }
    }
    EXPECT_EQ(HousingPathExcess(0.0f, HousingElevationOf(0.0f)), 0.0) << "on the axis there is no excess";
    EXPECT_TRUE(std::isnan(HousingPathExcess(1.0f, HousingElevationOf(std::nanf("")))));
}

}  // namespace
