/*
 * Runs the packet server against real loopback sockets. Open reports success only once a client
 * has connected, so the fixture runs it in the background, waits for the listening port to appear,
 * connects and then collects the result. The tests send whole and cut-off packets through that
 * connection and check the error code each failure leaves. The rest covers closing under a blocked
 * reader, reopening, a second client and a port held by another listener.
 */
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "utils/TCPServer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Close waits 500 ms of the platform clock; a fast clock keeps the tests short.
class TCPServerTest : public ::testing::Test {
protected:
    // At 50 times real speed the 500 ms of Close pass in about 10 ms.
    TCPServerTest() : clock_(50.0), use_(clock_) {}

    // Opens the server on a free loopback port in the background and connects a client.
    std::unique_ptr<platform::Socket> Connect(TCPServer& server, uint32_t receiveTimeoutMs = 0)
    {
        server.SetBindAddress("127.0.0.1");
        // Open would block the test here, as the client it waits for is only created further down.
        // The server is captured by reference and must outlive this task.
        opened_ = std::async(std::launch::async, [&server, receiveTimeoutMs] { return server.Open(receiveTimeoutMs); });
        // Bounded by time, not by a count of sleeps: a loaded machine may start the opener late.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The listening port reads 0 until the server listens. With a requested port of 0 this is
        // also the only way to learn which port the system chose.
        while (server.ListeningPort() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (server.ListeningPort() == 0)
            return nullptr;
        auto client = platform::Socket::Connect("127.0.0.1", server.ListeningPort());
        // The bounded wait comes first because get() would block without limit. get() may be
        // called only once, since it empties the future.
        if (opened_.wait_for(30s) != std::future_status::ready || !opened_.get())
            return nullptr;
        return client;
    }

    // Declared before use_, which refers to it: members are built in this order and destroyed in
    // reverse, so the clock outlives its use.
    platform::ScaledClock clock_;
    platform::ScopedTestClock use_;
    // Result of the background Open. Connect assigns a new one each time, so a test can open its
    // server again.
    std::future<bool> opened_;
};

}  // namespace

TEST_F(TCPServerTest, ExchangesPacketsWithAClient)
{
    TCPServer server("CommServerStatus", 0);
    auto client = Connect(server);
    ASSERT_TRUE(client);
    EXPECT_TRUE(server.IsConnected());

    // Header and a 26-byte payload, the payload split 10 + 16 across two segments.
    std::vector<uint8_t> header(14), payload(26);
    // Every byte differs from its neighbours, so a lost or shifted byte shows up in the
    // comparison.
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<uint8_t>(0xF0 + i);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i + 1);
    std::thread sender([&] {
        // The header travels as 5 + 9 bytes with a pause between, so one receive call may return
        // only part of it and the reader has to go on.
        client->SendAll(std::span(header).first(5));
        std::this_thread::sleep_for(20ms);
        client->SendAll(std::span(header).subspan(5));
        client->SendAll(std::span(payload).first(10));
        std::this_thread::sleep_for(20ms);
        client->SendAll(std::span(payload).subspan(10));
    });
    std::array<uint8_t, TCPServer::kHeaderSize> gotHeader{};
    uint16_t error = 0;
    EXPECT_TRUE(server.ReadPacketHdr(gotHeader, error));
    EXPECT_TRUE(std::equal(gotHeader.begin(), gotHeader.end(), header.begin()));
    // Larger than the payload on purpose: the length argument of 26 decides how much is read, not
    // the size of the buffer.
    std::array<uint8_t, 64> gotPayload{};
    EXPECT_TRUE(server.ReadPacketData(gotPayload, 26, error));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), gotPayload.begin()));
    sender.join();

    // The server sends a whole packet; the client reads it back exactly.
    std::vector<uint8_t> packet(14 + 109);
    // The cast keeps the low eight bits: index 37 gives 259, stored as 3. No value repeats within
    // the 123 bytes.
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(server.SendPacket(packet));
    std::vector<uint8_t> echoed(packet.size());
    EXPECT_TRUE(client->ReceiveExact(echoed));
    EXPECT_EQ(echoed, packet);
    EXPECT_TRUE(server.Close());
    EXPECT_FALSE(server.IsConnected());
}

TEST_F(TCPServerTest, PeerClosingMidPayloadIsAFailureWith51)
{
    TCPServer server("CommServerData", 0);
    auto client = Connect(server);
    ASSERT_TRUE(client);
    const uint8_t part[] = {1, 2, 3, 4, 5};
    client->SendAll(part);
    // Ends the stream after the five bytes, so the server's read sees the end instead of waiting
    // for more.
    client->Shutdown();
    std::array<uint8_t, 380> buffer{};
    uint16_t error = 0;
    // Five bytes arrived of 380: not a success, so no half-filled configuration is applied.
    EXPECT_FALSE(server.ReadPacketData(buffer, 380, error));
    EXPECT_EQ(error, platform::kSocketPeerClosed);
}

TEST_F(TCPServerTest, PeerClosingDuringTheHeaderFails)
{
    TCPServer server("CommServerStatus", 0);
    auto client = Connect(server);
    ASSERT_TRUE(client);
    const uint8_t part[] = {0xF0, 0x3D, 1};
    client->SendAll(part);
    client->Shutdown();
    std::array<uint8_t, TCPServer::kHeaderSize> header{};
    uint16_t error = 0;
    // Three bytes do not fill a header, so this fails just as a cut-off payload does.
    EXPECT_FALSE(server.ReadPacketHdr(header, error));
    EXPECT_EQ(error, platform::kSocketPeerClosed);
}

TEST_F(TCPServerTest, ReceiveTimeOutGives10060)
{
    TCPServer server("CommServerFile", 0);
    // The second argument is the receive time-out in milliseconds that Connect hands to Open.
    auto client = Connect(server, 100);
    ASSERT_TRUE(client);
    std::array<uint8_t, 3> buffer{};
    uint16_t error = 0;
    // The client stays connected but sends nothing, so only the time-out can end this read, and
    // its code differs from that of a closed peer.
    EXPECT_FALSE(server.ReadPacketData(buffer, 3, error));
    EXPECT_EQ(error, platform::kSocketTimedOut);
}

TEST_F(TCPServerTest, BufferSmallerThanTheLengthIsRefused)
{
    TCPServer server("CommServerStatus", 0);
    auto client = Connect(server);
    ASSERT_TRUE(client);
    std::array<uint8_t, 16> buffer{};
    uint16_t error = 0;
    // The client has sent nothing, so this code comes from comparing 1024 with the 16 bytes of
    // room and not from the socket.
    EXPECT_FALSE(server.ReadPacketData(buffer, 1024, error));
    EXPECT_EQ(error, TCPServer::kBufferTooSmall);
}

TEST_F(TCPServerTest, CloseOfANeverOpenedServerFails)
{
    TCPServer server("CommServerStatus", 0);
    // Unlike the client's Disconnect, closing a server that was never opened reports false.
    EXPECT_FALSE(server.Close());
    EXPECT_FALSE(server.IsConnected());
    const uint8_t bytes[] = {1};
    EXPECT_FALSE(server.SendPacket(bytes));
}

TEST_F(TCPServerTest, CloseWakesAReaderAndTheServerReopensOnTheSamePort)
{
    TCPServer server("CommServerStatus", 0);
    auto client = Connect(server);
    ASSERT_TRUE(client);
    // Noted before Close for the comparison below. The server was created with port 0, so this is
    // a number the system chose.
    const uint16_t port = server.ListeningPort();
    // -1 stands for not finished, 0 for a failed read and 1 for a header received.
    std::atomic<int> result{-1};
    std::thread reader([&] {
        std::array<uint8_t, TCPServer::kHeaderSize> header{};
        uint16_t error = 0;
        result = server.ReadPacketHdr(header, error) ? 1 : 0;
    });
    // Gives the reader time to block in its receive, which is the case meant here.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server.Close());
    reader.join();
    EXPECT_EQ(result.load(), 0);

    // Uses the same server object, so reopening after Close is tested together with a new client.
    auto again = Connect(server);
    ASSERT_TRUE(again);
    // The port chosen at the first Open is kept; asking the system again could give another
    // number.
    EXPECT_EQ(server.ListeningPort(), port);
    EXPECT_TRUE(server.IsConnected());
}

TEST_F(TCPServerTest, SecondClientIsNotAccepted)
{
    TCPServer server("CTDData", 0);
    auto first = Connect(server);
    ASSERT_TRUE(first);
    // The second connection completes in the backlog but nothing reads or answers it.
    auto second = platform::Socket::Connect("127.0.0.1", server.ListeningPort());
    ASSERT_TRUE(second);
    // Without a time-out the receive below would block, since the server never answers this
    // connection.
    second->SetReceiveTimeout(50);
    std::array<uint8_t, 1> b{};
    uint16_t error = 0;
    EXPECT_EQ(second->ReceiveSome(b, &error), -1);
    EXPECT_EQ(error, platform::kSocketTimedOut);
    const uint8_t ping[] = {9};
    EXPECT_TRUE(server.SendPacket(ping));
    // The byte reaches the first client, so the waiting second connection has not displaced it.
    EXPECT_EQ(first->ReceiveSome(b, &error), 1);
}

TEST_F(TCPServerTest, PortInUseIsReportedOnceWithPortAddressAndReasonThenRetried)
{
    auto holder = platform::Socket::Listen("127.0.0.1", 0, 5);
    ASSERT_TRUE(holder);
    const uint16_t port = holder->LocalPort();
    // A second listener on a port that is already listening fails even with SO_REUSEADDR.
    TCPServer server("CommServerStatus", port);
    server.SetBindAddress("127.0.0.1");
    testing::internal::CaptureStdout();
    // The 40 calls fail alike but print one line between them, because the same failure is
    // reported only the first time.
    for (int i = 0; i < 40; ++i)  // a connection loop asking again and again
        EXPECT_FALSE(server.Open(0));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected = "Ethernet: cannot listen on 127.0.0.1 port " + std::to_string(port) +
                                 " (CommServerStatus, bind): Address already in use (another program holds the "
                                 "port); trying again every 1 s\n";
    EXPECT_EQ(out, expected);

    // Once the port is free the next try after the pause listens, and says so.
    holder.reset();
    testing::internal::CaptureStdout();
    auto opened = std::async(std::launch::async, [&server] {
        // Open may still return false during the pause between tries, so it is called until it
        // succeeds. The count only keeps the loop from running for ever.
        for (int i = 0; i < 100000; ++i)  // as the connection loop does; each try is bounded
            if (server.Open(0))
                return true;
        return false;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Connecting before the server listens would be refused, and this client makes a single
    // attempt.
    while (server.ListeningPort() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    auto client = platform::Socket::Connect("127.0.0.1", port);
    // Waiting for the opener before the capture ends makes sure its line is in the text. The
    // client is checked only afterwards, so a failed check cannot leave stdout captured.
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    const std::string after = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(client);
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(after, "Ethernet: listening on 127.0.0.1 port " + std::to_string(port) + " (CommServerStatus) now\n");
}
