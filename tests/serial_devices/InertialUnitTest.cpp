/*
 * Checks two simulated serial units that send without being asked: one a stream of framed binary
 * messages, the other plain text lines. The timed tests put a manual clock in place before
 * building the unit, advance it by an exact amount, then collect with Unsolicited() what fell due.
 * Frames() cuts a binary stream by its length bytes, so that counts, check bytes and injected
 * faults can be judged message by message. One test builds its messages directly from sequence
 * numbers and needs no clock.
 */
#include "devices/serial/AuxSensorUnit.h"
#include "devices/serial/InertialUnit.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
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
        // The length byte counts the data alone; sync, type, length and check add four. A 56-byte
        // navigation message therefore carries 52 there.
        const std::size_t length = 4 + static_cast<uint8_t>(stream[i + 2]);
        frames.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + length));
        i += length;
    }
    // A tail of one or two bytes ends the loop early and shows up here.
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
            // The check is the XOR of the bytes after the sync byte up to the last data byte,
            // indices 1 to 54.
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
    unit.InjectGarbage(256);
    unit.InjectBadChecks(1);
    clock.Advance(40ms);  // two messages
    const std::string out = unit.Unsolicited();
    ASSERT_EQ(out.size(), 256u + 2 * 56u);
    // Noise takes every byte value once in 256 bytes, the sync byte included.
    std::set<uint8_t> values(out.begin(), out.begin() + 256);
    EXPECT_EQ(values.size(), 256u);
    // The noise has to be cut off first, since Frames() expects a sync byte at the very start.
    const auto frames = Frames(out.substr(256));
    auto checkOf = [](const std::vector<uint8_t>& f) {
        uint8_t c = 0;
        for (std::size_t i = 1; i < 55; ++i)
            c ^= f[i];
        return c;
    };
    EXPECT_NE(frames[0][55], checkOf(frames[0]));
    EXPECT_EQ(frames[1][55], checkOf(frames[1]));
}

// A real unit's data bytes take every value: over a second of messages the sync byte turns up
// inside messages too, so a receiver's resynchronisation meets false starts.
TEST(InertialUnitTest, DataBytesTakeEveryValueTheSyncByteIncluded)
{
    std::set<uint8_t> values;
    int messagesWithSync = 0;
    for (uint32_t sequence = 0; sequence < 50; ++sequence) {
        const auto message = InertialUnit::BuildNavigationMessage(sequence);
        // Leaves out the three header bytes and the check, so header or check values cannot help
        // to reach 256.
        values.insert(message.begin() + 3, message.end() - 1);
        // The search starts behind the message's own sync byte, and the comparison adds 0 or 1, so
        // this counts messages, not bytes.
        messagesWithSync += std::count(message.begin() + 1, message.end(), InertialUnit::kSync) > 0;
    }
    EXPECT_EQ(values.size(), 256u);
    EXPECT_GT(messagesWithSync, 0);
}

TEST(AuxSensorUnitTest, OneLineEveryHalfSecondAndDeafToInput)
{
    platform::ManualClock clock;
    platform::ScopedTestClock use(clock);
    devices::AuxSensorUnit unit;
    std::string pending = "anything\r\n";
    EXPECT_FALSE(unit.TakeCommand(pending));
    // The input is used up even though no command comes of it, so it cannot pile up.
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
