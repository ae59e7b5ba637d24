#include "devices/SimWorld.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using devices::SimWorld;

class TankTest : public ::testing::Test {
protected:
    void SetUp() override { world.LoadTestTank(); }
    SimWorld world;
};

TEST_F(TankTest, BoresightHitsTheFarWallAtItsDistance) {
    const auto hit = world.Cast(0.0, 0.0);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.surface, "far wall");
    EXPECT_NEAR(hit.waterRange, 9.0, 1e-9);
    EXPECT_NEAR(hit.range, 9.0, 1e-9);  // no extra path inside the housing on the axis
    EXPECT_NEAR(hit.cosIncidence, 1.0, 1e-12);
}

TEST_F(TankTest, EachSurveyTargetIsHitWhereItStands) {
    for (const auto& target : world.Targets()) {
        double az = 0.0;
        double el = 0.0;
        SimWorld::AnglesToward(target.centre, world.WaterIndex(), az, el);
        const auto hit = world.Cast(az, el);
        ASSERT_TRUE(hit.hit) << target.number;
        EXPECT_EQ(hit.surface, "target " + std::to_string(target.number));
        const double distance = std::sqrt(target.centre.x * target.centre.x + target.centre.y * target.centre.y +
                                          target.centre.z * target.centre.z);
        EXPECT_NEAR(hit.waterRange, distance, 0.01) << target.number;  // housing offsets are millimetres
        EXPECT_GT(hit.range, hit.waterRange);                             // longer path inside off axis
        EXPECT_LT(hit.range - hit.waterRange, 0.005);
    }
}

TEST_F(TankTest, PositiveAzimuthLooksToMinusXAndLowElevationSeesTheFloor) {
    const auto left = world.Cast(15.0, 0.0);
    ASSERT_TRUE(left.hit);
    EXPECT_LT(left.point.x, 0.0);
    const auto down = world.Cast(0.0, -20.0);
    ASSERT_TRUE(down.hit);
    EXPECT_EQ(down.surface, "floor");
    EXPECT_NEAR(down.point.z, -1.5, 1e-9);
    // Refraction: the beam leaves at asin(sin 20 / 1.34) below the axis.
    const double beam = std::asin(std::sin(20.0 * M_PI / 180.0) / 1.34);
    EXPECT_NEAR(down.point.y, 1.5 / std::tan(beam), 0.05);
}

TEST_F(TankTest, UpwardBeamsReachTheWaterSurfaceAndReturnNothing) {
    EXPECT_FALSE(world.Cast(0.0, 30.0).hit);  // surface 1 m above, far wall 9 m away
}

TEST_F(TankTest, TargetQuadrantsAlternateBrightAndDark) {
    const auto target = world.Targets().front();
    double az = 0.0;
    double el = 0.0;
    auto reflectivityAt = [&](double dx, double dz) {
        SimWorld::AnglesToward({target.centre.x + dx, target.centre.y, target.centre.z + dz}, 1.34, az, el);
        return world.Cast(az, el).reflectivity;
    };
    // Seen from the sensor, right is +x for a target straight ahead; this one is slightly left.
    const double upperRight = reflectivityAt(0.07, 0.07);
    const double upperLeft = reflectivityAt(-0.07, 0.07);
    EXPECT_NE(upperRight, upperLeft);
    EXPECT_DOUBLE_EQ(upperRight, reflectivityAt(-0.07, -0.07));
}

TEST_F(TankTest, PanTurnsTheSceneUnderTheBeam) {
    world.SetPanTilt(90.0, 0.0);
    const auto hit = world.Cast(0.0, 0.0);
    ASSERT_TRUE(hit.hit);
    // Pan 90: the boresight (sensor +y) points along tank +x (rotation by -pan about z).
    EXPECT_EQ(hit.surface, "+x wall");
    EXPECT_NEAR(hit.waterRange, 4.0, 1e-9);
}

TEST(SimWorld, EmptyWorldReturnsNothingAndStrengthFallsWithRange) {
    SimWorld empty;
    EXPECT_FALSE(empty.Cast(0.0, 0.0).hit);
    devices::RayHit near;
    near.hit = true;
    near.reflectivity = 0.5;
    near.cosIncidence = 1.0;
    near.waterRange = 2.0;
    devices::RayHit far = near;
    far.waterRange = 4.0;
    EXPECT_GT(empty.ReturnFactor(near), 4.0 * empty.ReturnFactor(far));
}

}  // namespace

namespace {

// What a point cloud is measured against: every hit lies on a surface, and the distances off
// the surfaces and outside the tank are the plain geometric ones.
TEST_F(TankTest, HitsLieOnASurfaceAndDistancesAreGeometric) {
    for (double az : {-15.0, -6.0, 0.0, 4.0, 14.0}) {
        for (double el : {-20.0, -9.0, -2.0, 3.0, 8.0}) {
            const auto hit = world.Cast(az, el);
            if (!hit.hit) continue;
            EXPECT_LT(world.SurfaceDistance(hit.point), 1e-9) << hit.surface << " az " << az << " el " << el;
            EXPECT_EQ(world.DistanceOutsideTank(hit.point), 0.0) << hit.surface;
        }
    }
    const struct {
        const char* what;
        devices::Vec3 point;
        double surface;
        double outside;
    } cases[] = {
        {"3 cm above the open floor", {2.5, 2.0, -1.47}, 0.03, 0.0},
        {"4 cm beyond the far wall", {2.5, 9.04, -1.0}, 0.04, 0.04},
        {"below the floor and beyond the +x wall", {4.03, 2.0, -1.54}, 0.05, 0.05},
        {"6 mm in front of target 106's centre", {-1.2 * 0.999, 6.0 * 0.999, 0.4}, 0.001 * std::hypot(1.2, 6.0), 0.0},
        {"2 cm over box B's top", {1.1, 3.8, -0.98}, 0.02, 0.0},
        {"under the water surface, which returns nothing: the +x wall is nearest", {2.5, 2.0, 0.99}, 1.5, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(world.SurfaceDistance(c.point), c.surface, 1e-9);
        EXPECT_NEAR(world.DistanceOutsideTank(c.point), c.outside, 1e-9);
    }
    EXPECT_TRUE(std::isinf(SimWorld().SurfaceDistance({0.0, 1.0, 0.0})));
}

}  // namespace
