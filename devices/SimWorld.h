#pragma once
// The simulated world every device simulator shares: a test tank with a floor, walls, a few boxes
// and the survey targets, seen by the sensor through its two scan mirrors and flat window.
//
// Frames. The scene is held in the tank frame. The sensor frame has its origin where the beam
// leaves the window with both mirrors at 0, y along the boresight out of the window, z up and x to
// the right (right-handed). With pan and tilt at 0 the two frames coincide. A point of the sensor
// frame goes to the tank frame by the tilt (about x) and then the pan (about z, by -pan), the
// rotations the point-cloud builders apply.
//
// Mirror angles are optical deflections in degrees as the scanner reports them: azimuth is the
// line axis (first mirror), elevation the second mirror. The scanner's positive azimuth turns the
// beam towards -x. Behind the mirrors the beam crosses 19.34 mm to the elevation mirror, 26 mm to
// the window and the 16 mm window (index 1.7717632554); at the flat window the components along the
// window keep their value divided by the medium's index (Snell), so the beam angle in the water is
// asin(sin(mirror angle) / n) on each axis, as the drive conversion assumes.
//
// Range convention. A hit reports two ranges: waterRange, the distance in the water from the exit
// point to the surface, and range, the time of flight expressed as the waveform processor expresses
// it: range = c / (2 n) x (round-trip time - time at zero range), where the round trip inside the
// housing (air and glass) is taken relative to its length with both mirrors at 0. On the
// boresight range equals waterRange; off axis it is a millimetre or two longer.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devices {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Inside of the tank, an axis-aligned box seen from within. Faces: 0 -x wall, 1 +x wall,
// 2 near wall (-y), 3 far wall (+y), 4 floor (-z), 5 water surface (+z). A reflectivity of 0
// gives no return (the water surface reflects the beam away from the receiver).
struct SceneTank {
    Vec3 min;
    Vec3 max;
    std::array<double, 6> reflectivity{};
};

// A solid axis-aligned box standing in the tank.
struct SceneBox {
    std::string name;
    Vec3 min;
    Vec3 max;
    double reflectivity = 0.5;
};

// A square survey target plate with two contrast edges crossing at its centre, of one of two
// patterns (as seen from the sensor):
// - Quadrants: the edges run across and up; the quadrants upper-right and lower-left are bright,
//   the others dark (a checkerboard);
// - Cross: the edges run diagonally (an X); the parts above and below the crossing are dark and
//   those to its left and right bright, so a scan line crosses a dark band between two edges
//   that narrows towards the centre.
//   With armWidth set, a Cross is two dark arms of that width along the diagonals on a bright
//   plate instead.
// The plate faces the sensor's origin, turned by turnDeg about the vertical (positive: its right
// side further away); its sides run horizontally and along the turned plate.
enum class TargetPattern { Quadrants, Cross };

struct SurveyTarget {
    int number = 0;
    Vec3 centre;
    double halfSize = 0.15;  // metres
    double bright = 0.9;
    double dark = 0.08;
    TargetPattern pattern = TargetPattern::Quadrants;
    double turnDeg = 0.0;
    double armWidth = 0.0;  // metres; 0: the Cross's dark parts fill the plate above and below its centre
};

struct RayHit {
    bool hit = false;
    double range = 0.0;          // metres, time-of-flight range as the processor computes it
    double waterRange = 0.0;     // metres from the window exit point to the surface
    double reflectivity = 0.0;   // 0..1
    double cosIncidence = 0.0;   // between the beam and the surface normal
    Vec3 point;                  // tank frame
    std::string surface;         // "floor", "far wall", a box name, "target 106", ...
};

// The beam after the mirrors and window, in the sensor frame.
struct Beam {
    Vec3 exit;                // where it leaves the window
    Vec3 direction;           // unit vector in the water
    double insideExtra = 0.0; // optical path inside the housing beyond the on-axis path, metres
};

struct SimWorldOptions {
    double waterIndex = 1.34;          // refractive index of the tank water
    double attenuationPerMetre = 0.1;  // beam attenuation coefficient of the water, 1/m
};

class SimWorld {
public:
    // An empty world: nothing to hit until a tank, boxes or targets are added.
    explicit SimWorld(SimWorldOptions options = {});

    // Replaces the scene by the default one: an 8 m x 10 m tank, water 2.5 m deep, the sensor
    // 1.5 m above the floor and 1 m from the near wall looking down the tank, three boxes, the
    // survey targets 106, 108, 102 and 100 (quadrants, 30 cm) and 110 (a cross, 40 cm).
    void LoadTestTank();

    void SetTank(const SceneTank& tank);
    void AddBox(const SceneBox& box);
    void AddTarget(const SurveyTarget& target);
    std::vector<SurveyTarget> Targets() const;

    // Pose of the sensor on its pan-tilt unit, degrees.
    void SetPanTilt(double panDegrees, double tiltDegrees);

    double WaterIndex() const;
    void SetWaterIndex(double n);
    double Attenuation() const;

    // Beam through the housing for the given mirror angles (scanner sign), sensor frame.
    static Beam BeamFor(double azimuthDeg, double elevationDeg, double waterIndex);

    // Casts the beam of the given mirror angles into the scene.
    RayHit Cast(double azimuthDeg, double elevationDeg) const;

    // Strength of the return of a hit relative to a white Lambertian surface at 1 m in clear
    // water: reflectivity x cos(incidence) x exp(-2 x attenuation x waterRange) / waterRange^2.
    double ReturnFactor(const RayHit& hit) const;

    // Distance (metres) from a tank-frame point to the nearest surface that sends light back:
    // the tank's faces with a reflectivity, the boxes' faces and the target plates. Infinity in
    // an empty world. For measuring point clouds against the scene.
    double SurfaceDistance(const Vec3& point) const;
    // How far (metres) a tank-frame point lies outside the tank's inside; 0 within it or
    // without a tank.
    double DistanceOutsideTank(const Vec3& point) const;

    // A target plate's axes in the tank frame: its normal towards the sensor's side, and right
    // and up along the plate as seen from the sensor.
    static void PlateAxes(const SurveyTarget& target, Vec3& normal, Vec3& right, Vec3& up);

    // Mirror angles (scanner sign) whose beam passes through a tank-frame point, for tests and
    // for aiming at a target. Ignores the housing offsets of a few millimetres; pan and tilt 0.
    static void AnglesToward(const Vec3& point, double waterIndex, double& azimuthDeg, double& elevationDeg);

private:
    mutable std::mutex mutex_;
    SimWorldOptions options_;
    SceneTank tank_;
    bool hasTank_ = false;
    std::vector<SceneBox> boxes_;
    std::vector<SurveyTarget> targets_;
    double panDeg_ = 0.0;
    double tiltDeg_ = 0.0;
};

}  // namespace devices
