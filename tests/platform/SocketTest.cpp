/*
 * Tests the TCP socket wrapper over the loopback address, with the kernel choosing the listening
 * ports so that runs do not collide. Most tests start from MakePair, which yields both ends of one
 * connection, and then drive one end while checking results and error codes at the other. Failures
 * show as a null socket, false or -1, with the reason in an optional error argument. Helper
 * threads are used where one side must act while the other is blocked.
 */
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Owns the listener and both ends of one connection, and closes whatever is still open when it
// goes out of scope. Any member may be null after a failed step, so tests check server and client
// before use.
struct Connected {
    std::unique_ptr<platform::Socket> listener;
    std::unique_ptr<platform::Socket> server;
    std::unique_ptr<platform::Socket> client;
};

Connected MakePair()
{
    Connected c;
    c.listener = platform::Socket::Listen("127.0.0.1", 0, 5);
    if (!c.listener)
        return c;
    // Connecting before accepting works on a single thread, because the kernel completes the
    // handshake and queues the connection for the listener.
    c.client = platform::Socket::Connect("127.0.0.1", c.listener->LocalPort());
    c.server = c.listener->Accept();
    return c;
}

}  // namespace

TEST(Socket, PortZeroReportsTheBoundPort)
{
    // Starts non-zero, so that the 0 below shows that Listen cleared it on success.
    uint16_t error = 1;
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 5, &error);
    ASSERT_TRUE(listener);
    EXPECT_EQ(error, 0);
    EXPECT_NE(listener->LocalPort(), 0);
}

TEST(Socket, RebindsAPortRightAfterAConnectionClosed)
{
    uint16_t port = 0;
    {
        Connected c = MakePair();
        ASSERT_TRUE(c.server && c.client);
        port = c.listener->LocalPort();
        c.server->Shutdown();  // the server side closes first: its end sits in TIME_WAIT
    }
    uint16_t error = 0;
    const char* step = nullptr;
    // Listening again must succeed although the old connection still lingers on this port.
    auto again = platform::Socket::Listen("127.0.0.1", port, 5, &error, &step);
    EXPECT_TRUE(again) << (step ? step : "") << " " << error;
}

TEST(Socket, ExactReceiveAssemblesPiecesAndReportsPeerClose)
{
    Connected c = MakePair();
    ASSERT_TRUE(c.server && c.client);
    std::thread sender([&] {
        const uint8_t a[] = {1, 2, 3};
        const uint8_t b[] = {4, 5};
        c.client->SendAll(a);
        // The pause makes the two pieces likely to arrive separately, so one receive would return
        // 3 of the 5 bytes.
        std::this_thread::sleep_for(20ms);
        c.client->SendAll(b);
        std::this_thread::sleep_for(20ms);
        c.client->Shutdown();
    });
    std::array<uint8_t, 5> got{};
    uint16_t error = 0;
    EXPECT_TRUE(c.server->ReceiveExact(got, &error));
    EXPECT_EQ(got, (std::array<uint8_t, 5>{1, 2, 3, 4, 5}));
    size_t received = 99;
    std::array<uint8_t, 4> more{};
    // The peer has closed with nothing left to read, so the call fails and reports 0 bytes
    // received instead of waiting for 4.
    EXPECT_FALSE(c.server->ReceiveExact(more, &error, &received));
    EXPECT_EQ(error, platform::kSocketPeerClosed);
    EXPECT_EQ(received, 0u);
    sender.join();
}

TEST(Socket, ReceiveTimeOutGives10060)
{
    Connected c = MakePair();
    ASSERT_TRUE(c.server && c.client);
    ASSERT_TRUE(c.server->SetReceiveTimeout(50));
    std::array<uint8_t, 3> buffer{};
    uint16_t error = 0;
    // The peer stays connected but silent, so only the 50 ms limit can end this call.
    EXPECT_EQ(c.server->ReceiveSome(buffer, &error), -1);
    EXPECT_EQ(error, platform::kSocketTimedOut);
}

TEST(Socket, SendToAVanishedPeerFailsWithoutSigpipe)
{
    Connected c = MakePair();
    ASSERT_TRUE(c.server && c.client);
    c.client.reset();
    // 65,536 bytes per send, so that repeated sends soon meet the closed peer.
    std::vector<uint8_t> data(1 << 16, 0xAB);
    uint16_t error = 0;
    bool ok = true;
    // The first send may still be accepted by the kernel; a later one fails with EPIPE or a reset.
    for (int i = 0; i < 50 && ok; ++i)
        ok = c.server->SendAll(data, &error);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error == platform::kSocketShutDown || error == platform::kSocketConnReset) << error;
}

TEST(Socket, ShutdownWakesABlockedAccept)
{
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 5);
    ASSERT_TRUE(listener);
    std::thread closer([&] {
        // Gives the main thread time to block in Accept before the listener is shut down.
        std::this_thread::sleep_for(30ms);
        listener->Shutdown();
    });
    EXPECT_EQ(listener->Accept(), nullptr);
    closer.join();
}

TEST(Socket, ConnectWithinConnectsOrFailsAtOnceWhenRefused)
{
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 5);
    ASSERT_TRUE(listener);
    const uint16_t port = listener->LocalPort();
    uint16_t error = 1;
    auto client = platform::Socket::ConnectWithin("127.0.0.1", port, 5000, &error);
    ASSERT_TRUE(client);
    EXPECT_EQ(error, 0);
    auto accepted = listener->Accept();
    ASSERT_TRUE(accepted);
    // Blocking again after the connect: a receive waits for its time-out.
    client->SetReceiveTimeout(50);
    std::array<uint8_t, 4> buffer{};
    EXPECT_EQ(client->ReceiveSome(buffer, &error), -1);
    EXPECT_EQ(error, platform::kSocketTimedOut);

    // With the listener gone nothing accepts on the port, and loopback refuses at once instead of
    // using up the 5 s.
    listener.reset();
    accepted.reset();
    EXPECT_EQ(platform::Socket::ConnectWithin("127.0.0.1", port, 5000, &error), nullptr);
    EXPECT_EQ(error, platform::kSocketConnRefused);
    EXPECT_EQ(platform::Socket::ConnectWithin("not an address", port, 5000, &error), nullptr);
}

TEST(Socket, ResolveIPv4TakesAddressesAsTheyAreAndLooksNamesUp)
{
    std::string dotted;
    uint16_t error = 0;
    ASSERT_TRUE(platform::ResolveIPv4("10.1.2.3", dotted, &error));
    EXPECT_EQ(dotted, "10.1.2.3");
    ASSERT_TRUE(platform::ResolveIPv4("localhost", dotted, &error));
    // Any address in 127.x.x.x is accepted, since the hosts file decides which one localhost gets.
    EXPECT_EQ(dotted.rfind("127.", 0), 0u) << dotted;
    // The .invalid domain is reserved and never resolves, so this lookup fails on any properly
    // configured network.
    EXPECT_FALSE(platform::ResolveIPv4("no-such-host.invalid", dotted, &error));
    EXPECT_EQ(error, platform::kSocketHostNotFound);
    EXPECT_FALSE(platform::ResolveIPv4("", dotted, &error));
}
