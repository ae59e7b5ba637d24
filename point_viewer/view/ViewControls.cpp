/*
 * Turns key presses, mouse drags and wheel steps into changes of the camera's azimuth, elevation,
 * distance, LAP and POI. Rotations and the wheel ask IsLapCentric which point they work about: a
 * turn about the LAP just changes the angles, while one about the POI goes through RotateAboutPoi,
 * which moves the LAP as well. Apart from the wheel's dolly, nothing here places the eye or clamps
 * the pose. That waits for the camera's UpdateEyePoint, so the pans work from the eye as last
 * placed.
 */
#include "point_viewer/view/ViewControls.h"

#include <cmath>
#include <numbers>

namespace pollenar {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

double KeyStep(const ModifierKeys& keys)
{
    return ViewControls::kRotationStep * (keys.shift ? 0.7 : 0.3);
}

}  // namespace

// Space counts only in mode 0 and Tab only in mode 1; a mode outside 0..1 matches neither, so the
// controls then work about the POI.
bool ViewControls::IsLapCentric(const ModifierKeys& keys) const
{
    return (userControlMode == 0 && keys.space) || (userControlMode == 1 && !keys.tab);
}

void ViewControls::StepUserControlMode()
{
    userControlMode = userControlMode >= 1 ? 0 : userControlMode + 1;
}

void ViewControls::RotateLeft(const ModifierKeys& keys)
{
    const double step = KeyStep(keys);
    if (IsLapCentric(keys))
        camera_.azimuth += step;
    else
        RotateAboutPoi(step, 0.0);
}

void ViewControls::RotateRight(const ModifierKeys& keys)
{
    const double step = KeyStep(keys);
    if (IsLapCentric(keys))
        camera_.azimuth -= step;
    else
        RotateAboutPoi(-step, 0.0);
}

void ViewControls::Tilt(bool up, const ModifierKeys& keys)
{
    // Up means a smaller elevation: the eye sinks.
    const double sign = up ? -1.0 : 1.0;
    if (IsLapCentric(keys))
        camera_.elevation += sign * KeyStep(keys);
    else
        RotateAboutPoi(0.0, sign * kRotationStep * 0.3);  // Shift does not speed this up
}

void ViewControls::Zoom(bool in)
{
    camera_.distance *= in ? 1.0 / kZoomFactor : kZoomFactor;
}

void ViewControls::KeyPan(bool sideways, int n, double width)
{
    if (width <= 0.0)
        return;
    const double ex = camera_.eye[0] - camera_.lap[0];
    const double ey = camera_.eye[1] - camera_.lap[1];
    const double h = std::hypot(ex, ey);
    if (h <= 0.0)
        return;  // looking straight down: no horizontal direction to move along
    // (ex, ey) / h is the unit vector from the LAP towards the eye on the ground; a quarter turn
    // of it, (-ey, ex) / h, is the sideways direction.
    const double dx = sideways ? -ey / h : ex / h;
    const double dy = sideways ? ex / h : ey / h;
    // Scaling by the distance keeps a pan's apparent size at any zoom. With n = 10, 35 degrees, 55
    // m and a width of 1000, amount is about 246 and the LAP moves 0.74 m.
    const double amount = n * std::tan(camera_.fieldOfView * kDegToRad) * camera_.distance * 0.64;
    camera_.lap[0] += dx * amount / width * kPanFactor;
    camera_.lap[1] += dy * amount / width * kPanFactor;
}

void ViewControls::MouseRotate(int dx, int dy, bool shift, bool ctrl, double width, const ModifierKeys& keys)
{
    if (width <= 0.0)
        return;
    double c = kRotationStep;
    if (shift)
        c *= 3.0;
    else if (ctrl)
        c /= 3.0;
    // 100 pixels in a width of 1000 give 100 * 0.07 / 1000 * 25 = 0.175 rad. Both axes divide by
    // the width, so equal drags turn by equal angles.
    const double dAz = dx * c / width * kMouseRotationGain;
    const double dEl = -dy * c / width * kMouseRotationGain;
    if (IsLapCentric(keys)) {
        camera_.azimuth += dAz;
        camera_.elevation += dEl;
    } else {
        RotateAboutPoi(dAz, dEl);
    }
}

void ViewControls::MousePan(int dx, int dy, bool bothButtons, bool shift, bool ctrl, double width,
                            const ModifierKeys& keys)
{
    if (width <= 0.0)
        return;
    const bool tabUp = !keys.tab;
    const double t = std::tan(camera_.fieldOfView * kDegToRad);
    const double size = t * (IsLapCentric(keys) ? camera_.distance : camera_.EyeToPoiDistance());
    const double speed = shift ? 2.3 : ctrl ? 1.0 / 2.3 : 1.0;
    // A vertical pan needs no horizontal direction, so it comes before the check that gives up
    // when the eye is straight above the LAP.
    if (bothButtons) {
        const double v = dy * size * 0.64 * speed;
        if (tabUp)
            camera_.lap[2] -= v / width * kPanFactor;
        else
            camera_.poi[2] += v / width * kPanFactor;
        return;
    }
    const double ex = camera_.eye[0] - camera_.lap[0];
    const double ey = camera_.eye[1] - camera_.lap[1];
    const double h = std::hypot(ex, ey);
    if (h <= 0.0)
        return;
    const double a = dx * size * 0.64 * speed;
    const double b = dy * size * 0.64 * speed;
    const double mx = ((-ey / h) * a + (ex / h) * b) / width * kPanFactor;
    const double my = ((ex / h) * a + (ey / h) * b) / width * kPanFactor;
    // Tab alone picks which point moves, with opposite signs for the two; the centre of rotation
    // only set the scale above.
    if (tabUp) {
        camera_.lap[0] += mx;
        camera_.lap[1] += my;
    } else {
        camera_.poi[0] -= mx;
        camera_.poi[1] -= my;
    }
}

void ViewControls::Wheel(bool forward, bool shift, bool ctrl, const ModifierKeys& keys)
{
    double f = kZoomFactor * kWheelFactor;
    if (shift)
        f *= 1.3;
    else if (ctrl)
        f /= 1.1;
    if (IsLapCentric(keys)) {
        if (!forward)
            camera_.distance *= f;
        else if (camera_.EyeToLapDistance() > kClosestApproach)
            camera_.distance *= 1.0 / f;
        return;
    }
    // A dolly towards the POI: the eye moves along its line to the POI, the LAP with it.
    const Vec3d& eye = camera_.eye;
    const Vec3d& poi = camera_.poi;
    const double length = ViewCamera::PointDistance(poi, eye);
    if (length <= 0.0)
        return;
    // With length 10 and f = 1.176, forward gives 8.50 and a step of 1.50 towards the POI;
    // backwards gives 11.76, so the step turns negative and leads away.
    const double newLength = forward ? length / f : length * f;
    Vec3d step{};
    for (int i = 0; i < 3; ++i)
        step[i] = (length - newLength) * (poi[i] - eye[i]) / length;
    const Vec3d movedEye{eye[0] + step[0], eye[1] + step[1], eye[2] + step[2]};
    if (!forward || ViewCamera::PointDistance(movedEye, poi) > kClosestApproach)
        for (int i = 0; i < 3; ++i)
            camera_.lap[i] += step[i];
    // The eye has to follow the moved LAP before it is measured from. The LAP then slides along
    // the line of sight until it is as far from the eye as the POI is, and the distance is set to
    // match, so the next update leaves the eye in place.
    camera_.UpdateEyePoint();
    const double d = camera_.EyeToLapDistance();
    if (d > 0.0) {
        const double toPoi = camera_.EyeToPoiDistance();
        for (int i = 0; i < 3; ++i)
            camera_.lap[i] = camera_.eye[i] + (camera_.lap[i] - camera_.eye[i]) / d * toPoi;
    }
    camera_.distance = camera_.EyeToLapDistance();
}

// Turns both points about the vertical through the POI, then tilts both about a horizontal axis
// through it. The turned eye is not stored: UpdateEyePoint rebuilds it from the LAP, angles and
// distance.
void ViewControls::RotateAboutPoi(double deltaAzimuth, double deltaElevation)
{
    const Vec3d poi = camera_.poi;
    const Vec3d lap0 = camera_.lap;
    Vec3d lap1 = lap0;
    Vec3d eye1 = camera_.eye;
    double lx = lap1[0] - poi[0], ly = lap1[1] - poi[1];
    ViewCamera::RotateVector2D(lx, ly, deltaAzimuth);
    lap1[0] = lx + poi[0];
    lap1[1] = ly + poi[1];
    double ex = eye1[0] - poi[0], ey = eye1[1] - poi[1];
    ViewCamera::RotateVector2D(ex, ey, deltaAzimuth);
    eye1[0] = ex + poi[0];
    eye1[1] = ey + poi[1];

    // The axis of the tilt: horizontal, across the line from the LAP to the turned eye.
    const double hx = eye1[0] - lap0[0], hy = eye1[1] - lap0[1];
    const double h = std::hypot(hx, hy);
    const double nx = h > 0.0 ? hx / h : 1.0, ny = h > 0.0 ? hy / h : 0.0;
    // With (nx, ny) = (1, 0) the axis is (0, -1, 0), which takes (1, 0, 0) to (cos, 0, sin): a
    // positive angle raises the eye, as a growing elevation does.
    lastRotationAxis = {ny, -nx, 0.0};

    // Rodrigues' rotation in single precision, as the view's matrix types compute it.
    const float kx = static_cast<float>(ny), ky = static_cast<float>(-nx), kz = 0.0f;
    const float angle = static_cast<float>(deltaElevation);
    const float c = std::cos(angle), s = std::sin(angle), v = 1.0f - c;
    const float m[3][3] = {{c + kx * kx * v, kx * ky * v - kz * s, kx * kz * v + ky * s},
                           {ky * kx * v + kz * s, c + ky * ky * v, ky * kz * v - kx * s},
                           {kz * kx * v - ky * s, kz * ky * v + kx * s, c + kz * kz * v}};
    const auto turn = [&](const Vec3d& p) {
        // The POI is subtracted in double precision first, so large world coordinates do not use
        // up the float's digits.
        const float d[3] = {static_cast<float>(p[0] - poi[0]), static_cast<float>(p[1] - poi[1]),
                            static_cast<float>(p[2] - poi[2])};
        Vec3d out{};
        for (int r = 0; r < 3; ++r)
            out[r] = static_cast<double>(m[r][0] * d[0] + m[r][1] * d[1] + m[r][2] * d[2]) + poi[r];
        return out;
    };
    const Vec3d lap2 = turn(lap1);
    const Vec3d eye2 = turn(eye1);

    // The elevation is measured from the turned points; as the hypot is never negative, it stays
    // within a quarter turn of level.
    camera_.elevation =
        ViewCamera::SafeAtan2(eye2[2] - lap2[2], std::hypot(eye2[0] - lap2[0], eye2[1] - lap2[1]));
    camera_.azimuth += deltaAzimuth;
    camera_.lap = lap2;
}

}  // namespace pollenar
