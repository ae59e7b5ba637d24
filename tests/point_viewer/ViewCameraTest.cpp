// The orbiting camera's arithmetic: the default eye point, the clamps of one update, the presets
// and the stereo halves.
#include "point_viewer/view/ViewCamera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <numbers>

using pollenar::Vec3d;
using pollenar::ViewCamera;

namespace {

// An azimuth outside the range is brought back by adding or subtracting this one turn, so the
// expected values below are written as 7.0 - kTwoPi (about 0.717) rather than as rounded numbers.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The tolerance is absolute and applies to each component by itself. A tolerance of 0.0 therefore
// asks for equal values, and a NaN component fails whatever the tolerance.
void ExpectNear(const Vec3d& got, const Vec3d& want, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

}  // namespace

TEST(ViewCamera, DefaultEyePoint)
{
    ViewCamera camera;
    // The eye is read without a call to UpdateEyePoint, so a new camera must already hold an eye
    // that matches its pose. The vector is about 55.0 long and lies at elevation 0.7 and azimuth
    // 0.5, the pose the clamp cases start from.
    ExpectNear(camera.eye, {36.917, 20.168, 35.432}, 0.001);
    EXPECT_DOUBLE_EQ(camera.fieldOfView, 35.0);
    EXPECT_DOUBLE_EQ(camera.nearPlane, 0.005);
    EXPECT_DOUBLE_EQ(camera.farPlane, 1000.0);
}

// Each row moves one of the three inputs out of its usual place. The other two must come back
// unchanged, so a clamp that disturbs its neighbours fails too.
struct ClampCase {
    const char* name;
    double elevation, azimuth, distance;
    double wantElevation, wantAzimuth, wantDistance;
};

TEST(ViewCamera, OneUpdateClampsThePose)
{
    // The elevation limit of 1.56905 lies about 0.1 degree short of straight up or down (pi/2 is
    // 1.5708). The azimuth is moved by at most one turn per update: 13.0 becomes 6.717, which is
    // still more than a turn and waits for the next call. Exactly one turn counts as in range.
    const ClampCase cases[] = {
        {"elevation above", 1.6, 0.5, 55.0, 1.56905, 0.5, 55.0},
        {"elevation below", -2.0, 0.5, 55.0, -1.56905, 0.5, 55.0},
        {"too close", 0.7, 0.5, 0.05, 0.7, 0.5, 0.1},
        {"too far", 0.7, 0.5, 5000.0, 0.7, 0.5, 2001.0},
        {"azimuth over a turn", 0.7, 7.0, 55.0, 0.7, 7.0 - kTwoPi, 55.0},
        {"azimuth under a turn", 0.7, -6.5, 55.0, 0.7, -6.5 + kTwoPi, 55.0},
        {"two turns take two updates", 0.7, 13.0, 55.0, 0.7, 13.0 - kTwoPi, 55.0},
        {"a whole turn stays", 0.7, kTwoPi, 55.0, 0.7, kTwoPi, 55.0},
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(c.name);
        ViewCamera camera;
        camera.elevation = c.elevation;
        camera.azimuth = c.azimuth;
        camera.distance = c.distance;
        camera.UpdateEyePoint();
        EXPECT_NEAR(camera.elevation, c.wantElevation, 1e-12);
        EXPECT_NEAR(camera.azimuth, c.wantAzimuth, 1e-12);
        EXPECT_NEAR(camera.distance, c.wantDistance, 1e-9);
        // The eye has to be placed from the clamped distance: a request for 5000 must leave it
        // 2001 from the LAP.
        EXPECT_NEAR(ViewCamera::PointDistance(camera.eye, camera.lap), c.wantDistance, 1e-9);
    }
}

TEST(ViewCamera, PresetsLookAtThePoiFromTheCurrentDistance)
{
    struct Case {
        const char* name;
        // A pointer to member lets one loop run all three presets on a fresh camera each.
        void (ViewCamera::*preset)();
        Vec3d eyeFromPoi;  // unit direction from the POI to the eye
    };
    // The top view stops at the elevation limit, so the eye is not exactly overhead: at 30 m it
    // sits about 0.05 m towards -y, which still gives the view a heading.
    const Case cases[] = {
        {"front: from -y at the POI's height", &ViewCamera::FrontView, {0.0, -1.0, 0.0}},
        {"side: from +x", &ViewCamera::SideView, {1.0, 0.0, 0.0}},
        {"top: from above", &ViewCamera::TopView, {0.0, -std::cos(1.56905), std::sin(1.56905)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewCamera camera;
        camera.poi = {2.0, 3.0, -1.0};
        // An eye 30 m from the POI.
        camera.lap = camera.poi;
        // The distance must be followed by an update, or the eye would still be where the default
        // pose put it when the preset runs.
        camera.distance = 30.0;
        camera.UpdateEyePoint();
        (camera.*c.preset)();
        camera.UpdateEyePoint();
        ExpectNear(camera.lap, camera.poi, 1e-12);
        EXPECT_NEAR(camera.distance, 30.0, 1e-9);
        // For the POI (2, 3, -1) the front view gives the eye (2, -27, -1) and the side view (32,
        // 3, -1).
        ExpectNear(camera.eye,
                   {2.0 + 30.0 * c.eyeFromPoi[0], 3.0 + 30.0 * c.eyeFromPoi[1], -1.0 + 30.0 * c.eyeFromPoi[2]}, 1e-9);
    }
}

TEST(ViewCamera, LapAndPoiPresetsAndTheDemonstrationView)
{
    ViewCamera camera;
    camera.poi = {1.0, 1.0, 1.0};
    // The angles are saved before the call and compared exactly, because moving the LAP onto the
    // POI must not recompute them.
    const double angles[] = {camera.elevation, camera.azimuth};
    camera.LapToPoi();
    ExpectNear(camera.lap, {1.0, 1.0, 1.0}, 0.0);
    EXPECT_EQ(camera.elevation, angles[0]);
    EXPECT_EQ(camera.azimuth, angles[1]);

    camera.lap = {4.0, 5.0, 6.0};
    camera.PoiToLap();
    ExpectNear(camera.poi, {4.0, 5.0, 6.0}, 0.0);

    // The demonstration view is a fixed pose: both points were at (4, 5, 6) just before, and
    // nothing of that may remain.
    camera.DemonstrationView();
    ExpectNear(camera.poi, {0.0, 5.0, 0.2}, 0.0);
    ExpectNear(camera.lap, {0.0, 0.0, 0.0}, 0.0);
    EXPECT_DOUBLE_EQ(camera.azimuth, 0.0);
    EXPECT_NEAR(camera.elevation, 0.14 * std::numbers::pi / 180.0, 1e-15);
    EXPECT_DOUBLE_EQ(camera.distance, 15.0);
}

TEST(ViewCamera, NewLookAtPointKeepsTheDirectionAndTheEyeDistance)
{
    ViewCamera camera;
    // The eye 40 m from the new centre.
    const Vec3d centre{camera.eye[0] - 40.0, camera.eye[1], camera.eye[2]};
    const double elevation = camera.elevation, azimuth = camera.azimuth;
    // The distance is taken anew from the current eye to the new centre. The arguments are
    // narrowed to float, which is why the checks allow 1e-4 and not the 1e-9 used elsewhere.
    camera.SetLookAtPoint(static_cast<float>(centre[0]), static_cast<float>(centre[1]), static_cast<float>(centre[2]));
    EXPECT_NEAR(camera.distance, 40.0, 1e-4);
    // The eye does move here. It was straight along +x from the new centre, and the update puts it
    // back on the old elevation and azimuth, 40 m away.
    camera.UpdateEyePoint();
    EXPECT_NEAR(ViewCamera::PointDistance(camera.eye, camera.lap), 40.0, 1e-4);
    EXPECT_EQ(camera.elevation, elevation);
    EXPECT_EQ(camera.azimuth, azimuth);
    // The centre of mass is stored along with the LAP; UpdateEyePoint falls back on it when the
    // LAP is no number.
    ExpectNear(camera.centreOfMass, camera.lap, 0.0);
}

TEST(ViewCamera, StereoDrawsTwoHalvesAboutTheAzimuth)
{
    ViewCamera camera;
    camera.azimuth = 0.5;
    // The width is odd on purpose: 801 / 2 shows how the stereo halves are rounded.
    const auto mono = camera.Passes(801, 801.0 / 600.0);
    ASSERT_EQ(mono.size(), 1u);
    EXPECT_EQ(mono[0].viewportX, 0);
    EXPECT_EQ(mono[0].viewportWidth, 801);
    EXPECT_DOUBLE_EQ(mono[0].azimuth, 0.5);

    camera.stereo = true;
    const auto pair = camera.Passes(801, 801.0 / 600.0);
    ASSERT_EQ(pair.size(), 2u);
    // The two halves look from azimuths four degrees apart, about 0.465 and 0.535 here. Each
    // half's aspect is half of the one passed in, 1.335 / 2 = 0.6675, and is not recomputed from
    // the cut width of 400.
    const double two = 2.0 * std::numbers::pi / 180.0;
    // Right half first, from two degrees less; half widths are cut toward zero.
    EXPECT_EQ(pair[0].viewportX, 400);
    EXPECT_EQ(pair[0].viewportWidth, 400);
    EXPECT_NEAR(pair[0].azimuth, 0.5 - two, 1e-15);
    EXPECT_EQ(pair[1].viewportX, 0);
    EXPECT_EQ(pair[1].viewportWidth, 400);
    EXPECT_NEAR(pair[1].azimuth, 0.5 + two, 1e-15);
    for (const auto& pass : pair)
        EXPECT_DOUBLE_EQ(pass.aspect, 801.0 / 600.0 / 2.0);
}

TEST(ViewCamera, HelperArithmetic)
{
    // Two zeros give pi/4 here, where std::atan2 itself would return 0.
    EXPECT_DOUBLE_EQ(ViewCamera::SafeAtan2(0.0, 0.0), std::atan2(1e-15, 1e-15));
    EXPECT_DOUBLE_EQ(ViewCamera::SafeAtan2(1.0, 0.0), std::numbers::pi / 2.0);
    double x = 1.0, y = 0.0;
    // The vector is turned in place, and a positive angle goes from +x towards +y.
    ViewCamera::RotateVector2D(x, y, std::numbers::pi / 2.0);
    EXPECT_NEAR(x, 0.0, 1e-15);
    EXPECT_NEAR(y, 1.0, 1e-15);
    ExpectNear(ViewCamera::SphericalToCartesian(2.0, 0.0, 0.0), {2.0, 0.0, 0.0}, 0.0);
    EXPECT_DOUBLE_EQ(ViewCamera::PointDistance({0, 0, 0}, {3, 4, 12}), 13.0);
}

TEST(ViewCamera, APoseThatIsNoNumberNeverReachesTheEye)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    ViewCamera camera;
    // A good centroid first: it gives the state to compare with and leaves (1, 2, 3) as the centre
    // of mass for the repair below.
    camera.SetLookAtPoint(1.0f, 2.0f, 3.0f);
    const Vec3d lap = camera.lap;
    const double distance = camera.distance;
    // A centroid that is no number: the camera stays where it is.
    for (const auto& [x, y, z] : {std::tuple{nan, 0.0f, 0.0f}, std::tuple{0.0f, inf, 0.0f}, std::tuple{0.0f, 0.0f, -inf}}) {
        camera.SetLookAtPoint(x, y, z);
        EXPECT_EQ(camera.lap, lap);
        EXPECT_EQ(camera.distance, distance);
    }
    // A pose broken elsewhere is mended by the next update: defaults for the angles and the
    // distance, the centre of mass (or the origin) for the look-at point.
    camera.distance = std::numeric_limits<double>::quiet_NaN();
    // Range limits alone would not mend these values: comparisons with NaN are false, and infinity
    // less one turn is still infinity.
    camera.azimuth = std::numeric_limits<double>::infinity();
    camera.lap = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
    camera.UpdateEyePoint();
    EXPECT_EQ(camera.distance, ViewCamera::kDefaultDistance);
    EXPECT_EQ(camera.azimuth, ViewCamera::kDefaultAzimuth);
    // One bad component replaces the whole point, so the two good zeros of the LAP are not kept.
    EXPECT_EQ(camera.lap, (Vec3d{1.0, 2.0, 3.0}));
    for (const double e : camera.eye)
        EXPECT_TRUE(std::isfinite(e));
}
