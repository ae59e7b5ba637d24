#pragma once
// The start of a test of a program's window on an X server without a window manager (Xvfb), at
// 1,280 x 1,024 and at 1,024 x 768: the test binary runs the test again alone on an X server of
// each size, so that no other test's window lies over the pixels it reads, and the program is
// started there on xcb as a user starts it.
#include <filesystem>
#include <string>

#include "tests/guikit/WholeOnScreen.h"
#include "tests/support/ChildProcess.h"

namespace guitest {

// True where the test goes on: alone on an X server of its own. Otherwise the test ends here:
// skipped without a display, or with the verdicts of `tests` (a gtest filter naming the test)
// run again on a screen of each size.
inline bool AloneOnAScreenWithoutAWindowManager(const std::string& tests)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        [] { GTEST_SKIP() << "no DISPLAY: the program's window needs an X server (run the test under xvfb-run)"; }();
        return false;
    }
    if (!OnAScreenOfItsOwn()) {
        // Alone on its X server: no other test's window may lie over the pixels read.
        for (const QSize size : {QSize(1280, 1024), QSize(1024, 768)})
            ExpectPassedOnScreen(size, tests);
        return false;
    }
    return true;
}

// The program set to start on xcb with `root` as its KVD_ROOT and a runtime folder of its own
// below it (Qt refuses one that others may enter).
inline void OnXcbWithRoot(ChildProcess& program, const std::filesystem::path& root)
{
    const std::filesystem::path runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    program.SetEnvironment("KVD_ROOT", root.string());
    program.SetEnvironment("QT_QPA_PLATFORM", "xcb");
    program.SetEnvironment("XDG_RUNTIME_DIR", runtime.string());
}

}  // namespace guitest
