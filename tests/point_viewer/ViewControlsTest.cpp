// The viewer's camera controls as a table of camera changes: key rotations and tilts about the
// LAP or the POI, mouse rotation and pans, the wheel's zoom and dolly with their limits.
#include "point_viewer/view/ViewControls.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pollenar;

namespace {

struct Fixture {
    ViewCamera camera;
    ViewControls controls{camera};
    Fixture()
    {
        camera.lap = {0.0, 0.0, 0.0};
        camera.poi = {2.0, 1.0, 0.5};
        camera.azimuth = 0.5;
        camera.elevation = 0.3;
        camera.distance = 20.0;
        camera.UpdateEyePoint();
    }
};

constexpr ModifierKeys kNothing{};
constexpr ModifierKeys kSpace{false, false, true, false};
constexpr ModifierKeys kShift{false, true, false, false};
constexpr ModifierKeys kTab{false, false, false, true};
constexpr ModifierKeys kSpaceShift{false, true, true, false};

}  // namespace

TEST(ViewControls, WhichCentreTheMovementsTurnAbout)
{
    const struct {
        int mode;
        ModifierKeys keys;
        bool lap;
    } cases[] = {{0, kNothing, false}, {0, kSpace, true}, {0, kTab, false}, {1, kNothing, true}, {1, kTab, false}, {1, kSpace, true}};
    for (const auto& c : cases) {
        Fixture f;
        f.controls.userControlMode = c.mode;
        EXPECT_EQ(f.controls.IsLapCentric(c.keys), c.lap) << "mode " << c.mode;
    }
    Fixture f;
    f.controls.StepUserControlMode();
    EXPECT_EQ(f.controls.userControlMode, 1);
    f.controls.StepUserControlMode();
    EXPECT_EQ(f.controls.userControlMode, 0);
}

TEST(ViewControls, KeyRotationsAndTiltsStepByTheirAngles)
{
    const struct {
        const char* what;
        void (*act)(ViewControls&);
        double azimuth, elevation;
    } cases[] = {
        {"a with Space", [](ViewControls& c) { c.RotateLeft(kSpace); }, 0.021, 0.0},
        {"a with Space and Shift", [](ViewControls& c) { c.RotateLeft(kSpaceShift); }, 0.049, 0.0},
        {"right arrow with Space and Shift", [](ViewControls& c) { c.RotateRight(kSpaceShift); }, -0.049, 0.0},
        {"w with Space", [](ViewControls& c) { c.Tilt(true, kSpace); }, 0.0, -0.021},
        {"w with Space and Shift", [](ViewControls& c) { c.Tilt(true, kSpaceShift); }, 0.0, -0.049},
        {"s with Space", [](ViewControls& c) { c.Tilt(false, kSpace); }, 0.0, 0.021},
    };
    for (const auto& c : cases) {
        Fixture f;
        const Vec3d lap = f.camera.lap;
        c.act(f.controls);
        EXPECT_NEAR(f.camera.azimuth - 0.5, c.azimuth, 1e-12) << c.what;
        EXPECT_NEAR(f.camera.elevation - 0.3, c.elevation, 1e-12) << c.what;
        EXPECT_EQ(f.camera.lap, lap) << c.what << ": the LAP stays";
    }
}

TEST(ViewControls, AboutThePoiTheLapTurnsAndTheCameraKeepsItsDistance)
{
    Fixture f;
    const double poiDistanceBefore = ViewCamera::PointDistance(f.camera.lap, f.camera.poi);
    f.controls.RotateLeft(kNothing);  // mode 0, nothing held: about the POI
    EXPECT_NEAR(f.camera.azimuth, 0.5 + 0.021, 1e-12);
    EXPECT_NE(f.camera.lap, (Vec3d{0.0, 0.0, 0.0}));
    EXPECT_NEAR(ViewCamera::PointDistance(f.camera.lap, f.camera.poi), poiDistanceBefore, 1e-5);
    f.camera.UpdateEyePoint();
    EXPECT_NEAR(f.camera.EyeToLapDistance(), 20.0, 1e-9);

    // Shift does not speed up a tilt about the POI.
    Fixture g, h;
    g.controls.Tilt(true, kNothing);
    h.controls.Tilt(true, kShift);
    EXPECT_NEAR(g.camera.elevation, h.camera.elevation, 1e-6);
    EXPECT_NEAR(g.camera.elevation, 0.3 - 0.021, 2e-3);

    // A tilt about the POI raises the eye by the step (the axis lies across the view).
    Fixture up;
    up.controls.RotateAboutPoi(0.0, 0.1);
    EXPECT_NEAR(up.camera.elevation, 0.4, 1e-5);
    EXPECT_NEAR(std::hypot(up.controls.lastRotationAxis[0], up.controls.lastRotationAxis[1]), 1.0, 1e-12);
}

TEST(ViewControls, MouseDragsAndKeyPans)
{
    Fixture f;
    // 100 pixels to the right (dx = last - now = -100) in a 1000-pixel view, about the LAP.
    f.controls.MouseRotate(-100, 0, false, false, 1000.0, kSpace);
    EXPECT_NEAR(f.camera.azimuth, 0.5 - 0.175, 1e-12);
    f.controls.MouseRotate(0, 10, true, false, 1000.0, kSpace);  // Shift: three times as fast
    EXPECT_NEAR(f.camera.elevation, 0.3 - 10 * 0.21 / 1000.0 * 25.0, 1e-12);

    // One key press of A moves the scene about 0.74 m sideways at the default distance.
    Fixture pan;
    pan.camera.distance = ViewCamera::kDefaultDistance;
    pan.camera.UpdateEyePoint();
    pan.controls.KeyPan(true, 10, 1000.0);
    EXPECT_NEAR(std::hypot(pan.camera.lap[0], pan.camera.lap[1]), 0.7398, 1e-3);
    EXPECT_EQ(pan.camera.lap[2], 0.0);

    // Both buttons with Tab held move the POI up or down, not the scene.
    Fixture vertical;
    const Vec3d lap = vertical.camera.lap;
    vertical.controls.MousePan(0, 20, true, false, false, 1000.0, kTab);
    EXPECT_EQ(vertical.camera.lap, lap);
    EXPECT_GT(vertical.camera.poi[2], 0.5);
    Fixture scene;
    scene.controls.MousePan(0, 20, true, false, false, 1000.0, kNothing);
    EXPECT_LT(scene.camera.lap[2], 0.0);
    EXPECT_EQ(scene.camera.poi[2], 0.5);
}

TEST(ViewControls, TheWheelZoomsAndDolliesButNeverTooClose)
{
    Fixture f;
    f.controls.Wheel(false, false, false, kSpace);
    EXPECT_NEAR(f.camera.distance, 20.0 * 1.05 * 1.12, 1e-9);  // 1.176
    f.controls.Wheel(true, false, false, kSpace);
    EXPECT_NEAR(f.camera.distance, 20.0, 1e-9);

    Fixture close;
    close.camera.distance = 0.1;
    close.camera.UpdateEyePoint();
    close.controls.Wheel(true, false, false, kSpace);
    EXPECT_DOUBLE_EQ(close.camera.distance, 0.1);

    // The dolly towards the POI: many steps forward never bring the eye within 0.11 m.
    Fixture dolly;
    for (int i = 0; i < 200; ++i) {
        dolly.controls.Wheel(true, false, false, kNothing);
        dolly.camera.UpdateEyePoint();
        ASSERT_GT(dolly.camera.EyeToPoiDistance(), ViewControls::kClosestApproach - 1e-9) << "step " << i;
    }
}
