#pragma once
// How the operator's keys and mouse move the viewer's camera: rotations and zooms about the
// look-at point (LAP) or the point of interest (POI), pans of the scene or of the POI, the wheel's
// dolly. Plain arithmetic on the camera, no window: the view reads the keys and the mouse and
// hands them in, the tests drive it directly.
#include "point_viewer/view/ViewCamera.h"

namespace pollenar {

// The modifier keys as the view last read them (Space and Tab are tracked by the view itself:
// the window system knows no modifier state for them).
struct ModifierKeys {
    bool ctrl = false;
    bool shift = false;
    bool space = false;
    bool tab = false;
};

class ViewControls {
public:
    static constexpr double kRotationStep = 0.07;
    static constexpr double kMouseRotationGain = 25.0;
    static constexpr double kZoomFactor = 1.05;
    static constexpr double kWheelFactor = 1.12;
    static constexpr double kPanFactor = 3.0;
    // The eye never comes closer than this to the point the wheel moves towards.
    static constexpr double kClosestApproach = 0.11;

    explicit ViewControls(ViewCamera& camera) : camera_(camera) {}

    // 0: rotations and zooms about the LAP while Space is held; 1: about the LAP unless Tab is held.
    int userControlMode = 0;
    // The axis the last rotation about the POI turned about (the camera diagnostic draws it).
    Vec3d lastRotationAxis{};

    bool IsLapCentric(const ModifierKeys& keys) const;
    // ctrl-t: 0, 1, 0, ... A mode found outside 0..1 is reported by the caller and reset.
    void StepUserControlMode();

    // Keys a/d and the arrows: 0.021 rad, 0.049 with Shift.
    void RotateLeft(const ModifierKeys& keys);
    void RotateRight(const ModifierKeys& keys);
    // Keys w/s: about the LAP 0.021 (0.049 with Shift); about the POI always 0.021.
    void Tilt(bool up, const ModifierKeys& keys);
    // Keys = E and - C.
    void Zoom(bool in);
    // Keys A D (sideways) and W S (backwards), n = +-10; `width` is the projection's in pixels.
    void KeyPan(bool sideways, int n, double width);

    // A mouse drag of (dx, dy) = last - now pixels with the right button alone.
    void MouseRotate(int dx, int dy, bool shift, bool ctrl, double width, const ModifierKeys& keys);
    // A drag with the left button (alone: horizontal pan; with the right one: vertical pan).
    void MousePan(int dx, int dy, bool bothButtons, bool shift, bool ctrl, double width, const ModifierKeys& keys);
    // One wheel step, forward zooms in.
    void Wheel(bool forward, bool shift, bool ctrl, const ModifierKeys& keys);

    // The LAP and the eye turn together about the POI; the camera's distance stays.
    void RotateAboutPoi(double deltaAzimuth, double deltaElevation);

private:
    ViewCamera& camera_;
};

}  // namespace pollenar
