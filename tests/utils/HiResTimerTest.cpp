/*
 * Checks elapsed-time readings against a clock moved by hand, so the expected seconds are exact
 * and no test waits. A second part checks the angle constants.
 */
#include "platform/Clock.h"
#include "utils/HiResTimer.h"
#include "utils/MathConstants.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(HiResTimer, MeasuresOnThePlatformClock)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    HiResTimer timer;
    // One count is a nanosecond, so the 180 s below are 180,000,000,000 counts, more than 32 bits
    // hold.
    EXPECT_EQ(timer.GetFrequency(), 1'000'000'000);
    EXPECT_EQ(timer.GetStartCount(), 0);
    EXPECT_EQ(timer.GetStopCount(), 0);
    timer.Start();
    clock.Advance(180s);
    EXPECT_DOUBLE_EQ(timer.GetElapsedSeconds(), 180.0);
    clock.Advance(500ms);
    EXPECT_DOUBLE_EQ(timer.GetElapsedSeconds(), 180.5);  // any number of reads while running
    timer.Stop();
    clock.Advance(10s);
    EXPECT_DOUBLE_EQ(timer.GetElapsedSeconds(), 190.5);  // the stop count is not looked at
    EXPECT_GT(timer.GetStopCount(), timer.GetStartCount());
}

TEST(HiResTimer, BeforeStartMeasuresFromTheCounterEpoch)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    // The start count is still 0, so the reading is the clock's whole 42 s.
    clock.Advance(42s);
    HiResTimer timer;
    EXPECT_DOUBLE_EQ(timer.GetElapsedSeconds(), 42.0);
}

TEST(MathConstants, ComeFromAtanOfOne)
{
    EXPECT_EQ(PI, 3.141592653589793);
    EXPECT_EQ(PI_2, PI / 2.0);
    EXPECT_EQ(THREE_PI_2, 3.0 * PI / 2.0);
    EXPECT_EQ(TWO_PI, 2.0 * PI);
    EXPECT_EQ(DEG2RAD, PI / 180.0);
    EXPECT_EQ(RAD2DEG, 180.0 / PI);
    // Compared with a small tolerance, because the multiplication may round.
    EXPECT_DOUBLE_EQ(90.0 * DEG2RAD, PI_2);
    EXPECT_DOUBLE_EQ(PI * RAD2DEG, 180.0);
}
