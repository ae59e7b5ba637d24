// Ysolde's main window stays whole on the screen, its frame and caption included, at its first
// placement and after any run of the size buttons ("-", "R", "+", D, I), and "R" puts back the
// very frame that "-" or "+" left. The rectangles are the ones Qt reports for the frame against
// the screen's work area; a picture of the screen with the window on it is saved per placement.
#include "tests/guikit/GuiTestSupport.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/window/WindowLayout.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QPainter>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using ysolde::CYsoldeDlg;
using ysolde::FrameMargins;
using ysolde::Rect;
namespace layout = ysolde::layout;

namespace {

CYsoldeDlg::Options Offline()
{
    CYsoldeDlg::Options options;
    options.autoConnect = false;
    options.autoArchive = false;
    return options;
}

std::string Text(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

QRect Area(const CYsoldeDlg& dlg)
{
    return dlg.screen()->availableGeometry();
}

// The frame inside the work area, and the window's own record of it the same.
bool WholeOnScreen(const CYsoldeDlg& dlg)
{
    const QRect frame = dlg.frameGeometry();
    const Rect kept = dlg.WindowRect();
    return Area(dlg).contains(frame) && frame == QRect(kept.x, kept.y, kept.width, kept.height);
}

// The screen as the operator sees it: the work area, the window's frame with a caption band,
// and the window's own picture at its client position.
void SaveScreen(CYsoldeDlg& dlg, const std::string& name)
{
    const QRect area = Area(dlg);
    QImage screen(area.size(), QImage::Format_RGB32);
    screen.fill(QColor(40, 60, 90));
    QPainter p(&screen);
    p.translate(-area.topLeft());
    const QRect frame = dlg.frameGeometry();
    p.fillRect(frame, QColor(200, 200, 210));
    p.fillRect(QRect(frame.x(), frame.y(), frame.width(), std::max(dlg.geometry().y() - frame.y(), 2)),
               QColor(30, 30, 160));
    p.drawPixmap(dlg.geometry().topLeft(), dlg.grab());
    p.end();
    screen.save(guitest::ScreenshotPath(("ysolde_on_screen_" + name + ".png").c_str()));
}

}  // namespace

TEST(YsoldePlacementLogic, FramesAreFittedIntoTheWorkArea)
{
    const Rect area{0, 30, 1280, 994};  // a panel along the top of the screen
    const struct {
        Rect frame, fitted;
    } cases[] = {
        {{0, 30, 510, 440}, {0, 30, 510, 440}},        // inside: untouched
        {{0, -20, 800, 600}, {0, 30, 800, 600}},       // caption above the screen
        {{-5, 40, 800, 600}, {0, 40, 800, 600}},       // left of it
        {{900, 700, 600, 500}, {680, 524, 600, 500}},  // past the right and the bottom
        {{10, 10, 2000, 1200}, {0, 30, 1280, 994}},    // larger than the work area
    };
    for (const auto& c : cases)
        EXPECT_EQ(layout::FitInto(c.frame, area), c.fitted) << c.frame.x << "," << c.frame.y;
    EXPECT_EQ(layout::Compact(area), (Rect{0, 30, 510, 440}));
    EXPECT_EQ(layout::Fill(area), area);
    EXPECT_EQ(layout::FirstPlacement(area), (Rect{0, 30, 1152, 894}));
    // A frame of 1 px borders and a 20 px caption holds the client area below the caption.
    EXPECT_EQ(layout::ClientOf({0, 30, 510, 440}, FrameMargins{1, 20, 1, 1}), (Rect{1, 50, 508, 419}));
}

TEST(YsoldePlacement, TheWholeWindowStaysOnTheScreenThroughEverySizeButton)
{
    CYsoldeDlg dlg(Offline());
    const QRect area = Area(dlg);
    const auto settle = [&](const std::string& what) {
        // The frame the window system reports after the operation, inside the work area.
        EXPECT_TRUE(guitest::WaitUntil([&] { return WholeOnScreen(dlg); }, 10000))
            << what << ": frame " << Text(dlg.frameGeometry()) << ", client " << Text(dlg.geometry()) << ", work area "
            << Text(area);
    };
    settle("first placement");
    // The offscreen platform draws a frame of its own; the test is only worth its name with one.
    const FrameMargins margins{dlg.geometry().left() - dlg.frameGeometry().left(),
                               dlg.geometry().top() - dlg.frameGeometry().top(), 0, 0};
    EXPECT_GT(margins.top, 0) << "no frame around the window: the caption cannot be checked";
    EXPECT_EQ(dlg.frameGeometry().topLeft(), area.topLeft());
    SaveScreen(dlg, "first");

    const QRect first = dlg.frameGeometry();
    for (int i = 0; i < 10; ++i) {
        dlg.CompactWindow();  // "-"
        settle("- " + std::to_string(i));
        EXPECT_EQ(dlg.frameGeometry(), QRect(area.topLeft(), QSize(510, 440))) << i;
        if (i == 0)
            SaveScreen(dlg, "compact");
        dlg.RestoreWindow();  // "R"
        settle("R " + std::to_string(i));
        EXPECT_EQ(dlg.frameGeometry(), first) << "R " << i;
    }
    SaveScreen(dlg, "restored_after_10");

    dlg.FillWorkArea();  // "+"
    settle("+");
    EXPECT_EQ(dlg.frameGeometry(), area);
    SaveScreen(dlg, "fill");
    for (int i = 0; i < 10; ++i) {
        dlg.RestoreWindow();
        settle("R after + " + std::to_string(i));
        EXPECT_EQ(dlg.frameGeometry(), first) << i;
    }

    // Ten "-" in a row, then ten "R": the first "R" brings back the compact frame each "-" saved.
    for (int i = 0; i < 10; ++i) {
        dlg.CompactWindow();
        settle("-- " + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) {
        dlg.RestoreWindow();
        settle("RR " + std::to_string(i));
        EXPECT_EQ(dlg.frameGeometry(), QRect(area.topLeft(), QSize(510, 440))) << i;
    }

    // Growing from a window off to the right, shrinking, and a remembered placement that lies
    // partly off the screen (a larger screen of an earlier session) all stay whole.
    dlg.SetWindowRect(area.right() - 400, area.bottom() - 300, 600, 500, 0, 1);
    settle("placed past the bottom right");
    for (int i = 0; i < 6; ++i) {
        dlg.GrowWindow();
        settle("I " + std::to_string(i));
    }
    dlg.ShrinkWindow();
    settle("D");
    dlg.SetWindowRect(-50, -40, area.width() + 300, area.height() + 200, 0, 1);
    settle("remembered larger than the screen");
    EXPECT_EQ(dlg.frameGeometry(), area);
    SaveScreen(dlg, "remembered_large");
}
