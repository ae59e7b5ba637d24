// Pollenar itself on an X server of its own without a window manager, at 1,280 x 1,024 and at
// 1,024 x 768: its frame opens over the whole screen, and with the camera diagnostic shown
// (shift-Enter) over the simulated tank's recording, its inset lies over none of the view's
// texts: the pixels of the legend's swatches and of the PAN / RTZ / SEL lines are the same with
// the diagnostic shown as without it.
#include "tests/guikit/WithoutAWindowManager.h"
#include "tests/point_viewer/window/TankLayers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NodeTools.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/BoundedWait.h"

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)
#include "tests/guikit/XScreen.h"  // last: Xlib's macros
#endif

namespace {

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a processing log below the root says the load ended.
bool LoadEnded(const fs::path& root)
{
    std::error_code ec;
    for (fs::directory_iterator d(root / "C" / "KVD" / "LOG", ec), end; !ec && d != end; d.increment(ec)) {
        if (!d->path().filename().string().starts_with("ProcessingLog_"))
            continue;
        std::ifstream in(d->path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("Ended") != std::string::npos)
            return true;
    }
    return false;
}

// The screen once two looks in a row see the same picture (the view has drawn what it was
// asked to); null when it does not settle.
QImage Settled(xscreen::Session& x, const std::function<bool(const QImage&)>& wanted = {})
{
    QImage last, now;
    WaitUntil([&] {
        last = now;
        now = x.Grab();
        return !last.isNull() && now == last && (!wanted || wanted(now));
    }, 30s, 100ms);
    return !last.isNull() && now == last && (!wanted || wanted(now)) ? now : QImage();
}

// The colour of the mode lines: (0.2, 0.9, 1.0), drawn without smoothing.
const QRgb kModeColour = qRgb(51, 230, 255);

#endif

TEST(PollenarWithoutAWindowManager, OpensWholeAndTheCameraInsetLiesOverNoText)
{
#if !defined(KVD_HAVE_XTEST) || !defined(POLLENAR_PATH)
    GTEST_SKIP() << "built without the XTest library (libxtst-dev, scripts/install-deps)";
#else
    if (!guitest::AloneOnAScreenWithoutAWindowManager("PollenarWithoutAWindowManager.*"))
        return;
    xscreen::Session x;
    ASSERT_NE(x.Get(), nullptr);
    ASSERT_TRUE(x.HasXTest());
    const xscreen::Area screen = x.Screen();
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);

    // The tank's recording, and layer 1 set up for it as a user leaves it.
    ScopedKvdRoot root;
    ASSERT_TRUE(pollenar::tanktest::WriteTankLayerFile());
    const fs::path tools = testpaths::BinaryDir() / "devices";
    const fs::path raw = root.Path() / "tank.raw";
    ::ProgramRun made = RunWithKvdRoot(nodetools::Quote((tools / "make_synthetic_raw").string()),
                                       "--lines 40 --points 90 --seed 7 " + nodetools::Quote(raw.string()), root.Path());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    fs::create_directories(root.Path() / "C" / "KVD" / "CAL");
    made = RunWithKvdRoot(nodetools::Quote((tools / "make_mf_pulse").string()),
                          nodetools::Quote((root.Path() / "C" / "KVD" / "CAL" / "mf_pulse.bin").string()), root.Path());
    ASSERT_EQ(made.exitCode, 0) << made.output;

    ChildProcess pollenar(POLLENAR_PATH);
    guitest::OnXcbWithRoot(pollenar, root.Path());
    pollenar.SetEnvironment("KVD_POLLENAR_LAYER_POINTS", "20000");
    pollenar.DropEnvironment("KVD_POLLENAR_GRAB");
    pollenar.SetArguments({raw.string()});
    ASSERT_TRUE(pollenar.Start());
    std::vector<Window> windows;
    ASSERT_TRUE(WaitUntil([&] { return !(windows = x.Windows(pollenar.Pid(), "Korvalunith")).empty(); }, 60s, 100ms))
        << pollenar.Output();
    const Window frame = windows.front();
    ASSERT_TRUE(WaitUntil([&] { return LoadEnded(root.Path()); }, 180s, 100ms)) << pollenar.Output();

    // Without a window manager to maximise it, the frame takes the screen itself.
    const xscreen::Area at = x.OnScreen(frame);
    EXPECT_TRUE(screen.Holds(at)) << "the frame at " << at.Text() << " on a " << size << " screen";
    EXPECT_GE(at.width, screen.width * 9 / 10) << at.Text();
    EXPECT_GE(at.height, screen.height * 9 / 10) << at.Text();

    // The mode lines on view; the texts at the view's top left end at their lower right.
    const QImage without = Settled(x, [&](const QImage& image) { return !xscreen::Spanned(image, kModeColour, screen).Empty(); });
    ASSERT_FALSE(without.isNull()) << "the view did not settle with its mode lines drawn\n" << pollenar.Output();
    const xscreen::Area mode = xscreen::Spanned(without, kModeColour, screen);
    const xscreen::Area texts{0, 0, mode.x + mode.width + 4, mode.y + mode.height + 4};

    // The camera diagnostic shown and hidden again (shift-Enter): the picture with it is read
    // against the one without it once the view shows the same without it before and after (the
    // view may still move to the loaded layer when first looked at).
    QImage without1 = without, with, without2;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(x.Key(frame, XK_Return, true));
        with = Settled(x, [&](const QImage& image) { return image != without1; });
        ASSERT_FALSE(with.isNull()) << "shift-Enter drew nothing\n" << pollenar.Output();
        ASSERT_TRUE(x.Key(frame, XK_Return, true));
        without2 = Settled(x, [&](const QImage& image) { return image != with; });
        ASSERT_FALSE(without2.isNull()) << "shift-Enter again left the diagnostic\n" << pollenar.Output();
        if (without2 == without1)
            break;
        without1 = without2;
    }
    ASSERT_TRUE(without2 == without1) << "the view did not stay still around the diagnostic\n" << pollenar.Output();
    with.save(guitest::ScreenshotPath(("pollenar_camera_inset_" + size + ".png").c_str()));
    without1.save(guitest::ScreenshotPath(("pollenar_camera_inset_off_" + size + ".png").c_str()));
    int changed = 0;
    int left = texts.width, top = texts.height, right = -1, bottom = -1;
    for (int y = texts.y; y < texts.y + texts.height; ++y)
        for (int x0 = texts.x; x0 < texts.x + texts.width; ++x0)
            if (with.pixel(x0, y) != without1.pixel(x0, y)) {
                ++changed;
                left = std::min(left, x0), right = std::max(right, x0);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    const xscreen::Area first{left, top, right - left + 1, bottom - top + 1};
    std::cout << "[ FIGURE   ] " << size << ": the legend and mode lines within " << texts.Text() << "; "
              << changed << " of their pixels changed with the camera diagnostic\n";
    EXPECT_EQ(changed, 0) << "the camera diagnostic drew over the legend or the mode lines within " << texts.Text()
                          << ", within " << first.Text();

    pollenar.Signal(SIGTERM);
    EXPECT_TRUE(pollenar.WaitForExit(30s).has_value());
#endif
}

}  // namespace

#if defined(KVD_HAVE_XTEST) && defined(POLLENAR_PATH)
#undef None
#undef Status
#undef Bool
#endif
