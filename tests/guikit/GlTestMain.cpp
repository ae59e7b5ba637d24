// The OpenGL view test needs an X server (xvfb-run) with Mesa: QOpenGLWidget does not work on
// the offscreen platform. Without a display the tests skip themselves (no QApplication).
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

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
    const int result = RUN_ALL_TESTS();
#ifdef __SANITIZE_ADDRESS__
    // Look for leaks now, while the GL driver is still loaded: at exit Mesa's driver is already
    // unloaded, and what it leaks on the way out (112 bytes since Mesa 22.3.6-1+deb12u2) shows
    // under frames no suppression can name. The check at exit does not run again.
    __lsan_do_leak_check();
#endif
    return result;
}

// Leaks at exit inside the X and GL stacks (the D-Bus connection the xcb platform opens, and
// the sanitizer runtime's own bookkeeping for it) and the font cache that fontconfig keeps for
// the process once a window draws text are not ours; our own leaks still fail.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n"
           "leak:libubsan.so\n"
           "leak:swrast_dri.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libfontconfig.so\n";
}

// The sanitizer's record of dynamic TLS goes stale once the GL and X libraries have been loaded
// and unloaded by Qt and Mesa: the leak check then reads a block at an address like 0x195e, its
// tracer crashes, and a test that passed fails. Without the record the check still scans every
// thread's stack and static TLS and the heap; only the TLS of libraries opened at run time (the
// GL driver's, suppressed above anyway) is no longer a root. The environment's ASAN_OPTIONS are
// read after these and may set it again.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
