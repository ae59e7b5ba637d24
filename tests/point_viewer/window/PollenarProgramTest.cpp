// Pollenar itself, driven from outside as an operator would: started with a recording of the
// simulated sensor, left to process it, then K typed through the X server (XTest); the picture
// must appear under its automatic name in the program's folder.
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <QImage>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)
#include "tests/guikit/XScreen.h"  // last: it brings Xlib's macros
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)

using XSession = xscreen::Session;

fs::path Program(const char* name)
{
    for (const char* folder : {"devices", "processing_app"}) {
        const auto path = testpaths::BinaryDir() / folder / name;
        if (fs::exists(path))
            return path;
    }
    return {};
}

std::string Q(const fs::path& p)
{
    return nodetools::Quote(p.string());
}

// Whether a processing log below the root holds a line with "Ended".
bool LogEnded(const fs::path& root)
{
    std::error_code ec;
    for (fs::directory_iterator d(root / "C" / "KVD" / "LOG", ec), end; !ec && d != end; d.increment(ec)) {
        if (d->path().filename().string().rfind("ProcessingLog_", 0) != 0)
            continue;
        std::ifstream in(d->path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("Ended") != std::string::npos)
            return true;
    }
    return false;
}

std::vector<fs::path> Pictures(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
        const std::string name = d->path().filename().string();
        if (name.rfind("ruve_", 0) == 0 && d->path().extension() == ".bmp")
            found.push_back(d->path());
    }
    return found;
}

#endif

}  // namespace

TEST(PollenarProgram, KSavesTheProcessedViewUnderAnAutomaticName)
{
#if !defined(KVD_HAVE_XTEST) || !defined(POLLENAR_PATH)
    GTEST_SKIP() << "built without the XTest library (libxtst-dev, scripts/install-deps)";
#else
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no DISPLAY: the program's window needs an X server (run the test under xvfb-run)";
    XSession x;
    ASSERT_NE(x.Get(), nullptr);
    if (!x.HasXTest())
        GTEST_SKIP() << "the X server has no XTest extension";
    ASSERT_FALSE(Program("make_synthetic_raw").empty());

    TempDir root;
    const fs::path raw = root.Path() / "0315_1200.raw";
    ProgramRun run = RunWithKvdRoot(Q(Program("make_synthetic_raw")), "--lines 40 --points 60 " + Q(raw), root.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const fs::path calibration = root.Path() / "C" / "KVD" / "CAL";
    fs::create_directories(calibration);
    run = RunWithKvdRoot(Q(Program("make_mf_pulse")), Q(calibration / "mf_pulse.bin"), root.Path());
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // The program's folder is where its automatic pictures go.
    const fs::path folder = root.Path() / "work";
    fs::create_directories(folder);
    const fs::path runtime = root.Path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ChildProcess pollenar(POLLENAR_PATH);
    pollenar.SetEnvironment("KVD_ROOT", root.Path().string());
    pollenar.SetEnvironment("KVD_POLLENAR_LAYER_POINTS", "20000");
    pollenar.SetEnvironment("QT_QPA_PLATFORM", "xcb");
    pollenar.SetEnvironment("XDG_RUNTIME_DIR", runtime.string());
    pollenar.DropEnvironment("KVD_POLLENAR_GRAB");
    pollenar.SetArguments({raw.string()});
    const fs::path here = fs::current_path();
    fs::current_path(folder);
    const bool started = pollenar.Start();
    fs::current_path(here);
    ASSERT_TRUE(started);

    ASSERT_TRUE(WaitUntil([&] { return LogEnded(root.Path()); }, 180s, 100ms)) << pollenar.Output();
    std::vector<Window> windows;
    ASSERT_TRUE(WaitUntil([&] { return !(windows = x.Windows(pollenar.Pid())).empty(); }, 30s, 100ms));
    const Window main = windows.front();

    // K: the first automatic save offers its name in a save dialog; Enter takes it.
    ASSERT_TRUE(x.Key(main, XK_k, true));
    std::vector<Window> dialog;
    ASSERT_TRUE(WaitUntil(
        [&] {
            dialog.clear();
            for (Window w : x.Windows(pollenar.Pid()))
                if (w != main)
                    dialog.push_back(w);
            return !dialog.empty();
        },
        30s, 100ms));
    std::this_thread::sleep_for(500ms);  // the dialog takes the keyboard once it is on view
    ASSERT_TRUE(x.Key(dialog.front(), XK_Return, false));
    ASSERT_TRUE(WaitUntil([&] { return Pictures(folder).size() == 1; }, 30s, 100ms)) << pollenar.Output();

    // K again: straight to a new automatic name in the same folder, no dialog.
    ASSERT_TRUE(WaitUntil([&] { return x.Windows(pollenar.Pid()).size() == 1; }, 30s, 100ms));
    ASSERT_TRUE(x.Key(main, XK_k, true));
    ASSERT_TRUE(WaitUntil([&] { return Pictures(folder).size() == 2; }, 30s, 100ms)) << pollenar.Output();
    for (const fs::path& picture : Pictures(folder)) {
        const QImage image(QString::fromStdString(picture.string()));
        EXPECT_FALSE(image.isNull()) << picture;
        EXPECT_GT(image.width(), 100) << picture;
    }

    pollenar.Signal(SIGTERM);
    EXPECT_TRUE(pollenar.WaitForExit(30s).has_value());
#endif
}

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)
#undef None
#endif
