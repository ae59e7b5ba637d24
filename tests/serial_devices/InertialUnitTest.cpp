#include "devices/serial/AuxSensorUnit.h"
#include "devices/serial/InertialUnit.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using devices::InertialUnit;

namespace {

// Splits a stream into its messages; fails on bytes outside a frame.
std::vector<std::vector<uint8_t>> Frames(const std::string& stream)
{
    std::vector<std::vector<uint8_t>> frames;
    std::size_t i = 0;
    while (i + 3 <= stream.size()) {
        EXPECT_EQ(static_cast<uint8_t>(stream[i]), 0xAA);
        const std::size_t length = 4 + static_cast<uint8_t>(stream[i + 2]);
        frames.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + length));
        i += length;
    }
    EXPECT_EQ(i, stream.size());
    return frames;
}

}  // namespace

TEST(InertialUnitTest, StreamsFiftyCheckedNavigationMessagesPerSecond)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    InertialUnit unit;
    EXPECT_TRUE(unit.Unsolicited().empty());
    clock.Advance(1000ms);
    const auto frames = Frames(unit.Unsolicited());
    int navigation = 0, status = 0;
    for (const auto& frame : frames) {
        if (frame[1] == 1) {
            ++navigation;
            ASSERT_EQ(frame.size(), 56u);
            uint8_t check = 0;
            for (std::size_t i = 1; i < 55; ++i)
                check ^= frame[i];
            EXPECT_EQ(frame[55], check);
        } else {
            EXPECT_EQ(frame[1], 2);
            ++status;
        }
    }
    EXPECT_EQ(navigation, 50);
    EXPECT_EQ(status, 5);
}

TEST(InertialUnitTest, InjectedFaults)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    InertialUnit unit;
    unit.SetStatusMessages(false);
    unit.Unsolicited();
    unit.InjectGarbage(10);
    unit.InjectBadChecks(1);
    clock.Advance(40ms);  // two messages
    const std::string out = unit.Unsolicited();
    ASSERT_EQ(out.size(), 10u + 2 * 56u);
    EXPECT_EQ(out.substr(0, 10).find('\xAA'), std::string::npos);
    const auto frames = Frames(out.substr(10));
    auto checkOf = [](const std::vector<uint8_t>& f) {
        uint8_t c = 0;
        for (std::size_t i = 1; i < 55; ++i)
            c ^= f[i];
        return c;
    };
    EXPECT_NE(frames[0][55], checkOf(frames[0]));
    EXPECT_EQ(frames[1][55], checkOf(frames[1]));
}

TEST(AuxSensorUnitTest, OneLineEveryHalfSecondAndDeafToInput)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    devices::AuxSensorUnit unit;
    std::string pending = "anything\r\n";
    EXPECT_FALSE(unit.TakeCommand(pending));
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(unit.Unsolicited().empty());
    clock.Advance(499ms);
    EXPECT_TRUE(unit.Unsolicited().empty());
    clock.Advance(1ms);
    EXPECT_EQ(unit.Unsolicited(), "12.5D 15.2C 42.1M\r\n");
    EXPECT_TRUE(unit.Unsolicited().empty());
    clock.Advance(500ms);
    EXPECT_EQ(unit.Unsolicited(), "12.5D 15.2C 42.1M\r\n");
    EXPECT_EQ(unit.LinesSent(), 2);
}
