/*
 * Holds an orbit camera: distance, elevation and azimuth place the eye around lap. UpdateEyePoint
 * repairs and limits that pose, then derives the eye from it. The preset views and SetLookAtPoint
 * change only the pose, so the eye follows at the next UpdateEyePoint. Angles are in radians, with
 * z up.
 */
#include "point_viewer/view/ViewCamera.h"

#include <cmath>
#include <numbers>

namespace pollenar {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kDegToRad = std::numbers::pi / 180.0;
}  // namespace

// The planes and field of view are restored even when the pose is kept, so a kept distance is
// still limited by the default far plane.
void ViewCamera::ResetCamera(bool keepPose)
{
    fieldOfView = kDefaultFieldOfView;
    nearPlane = kDefaultNear;
    farPlane = kDefaultFar;
    if (!keepPose) {
        distance = kDefaultDistance;
        elevation = kDefaultElevation;
        azimuth = kDefaultAzimuth;
    }
    UpdateEyePoint();
}

namespace {
bool Finite(const Vec3d& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}
}  // namespace

void ViewCamera::UpdateEyePoint()
{
    // A pose that is no number cannot be drawn from or recovered by any key: the defaults
    // stand in for it.
    if (!std::isfinite(distance))
        distance = kDefaultDistance;
    if (!std::isfinite(elevation))
        elevation = kDefaultElevation;
    if (!std::isfinite(azimuth))
        azimuth = kDefaultAzimuth;
    if (!Finite(lap))
        lap = Finite(centreOfMass) ? centreOfMass : Vec3d{};
    // The limits come after the finite checks because comparisons with NaN are false and would let
    // it through.
    if (elevation < -kMaxElevation)
        elevation = -kMaxElevation;
    if (elevation > kMaxElevation)
        elevation = kMaxElevation;
    // One step each way: an azimuth two turns out is folded over later updates.
    if (azimuth < -kTwoPi)
        azimuth += kTwoPi;
    if (azimuth > kTwoPi)
        azimuth -= kTwoPi;
    if (distance < kMinDistance)
        distance = kMinDistance;
    // The limit follows the current far plane: at 100, a distance of 300 becomes 200.1.
    if (distance > 2.001 * farPlane)
        distance = 2.001 * farPlane;
    const Vec3d offset = SphericalToCartesian(distance, elevation, azimuth);
    for (int i = 0; i < 3; ++i)
        eye[i] = lap[i] + offset[i];
}

void ViewCamera::SetLookAtPoint(float x, float y, float z)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;  // no point to look at: the camera stays where it is
    centreOfMass = {x, y, z};
    lap = centreOfMass;
    // Only the distance is taken from the present eye; elevation and azimuth keep their values.
    distance = PointDistance(eye, lap);
}

void ViewCamera::LapToPoi()
{
    lap = poi;
    distance = EyeToPoiDistance();
}

void ViewCamera::FrontView()
{
    LapToPoi();
    // At -90 degrees and level, the offset is (0, -distance, 0): the eye looks along positive y.
    azimuth = kDegToRad * -90.0;
    elevation = 0.0;
}

void ViewCamera::SideView()
{
    LapToPoi();
    azimuth = 0.0;
    elevation = 0.0;
}

void ViewCamera::TopView()
{
    LapToPoi();
    azimuth = kDegToRad * -90.0;
    elevation = kMaxElevation;
}

void ViewCamera::DemonstrationView()
{
    poi = {0.0, 5.0, 0.2};
    lap = {0.0, 0.0, 0.0};
    azimuth = 0.0;
    elevation = kDegToRad * 0.14;
    distance = 15.0;
}

std::vector<ViewCamera::Pass> ViewCamera::Passes(int width, double aspectRatio) const
{
    if (!stereo)
        return {Pass{0, width, aspectRatio, azimuth}};
    const int half = width / 2;
    // The two azimuths lie evenly about the mono one, and each half-width pass gets half the
    // aspect ratio. An odd width leaves one column over: 1001 gives two passes of 500.
    return {Pass{half, half, aspectRatio / 2.0, azimuth - stereoSeparation / 2.0},
            Pass{0, half, aspectRatio / 2.0, azimuth + stereoSeparation / 2.0}};
}

Vec3d ViewCamera::SphericalToCartesian(double r, double elevation, double azimuth)
{
    return {r * std::cos(elevation) * std::cos(azimuth), r * std::cos(elevation) * std::sin(azimuth),
            r * std::sin(elevation)};
}

double ViewCamera::PointDistance(const Vec3d& a, const Vec3d& b)
{
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double ViewCamera::SafeAtan2(double y, double x)
{
    // Two zeros give a fixed pi/4, whatever their signs.
    if (y == 0.0 && x == 0.0)
        y = x = 1e-15;
    return std::atan2(y, x);
}

void ViewCamera::RotateVector2D(double& x, double& y, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    // The old x is still needed for y, so the new one waits in rx.
    const double rx = x * c - y * s;
    y = x * s + y * c;
    x = rx;
}

}  // namespace pollenar
