/*
 * Exercises the replaceable clock behind Now, Sleep, LocalNow and QueryPerformanceCounter. A
 * ScopedTestClock makes a given clock the current one until its scope ends, and the free functions
 * then answer from that clock. A ManualClock jumps forward by the time slept or advanced, while a
 * ScaledClock really waits, but for a fraction of the time asked. The date conversion test needs
 * no clock in place.
 */
#include "platform/Clock.h"
#include "platform/PerformanceCounter.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(ManualClock, SleepsMoveTimeWithoutWaiting)
{
    // The weekday stands third, before the day of the month, and counts from Sunday as 0: here 5
    // is Friday and 31 the day.
    platform::ManualClock clock(platform::LocalTime{2021, 12, 5, 31, 23, 59, 59, 500});
    // Declared after the clock so that it is destroyed first: the clock is still alive while it is
    // the current one.
    platform::ScopedTestClock use(clock);

    const auto wallStart = std::chrono::steady_clock::now();
    const auto start = platform::Now();
    platform::Sleep(180'000);  // the longest transfer wait
    EXPECT_EQ(platform::Now() - start, 180s);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 5s);
    EXPECT_EQ(clock.SleepCount(), 1u);

    // 23:59:59.500 + 180 s crosses midnight and the year.
    const platform::LocalTime t = platform::LocalNow();
    EXPECT_EQ(t.year, 2022);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, 6);  // 2022-01-01 was a Saturday
    EXPECT_EQ(t.hour, 0);
    // Three minutes after 23:59:59.500 is 00:02:59.500, so the seconds and milliseconds stay as
    // they were.
    EXPECT_EQ(t.minute, 2);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.millisecond, 500);
}

TEST(ManualClock, PerformanceCounterFollowsTheClock)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    const int64_t before = platform::QueryPerformanceCounter();
    clock.Advance(90s);
    // The counter's starting value is arbitrary, so only the difference is checked: 90 s must be
    // exactly 90 times the ticks per second.
    EXPECT_EQ(platform::QueryPerformanceCounter() - before, 90 * platform::QueryPerformanceFrequency());
}

TEST(ScaledClock, RunsFasterByItsFactor)
{
    platform::ScaledClock clock(1000.0);
    platform::ScopedTestClock use(clock);
    const auto wallStart = std::chrono::steady_clock::now();
    const auto start = platform::Now();
    platform::Sleep(60'000);  // 60 ms of real time
    // No upper bound here, since a real sleep may overrun and each extra real millisecond counts
    // as a second on this clock.
    EXPECT_GE(platform::Now() - start, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, 10s);
    EXPECT_EQ(clock.RealWaitFor(1000), 1ms);
}

TEST(ScaledClock, KeepsTheCalendarReal)
{
    // A recording made under a fast clock is named for the moment it was made.
    platform::ScaledClock clock(1000.0);
    platform::ScopedTestClock use(clock);
    platform::Sleep(60'000);  // a minute of the fast clock
    // Read before the real time, so that the difference cannot be negative while both follow the
    // same calendar. A calendar running 1000 times too fast would be about a minute ahead and give
    // roughly -60,000.
    const platform::LocalTime fast = platform::LocalNow();
    const platform::LocalTime real = platform::SystemClock().LocalNow();
    const int64_t apart = platform::LocalTimeToMilliseconds(real) - platform::LocalTimeToMilliseconds(fast);
    EXPECT_GE(apart, 0);
    EXPECT_LT(apart, 5'000) << "the calendar ran with the fast clock";
}

TEST(LocalTimeConversion, RoundTripsCalendarDates)
{
    const platform::LocalTime cases[] = {
        {1970, 1, 4, 1, 0, 0, 0, 0},
        {2000, 2, 2, 29, 12, 30, 15, 250},  // leap day of a year divisible by 400
        {2016, 12, 6, 31, 23, 59, 59, 999},
        {2099, 3, 0, 1, 1, 2, 3, 4},
    };
    for (const auto& t : cases) {
        const platform::LocalTime back = platform::MillisecondsToLocalTime(platform::LocalTimeToMilliseconds(t));
        EXPECT_EQ(back.year, t.year);
        EXPECT_EQ(back.month, t.month);
        EXPECT_EQ(back.day, t.day);
        // The weekday cannot survive in a plain millisecond count, so it has to be worked out
        // again from the date.
        EXPECT_EQ(back.dayOfWeek, t.dayOfWeek) << t.year << "-" << t.month << "-" << t.day;
        EXPECT_EQ(back.hour, t.hour);
        EXPECT_EQ(back.minute, t.minute);
        EXPECT_EQ(back.second, t.second);
        EXPECT_EQ(back.millisecond, t.millisecond);
    }
}

TEST(SystemClock, IsRestoredAfterATest)
{
    {
        platform::ManualClock clock;
        platform::ScopedTestClock use(clock);
        EXPECT_EQ(&platform::CurrentClock(), &clock);
    }
    EXPECT_EQ(&platform::CurrentClock(), &platform::SystemClock());
}
