// Draws points from a display list in the OpenGL view base (fixed-function, GLU projection)
// and checks the pixels read back, under xvfb-run with Mesa.
#include "guikit/GlViewBase.h"

#include "tests/guikit/GuiTestSupport.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <QApplication>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Two points, red left-below and green right-above, 7 pixels wide, on black.
class PointsView final : public GlViewBase {
public:
    GLuint list = 0;
    bool listValid = false;
    std::string version;

protected:
    void InitializeScene() override
    {
        if (const auto* text = glGetString(GL_VERSION))
            version = reinterpret_cast<const char*>(text);
        list = glGenLists(1);
        glNewList(list, GL_COMPILE);
        glPointSize(7.0f);
        glBegin(GL_POINTS);
        glColor3ub(255, 0, 0);
        glVertex2f(20.5f, 30.5f);
        glColor3ub(0, 255, 0);
        glVertex2f(160.5f, 110.5f);
        glEnd();
        glEndList();
        listValid = glIsList(list) == GL_TRUE;
    }

    void PaintScene() override
    {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluOrtho2D(0.0, width(), 0.0, height());
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glCallList(list);
    }
};

std::array<int, 3> Pixel(GlViewBase& view, int x, int y)
{
    const auto rgb = view.ReadPixelsRgb(x, y, 1, 1);
    if (rgb.size() != 3)
        return {-1, -1, -1};
    return {rgb[0], rgb[1], rgb[2]};
}

TEST(GlViewBase, DisplayListPointsAreReadBack)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    PointsView view;
    view.resize(200, 150);
    view.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return view.isValid() && view.FramesPainted() > 0; }))
        << "the view got no OpenGL context or never painted";
    EXPECT_TRUE(view.listValid);
    EXPECT_FALSE(view.version.empty());
    EXPECT_NE(view.format().profile(), QSurfaceFormat::CoreProfile);

    // glReadPixels counts rows from the bottom, as the drawing does.
    EXPECT_EQ(Pixel(view, 20, 30), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(Pixel(view, 22, 32), (std::array<int, 3>{255, 0, 0}));  // the point is 7 wide
    EXPECT_EQ(Pixel(view, 160, 110), (std::array<int, 3>{0, 255, 0}));
    EXPECT_EQ(Pixel(view, 100, 75), (std::array<int, 3>{0, 0, 0}));

    // The grabbed frame is top row first.
    const QImage frame = view.GrabFrame();
    ASSERT_EQ(frame.size(), QSize(200, 150));
    EXPECT_EQ(frame.pixelColor(20, 150 - 1 - 30), QColor(255, 0, 0));
    EXPECT_EQ(frame.pixelColor(160, 150 - 1 - 110), QColor(0, 255, 0));
    EXPECT_TRUE(frame.save(guitest::ScreenshotPath("gl_view_points.png")));
}

}  // namespace
