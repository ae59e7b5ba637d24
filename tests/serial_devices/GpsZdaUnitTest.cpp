#include "devices/ZdaSentence.h"
#include "devices/serial/GpsZdaUnit.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace zda = devices::zda;

namespace {

class GpsZdaUnitTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedTestClock scoped{clock};
    // Simulated UTC starts at 2026-12-14 12:34:55.900.
    devices::SimGpsTime time{zda::ToUtcMilliseconds({2026, 12, 14, 12, 34, 55, 900})};
};

TEST_F(GpsZdaUnitTest, OneSentenceASecondAtTheSetDelayAfterTheEdge)
{
    devices::GpsZdaUnit gps(time, 150);
    EXPECT_EQ(gps.Unsolicited(), "");  // switched on mid-second: nothing late
    clock.Advance(200ms);              // 56.100: the edge of :56 passed, not yet its delay
    EXPECT_EQ(gps.Unsolicited(), "");
    clock.Advance(60ms);  // 56.160
    const std::string first = gps.Unsolicited();
    EXPECT_EQ(first, "$GPZDA,123456.00,14,12,2026,00,00*61\r\n");
    EXPECT_EQ(first.size(), zda::kSentenceBytes);
    EXPECT_EQ(gps.Unsolicited(), "");
    clock.Advance(1s);  // 57.160
    const auto next = zda::Parse(gps.Unsolicited());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->second, 57);
    EXPECT_EQ(gps.SentencesSent(), 2u);
    // Switched off and on: the first sentence after is again a whole one of a new second.
    gps.PowerChanged(false);
    gps.PowerChanged(true);
    EXPECT_EQ(gps.Unsolicited(), "");
}

TEST_F(GpsZdaUnitTest, PpsCounterCountsFromTheFirstEdgeAfterTheRearm)
{
    devices::SimPpsCounter pps(time);
    EXPECT_EQ(pps.ReadCount(), 0u);  // not set up
    ASSERT_TRUE(pps.Setup());        // at 55.900
    EXPECT_EQ(pps.ReadCount(), 0u);
    clock.Advance(250ms);  // 56.150
    EXPECT_EQ(pps.ReadCount(), 150000u);
    pps.Rearm();  // no edge since: 0 until :57
    EXPECT_EQ(pps.ReadCount(), 0u);
    clock.Advance(1s);  // 57.150
    EXPECT_EQ(pps.ReadCount(), 150000u);
    pps.SetPpsPresent(false);
    EXPECT_EQ(pps.ReadCount(), 0u);
}

}  // namespace
