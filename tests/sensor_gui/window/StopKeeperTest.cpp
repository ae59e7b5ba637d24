// Where a window goes so that it does not cover the emergency stop: the placement rule alone,
// on rectangles (the dialogs' own test clicks the stop over each real window); and a window moved
// onto the stop, on the offscreen platform, kept clear of the laser indicator and the line naming
// the stop's key above it too.
#include "sensor_gui/window/StopKeeper.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <string>
#include <vector>

#include "tests/guikit/GuiTestSupport.h"

namespace {

struct PlaceCase {
    std::string name;
    QRect wanted;
    QSize minimum;
    QRect expected;
};

TEST(StopKeeperPlacement, AWindowIsKeptOffTheStopAsNearAndAsLargeAsItCanBe)
{
    const QRect area(0, 0, 1280, 1024);
    const QRect stop(945, 259, 248, 57);  // the stop with its margin, in the main window's right column
    const std::vector<PlaceCase> cases{
        {"clear of the stop: where it was", QRect(10, 400, 300, 200), QSize(100, 100), QRect(10, 400, 300, 200)},
        {"over the stop: the nearest place clear of it (below)", QRect(900, 200, 300, 200), QSize(100, 100),
         QRect(900, 316, 300, 200)},
        {"as wide as the main window: below the stop, whole", QRect(50, 315, 1180, 420), QSize(400, 200),
         QRect(50, 316, 1180, 420)},
        {"too large for every side: the side that keeps most of it, made smaller", QRect(0, 0, 1260, 900),
         QSize(300, 300), QRect(0, 316, 1260, 708)},
        {"too large for the sides below and above: made narrower on the left", QRect(0, 0, 1260, 900),
         QSize(300, 800), QRect(0, 0, 945, 900)},
        {"room nowhere for its smallest size: right beside the stop, partly out of the area",
         QRect(0, 0, 1280, 1024), QSize(1100, 1000), QRect(-155, 0, 1100, 1000)},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect placed = StopKeeper::PlaceClear(stop, c.wanted, c.minimum, area);
        EXPECT_EQ(placed, c.expected) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                      << placed.height();
        EXPECT_FALSE(placed.intersects(stop));
        EXPECT_GE(placed.width(), std::min(c.minimum.width(), c.wanted.width()));
    }
}

// The main window's right column as the program has it: the laser indicator, the line naming the
// stop's key, the stop. A window the operator moves onto the stop goes where none of the three is
// covered (it went back to the nearest side of the stop, over the indicator and the key's line).
TEST(StopKeeperPlacement, AWindowMovedOntoTheStopIsKeptClearOfTheIndicatorAndTheKeyLineToo)
{
    QWidget main;
    main.setGeometry(0, 0, 1000, 700);
    auto* laser = new QLabel("LASER OFF", &main);
    auto* keyLine = new QLabel("Key F12 = EMERGENCY STOP", &main);
    auto* stop = new QPushButton("EMERGENCY STOP", &main);
    laser->setGeometry(700, 100, 200, 70);
    keyLine->setGeometry(700, 180, 200, 20);
    stop->setGeometry(700, 210, 200, 50);
    main.show();
    StopKeeper keeper(main, *stop);
    keeper.KeepClearToo({laser, keyLine});
    QWidget window;
    window.setWindowTitle("Pan/Tilt Control");
    window.setGeometry(50, 400, 300, 200);
    window.show();
    keeper.Keep(window);
    ASSERT_TRUE(guitest::WaitUntil([&] { return window.isVisible() && main.isVisible(); }, 10000));
    auto onScreen = [](const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); };
    struct Case {
        const char* name;
        QPoint to;  // where the operator drops the window's top left corner
    };
    const Case cases[] = {
        {"from above, its lower edge on the stop", QPoint(650, 60)},
        {"its top on the stop", QPoint(650, 230)},
        {"onto the indicator alone", QPoint(600, 90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.move(c.to);
        const bool clear = guitest::WaitUntil(
            [&] {
                const QRect at = window.frameGeometry();
                return at.topLeft() != c.to && !at.intersects(onScreen(*stop)) && !at.intersects(onScreen(*laser)) &&
                       !at.intersects(onScreen(*keyLine));
            },
            10000);
        const QRect at = window.frameGeometry();
        EXPECT_TRUE(clear) << "placed at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    }
}

}  // namespace
