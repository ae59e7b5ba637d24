/*
 * Turns mouse drags into angles, shifts and a scale, and combines them with the look-at point C
 * into one column-major matrix. A button press records where the drag starts, and Move adds the
 * travel since the last position to the values of the current motion mode. ModelTransform reads
 * those values together with the direction terms, which keep their old values until
 * UpdateDirectionTerms runs.
 */
#include "ruve/ViewCamera.h"

#include <cmath>

namespace ruve {

namespace {

using Matrix = std::array<double, 16>;

Matrix Identity()
{
    Matrix m{};
    m[0] = m[5] = m[10] = m[15] = 1.0;
    return m;
}

// For column vectors: in the product b acts on a point first, then a.
Matrix Multiply(const Matrix& a, const Matrix& b)
{
    Matrix r{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double v = 0.0;
            for (int k = 0; k < 4; ++k)
                v += a[k * 4 + row] * b[col * 4 + k];
            r[col * 4 + row] = v;
        }
    return r;
}

Matrix Translation(double x, double y, double z)
{
    Matrix m = Identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// As glRotate: `degrees` about the unit axis (x, y, z).
Matrix Rotation(double degrees, int axis)
{
    const double r = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    Matrix m = Identity();
    // The cyclic order keeps the turn right-handed: axis 1 (y) gives i = 2 and j = 0, so the sine
    // goes to m[8] and its negative to m[2].
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    m[i * 4 + i] = c;
    m[j * 4 + j] = c;
    m[i * 4 + j] = s;   // column i, row j
    m[j * 4 + i] = -s;  // column j, row i
    return m;
}

}  // namespace

void ViewCamera::Reset()
{
    ax = ay = az = 0.0f;
    tx = 0.0f;
    s = 0.8f;
    tz = 0.0f;
}

void ViewCamera::UpdateDirectionTerms()
{
    const float cx = c_[0], cy = c_[1];
    const float b = std::sqrt(cx * cx + cy * cy);
    if (b > 0.0f) {
        hc = std::fabs(cx) / b;
        hs = std::fabs(cy) / b;
    } else {
        hc = 1.0f;
        hs = 0.0f;
    }
    if (cx >= 0 && cy >= 0)
        sA = -1, sB = 1;
    else if (cx >= 0)
        sA = 1, sB = 1;
    else if (cy < 0)
        sA = 1, sB = -1;
    else
        sA = -1, sB = -1;
}

void ViewCamera::ButtonDown(MouseButton button, int x, int y)
{
    if (button == MouseButton::Left) {
        left_ = true;
        lastLeftX_ = x, lastLeftY_ = y;
    } else {
        right_ = true;
        lastRightX_ = x, lastRightY_ = y;
    }
}

void ViewCamera::ButtonUp() { left_ = right_ = false; }

bool ViewCamera::Move(int x, int y)
{
    if (left_) {
        // Old minus new: 10 pixels to the right give dx = -10, so tx falls by 0.1 or az grows by 3
        // degrees.
        const float dx = static_cast<float>(lastLeftX_ - x), dy = static_cast<float>(lastLeftY_ - y);
        if (mode_ == MotionMode::Translate) {
            tx += dx * kTranslateStep;
            tz -= dy * kTranslateStep;
        } else {
            az -= dx * kRotateStep;
            ax -= dy * kRotateStep;
        }
        lastLeftX_ = x, lastLeftY_ = y;
        return true;
    }
    if (right_) {
        const float dx = static_cast<float>(lastRightX_ - x), dy = static_cast<float>(lastRightY_ - y);
        if (mode_ == MotionMode::Translate)
            s += dy * kTranslateStep;
        else
            ay -= dx * kRotateStep;
        lastRightX_ = x, lastRightY_ = y;
        return true;
    }
    return false;
}

std::array<double, 16> ViewCamera::ModelTransform() const
{
    const double dx = hc + sA * tx, dy = hs + sB * tx, dz = -tz;
    // Sets how far away C lands, not the size of the points: C = (0, 1, 0) with updated terms, no
    // shift and s = 0.8 gives k = 0.28 and puts C at (0, 0.56, 0).
    const double k = 0.35 * s;
    Matrix m = Translation(k * (c_[0] + dx), k * (c_[1] + dy), k * (c_[2] + dz));
    m = Multiply(m, Rotation(ax, 0));
    m = Multiply(m, Rotation(ay, 1));
    m = Multiply(m, Rotation(az, 2));
    // Acts first, so that the turns about z, y and x pivot on C.
    return Multiply(m, Translation(-c_[0], -c_[1], -c_[2]));
}

}  // namespace ruve
