// The OpenGL view test needs an X server (xvfb-run) with Mesa: QOpenGLWidget does not work on
// the offscreen platform. Without a display the tests skip themselves (no QApplication).
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "guikit/GlViewBase.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
        app = std::make_unique<QApplication>(argc, argv);
    }
    return RUN_ALL_TESTS();
}

// Leaks at exit inside the X and GL stacks (the D-Bus connection the xcb platform opens, and
// the sanitizer runtime's own bookkeeping for it) are not ours; our own leaks still fail.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n"
           "leak:libubsan.so\n"
           "leak:swrast_dri.so\n"
           "leak:libGLX_mesa.so\n";
}
