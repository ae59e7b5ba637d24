/*
 * Casts the lidar's beam into an in-memory tank scene and reports what it strikes, at what range
 * and how strongly. Cast bends the mirror angles through the housing with BeamFor, turns the ray
 * into the tank frame with ToTank, then lets tank faces, boxes and target plates compete for the
 * nearest hit; ReturnFactor turns that hit into a relative strength. SurfaceDistance and
 * DistanceOutsideTank measure points against the same scene without a ray. Scene, pose and water
 * options share one non-recursive mutex, so code that holds it must not call a method that locks
 * it again.
 */
#include "devices/SimWorld.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace devices {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Housing of the scan head: azimuth mirror to elevation mirror, elevation mirror to window,
// window thickness (metres) and the window's refractive index.
constexpr double kMirrorGap = 0.01934;
constexpr double kMirrorToWindow = 0.026;
constexpr double kWindowThickness = 0.016;
constexpr double kWindowIndex = 1.7717632554;
constexpr double kNoHit = std::numeric_limits<double>::infinity();
// Hits at or below this distance along the ray are dropped, which also discards planes behind the
// exit point, where t is negative.
constexpr double kMinHitDistance = 1e-6;
// Returns closer than this are not weakened further: the receiver's field of view does not
// overlap the beam fully at short range.
constexpr double kNearFieldRange = 0.3;

Vec3 Add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// A zero vector comes back unchanged instead of as NaN from a division by zero.
Vec3 Normalize(Vec3 a) {
    const double n = std::sqrt(Dot(a, a));
    return n > 0.0 ? Scale(a, 1.0 / n) : a;
}
double Axis(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
Vec3 AxisNormal(int axis, double sign) {
    Vec3 n;
    if (axis == 0) n.x = sign;
    if (axis == 1) n.y = sign;
    if (axis == 2) n.z = sign;
    return n;
}

// Sensor frame to tank frame: tilt about x, then pan about z by -pan.
Vec3 ToTank(Vec3 v, double panDeg, double tiltDeg) {
    // The tilt has to come first: rotations about different axes do not commute, and panning first
    // would tilt about the wrong axis.
    const double t = tiltDeg * kDeg;
    Vec3 r{v.x, v.y * std::cos(t) - v.z * std::sin(t), v.y * std::sin(t) + v.z * std::cos(t)};
    const double q = -panDeg * kDeg;
    return {r.x * std::cos(q) - r.y * std::sin(q), r.x * std::sin(q) + r.y * std::cos(q), r.z};
}

// A target plate's own frame: the normal towards the sensor's side, u to the right and v up as
// seen from the sensor.
struct PlateFrame {
    Vec3 normal, u, v;
};

// The plate stays vertical: the facing direction drops z, so a target above or below the sensor is
// not tipped towards it. The centre must not lie on the vertical line through the origin, where no
// facing direction exists. For a plate straight ahead turned by 30 degrees the normal is (0.5,
// -0.866, 0) and u is (0.866, 0.5, 0), so the right edge has the larger y and lies further off.
PlateFrame FrameOf(const SurveyTarget& target) {
    const Vec3 facing = Normalize(Vec3{-target.centre.x, -target.centre.y, 0.0});
    // Turned about the vertical so that its right side lies further away.
    const double t = target.turnDeg * kDeg;
    PlateFrame f;
    f.normal = {facing.x * std::cos(t) - facing.y * std::sin(t), facing.x * std::sin(t) + facing.y * std::cos(t), 0.0};
    f.u = Normalize(Cross(Vec3{0.0, 0.0, 1.0}, f.normal));
    f.v = Cross(f.normal, f.u);
    return f;
}

// Bright or dark at (s, w) on the plate (right and up from its centre).
double ReflectivityAt(const SurveyTarget& target, double s, double w) {
    // The distance from (s, w) to the nearer diagonal is ||s| - |w|| / sqrt(2). With armWidth
    // 0.04, the point (0.10, 0.08) is 0.014 away, within the half width of 0.02, and is dark;
    // (0.10, 0.05) is 0.035 away and bright.
    if (target.pattern == TargetPattern::Cross && target.armWidth > 0.0)
        return std::fabs(std::fabs(s) - std::fabs(w)) / std::sqrt(2.0) <= target.armWidth / 2.0 ? target.dark : target.bright;
    // Points exactly on a contrast edge count as dark, as both comparisons are strict.
    const bool bright = target.pattern == TargetPattern::Cross ? std::fabs(s) > std::fabs(w) : s * w > 0.0;
    return bright ? target.bright : target.dark;
}

// The best hit so far while Cast runs. The infinite t lets the first valid surface win and marks
// "nothing struck" at the end.
struct Candidate {
    double t = kNoHit;
    Vec3 normal;
    double reflectivity = 0.0;
    std::string surface;
};

}  // namespace

SimWorld::SimWorld(SimWorldOptions options) : options_(options) {}

void SimWorld::LoadTestTank() {
    SceneTank tank;
    tank.min = {-4.0, -1.0, -1.5};
    tank.max = {4.0, 9.0, 1.0};
    //                 -x wall  +x wall  near wall  far wall  floor  water surface
    tank.reflectivity = {0.45, 0.45, 0.45, 0.45, 0.30, 0.0};

    // The whole scene is swapped under one lock, so a concurrent Cast sees either the old scene or
    // the new one. Earlier boxes and targets are dropped; pose and water options stay as they
    // were.
    std::lock_guard lock(mutex_);
    tank_ = tank;
    hasTank_ = true;
    boxes_ = {
        {"box A", {-1.6, 4.5, -1.5}, {-0.9, 5.2, -0.8}, 0.6},
        {"box B", {0.8, 3.5, -1.5}, {1.4, 4.1, -1.0}, 0.35},
        {"box C", {-0.3, 6.5, -1.5}, {0.5, 7.3, -0.3}, 0.5},
    };
    targets_ = {
        {106, {-1.2, 6.0, 0.4}, 0.15, 0.9, 0.08},
        {108, {1.3, 6.5, 0.3}, 0.15, 0.9, 0.08},
        {102, {-0.8, 5.5, -0.5}, 0.15, 0.9, 0.08},
        {100, {1.0, 5.0, -0.6}, 0.15, 0.9, 0.08},
        {110, {0.5, 5.2, 0.05}, 0.2, 0.9, 0.08, TargetPattern::Cross},
    };
}

void SimWorld::SetTank(const SceneTank& tank) {
    std::lock_guard lock(mutex_);
    tank_ = tank;
    hasTank_ = true;
}

// Cast and SurfaceDistance rely on min not exceeding max on each axis; the box is stored as given.
void SimWorld::AddBox(const SceneBox& box) {
    std::lock_guard lock(mutex_);
    boxes_.push_back(box);
}

void SimWorld::AddTarget(const SurveyTarget& target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
}

// Returns a copy, so the caller can walk it without holding the lock.
std::vector<SurveyTarget> SimWorld::Targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

// Both angles change under one lock, so a cast never combines a new pan with an old tilt.
void SimWorld::SetPanTilt(double panDegrees, double tiltDegrees) {
    std::lock_guard lock(mutex_);
    panDeg_ = panDegrees;
    tiltDeg_ = tiltDegrees;
}

double SimWorld::WaterIndex() const {
    std::lock_guard lock(mutex_);
    return options_.waterIndex;
}

// An index below 1 is raised to 1, which keeps the sines divided by it in BeamFor within -1 to 1.
void SimWorld::SetWaterIndex(double n) {
    std::lock_guard lock(mutex_);
    options_.waterIndex = std::max(n, 1.0);
}

double SimWorld::Attenuation() const {
    std::lock_guard lock(mutex_);
    return options_.attenuationPerMetre;
}

// Follows the beam from mirror to mirror, through the glass and into the water. The in-plane
// components lx and lz are only divided by the index at each flat boundary, and y is rebuilt to
// keep unit length. At azimuth 10 and elevation 0 with index 1.34, lx is -0.174 and ux is -0.130,
// a beam about 7.4 degrees towards -x in the water. Angles must stay inside +-90 degrees, since
// their cosines are divisors.
Beam SimWorld::BeamFor(double azimuthDeg, double elevationDeg, double waterIndex) {
    const double a = -azimuthDeg * kDeg;  // the scanner's positive azimuth points to -x
    const double e = elevationDeg * kDeg;
    const double lx = std::sin(a);
    const double lz = std::sin(e) * std::cos(a);
    const double d1 = kMirrorGap / std::cos(a);
    const double d2 = kMirrorToWindow / (std::cos(e) * std::cos(a));
    const double wx = lx / kWindowIndex;
    const double wz = lz / kWindowIndex;
    const double wy = std::sqrt(std::max(0.0, 1.0 - wx * wx - wz * wz));
    const double d3 = kWindowThickness / wy;

    Beam beam;
    beam.exit = {kMirrorGap * std::tan(a) + d2 * lx + d3 * wx, 0.0, d3 * wz + d2 * lz};
    const double n = std::max(waterIndex, 1.0);
    const double ux = lx / n;
    const double uz = lz / n;
    beam.direction = {ux, std::sqrt(std::max(0.0, 1.0 - ux * ux - uz * uz)), uz};
    // Air between mirrors and window, glass in the window; relative to the on-axis path.
    beam.insideExtra = (d1 + d2 - kMirrorGap - kMirrorToWindow) + kWindowIndex * (d3 - kWindowThickness);
    return beam;
}

RayHit SimWorld::Cast(double azimuthDeg, double elevationDeg) const {
    std::lock_guard lock(mutex_);
    // Read directly rather than through WaterIndex(), which would lock the mutex already held
    // here.
    const double n = options_.waterIndex;
    const Beam beam = BeamFor(azimuthDeg, elevationDeg, n);
    const Vec3 origin = ToTank(beam.exit, panDeg_, tiltDeg_);
    const Vec3 dir = ToTank(beam.direction, panDeg_, tiltDeg_);

    Candidate best;
    // Keeps the nearest surface in front of the exit point. On equal distances the one considered
    // first stays, so tank faces win over boxes and boxes over targets.
    auto consider = [&best](double t, Vec3 normal, double reflectivity, std::string surface) {
        if (t > kMinHitDistance && t < best.t) {
            best = {t, normal, reflectivity, std::move(surface)};
        }
    };

    if (hasTank_) {
        static const char* const kFaceNames[6] = {"-x wall", "+x wall", "near wall", "far wall", "floor", "water surface"};
        // Seen from inside, a ray can only leave through the face its direction points to on each
        // axis, so three planes are enough; the nearest of them is the real exit. This holds only
        // while the origin is inside the tank. A ray with y rising gives axis 1, face 3, the far
        // wall, with its normal pointing back inwards.
        for (int axis = 0; axis < 3; ++axis) {
            const double d = Axis(dir, axis);
            if (d == 0.0) continue;
            const bool positive = d > 0.0;
            const double plane = positive ? Axis(tank_.max, axis) : Axis(tank_.min, axis);
            const double t = (plane - Axis(origin, axis)) / d;
            const int face = axis * 2 + (positive ? 1 : 0);
            consider(t, AxisNormal(axis, positive ? -1.0 : 1.0), tank_.reflectivity[static_cast<size_t>(face)],
                     kFaceNames[face]);
        }
    }

    // Slab test: the ray is inside the box where its intervals between the three pairs of faces
    // overlap. tNear is the latest entry, tFar the earliest exit, and the box is missed once entry
    // comes after exit.
    for (const SceneBox& box : boxes_) {
        double tNear = -kNoHit;
        double tFar = kNoHit;
        int nearAxis = -1;
        double nearSign = 0.0;
        bool miss = false;
        for (int axis = 0; axis < 3 && !miss; ++axis) {
            const double o = Axis(origin, axis);
            const double d = Axis(dir, axis);
            const double lo = Axis(box.min, axis);
            const double hi = Axis(box.max, axis);
            // A ray parallel to these faces never crosses them, so it misses unless it already
            // runs between them. Handling it here also avoids 0 / 0 when the origin lies on a
            // face.
            if (d == 0.0) {
                miss = o < lo || o > hi;
                continue;
            }
            double t0 = (lo - o) / d;
            double t1 = (hi - o) / d;
            double sign = -1.0;  // entering through the low face: outward normal points to -axis
            // With a negative direction the high face is met first, so the interval is swapped and
            // the outward normal points to +axis.
            if (t0 > t1) {
                std::swap(t0, t1);
                sign = 1.0;
            }
            if (t0 > tNear) {
                tNear = t0;
                nearAxis = axis;
                nearSign = sign;
            }
            tFar = std::min(tFar, t1);
            miss = tNear > tFar;
        }
        // When the origin is inside the box, tNear is negative and consider rejects it, so a box
        // is not hit from within.
        if (!miss && nearAxis >= 0 && tFar > kMinHitDistance) {
            consider(tNear, AxisNormal(nearAxis, nearSign), box.reflectivity, box.name);
        }
    }

    for (const SurveyTarget& target : targets_) {
        const PlateFrame f = FrameOf(target);
        const double denom = Dot(dir, f.normal);
        // The beam runs along the plate's plane and has no usable crossing point.
        if (std::fabs(denom) < 1e-12) continue;
        const double t = Dot(Sub(target.centre, origin), f.normal) / denom;
        const Vec3 p = Add(origin, Scale(dir, t));
        const double s = Dot(Sub(p, target.centre), f.u);
        const double w = Dot(Sub(p, target.centre), f.v);
        // The plate can be struck from either side, as the sign of denom is not tested.
        if (std::fabs(s) <= target.halfSize && std::fabs(w) <= target.halfSize) {
            consider(t, f.normal, ReflectivityAt(target, s, w), "target " + std::to_string(target.number));
        }
    }

    RayHit hit;
    // Surfaces with zero reflectivity still competed above, so they hide whatever lies behind them
    // instead of letting the beam pass.
    if (best.t == kNoHit || best.reflectivity <= 0.0) {
        return hit;  // open water, or a surface that sends nothing back
    }
    hit.hit = true;
    hit.waterRange = best.t;
    // The extra housing path is in optical metres, so dividing by n turns it into the water length
    // of equal travel time. At azimuth 10 and elevation 0 it is about 0.84 mm, adding 0.62 mm at
    // index 1.34.
    hit.range = best.t + beam.insideExtra / n;
    hit.reflectivity = best.reflectivity;
    hit.cosIncidence = std::fabs(Dot(dir, best.normal));
    hit.point = Add(origin, Scale(dir, best.t));
    hit.surface = best.surface;
    return hit;
}

double SimWorld::ReturnFactor(const RayHit& hit) const {
    if (!hit.hit) return 0.0;
    // Attenuation() takes the mutex, so this method must be called without holding it.
    const double alpha = Attenuation();
    // Only the inverse-square term is held at the near-field limit; the exponential uses the true
    // distance. At 0.1 m the divisor is 0.09 instead of 0.01. The test tank's far wall on the
    // boresight, 9 m away with attenuation 0.1, gives 0.45 x exp(-1.8) / 81, about 0.0009.
    const double r = std::max(hit.waterRange, kNearFieldRange);
    return hit.reflectivity * hit.cosIncidence * std::exp(-2.0 * alpha * hit.waterRange) / (r * r);
}

namespace {

// Distance from p to the axis-aligned rectangle of the box [lo, hi] that lies in the plane
// axis = value (lo and hi equal there).
double DistanceToFace(const Vec3& p, const Vec3& lo, const Vec3& hi) {
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double v = Axis(p, axis);
        // The gap on this axis is zero between lo and hi, otherwise the overshoot past the nearer
        // end. Given a full box instead of a flat face, the result is 0 for points inside, which
        // DistanceOutsideTank uses.
        const double d = std::max({Axis(lo, axis) - v, 0.0, v - Axis(hi, axis)});
        sum += d * d;
    }
    return std::sqrt(sum);
}

// The six faces of a box, in the order of SceneTank's reflectivities.
double DistanceToBoxFace(const Vec3& p, const Vec3& min, const Vec3& max, int face) {
    // Faces pair up by axis, even for min and odd for max: face 5 is axis 2 at max.z. Flattening
    // the box onto that plane gives interior points a real distance to the face.
    const int axis = face / 2;
    Vec3 lo = min;
    Vec3 hi = max;
    const double plane = face % 2 == 0 ? Axis(min, axis) : Axis(max, axis);
    if (axis == 0) lo.x = hi.x = plane;
    if (axis == 1) lo.y = hi.y = plane;
    if (axis == 2) lo.z = hi.z = plane;
    return DistanceToFace(p, lo, hi);
}

}  // namespace

double SimWorld::SurfaceDistance(const Vec3& point) const {
    std::lock_guard lock(mutex_);
    double best = kNoHit;
    if (hasTank_) {
        for (int face = 0; face < 6; ++face) {
            // Faces that return no light are skipped, so a point just below the test tank's water
            // surface is measured to some other surface.
            if (tank_.reflectivity[static_cast<size_t>(face)] > 0.0)
                best = std::min(best, DistanceToBoxFace(point, tank_.min, tank_.max, face));
        }
    }
    for (const SceneBox& box : boxes_) {
        if (box.reflectivity <= 0.0) continue;
        // Measured to the faces and not to the solid: the centre of the test tank's box A gets
        // 0.35 m, not 0.
        for (int face = 0; face < 6; ++face) best = std::min(best, DistanceToBoxFace(point, box.min, box.max, face));
    }
    for (const SurveyTarget& target : targets_) {
        const PlateFrame f = FrameOf(target);
        const Vec3 r = Sub(point, target.centre);
        // Overshoot past the plate's edges within its plane, zero over the plate itself. Together
        // with the offset along the normal it forms a right-angled distance, as the three axes are
        // perpendicular unit vectors.
        const double across = std::max(std::fabs(Dot(r, f.u)) - target.halfSize, 0.0);
        const double up = std::max(std::fabs(Dot(r, f.v)) - target.halfSize, 0.0);
        const double off = Dot(r, f.normal);
        best = std::min(best, std::sqrt(across * across + up * up + off * off));
    }
    return best;
}

double SimWorld::DistanceOutsideTank(const Vec3& point) const {
    std::lock_guard lock(mutex_);
    if (!hasTank_) return 0.0;
    return DistanceToFace(point, tank_.min, tank_.max);
}

void SimWorld::PlateAxes(const SurveyTarget& target, Vec3& normal, Vec3& right, Vec3& up) {
    const PlateFrame f = FrameOf(target);
    normal = f.normal;
    right = f.u;
    up = f.v;
}

// Inverts the refraction in BeamFor, where ux = sin(a) / n and uz = sin(e) cos(a) / n. Azimuth is
// solved first because elevation needs its cosine. For (-1.2, 6.0, 0.4) and index 1.34 this gives
// azimuth 15.2 and elevation 5.2 degrees. Directions too oblique to reach through the window are
// clamped to 90 degrees, so the beam then does not pass through the point.
void SimWorld::AnglesToward(const Vec3& point, double waterIndex, double& azimuthDeg, double& elevationDeg) {
    const Vec3 u = Normalize(point);
    const double n = std::max(waterIndex, 1.0);
    const double a = std::asin(std::clamp(n * u.x, -1.0, 1.0));
    const double e = std::asin(std::clamp(n * u.z / std::cos(a), -1.0, 1.0));
    azimuthDeg = -a / kDeg;
    elevationDeg = e / kDeg;
}

}  // namespace devices
