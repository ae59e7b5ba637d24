/*
 * Tests the serial device against a pseudo-terminal, with the test acting as the attached
 * instrument on the master side. Each test opens the slave path, picks a read time-out rule and
 * then writes, stays silent or hangs up. A read that times out still succeeds, with a count of 0
 * or of what came; failure is kept for a broken line. Where timing matters, a second thread plays
 * the device while the main thread waits in Read.
 */
#include "platform/SerialDevice.h"
#include "tests/platform/PtyPair.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::span<const uint8_t> Bytes(const char* text)
{
    // The terminating zero is left out, so "/1?\r" gives 4 bytes. The span only points into the
    // text, which must outlive it.
    return {reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
}

}  // namespace

TEST(SerialDevice, ConfiguresTheLine)
{
    // Declared before the device in these tests, so the port is closed before the pseudo-terminal
    // goes away.
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    // A pseudo-terminal keeps speed and stop bits but always reports 8 bits without parity,
    // so parity is only checked on the request side here.
    ASSERT_TRUE(dev.Configure({9600, 8, platform::Parity::Odd, 2}));
    platform::LineSettings s;
    ASSERT_TRUE(dev.GetSettings(s));
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.stopBits, 2);
    ASSERT_TRUE(dev.Configure({115200, 8, platform::Parity::None, 1}));
    ASSERT_TRUE(dev.GetSettings(s));
    EXPECT_EQ(s.baudRate, 115200u);
    EXPECT_EQ(s.stopBits, 1);
    // 12345 is not one of the standard terminal speeds, so the request must be refused rather than
    // rounded.
    EXPECT_FALSE(dev.Configure({12345, 8, platform::Parity::None, 1}));
}

TEST(SerialDevice, OpenFailsForAMissingDevice)
{
    platform::SerialDevice dev;
    EXPECT_FALSE(dev.Open("/dev/kvd-no-such-port"));
    EXPECT_NE(dev.LastError(), 0);
}

TEST(SerialDevice, SecondOpenIsRefused)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root ignores exclusive terminal mode";
    PtyPair pty;
    platform::SerialDevice first;
    platform::SerialDevice second;
    ASSERT_TRUE(first.Open(pty.SlavePath()));
    pty.CloseKeeper();
    EXPECT_FALSE(second.Open(pty.SlavePath()));
}

TEST(SerialDevice, ImmediateReadReturnsWhatIsWaiting)
{
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    // This rule never waits: Read hands over what is queued, even if that is nothing.
    dev.SetReadTimeouts({platform::kMaxDword, 0, 0});
    std::array<uint8_t, 64> buf{};
    // Starts at a value no read here can give, so a 0 afterwards shows that Read set it.
    size_t count = 99;
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 0u);
    pty.Write("abc");
    // Without this wait the non-waiting read could run before the bytes are queued and return
    // fewer than 3.
    ASSERT_TRUE(pty.WaitForSlaveInput(3));
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 3u);
}

TEST(SerialDevice, FirstByteRuleReturnsOnArrivalOrAfterTheConstant)
{
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    // With this rule Read waits up to the last value, in milliseconds, for a first byte and then
    // returns without filling the buffer.
    dev.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, 100});
    std::array<uint8_t, 64> buf{};
    size_t count = 99;
    const auto start = Clock::now();
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 0u);
    // Slightly under the 100 ms asked, to leave room for timer rounding.
    EXPECT_GE(Clock::now() - start, 90ms);

    // Long enough that the byte sent after 30 ms ends the read, not the time-out, which would
    // leave the count at 0.
    dev.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, 10000});
    std::thread device([&] {
        std::this_thread::sleep_for(30ms);
        pty.Write("X");
    });
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 1u);
    // Must be joined before it goes out of scope: destroying a joinable thread ends the program.
    device.join();
}

TEST(SerialDevice, TotalTimeOutWaitsForAFullBuffer)
{
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    // Here the read goes on until the buffer is full or 2 s have passed, so the 30 ms gap between
    // the two halves must not end it.
    dev.SetReadTimeouts({platform::kMaxDword, 0, 2000});
    std::thread device([&] {
        pty.Write("12");
        std::this_thread::sleep_for(30ms);
        pty.Write("34");
    });
    // Exactly as long as both writes together; a larger buffer would keep the read waiting for the
    // full 2 s.
    std::array<uint8_t, 4> buf{};
    size_t count = 0;
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 4u);
    device.join();
}

TEST(SerialDevice, WritesReachTheOtherEndAndPurgeDropsInput)
{
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    size_t written = 0;
    EXPECT_TRUE(dev.Write(Bytes("/1?\r"), &written));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(pty.Read(4, 2000), "/1?\r");

    pty.Write("stale");
    // The bytes must be queued before the purge, or they would arrive after it and be read below.
    ASSERT_TRUE(pty.WaitForSlaveInput(5));
    EXPECT_TRUE(dev.Purge());
    dev.SetReadTimeouts({platform::kMaxDword, 0, 0});
    std::array<uint8_t, 16> buf{};
    size_t count = 99;
    EXPECT_TRUE(dev.Read(buf, count));
    EXPECT_EQ(count, 0u);
}

// A hung-up line (the device end of the pseudo-terminal closed) is a failed read under every
// time-out rule, reported at once rather than read as silence until the time-out runs out.
TEST(SerialDevice, HungUpLineFailsTheReadAtOnce)
{
    struct Case {
        const char* name;
        platform::ReadTimeouts timeouts;
    };
    // The waiting rules all use 5000 ms, well above the 2 s limit checked below, so a read that
    // merely timed out would be noticed.
    const Case cases[] = {
        {"immediate", {platform::kMaxDword, 0, 0}},
        {"first byte", {platform::kMaxDword, platform::kMaxDword, 5000}},
        {"total", {0, 0, 5000}},
        {"interval and total", {50, 10, 5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        platform::SerialDevice dev;
        ASSERT_TRUE(dev.Open(pty.SlavePath()));
        std::array<uint8_t, 16> buf{};
        size_t count = 99;
        dev.SetReadTimeouts({platform::kMaxDword, 0, 0});
        EXPECT_TRUE(dev.Read(buf, count));  // the device is there and silent
        // Set before the hang-up, so that the timed read meets a line that is already dead.
        dev.SetReadTimeouts(c.timeouts);
        pty.CloseMaster();
        const auto start = Clock::now();
        EXPECT_FALSE(dev.Read(buf, count));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(dev.LastError(), EIO);
        EXPECT_LT(Clock::now() - start, 2s);
        // The line stays dead: every later read fails too.
        EXPECT_FALSE(dev.Read(buf, count));
    }
}

// A read waiting on the line when the device end goes away fails instead of waiting on.
TEST(SerialDevice, HangUpDuringAWaitingReadFailsIt)
{
    PtyPair pty;
    platform::SerialDevice dev;
    ASSERT_TRUE(dev.Open(pty.SlavePath()));
    dev.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, 10000});
    std::thread device([&] {
        std::this_thread::sleep_for(50ms);
        pty.CloseMaster();
    });
    std::array<uint8_t, 16> buf{};
    size_t count = 99;
    const auto start = Clock::now();
    EXPECT_FALSE(dev.Read(buf, count));
    EXPECT_EQ(dev.LastError(), EIO);
    // The hang-up comes after about 50 ms and the time-out after 10 s, so 5 s tells the two apart.
    EXPECT_LT(Clock::now() - start, 5s);
    device.join();
}
