#pragma once
// The viewer's orbiting camera: an eye point on a sphere about the look-at point (LAP), the point
// of interest (POI) the controls turn about, the perspective and the cross-eye stereo pair.
// Plain arithmetic, no OpenGL: the view turns it into gluPerspective/gluLookAt, the tests check it
// directly. World coordinates are metres with z up; angles are radians.
#include <array>
#include <vector>

namespace pollenar {

using Vec3d = std::array<double, 3>;

class ViewCamera {
public:
    // Just under a right angle (89.9 degrees), so the eye never sits on the up axis and
    // gluLookAt keeps a defined frame.
    static constexpr double kMaxElevation = 1.56905;
    static constexpr double kMinDistance = 0.1;
    static constexpr double kDefaultFieldOfView = 35.0;  // degrees, vertical
    static constexpr double kDefaultNear = 0.005;
    static constexpr double kDefaultFar = 1000.0;
    static constexpr double kDefaultDistance = 55.0;
    static constexpr double kDefaultElevation = 0.7;
    static constexpr double kDefaultAzimuth = 0.5;

    ViewCamera() { ResetCamera(false); }

    // Field of view and clipping planes; unless keepPose, distance and angles too.
    void ResetCamera(bool keepPose);
    // Clamps elevation and distance, folds the azimuth back by one turn at most, then places the
    // eye. Every change of pose goes through it before a frame.
    void UpdateEyePoint();

    // A layer finished loading: look at its centroid from where the eye is now.
    void SetLookAtPoint(float x, float y, float z);

    // View presets.
    void FrontView();
    void SideView();
    void TopView();
    void LapToPoi();
    void PoiToLap() { poi = lap; }
    void DemonstrationView();

    double EyeToPoiDistance() const { return PointDistance(eye, poi); }
    double EyeToLapDistance() const { return PointDistance(eye, lap); }

    // One drawing pass of a frame: the viewport and the perspective's aspect and azimuth. Two
    // passes with stereo on (right half from the azimuth less half the separation, then the left
    // half from the azimuth plus it), else one pass over the whole window.
    struct Pass {
        int viewportX = 0;
        int viewportWidth = 0;
        double aspect = 1.0;
        double azimuth = 0.0;
    };
    std::vector<Pass> Passes(int width, double aspectRatio) const;

    static Vec3d SphericalToCartesian(double r, double elevation, double azimuth);
    static double PointDistance(const Vec3d& a, const Vec3d& b);
    // atan2 that gives a direction for the origin too (both parts nudged to 1e-15).
    static double SafeAtan2(double y, double x);
    static void RotateVector2D(double& x, double& y, double angle);

    double fieldOfView = kDefaultFieldOfView;
    double nearPlane = kDefaultNear;
    double farPlane = kDefaultFar;
    double elevation = kDefaultElevation;
    double azimuth = kDefaultAzimuth;
    double distance = kDefaultDistance;
    Vec3d eye{};
    Vec3d lap{};
    Vec3d poi{};
    Vec3d centreOfMass{};
    bool stereo = false;
    double stereoSeparation = 4.0 * 3.14159265358979323846 / 180.0;
};

}  // namespace pollenar
