/*
 * Runs the serial port against a pseudo-terminal: the test plays the device on the master side
 * while the port opens the slave side through its COM name. An environment variable set before
 * each test ties the name to the slave's path, so it has to be in place before Open. The tests
 * cover the line settings, the logged open errors, the two kinds of read with their time-outs and
 * terminating zero, writing, purging and a vanished device.
 */
#include "tests/platform/PtyPair.h"
#include "tests/support/RecordingSink.h"
#include "utils/SerialPort.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The INU's port name, pointed at the pseudo-terminal for the life of the test.
class SerialPortTest : public ::testing::Test {
protected:
    // The variable is the port name without its colon, so opening "COM21:" leads to the slave's
    // path.
    void SetUp() override { setenv("KVD_COM21", pty_.SlavePath().c_str(), 1); }
    void TearDown() override { unsetenv("KVD_COM21"); }

    PtyPair pty_;
    RecordingSink sink_;
};

}  // namespace

TEST_F(SerialPortTest, OpensByComNameWithTheFixedLineSettings)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(sink_.Entries().empty());
    termios tio{};
    // Line settings belong to the terminal and not to one descriptor, so a second descriptor sees
    // what the port has set. O_NOCTTY keeps it from becoming the controlling terminal of the test
    // process.
    const int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    tcgetattr(fd, &tio);
    close(fd);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(tio.c_cflag & CSTOPB);
    // Odd parity cannot be seen here: a pseudo-terminal clears PARENB whatever is asked.
}

TEST_F(SerialPortTest, MissingDeviceLogsTheOpenError)
{
    // Replaces the path that SetUp stored; TearDown removes the variable either way.
    setenv("KVD_COM21", "/dev/kvd-no-such-port", 1);
    SerialPort port(&sink_, "COM21:");
    EXPECT_FALSE(port.Open());
    const auto texts = sink_.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // The port, the device it stands for and the system's reason.
    EXPECT_EQ(texts[0], "     ERROR: opening COM21: (/dev/kvd-no-such-port): No such file or directory\n");
}

TEST_F(SerialPortTest, OverLongNameIsRefused)
{
    const std::string name(48, 'C');
    SerialPort port(&sink_, name.c_str());
    EXPECT_FALSE(port.Open());
    EXPECT_TRUE(sink_.Contains("ERROR: opening"));
}

TEST_F(SerialPortTest, ReadBytesOfOneLeavesTheNextByteAlone)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    pty_.Write("\xAA");
    // The 0x55 filling makes a stray write visible, which a zeroed buffer would hide.
    std::array<uint8_t, 4> buffer{0, 0x55, 0x55, 0x55};
    uint32_t count = 0;
    EXPECT_TRUE(port.ReadBytes(buffer, 1, count, 5000));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1], 0x55);  // no terminator for a single byte
}

TEST_F(SerialPortTest, ReadBytesAssemblesBytesArrivingOneAtATime)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    std::thread device([&] {
        pty_.Write("A");
        std::this_thread::sleep_for(30ms);
        pty_.Write("B");
    });
    // Two bytes of data plus one for the terminating zero, the least a two-byte read accepts.
    std::array<uint8_t, 3> buffer{0x55, 0x55, 0x55};
    uint32_t count = 0;
    EXPECT_TRUE(port.ReadBytes(buffer, 2, count, 5000));
    device.join();
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], 'A');
    EXPECT_EQ(buffer[1], 'B');
    EXPECT_EQ(buffer[2], 0);
}

TEST_F(SerialPortTest, ReadBytesKeepsReadingThroughReadTimeOutsUntilItsOwn)
{
    SerialPort port(&sink_, "COM21:");
    port.SetReadTimeoutForTesting(20);  // the 10 s port time-out, shortened
    ASSERT_TRUE(port.Open());
    std::thread device([&] {
        std::this_thread::sleep_for(100ms);  // several port time-outs pass first
        pty_.Write("xyz");
    });
    std::array<uint8_t, 8> buffer{};
    uint32_t count = 0;
    EXPECT_TRUE(port.ReadBytes(buffer, 3, count, 5000));
    device.join();
    EXPECT_EQ(count, 3u);

    // With nothing coming, the overall time-out hands control back with what arrived.
    pty_.Write("q");
    // Makes sure the single byte has arrived, so that the count of 1 below does not depend on
    // timing.
    ASSERT_TRUE(pty_.WaitForSlaveInput(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.ReadBytes(buffer, 4, count, 150));
    // The limit is 10 ms below the time-out to allow for rounding in the waits.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_EQ(count, 1u);
}

TEST_F(SerialPortTest, ReadBytesRefusesABufferWithoutRoomForTheTerminator)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    std::array<uint8_t, 4> buffer{};
    // Starts at 9 to show that a refused read sets the count to 0.
    uint32_t count = 9;
    EXPECT_FALSE(port.ReadBytes(buffer, 4, count, 100));
    EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortTest, ReadReturnsWhatWaitsOrNothingAfterTheTimeOut)
{
    SerialPort port(&sink_, "COM21:");
    port.SetReadTimeoutForTesting(50);
    ASSERT_TRUE(port.Open());
    // Room for 1024 bytes of data and the terminating zero.
    std::array<uint8_t, 1025> buffer{};
    uint32_t count = 99;
    EXPECT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);

    // 1024 + 8 = 1032 bytes wait, but the read may deliver 1024 at most, as the last byte of the
    // buffer is kept for the zero.
    pty_.Write(std::string(1024, 'z') + "overflow");
    ASSERT_TRUE(pty_.WaitForSlaveInput(1032));
    buffer.fill(0x55);
    EXPECT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(buffer[1023], 'z');
    EXPECT_EQ(buffer[1024], 0);
}

TEST_F(SerialPortTest, WriteStringSendsTheTextWithoutTerminatorAndPurgeDropsInput)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.WriteString("$PING\r\n"));
    EXPECT_EQ(pty_.Read(7, 2000), "$PING\r\n");

    pty_.Write("garbage");
    // A purge before the seven bytes arrive would drop nothing, and the read below would then find
    // them.
    ASSERT_TRUE(pty_.WaitForSlaveInput(7));
    port.Purge();
    port.SetReadTimeoutForTesting(30);
    std::array<uint8_t, 64> buffer{};
    uint32_t count = 99;
    EXPECT_TRUE(port.Read(buffer, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortTest, ReadFailsWhenTheDeviceGoesAway)
{
    SerialPort port(&sink_, "COM21:");
    ASSERT_TRUE(port.Open());
    // Closing the master hangs up the slave, so the four bytes can never come.
    pty_.CloseMaster();
    std::array<uint8_t, 8> buffer{};
    uint32_t count = 0;
    EXPECT_FALSE(port.ReadBytes(buffer, 4, count, 2000));
}
