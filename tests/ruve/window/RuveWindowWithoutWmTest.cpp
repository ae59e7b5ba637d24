// ruve itself on an X server of its own without a window manager, at 1,280 x 1,024 and at
// 1,024 x 768: its frame opens whole over the screen and its view (black until a layer is
// loaded) takes most of it. Without a window manager to carry out the maximising it opened at
// 682 x 100 pixels, the view a strip 25 pixels high.
#include "tests/guikit/WithoutAWindowManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/BoundedWait.h"

#if defined(KVD_HAVE_XTEST) && defined(RUVE_PATH)
#include "tests/guikit/XScreen.h"  // last: Xlib's macros
#endif

namespace {

#if defined(KVD_HAVE_XTEST) && defined(RUVE_PATH)

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The view within `frame` of the screen: the rows most of whose pixels are black, the longest run
// of them, and across those rows the longest run of columns that are black in most of them. The
// view's hint text leaves most of each row and column black.
xscreen::Area BlackView(const QImage& image, const xscreen::Area& frame)
{
    auto black = [&](int x, int y) { return (image.pixel(x, y) & 0xFFFFFFu) == 0; };
    auto longest = [](const std::vector<bool>& marks, int& from) {
        int best = 0, run = 0;
        for (int i = 0; i < static_cast<int>(marks.size()); ++i) {
            run = marks[i] ? run + 1 : 0;
            if (run > best)
                best = run, from = i - run + 1;
        }
        return best;
    };
    std::vector<bool> rows(static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
        int count = 0;
        for (int x = 0; x < frame.width; ++x)
            count += black(frame.x + x, frame.y + y) ? 1 : 0;
        rows[static_cast<std::size_t>(y)] = 10 * count >= 9 * frame.width;
    }
    int top = 0;
    const int height = longest(rows, top);
    if (height == 0)
        return {};
    std::vector<bool> columns(static_cast<std::size_t>(frame.width));
    for (int x = 0; x < frame.width; ++x) {
        int count = 0;
        for (int y = top; y < top + height; ++y)
            count += black(frame.x + x, frame.y + y) ? 1 : 0;
        columns[static_cast<std::size_t>(x)] = 10 * count >= 9 * height;
    }
    int left = 0;
    const int width = longest(columns, left);
    return {frame.x + left, frame.y + top, width, height};
}

#endif

TEST(RuveWithoutAWindowManager, OpensWholeWithAUsableView)
{
#if !defined(KVD_HAVE_XTEST) || !defined(RUVE_PATH)
    GTEST_SKIP() << "built without the XTest library (libxtst-dev, scripts/install-deps)";
#else
    if (!guitest::AloneOnAScreenWithoutAWindowManager("RuveWithoutAWindowManager.*"))
        return;
    xscreen::Session x;
    ASSERT_NE(x.Get(), nullptr);
    const xscreen::Area screen = x.Screen();
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);

    TempDir root;
    ChildProcess ruve(RUVE_PATH);
    guitest::OnXcbWithRoot(ruve, root.Path());
    ASSERT_TRUE(ruve.Start());
    std::vector<Window> windows;
    ASSERT_TRUE(WaitUntil([&] { return !(windows = x.Windows(ruve.Pid(), "Korvalunith")).empty(); }, 120s, 100ms))
        << ruve.Output();
    const Window frame = windows.front();

    // Whole on the screen, and the view drawn (black) over most of it.
    xscreen::Area at, view;
    QImage shot;
    WaitUntil([&] {
        at = x.OnScreen(frame);
        shot = x.Grab();
        view = BlackView(shot, at);
        // Drawn: the menu bar above the view and the status bar below it.
        return view.y > at.y && view.y + view.height < at.y + at.height && view.width >= screen.width * 8 / 10 &&
               view.height >= screen.height * 6 / 10;
    }, 30s, 100ms);
    shot.save(guitest::ScreenshotPath(("ruve_without_a_window_manager_" + size + ".png").c_str()));
    std::cout << "[ FIGURE   ] " << size << ": the frame at " << at.Text() << ", its view at " << view.Text() << "\n";
    EXPECT_TRUE(screen.Holds(at)) << "the frame at " << at.Text() << " on a " << size << " screen";
    EXPECT_GT(view.y, at.y) << "no menu bar drawn above the view at " << view.Text();
    EXPECT_LT(view.y + view.height, at.y + at.height) << "no status bar drawn below the view at " << view.Text();
    EXPECT_GE(view.width, screen.width * 8 / 10) << "the view at " << view.Text() << " in the frame at " << at.Text();
    EXPECT_GE(view.height, screen.height * 6 / 10) << "the view at " << view.Text() << " in the frame at " << at.Text();

    ruve.Signal(SIGTERM);
    EXPECT_TRUE(ruve.WaitForExit(30s).has_value());
#endif
}

}  // namespace

#if defined(KVD_HAVE_XTEST) && defined(RUVE_PATH)
#undef None
#undef Status
#undef Bool
#endif
