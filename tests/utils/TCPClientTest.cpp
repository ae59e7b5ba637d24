// The topside's TCP client on loopback: patient connection, names, bounds, exact reads.
#include "platform/Socket.h"
#include "tests/support/RecordingSink.h"
#include "utils/TCPClient.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now (taken from a listener that is closed again).
uint16_t FreePort()
{
    // Port 0 lets the system choose a free port. The listener closes when it goes out of scope at
    // the return, and a result of 0 means that listening failed.
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    return listener ? listener->LocalPort() : 0;
}

TEST(TCPClient, ConnectKeepsTryingUntilTheControllerListensAndLogsNothing)
{
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    RecordingSink log;
    TCPClient client("127.0.0.1", port, &log, "STATUS");
    // Lives outside the thread so that it still listens once the thread has ended. The thread
    // writes it, and the test touches it only after the join.
    std::unique_ptr<platform::Socket> listener;
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        listener = platform::Socket::Listen("127.0.0.1", port, 1);
    });
    TCPClient::ConnectLimits limits;
    // With 300 ms before the listener appears, the first attempts at 0, 100 and 200 ms are
    // refused, and none of them may be logged.
    limits.retryMs = 100;
    limits.deadline = platform::Now() + 30s;
    const bool connected = client.Connect(1000, limits);
    late.join();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(log.Texts().empty());
    // The accept comes after Connect has returned: the system completes a connection in the
    // backlog without it.
    auto accepted = listener->Accept();
    ASSERT_TRUE(accepted);
}

TEST(TCPClient, DeadlineAndStopEndTheRetries)
{
    const uint16_t port = FreePort();
    TCPClient client("127.0.0.1", port, nullptr);
    TCPClient::ConnectLimits limits;
    limits.retryMs = 50;
    // Leaves time for about six attempts, 50 ms apart. The error of the last refused one stays
    // readable after Connect has given up.
    limits.deadline = platform::Now() + 300ms;
    EXPECT_FALSE(client.Connect(0, limits));
    EXPECT_EQ(client.LastError(), platform::kSocketConnRefused);

    // Atomic because Connect polls it while another thread sets it. Connect holds only its
    // address, so it has to outlive the call.
    std::atomic<bool> stop{false};
    TCPClient::ConnectLimits stopped;
    stopped.stop = &stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    EXPECT_FALSE(client.Connect(0, stopped));  // without a deadline: only the stop ends it
    stopper.join();
}

TEST(TCPClient, HostNamesAreLookedUpAndUnknownOnesReported)
{
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    ASSERT_TRUE(listener);
    TCPClient byName("localhost", listener->LocalPort(), nullptr);
    TCPClient::ConnectLimits limits;
    limits.deadline = platform::Now() + 30s;
    EXPECT_TRUE(byName.Connect(0, limits));

    RecordingSink log;
    // Names under .invalid are reserved and never resolve, so the lookup fails on any network.
    TCPClient unknown("no-such-host.invalid", 2000, &log, "DATA");
    TCPClient::ConnectLimits brief;
    brief.retryMs = 50;
    brief.deadline = platform::Now() + 200ms;
    EXPECT_FALSE(unknown.Connect(0, brief));
    EXPECT_TRUE(log.Contains("host no-such-host.invalid not found"));
}

TEST(TCPClient, ExactReadsAndAPeerThatClosesMidPayload)
{
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    ASSERT_TRUE(listener);
    TCPClient client("127.0.0.1", listener->LocalPort(), nullptr);
    TCPClient::ConnectLimits limits;
    limits.deadline = platform::Now() + 30s;
    limits.flush = false;
    ASSERT_TRUE(client.Connect(5000, limits));
    auto peer = listener->Accept();
    ASSERT_TRUE(peer);
    // Without this the system may hold small sends back and join them, and the split reads would
    // not be exercised.
    peer->SetNoDelay(true);
    // Sends 4 + 6 bytes for the ten-byte payload, then three bytes and the end of the stream,
    // which cut the 14-byte header short.
    std::thread sender([&] {
        const std::array<uint8_t, 10> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        peer->SendAll(std::span(first).first(4));
        std::this_thread::sleep_for(50ms);
        peer->SendAll(std::span(first).subspan(4));
        std::this_thread::sleep_for(50ms);
        peer->SendAll(std::span(first).first(3));
        peer->ShutdownSend();
    });
    std::array<uint8_t, 14> header{};
    uint16_t error = 0;
    std::array<uint8_t, 10> payload{};
    ASSERT_TRUE(client.ReadPacketData(payload, error));  // two sends, one exact read
    EXPECT_EQ(payload[9], 10);
    // Three of 14 bytes arrive before the end of the stream: the read fails with the peer-closed
    // code and does not pass off a partial header as a whole one.
    EXPECT_FALSE(client.ReadPacketHdr(header, error));
    EXPECT_EQ(error, platform::kSocketPeerClosed);
    sender.join();
    EXPECT_TRUE(client.Disconnect());
}

TEST(TCPClient, TheTwoHeadGuiPolicyRetriesRefusedAttemptsAndKeepsWhatTheHeadSentFirst)
{
    // Ysolde: refused attempts every 100 ms without a deadline (only its owner's stop ends
    // them), nothing dropped after the accept: a head's first text may already be on its way.
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    TCPClient client("127.0.0.1", port, nullptr, "Text Comm Control");
    std::thread head([&] {
        // The client starts trying at once, so at 100 ms per retry about four attempts are refused
        // before the head listens.
        std::this_thread::sleep_for(400ms);
        auto listener = platform::Socket::Listen("127.0.0.1", port, 1);
        auto link = listener ? listener->Accept() : nullptr;
        const std::array<uint8_t, 10> header{0x10, 0x0B, 1, 0, 10, 0, 1, 1, 0, 0};
        if (link) {
            link->SendAll(header);
            // The link closes when the lambda ends; the pause keeps it open while the client reads
            // the header.
            std::this_thread::sleep_for(300ms);
        }
    });
    std::atomic<bool> stop{false};
    TCPClient::ConnectLimits limits;
    limits.stop = &stop;
    // The header is sent right after the accept, so it may arrive before Connect returns. Dropping
    // waiting input at that point would lose it, and the read below would wait in vain.
    limits.flush = false;
    limits.retryMs = 100;
    ASSERT_TRUE(client.Connect(10000, limits));
    std::array<uint8_t, 10> header{};
    uint16_t error = 0;
    ASSERT_TRUE(client.ReadPacketHdr(header, error));
    EXPECT_EQ(header[0], 0x10);
    EXPECT_EQ(header[1], 0x0B);
    EXPECT_EQ(header[6], 1);
    head.join();
}

TEST(TCPClient, DisconnectWithoutAConnectionDoesNothing)
{
    // Connect is never called, so the port number is of no account.
    TCPClient client("127.0.0.1", 1, nullptr);
    // Having nothing to disconnect counts as success, while reading and sending without a
    // connection fail.
    EXPECT_TRUE(client.Disconnect());
    uint16_t error = 0;
    std::array<uint8_t, 14> header{};
    EXPECT_FALSE(client.ReadPacketHdr(header, error));
    EXPECT_FALSE(client.SendPacket(header));
}

}  // namespace
