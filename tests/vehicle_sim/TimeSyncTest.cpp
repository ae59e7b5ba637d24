/*
 * Runs the time relay end to end: a simulated GPS sends sentences over a pseudo-terminal, the
 * relay reads them as COM5 and passes each on as a UDP datagram, and sockets on loopback play the
 * heads. The relay reports through a status log, which the fixture drains into a list so that
 * tests can search it repeatedly. The serial port must be exported before Init opens it, and the
 * relay must be gone before the simulator stops. The cases cover normal relaying, a disabled head,
 * failed starts and a GPS that falls silent.
 */
#include "devices/UdpLink.h"
#include "devices/ZdaSentence.h"
#include "devices/serial/GpsZdaUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/TempDir.h"
#include "vehicle_sim/StatusLog.h"
#include "vehicle_sim/TimeSync.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace zda = devices::zda;

namespace {

// A head's time port on loopback.
struct Head {
    Head()
    {
        // Port 0 lets the system pick a free port, which the tests read back with LocalPort(). The
        // short receive time-out makes Next look at its deadline about every 100 ms instead of
        // blocking in one call.
        EXPECT_TRUE(socket.Bind("127.0.0.1", 0));
        socket.SetReceiveTimeout(100);
    }
    // The next datagram, or "" when none came within the time-out.
    std::string Next(std::chrono::milliseconds timeout = 20s)
    {
        std::array<uint8_t, 512> buffer{};
        std::string from;
        // Real time, not the scaled test clock: 20 s here is 200 s for the relay.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const long got = socket.ReceiveFrom(buffer, from);
            if (got >= 0)
                return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
        }
        return {};
    }
    devices::UdpSocket socket;
};

// The simulated GPS on a pseudo-terminal as COM5, on a clock ten times fast.
class TimeSyncTest : public ::testing::Test {
protected:
    TimeSyncTest() : scoped(clock)
    {
        std::filesystem::create_directories(root.Path() / "C/KVD/LOG");
        gps = std::make_shared<devices::GpsZdaUnit>(time, 150);
        simulator = std::make_unique<devices::SerialDeviceSimulator>(gps, "GPS");
        EXPECT_TRUE(simulator->Start()) << simulator->LastError();
        EXPECT_TRUE(simulator->ExportAsComPort("COM5:"));
    }
    ~TimeSyncTest() override
    {
        // The relay uses both the port and the log, so it goes before the simulator stops. The
        // environment outlives the fixture, and a leftover KVD_COM5 would reach the next test.
        relay.reset();
        simulator->Stop();
        unsetenv("KVD_COM5");
    }
    // Taking a message removes it from the log, so everything taken is kept in seen. A later
    // search therefore still finds lines that an earlier one drained.
    bool LogHas(std::string_view fragment)
    {
        std::array<char, tarvo::StatusLog::kSlotChars> text{};
        uint8_t type = 0;
        while (log.TakeMessage(text, type))
            seen.emplace_back(text.data());
        for (const auto& line : seen)
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    int LogCount(std::string_view fragment)
    {
        // Called only to move new messages into seen; the result does not matter.
        LogHas("");
        int n = 0;
        for (const auto& line : seen)
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    // The order of these members matters. The clock exists before scoped installs it, and time is
    // built once that clock is in place. The log precedes the relay that writes to it.
    ScopedKvdRoot root;
    platform::ScaledClock clock{10.0};
    platform::ScopedTestClock scoped;
    devices::SimGpsTime time{zda::ToUtcMilliseconds({2026, 12, 14, 12, 34, 50, 0})};
    std::shared_ptr<devices::GpsZdaUnit> gps;
    std::unique_ptr<devices::SerialDeviceSimulator> simulator;
    tarvo::StatusLog log;
    std::unique_ptr<tarvo::TimeSync> relay = std::make_unique<tarvo::TimeSync>(log);
    std::vector<std::string> seen;
};

TEST_F(TimeSyncTest, RelaysEachSentenceAsOne36ByteDatagramToBothHeads)
{
    const std::vector<int> ports = tarvo::TimeSync::ListComPorts();
    EXPECT_NE(std::find(ports.begin(), ports.end(), 5), ports.end());
    Head a, b;
    ASSERT_TRUE(relay->Init("COM5:", "127.0.0.1", a.socket.LocalPort(), "127.0.0.1", b.socket.LocalPort()));
    EXPECT_TRUE(LogHas("Broadcasting UDP Time String to 127.0.0.1"));
    int previousSecond = -1;
    for (int i = 0; i < 3; ++i) {
        const std::string fromA = a.Next();
        // Each socket queues its own datagrams, so the nth one read from a and the nth from b come
        // from the same sentence even though they are read one after the other.
        const std::string fromB = b.Next();
        ASSERT_EQ(fromA.size(), zda::kDatagramBytes) << fromA;
        EXPECT_EQ(fromA, fromB);
        EXPECT_EQ(fromA.front(), '$');
        EXPECT_TRUE(zda::ChecksumValid(fromA)) << fromA;
        const auto parsed = zda::Parse(fromA);
        ASSERT_TRUE(parsed);
        if (previousSecond >= 0) {
            // Sentences are one second apart with none skipped or repeated; the modulo lets the
            // run cross a minute, where 59 is followed by 0.
            EXPECT_EQ(parsed->second, (previousSecond + 1) % 60);
        }
        previousSecond = parsed->second;
    }
    EXPECT_TRUE(LogHas("completed sync..."));
    EXPECT_EQ(relay->GetLastSentence().size(), zda::kDatagramBytes);

    // A second start opens nothing: the port is the running relay's.
    EXPECT_FALSE(relay->Init("COM5:", "127.0.0.1", a.socket.LocalPort(), "", 0));
    EXPECT_TRUE(LogHas("ERROR: Time Sync, opening port: COM5:"));
    // The refused start must leave the first relay running, so datagrams still arrive.
    EXPECT_FALSE(a.Next().empty());
}

TEST_F(TimeSyncTest, ADisabledHeadGetsNothingAndIsNeverReported)
{
    Head a;
    // The empty address alone disables the second head, although a port is given for it.
    ASSERT_TRUE(relay->Init("COM5:", "127.0.0.1", a.socket.LocalPort(), "", 2007));
    ASSERT_EQ(a.Next().size(), zda::kDatagramBytes);
    EXPECT_EQ(LogCount("Broadcasting UDP Time String"), 1);
    EXPECT_FALSE(LogHas("TCP 2"));
}

TEST_F(TimeSyncTest, AFailedStartClosesThePortSoTheNextStartCanOpenIt)
{
    Head a;
    // 300 does not fit in an IPv4 octet, so the start fails on the address and not on the serial
    // port.
    EXPECT_FALSE(relay->Init("COM5:", "10.0.0.300", a.socket.LocalPort(), "", 0));
    EXPECT_TRUE(LogHas("Error: Time Sync, not an IPv4 address: 10.0.0.300"));
    EXPECT_TRUE(LogHas("Error: Time Sync reading cfg - GPS_SYNC_CLOCK"));
    EXPECT_FALSE(relay->IsRunning());
    EXPECT_FALSE(relay->Init("COM9:", "127.0.0.1", a.socket.LocalPort(), "", 0));
    EXPECT_TRUE(LogHas("ERROR: Time Sync, opening port: COM9:"));
    // The same relay object starts after two failures. This would fail if the first attempt had
    // kept COM5 open.
    ASSERT_TRUE(relay->Init("COM5:", "127.0.0.1", a.socket.LocalPort(), "", 0));
    EXPECT_EQ(a.Next().size(), zda::kDatagramBytes);
}

// Unplugged after the first sync: one report per 5 s of relay time; back again, whole
// sentences follow.
TEST_F(TimeSyncTest, AnUnpluggedGpsIsReportedEveryFiveSeconds)
{
    Head a;
    ASSERT_TRUE(relay->Init("COM5:", "127.0.0.1", a.socket.LocalPort(), "", 0));
    ASSERT_EQ(a.Next().size(), zda::kDatagramBytes);
    simulator->SetPowered(false);
    // Measured on the scaled clock, where the 5 s between reports last about half a second of real
    // time. The 1 ms polling below therefore adds only about 10 ms of relay time to a reading.
    const auto unplugged = platform::Now();
    ASSERT_TRUE(WaitUntil([&] { return relay->SilenceReports() >= 1; }, 30s, 1ms));
    const double first = std::chrono::duration<double>(platform::Now() - unplugged).count();
    ASSERT_TRUE(WaitUntil([&] { return relay->SilenceReports() >= 3; }, 30s, 1ms));
    const double third = std::chrono::duration<double>(platform::Now() - unplugged).count();
    EXPECT_GE(first, 4.0);  // the last sentence restarted the stopwatch up to 1 s before
    EXPECT_LE(first, 30.0);
    // From the first report to the third there are two intervals of 5 s, hence at least 10 s; the
    // upper limit leaves room for a slow machine.
    EXPECT_GE(third - first, 10.0);
    EXPECT_LE(third - first, 40.0);
    EXPECT_EQ(LogCount("Error: Time Sync, NO Serial ZDA present"), static_cast<int>(relay->SilenceReports()));

    // Empties the socket of datagrams sent before the unplugging. A quiet 300 ms is 3 s of relay
    // time, longer than the one second between sentences, so whatever is read next was sent after
    // power returned.
    while (!a.Next(300ms).empty()) {
    }
    simulator->SetPowered(true);
    for (int i = 0; i < 2; ++i) {
        const std::string datagram = a.Next();
        ASSERT_EQ(datagram.size(), zda::kDatagramBytes);
        EXPECT_TRUE(zda::ChecksumValid(datagram));
    }
}

}  // namespace
