// The point view under xvfb-run with Mesa: a drawn point lands where gluProject puts it, in one
// window or in both halves of a stereo pair, and layers appear only once drawing is enabled.
#include "point_viewer/window/CChildView.h"

#include "tests/guikit/GuiTestSupport.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <QApplication>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using pollenar::CChildView;

namespace {

// Draws a few fat points and notes, for each pass, where gluProject puts them.
class MarkerDrawing final : public pollenar::LayerDrawing {
public:
    std::vector<std::array<double, 3>> points{{0.0, 0.0, 0.0}, {2.0, -1.0, 0.5}, {-3.0, 2.0, 1.0}};
    std::vector<std::array<double, 2>> projected;  // window pixels, rows from the bottom
    std::vector<GLenum> modes;

    void Draw(GLenum renderMode) override
    {
        modes.push_back(renderMode);
        GLdouble model[16], projection[16];
        GLint viewport[4];
        glGetDoublev(GL_MODELVIEW_MATRIX, model);
        glGetDoublev(GL_PROJECTION_MATRIX, projection);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glPointSize(5.0f);
        glBegin(GL_POINTS);
        glColor3ub(255, 255, 255);
        for (const auto& p : points) {
            glVertex3d(p[0], p[1], p[2]);
            GLdouble x = 0, y = 0, z = 0;
            gluProject(p[0], p[1], p[2], model, projection, viewport, &x, &y, &z);
            projected.push_back({x, y});
        }
        glEnd();
    }
};

bool Lit(CChildView& view, double x, double y)
{
    const auto rgb = view.ReadPixelsRgb(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), 1, 1);
    return rgb.size() == 3 && rgb[0] > 128 && rgb[1] > 128 && rgb[2] > 128;
}

int LitPixels(CChildView& view)
{
    const auto rgb = view.ReadPixelsRgb(0, 0, view.ClientWidth(), view.ClientHeight());
    int lit = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        lit += rgb[i] > 128 ? 1 : 0;
    return lit;
}

class PointView : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qApp)
            GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
        view.SetRenderer(&drawing);
        // Only the layers' points: the grids, markers and overlays stay out of the pixels looked at.
        pollenar::ViewDecorations& quiet = view.Decorations();
        quiet.layersOverlayShown = quiet.wcoGridShown = quiet.lapMarkerShown = quiet.poiMarkerShown = false;
        view.resize(400, 300);
        view.show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }));
        view.Camera().distance = 12.0;
    }

    // Draws one frame now and returns the projected points of its passes.
    std::vector<std::array<double, 2>> Frame()
    {
        drawing.projected.clear();
        const int before = view.FramesPainted();
        view.Redraw();
        EXPECT_TRUE(guitest::WaitUntil([&] { return view.FramesPainted() > before; }));
        return drawing.projected;
    }

    CChildView view;
    MarkerDrawing drawing;
};

}  // namespace

TEST_F(PointView, NothingIsDrawnUntilTheApplicationEnablesLayers)
{
    Frame();
    EXPECT_TRUE(drawing.modes.empty());
    // The frame is the one a view without any layers draws (its decorations only).
    const auto withRenderer = view.ReadPixelsRgb(0, 0, view.ClientWidth(), view.ClientHeight());
    view.SetRenderer(nullptr);
    Frame();
    EXPECT_EQ(view.ReadPixelsRgb(0, 0, view.ClientWidth(), view.ClientHeight()), withRenderer);
    EXPECT_LE(LitPixels(view), 50);  // the POI's and the picked point's dots at the origin
}

TEST_F(PointView, PointsAreLitWhereGluProjectPutsThem)
{
    view.EnableLayerDrawing();
    const auto projected = Frame();
    ASSERT_EQ(projected.size(), drawing.points.size());
    for (const auto& p : projected) {
        ASSERT_GE(p[0], 0.0);
        ASSERT_LT(p[0], view.ClientWidth());
        EXPECT_TRUE(Lit(view, p[0], p[1])) << p[0] << ", " << p[1];
    }
    EXPECT_EQ(drawing.modes.back(), static_cast<GLenum>(GL_RENDER));
    // The look-at point is drawn at the centre of the window.
    EXPECT_NEAR(projected[0][0], view.ClientWidth() / 2.0, 0.5);
    EXPECT_NEAR(projected[0][1], view.ClientHeight() / 2.0, 0.5);
    view.GrabFrame().save(guitest::ScreenshotPath("pollenar_view_points.png"));
}

TEST_F(PointView, StereoDrawsEachHalfFromItsOwnEyeAndKeepsTheAzimuth)
{
    view.EnableLayerDrawing();
    view.Camera().stereo = true;
    view.Camera().distance = 25.0;  // each half sees half the width: all points in both
    const double azimuth = view.Camera().azimuth;
    const auto projected = Frame();
    const std::size_t n = drawing.points.size();
    ASSERT_EQ(projected.size(), 2 * n);
    const double half = view.ClientWidth() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const auto& right = projected[i];
        const auto& left = projected[n + i];
        EXPECT_GE(right[0], half);
        EXPECT_LT(left[0], half);
        EXPECT_TRUE(Lit(view, right[0], right[1]));
        EXPECT_TRUE(Lit(view, left[0], left[1]));
    }
    // The look-at point sits at the centre of each half; the other points shift between the eyes.
    EXPECT_NEAR(projected[0][0], half + half / 2.0, 0.5);
    EXPECT_NEAR(projected[n][0], half / 2.0, 0.5);
    EXPECT_GT(std::fabs((projected[1][0] - half) - projected[n + 1][0]), 1.0);
    EXPECT_DOUBLE_EQ(view.Camera().azimuth, azimuth);
    view.GrabFrame().save(guitest::ScreenshotPath("pollenar_view_stereo.png"));
}

TEST_F(PointView, NewLookAtPointIsDrawnAtTheCentre)
{
    view.EnableLayerDrawing();
    view.SetLookAtPoint(2.0f, -1.0f, 0.5f);
    const auto projected = Frame();
    ASSERT_EQ(projected.size(), drawing.points.size());
    EXPECT_NEAR(projected[1][0], view.ClientWidth() / 2.0, 0.5);
    EXPECT_NEAR(projected[1][1], view.ClientHeight() / 2.0, 0.5);
}

TEST_F(PointView, AMinimisedWindowKeepsTheCamera)
{
    view.EnableLayerDrawing();
    const double aspect = view.AspectRatio();
    view.resize(400, 0);
    guitest::SpinFor(50);
    view.resize(400, 300);
    const auto projected = Frame();
    EXPECT_DOUBLE_EQ(view.AspectRatio(), aspect);
    EXPECT_TRUE(std::isfinite(view.Camera().eye[0]));
    ASSERT_FALSE(projected.empty());
    EXPECT_TRUE(Lit(view, projected[0][0], projected[0][1]));
}
