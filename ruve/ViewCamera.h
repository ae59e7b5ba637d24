#pragma once
// The builder viewer's camera without its window: the eye at the scanner (the origin) looking
// at a look-at point C, the user's rotation, shift and scale from mouse drags, and the model
// transform that the view multiplies onto its projection after the look-at.
#include <array>
#include <cstdint>

namespace ruve {

enum class MotionMode : uint8_t { Rotate = 1, Translate = 2 };
enum class MouseButton : uint8_t { Left, Right };

class ViewCamera {
public:
    static constexpr double kFieldOfView = 30.0;
    static constexpr double kNearPlane = 0.001;
    static constexpr double kFarPlane = 75.0;
    static constexpr float kTranslateStep = 0.01f;  // per pixel of mouse travel
    static constexpr float kRotateStep = 0.3f;      // degrees per pixel

    ViewCamera() { Reset(); }

    // Angles 0, shifts 0, scale 0.8.
    void Reset();
    void SetMotionMode(MotionMode mode) { mode_ = mode; }
    MotionMode Mode() const { return mode_; }
    // The direction terms follow only at the next UpdateDirectionTerms (the view's resize).
    void SetLookAt(float x, float y, float z) { c_ = {x, y, z}; }
    // The horizontal direction of C and the sign factors of its quadrant. On the vertical axis
    // (no horizontal direction) the terms are those of the x axis.
    void UpdateDirectionTerms();

    void ButtonDown(MouseButton button, int x, int y);
    void ButtonUp();
    // True when the drag changed the camera.
    bool Move(int x, int y);

    // The model transform as a column-major 4x4 matrix (glMultMatrixd): translate by
    // 0.35 s (C + d), rotate ax about x, ay about y, az about z, translate by -C.
    std::array<double, 16> ModelTransform() const;

    float ax = 0, ay = 0, az = 0;
    float tx = 0, s = 0.8f, tz = 0;
    const std::array<float, 3>& LookAt() const { return c_; }
    float sA = -1, sB = 1, hs = 0, hc = 1;

private:
    MotionMode mode_ = MotionMode::Translate;
    std::array<float, 3> c_{0.0f, 1.0f, 0.0f};
    bool left_ = false, right_ = false;
    int lastLeftX_ = 0, lastLeftY_ = 0, lastRightX_ = 0, lastRightY_ = 0;
};

}  // namespace ruve
