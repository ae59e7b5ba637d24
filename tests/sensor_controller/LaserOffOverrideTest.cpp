// The laser off's precedence over the laser ons asked for before it, on its own: which tickets a
// laser off voids, and the supply's settling pause against the platform clock.
#include "sensor_controller/optics/LaserOffOverride.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(LaserOffOverride, ALaserOffVoidsTheTicketsTakenBeforeItOnly)
{
    LaserOffOverride offs;
    const LaserOffOverride::Ticket before = offs.Take();
    EXPECT_FALSE(offs.Overruled(before));
    int writes = 0;
    auto write = [&] {
        ++writes;
        return true;
    };
    EXPECT_EQ(offs.SendUnlessOverruled(before, write), std::optional<bool>(true));
    EXPECT_EQ(offs.SendUnlessOverruled(before, [] { return false; }), std::optional<bool>(false));

    offs.Overrule();
    EXPECT_TRUE(offs.Overruled(before));
    EXPECT_EQ(offs.SendUnlessOverruled(before, write), std::nullopt);
    EXPECT_EQ(writes, 1);

    const LaserOffOverride::Ticket after = offs.Take();
    EXPECT_FALSE(offs.Overruled(after));
    EXPECT_EQ(offs.SendUnlessOverruled(after, write), std::optional<bool>(true));
    EXPECT_EQ(writes, 2);
}

TEST(LaserOffOverride, TheSettlingPauseLastsItsTimeOfThePlatformClock)
{
    // A clock moved by hand counts each timed wait as elapsed: the pause ends at its deadline.
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    LaserOffOverride offs;
    const auto begin = platform::Now();
    EXPECT_TRUE(offs.Settle(offs.Take(), 3000));
    EXPECT_GE(platform::Now() - begin, 3000ms);
    EXPECT_FALSE(offs.Settling());
}

struct EndCase {
    const char* name;
    std::function<void(LaserOffOverride&)> end;
};

class LaserOffOverrideSettling : public ::testing::TestWithParam<EndCase> {};

TEST_P(LaserOffOverrideSettling, EndsAtOnceWhenALaserOffOrTheTeardownComes)
{
    // A thousand times slow: the 3 s pause would last almost an hour of real time.
    platform::ScaledClock slow(0.001);
    platform::ScopedTestClock use(slow);
    LaserOffOverride offs;
    const LaserOffOverride::Ticket ticket = offs.Take();
    auto settled = std::async(std::launch::async, [&] { return offs.Settle(ticket, 3000); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!offs.Settling() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(offs.Settling());
    GetParam().end(offs);
    ASSERT_EQ(settled.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(settled.get());
    EXPECT_FALSE(offs.Settling());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaserOffOverrideSettling,
                         ::testing::Values(EndCase{"laser_off", [](LaserOffOverride& o) { o.Overrule(); }},
                                           EndCase{"teardown", [](LaserOffOverride& o) { o.Close(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
