// Where a window goes so that it does not cover the emergency stop: the placement rule alone,
// on rectangles (the dialogs' own test clicks the stop over each real window).
#include "sensor_gui/window/StopKeeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
