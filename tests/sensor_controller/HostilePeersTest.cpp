// The link server against peers that misbehave on loopback: packets whose length does not fit
// their type, a topside that stops reading, connect/close probes on the status port, a probe
// from another address, and names sent without their terminating zero.
#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"

#include "protocol/ECCmdPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/Packet.h"
#include "protocol/PacketHdr.h"
#include "protocol/StatusBlock.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/core/SensorData.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitForPeer(Pred pred, std::chrono::milliseconds timeout = 60s)
{
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A plain TCP connection from a chosen local address, with a chosen receive buffer (set before
// connecting, so the window the peer sees is small from the start).
class RawPeer {
public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    bool Connect(const std::string& from, uint16_t port, int receiveBuffer = 0)
    {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    void Close()
    {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class HostilePeers : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    RecordingSink sink;
    Semaphore shutdown;
    SensorData data;
    RawArchive archive{1 << 20};
    std::unique_ptr<CommServer> comm;

    void Start(uint32_t heldStatusLimitMs = 10'000)
    {
        shutdown.Wait(0);  // taken, so a release by command 12 shows
        CommServer::LinkSettings settings;
        settings.bindAddress = "127.0.0.1";
        settings.statusPort = settings.dataPort = settings.filePort = 0;  // free ports
        settings.heldStatusLimitMs = heldStatusLimitMs;
        comm = std::make_unique<CommServer>(shutdown, settings);
        data.SetComponents(nullptr, comm.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &archive, nullptr,
                           nullptr, nullptr, nullptr);
        data.SetReady();
        archive.SetHub(&data);
        archive.SetLogger(&sink);
        comm->SetHub(&data);
        comm->SetStatusObject(&sink);
        ASSERT_TRUE(comm->Init());
    }

    void TearDown() override { comm.reset(); }

    // A port once it is listened on (the file port only after a data link was accepted).
    uint16_t Port(uint16_t CommServer::LinkSettings::*member, std::chrono::milliseconds timeout = 60s)
    {
        uint16_t value = 0;
        WaitForPeer([&] { return (value = comm->BoundSettings().*member) != 0; }, timeout);
        return value;
    }

    // The GUI's order, from loopback; retried as a real GUI does until all three links are up
    // and a command is seen to arrive.
    bool ConnectUntilServed(TopsideClient& client, std::chrono::milliseconds timeout = 60s)
    {
        const auto deadline = Clock::now() + timeout;
        int attempt = 0;
        while (Clock::now() < deadline) {
            client.Close();
            ++attempt;
            if (client.ConnectStatus("127.0.0.1", Port(&CommServer::LinkSettings::statusPort), 2s) &&
                client.ConnectData("127.0.0.1", Port(&CommServer::LinkSettings::dataPort), 2s) &&
                client.ConnectFile("127.0.0.1", Port(&CommServer::LinkSettings::filePort, 3s), 2s) &&
                WaitForPeer([&] { return comm->IsConnected(); }, 3s)) {
                // An invalid command id is answered by a text naming it: proof this link is the
                // one the controller reads.
                const int marker = 200 + attempt % 50;
                ECCmd cmd{};
                cmd.CommandId = static_cast<uint8_t>(marker);
                ECCmdPacket packet;
                packet.SetCommand(cmd);
                const std::string text = "Ethernet ERROR: Received Invalid Sensor Command: " + std::to_string(marker);
                if (client.Send(packet) && WaitForPeer([&] { return sink.Contains(text); }, 3s))
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string Texts() const
    {
        std::string all;
        for (const std::string& text : sink.Texts())
            all += "  | " + text + "\n";
        return all;
    }

    bool SendCommand(TopsideClient& client, uint8_t id)
    {
        ECCmd cmd{};
        cmd.CommandId = id;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        return client.Send(packet);
    }
};

// A header whose payload length does not fit its type is refused without consuming what follows:
// the command right behind it (here the shutdown, whose release the test can see) is acted on.
struct BadLengthCase {
    const char* name;
    std::vector<uint8_t> header;
};

class BadLength : public HostilePeers, public ::testing::WithParamInterface<BadLengthCase> {};

std::vector<uint8_t> Header(uint16_t type, uint16_t length)
{
    PacketHdr header;
    header.Build(type, length);
    return {header.GetBytes(), header.GetBytes() + PacketHdr::kSize};
}

TEST_P(BadLength, TheFollowingCommandIsStillActedOn)
{
    Start();
    TopsideClient client;
    ASSERT_TRUE(ConnectUntilServed(client));
    ASSERT_TRUE(client.SendBytes(GetParam().header));
    ASSERT_TRUE(SendCommand(client, 12));
    EXPECT_TRUE(shutdown.Wait(30'000)) << "the command after the bad header was swallowed";
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadLength,
    ::testing::Values(
        // The command packet with length 0xFFFF, exactly as a hostile peer sent it.
        BadLengthCase{"command_ffff", {0xF0, 0x3D, 0x10, 0x0D, 0x01, 0x00, 0x0E, 0x00, 0xFF, 0xFF, 0, 0, 0, 0}},
        BadLengthCase{"command_1", Header(PACKET_EC_CMD, 1)},
        BadLengthCase{"command_25", Header(PACKET_EC_CMD, 25)},
        BadLengthCase{"command_27", Header(PACKET_EC_CMD, 27)},
        BadLengthCase{"digitizer_40", Header(PACKET_DIGITIZER_CFG, 40)},
        BadLengthCase{"environment_1000", Header(PACKET_ENV, 1000)},
        BadLengthCase{"unknown_type_30", Header(0x0D77, 30)}),
    [](const auto& info) { return std::string(info.param.name); });

// A topside that stops reading (a frozen GUI) is a lost link once a status send cannot complete:
// the restart (laser off, scan stopped) follows, as for a closed socket.
TEST_F(HostilePeers, TopsideThatStopsReadingBecomesALostLink)
{
    Start();
    RawPeer status, dataLink, file;
    // A small receive window, never read: the controller's sends fill it quickly.
    ASSERT_TRUE(status.Connect("127.0.0.1", Port(&CommServer::LinkSettings::statusPort), 2048));
    ASSERT_TRUE(dataLink.Connect("127.0.0.1", Port(&CommServer::LinkSettings::dataPort)));
    ASSERT_TRUE(file.Connect("127.0.0.1", Port(&CommServer::LinkSettings::filePort)));
    ASSERT_TRUE(WaitForPeer([&] { return comm->IsConnected(); }));

    // The Status Thread's part: a status packet after the other until one fails.
    std::atomic<bool> stop{false};
    std::atomic<int> failedSends{0};
    std::thread statusThread([&] {
        std::array<uint8_t, kStatusBlockSize> block{};
        while (!stop) {
            if (comm->IsConnected() && !comm->SendStatus(block.data(), false))
                ++failedSends;
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool lost =
        WaitForPeer([&] { return sink.Contains("WARNING: Ethernet Communications lost, Restarting..."); });
    stop = true;
    // Without the bound the send would block for ever: closing the peer wakes it.
    status.Close();
    dataLink.Close();
    file.Close();
    statusThread.join();
    EXPECT_TRUE(lost) << "a status send to a peer that reads nothing never became a lost link";
    EXPECT_GE(failedSends.load(), 1);
    EXPECT_TRUE(WaitForPeer([&] { return !comm->IsConnected(); }));
}

// Connect/close probes on the status port do not lock the topside out: a held status link whose
// peer closed is given up and the accept order starts again.
TEST_F(HostilePeers, ConnectCloseProbesOnTheStatusPortDoNotLockTheTopsideOut)
{
    Start();
    const uint16_t statusPort = Port(&CommServer::LinkSettings::statusPort);
    for (int i = 0; i < 7; ++i) {
        // While a probe is given up the port is briefly closed: a refused probe tries again.
        RawPeer probe;
        ASSERT_TRUE(WaitForPeer([&] { return probe.Connect("127.0.0.1", statusPort); }, 30s));
        probe.Close();
    }
    ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("given up (closed by the peer)"); }));
    TopsideClient client;
    EXPECT_TRUE(ConnectUntilServed(client)) << "the topside never got its three links after the probes\n" << Texts();
}

// A topside that drops its links and reconnects at once (its new links are in the backlog the
// moment the old ones close) is served on its new status link: the data or file client waiting
// is not paired with the held status link whose peer has just closed. Paired with it, the
// topside was lost again at once and its own status link left behind, one connection out of
// step for good. Case: how many of the old links were held when they closed.
class QuickReconnect : public HostilePeers, public ::testing::WithParamInterface<int> {};

TEST_P(QuickReconnect, IsServedOnTheNewStatusLink)
{
    Start();
    const int held = GetParam();
    RawPeer oldStatus, oldData;
    ASSERT_TRUE(oldStatus.Connect("127.0.0.1", Port(&CommServer::LinkSettings::statusPort)));
    ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("Ethernet: status link from 127.0.0.1"); }));
    if (held == 2) {
        ASSERT_TRUE(oldData.Connect("127.0.0.1", Port(&CommServer::LinkSettings::dataPort)));
        ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("Ethernet: data link from 127.0.0.1"); }));
    }
    oldData.Close();
    oldStatus.Close();
    TopsideClient client;
    ASSERT_TRUE(client.ConnectStatus("127.0.0.1", Port(&CommServer::LinkSettings::statusPort), 10s));
    ASSERT_TRUE(client.ConnectData("127.0.0.1", Port(&CommServer::LinkSettings::dataPort), 10s));
    // The file port is listened on once a data link was taken.
    ASSERT_TRUE(client.ConnectFile("127.0.0.1", Port(&CommServer::LinkSettings::filePort), 10s));
    ECCmd cmd{};
    cmd.CommandId = 222;
    ECCmdPacket packet;
    packet.SetCommand(cmd);
    ASSERT_TRUE(client.Send(packet));
    EXPECT_TRUE(WaitForPeer([&] { return sink.Contains("Ethernet ERROR: Received Invalid Sensor Command: 222"); }, 30s))
        << "the command on the new status link was never read\n"
        << Texts();
    EXPECT_FALSE(sink.Contains("WARNING: Ethernet Communications lost")) << Texts();
}

INSTANTIATE_TEST_SUITE_P(HeldLinks, QuickReconnect, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "status" : "status_and_data"; });

// A peer from another address holding the status link keeps no data link out for good: the held
// link is given up when the other two do not follow in time.
TEST_F(HostilePeers, StatusLinkHeldFromAnotherAddressIsGivenUp)
{
    Start(1'000);
    RawPeer probe;
    if (!probe.Connect("127.0.0.2", Port(&CommServer::LinkSettings::statusPort)))
        GTEST_SKIP() << "no second loopback address on this machine";
    ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("Ethernet: status link from 127.0.0.2"); }));
    TopsideClient client;
    EXPECT_TRUE(ConnectUntilServed(client)) << "the probe kept the topside's data link out\n" << Texts();
    EXPECT_TRUE(sink.Contains("Ethernet: status link from 127.0.0.2 given up (no data and file link followed)"));
}

// The grace for the data and file links runs on the wall clock: with the simulated head's clock
// ten times faster, a status link held alone is still held after twice its limit of scaled time
// and is given up only once the limit has passed in real time.
TEST_F(HostilePeers, TheHeldStatusLinkGraceRunsOnTheWallClock)
{
    platform::ScaledClock fast(10.0);
    platform::ScopedTestClock useFast(fast);
    Start(2'000);
    RawPeer probe;
    ASSERT_TRUE(probe.Connect("127.0.0.1", Port(&CommServer::LinkSettings::statusPort)));
    ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("Ethernet: status link from 127.0.0.1"); }));
    const auto heldAt = Clock::now();
    std::this_thread::sleep_for(400ms);  // 4 s of the scaled clock
    EXPECT_FALSE(sink.Contains("given up")) << "the grace ran on the scaled clock";
    ASSERT_TRUE(WaitForPeer([&] { return sink.Contains("given up (no data and file link followed)"); }, 30s));
    EXPECT_GE(Clock::now() - heldAt, 1'500ms);
    comm.reset();
}

// The 24-byte name fields of the job block are stored bounded and terminated whatever arrives.
TEST_F(HostilePeers, NamesWithoutTheirTerminatingZeroAreStoredTerminated)
{
    Start();
    TopsideClient client;
    ASSERT_TRUE(ConnectUntilServed(client));
    EnvCFG env{};
    std::memset(env.JobName, 'J', sizeof env.JobName);
    std::memset(env.SubFolder, 'S', sizeof env.SubFolder);
    std::memset(env.FileTag, 'T', sizeof env.FileTag);
    std::memset(env.ScanNote, 'N', sizeof env.ScanNote);
    env.TransferFlag = 1;
    EnvPacket packet;
    packet.SetEnv(env);
    ASSERT_TRUE(client.Send(packet));
    ASSERT_TRUE(WaitForPeer([&] { return data.GetEnv().TransferFlag == 1; }));
    const EnvCFG stored = data.GetEnv();
    EXPECT_EQ(stored.JobName[23], '\0');
    EXPECT_EQ(stored.SubFolder[23], '\0');
    EXPECT_EQ(stored.FileTag[23], '\0');
    EXPECT_EQ(stored.ScanNote[127], '\0');
    EXPECT_EQ(CfgText(stored.JobName), std::string(23, 'J'));
    EXPECT_EQ(CfgText(stored.SubFolder), std::string(23, 'S'));
    EXPECT_EQ(CfgText(stored.FileTag), std::string(23, 'T'));
}

}  // namespace
