// The head's three links in one process: Comms, the control and text links, the data link, with
// the NX peer playing the GUI on loopback.
#include "twohead_controller/Comms.h"

#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/NXPeer.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/LinkEnd.h"
#include "twohead_controller/MessageRing.h"
#include "utils/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

using namespace std::chrono_literals;

namespace {

uint32_t RequestCount(const std::array<uint8_t, nxstatus::kBlockSize>& block)
{
    uint32_t count = 0;
    std::memcpy(&count, block.data() + nxstatus::kStatusRequestCount, 4);
    return count;
}

class HeadLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        const uint16_t base = FreeLoopbackPorts(3);
        ASSERT_NE(base, 0);
        ports_ = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        params_ = DefaultHeadParameters();
        for (size_t i = 0; i < sizeof params_.cfgPath - 1; ++i)
            params_.cfgPath[i] = static_cast<char>('A' + i % 26);  // a block that is not all zero
        params_.digRefPosT0Cnts = 75;
        head_ = std::make_unique<LaserHead>(&ring_, status_, nullptr, params_, 1);
        comms_ = std::make_unique<Comms>(ring_, status_, ports_, LinkSettings{});
        comms_->SetLaserHead(head_.get());
        ASSERT_TRUE(comms_->Start(params_));
    }
    void TearDown() override
    {
        peer_.Close();
        comms_.reset();
    }

    bool ConnectPeer(NXPeer& peer)
    {
        return peer.Connect("127.0.0.1", {ports_.data, ports_.control, ports_.text}, 20s) &&
               WaitUntil([&] { return comms_->IsConnected(); }, 20s);
    }
    bool RingHolds(const std::string& fragment)
    {
        // The text thread drains the ring to the peer once connected; texts the peer saw count.
        return peer_.WaitForText(fragment, 20s);
    }

    platform::ScaledClock clock_{10.0};
    platform::ScopedTestClock scoped_{clock_};
    MessageRing ring_;
    HeadStatus status_;
    HeadParameters params_{};
    LinkPorts ports_;
    std::unique_ptr<LaserHead> head_;
    std::unique_ptr<Comms> comms_;
    NXPeer peer_;
};

}  // namespace

TEST_F(HeadLinks, StatusAnswersCountAcrossReconnections)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    auto first = peer_.RequestStatus(5s);
    auto second = peer_.RequestStatus(5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(RequestCount(*first), 1u);
    EXPECT_EQ(RequestCount(*second), 2u);
    EXPECT_EQ((*second)[nxstatus::kControlConnection], 1);
    EXPECT_EQ((*second)[nxstatus::kDataConnection], 1);
    // The block itself never holds the count.
    EXPECT_EQ(HeadStatus::Field<uint32_t>(status_.Copy(), nxstatus::kStatusRequestCount), 0u);

    peer_.Close();
    ASSERT_TRUE(WaitUntil([&] { return status_.Read<uint8_t>(nxstatus::kControlConnection) == 0; }, 30s));
    ASSERT_TRUE(ConnectPeer(peer_));
    auto third = peer_.RequestStatus(5s);
    ASSERT_TRUE(third);
    EXPECT_EQ(RequestCount(*third), 3u);
}

TEST_F(HeadLinks, CalibrationAnswerIsTheFirst450BytesOfTheRecord)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    const auto block = peer_.RequestCalibration(5s);
    ASSERT_TRUE(block);
    const auto record = HeadParametersBytes(params_);
    EXPECT_TRUE(std::equal(block->begin(), block->end(), record.begin()));
}

TEST_F(HeadLinks, UnknownRequestDropsTheLinksAndTheyAreAcceptedAgain)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    NXPacketHeader unknown;
    unknown.id = 0x0B99;
    std::array<uint8_t, 10> bytes{};
    unknown.Write(bytes);
    ASSERT_TRUE(peer_.SendControlBytes(bytes));
    EXPECT_TRUE(peer_.ControlClosedByHead(20s));
    NXPeer again;
    ASSERT_TRUE(ConnectPeer(again));
    ASSERT_TRUE(again.WaitForText("Invalid Packet Request: 0xb99.", 20s));
    EXPECT_TRUE(again.RequestStatus(5s).has_value());
}

TEST_F(HeadLinks, RequestWithAWrongLengthDropsTheLink)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    NXPacketHeader request;
    request.id = NX_GUI_CFG;
    request.dataLength = 400000;  // never used to size a read
    std::array<uint8_t, 10> bytes{};
    request.Write(bytes);
    ASSERT_TRUE(peer_.SendControlBytes(bytes));
    EXPECT_TRUE(peer_.ControlClosedByHead(20s));
    EXPECT_FALSE(head_->IsScanning());
}

TEST_F(HeadLinks, OnlyTheConfiguredGuiAddressIsAccepted)
{
    std::unique_ptr<platform::Socket> stranger;
    ASSERT_TRUE(WaitUntil([&] { return (stranger = NXPeer::ConnectFrom("127.0.0.2", "127.0.0.1", ports_.control)) != nullptr; },
                          20s));
    stranger->SetReceiveTimeout(20000);
    std::array<uint8_t, 16> scratch{};
    uint16_t error = 0;
    const long n = stranger->ReceiveSome(scratch, &error);
    EXPECT_TRUE(n == 0 || (n < 0 && error != platform::kSocketTimedOut));  // closed by the head at once
    EXPECT_FALSE(comms_->IsConnected());
    ASSERT_TRUE(ConnectPeer(peer_));
    EXPECT_TRUE(peer_.RequestStatus(5s).has_value());
}

TEST_F(HeadLinks, TextsAreCutSplitAndAcknowledged)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    ring_.Log(2, "%s", std::string(300, 'm').c_str());
    ring_.Log(0, "a\nb");
    ring_.Log(0, "last");
    ASSERT_TRUE(peer_.WaitForText("last", 30s));
    const auto texts = peer_.Texts();
    std::vector<std::string> seen;
    for (const auto& t : texts)
        seen.push_back(t.text);
    const auto at = std::find(seen.begin(), seen.end(), std::string(243, 'm'));
    ASSERT_NE(at, seen.end());
    ASSERT_GE(seen.end() - at, 4);
    EXPECT_EQ(texts[at - seen.begin()].level, 2);
    EXPECT_EQ(*(at + 1), "a b");
    EXPECT_EQ(*(at + 2), "");
    EXPECT_EQ(*(at + 3), "last");
}

TEST_F(HeadLinks, ConfigurationStartsAndStopsTheHeadAndGainReachesIt)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    NXGuiConfig config;
    config.start = 1;
    config.laserPowerCode = 5;
    config.recordLength = 527;
    config.linesOfSight = 500;
    config.pointsPerLineOfSight = 1;
    // The acknowledgement goes out before the head acts on the request.
    ASSERT_TRUE(peer_.SendGuiConfig(config, 5s));
    EXPECT_TRUE(WaitUntil([&] { return head_->IsScanning(); }, 10s));
    EXPECT_EQ(head_->Config().recordLength, 527u);
    ASSERT_TRUE(peer_.SendGain(9, 5s));
    EXPECT_TRUE(WaitUntil([&] { return head_->Gain() == 9; }, 10s));
    config.start = 0;
    ASSERT_TRUE(peer_.SendGuiConfig(config, 5s));
    EXPECT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 10s));
    config.start = 1;
    ASSERT_TRUE(peer_.SendGuiConfig(config, 5s));
    EXPECT_TRUE(WaitUntil([&] { return head_->IsScanning(); }, 10s));
    config.emergencyStop = 1;
    ASSERT_TRUE(peer_.SendGuiConfig(config, 5s));
    EXPECT_TRUE(WaitUntil([&] { return !head_->IsScanning(); }, 10s));
}

TEST_F(HeadLinks, ConfigurationCutShortNeverStartsAScan)
{
    ASSERT_TRUE(ConnectPeer(peer_));
    NXGuiCFGPacket packet;
    NXGuiConfig config;
    config.start = 1;
    packet.SetConfig(config);
    const auto bytes = packet.Bytes();
    ASSERT_TRUE(peer_.SendControlBytes(bytes.first(NXPacketHeader::kSize + 10)));
    peer_.Close();  // the rest never comes
    ASSERT_TRUE(WaitUntil([&] { return status_.Read<uint8_t>(nxstatus::kControlConnection) == 0; }, 30s));
    EXPECT_FALSE(head_->IsScanning());
}

TEST_F(HeadLinks, SupervisorWaitsUntilAllThreeLinksAreUp)
{
    std::unique_ptr<platform::Socket> control, text, data;
    const auto connect = [](std::unique_ptr<platform::Socket>& socket, uint16_t port) {
        return WaitUntil([&] { return (socket = platform::Socket::ConnectWithin("127.0.0.1", port, 1000)) != nullptr; },
                         20s, 20ms);
    };
    ASSERT_TRUE(connect(control, ports_.control));
    ASSERT_TRUE(connect(text, ports_.text));
    ASSERT_TRUE(WaitUntil([&] { return comms_->GetControlLink()->IsConnected(); }, 20s));
    EXPECT_FALSE(comms_->IsConnected());
    EXPECT_EQ(status_.Read<uint8_t>(nxstatus::kControlConnection), 0);
    ASSERT_TRUE(connect(data, ports_.data));
    ASSERT_TRUE(WaitUntil([&] { return comms_->IsConnected(); }, 20s));
    EXPECT_EQ(status_.Read<uint8_t>(nxstatus::kControlConnection), 1);
    EXPECT_EQ(status_.Read<uint8_t>(nxstatus::kDataConnection), 1);
}

// A GUI that closes its links stops the scan the moment a link's thread finds the link gone, not
// at the supervisor's next look: here the supervisor is given no laser head at all, so only the
// links can stop it. The head has no hardware: its stop ends the scan at once. The moment is
// taken from the links' own state: once any of them counts as down, the scan has been stopped.
namespace {

struct LostLinkCase {
    const char* name;
    void (*close)(NXPeer& peer);
};

void PrintTo(const LostLinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class LostLinkStopsTheScan : public HeadLinks, public ::testing::WithParamInterface<LostLinkCase> {};

TEST_P(LostLinkStopsTheScan, AtOnceOnTheLinksOwnThread)
{
    comms_->SetLaserHead(nullptr);
    comms_->GetControlLink()->SetLaserHead(head_.get());
    ASSERT_TRUE(ConnectPeer(peer_));
    NXGuiConfig config;
    config.start = 1;
    ASSERT_TRUE(peer_.SendGuiConfig(config, 5s));
    ASSERT_TRUE(WaitUntil([&] { return head_->IsScanning(); }, 10s));

    ControlLink& links = *comms_->GetControlLink();
    LinkEnd& data = comms_->GetDataLink()->Data();
    GetParam().close(peer_);
    ASSERT_TRUE(WaitUntil([&] { return !links.Control().Connected() || !links.Text().Connected() || !data.Connected(); },
                          30s));
    EXPECT_FALSE(head_->IsScanning()) << "a link counts as down and the scan it served still runs";
}

INSTANTIATE_TEST_SUITE_P(
    HeadLinks, LostLinkStopsTheScan,
    ::testing::Values(LostLinkCase{"AllThreeClosed", [](NXPeer& peer) { peer.Close(); }},
                      LostLinkCase{"DataLinkClosed", [](NXPeer& peer) { peer.DataSocket()->ShutdownSend(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// While the supervisor still waits for the other links it does not look at the scan at all: a START
// taken on the control link meanwhile is stopped by the control link's own loss.
TEST_F(HeadLinks, AStartTakenWhileTheOtherLinksAreAwaitedStopsWhenTheControlLinkCloses)
{
    // Only the control link: the text link would drop a peer that does not acknowledge its texts.
    std::unique_ptr<platform::Socket> control;
    ASSERT_TRUE(WaitUntil(
        [&] { return (control = platform::Socket::ConnectWithin("127.0.0.1", ports_.control, 1000)) != nullptr; }, 20s,
        20ms));
    ControlLink& links = *comms_->GetControlLink();
    ASSERT_TRUE(WaitUntil([&] { return links.Control().Connected(); }, 20s));
    NXGuiCFGPacket start;
    NXGuiConfig config;
    config.start = 1;
    start.SetConfig(config);
    ASSERT_TRUE(control->SendAll(start.Bytes()));
    ASSERT_TRUE(WaitUntil([&] { return head_->IsScanning(); }, 10s));
    EXPECT_FALSE(comms_->IsConnected());

    control->Shutdown();
    ASSERT_TRUE(WaitUntil([&] { return !links.Control().Connected(); }, 30s));
    EXPECT_FALSE(head_->IsScanning()) << "the control link is down and the scan it started still runs";
}

// The link's thread waiting for the GUI ends on its own stop request: nobody has to close the
// listening socket under it (a close that comes just before the accept begins would otherwise
// leave the accept blocked for good, and the head's shutdown with it).
TEST(LinkEndAccept, AThreadWaitingForTheGuiEndsOnItsStopAlone)
{
    LinkEnd link("CFG  Comm", 0, LinkSettings{}, 500);
    Thread thread("Link Test Thread");
    std::atomic<bool> exited{false};
    struct Context {
        LinkEnd* link;
        Thread* thread;
        std::atomic<bool>* exited;
    } context{&link, &thread, &exited};
    link.RequestAccept();
    ASSERT_TRUE(thread.Start(
        [](void* argument) {
            auto* c = static_cast<Context*>(argument);
            while (!c->thread->StopRequested())
                c->link->ServeRequests(*c->thread);
            *c->exited = true;
        },
        &context));
    ASSERT_TRUE(WaitUntil([&] { return link.Server().ListeningPort() != 0; }, 20s));
    thread.RequestStop();
    const bool ended = WaitUntil([&] { return exited.load(); }, 20s);
    EXPECT_TRUE(ended) << "the accept still blocks 20 s after the stop";
    link.Wake();  // lets a blocked accept go, so the thread can be joined either way
    thread.Join();
    EXPECT_FALSE(link.Connected());
}

// A GUI that goes away while a message is on its way to it (sent, not acknowledged): the message
// is not lost with its link but reaches the GUI that comes next, before anything logged later.
TEST_F(HeadLinks, AMessageWhoseTextLinkDropsUnderItReachesTheNextGui)
{
    NXPeer first;
    ASSERT_TRUE(ConnectPeer(first));
    ASSERT_TRUE(first.WaitForText("Communications Established.", 20s));
    first.Freeze();
    ring_.Log(0, "Sent while the GUI went away");
    // On its way: the head owes the GUI's acknowledgement from the moment the text starts out.
    ASSERT_TRUE(WaitUntil([&] { return comms_->GetControlLink()->Text().Unanswered() >= 1ms; }, 20s));
    first.Close();

    ASSERT_TRUE(ConnectPeer(peer_));
    ASSERT_TRUE(peer_.WaitForText("Sent while the GUI went away", 20s));
    ASSERT_TRUE(peer_.WaitForText("Communications Established.", 20s));
    const auto texts = peer_.Texts();
    const auto at = [&](const std::string& text) {
        return std::find_if(texts.begin(), texts.end(), [&](const NXPeer::Text& t) { return t.text == text; });
    };
    EXPECT_LT(at("Sent while the GUI went away"), at("Communications Established."));
}

// What a GUI sends while it owes nothing (an acknowledgement too many on its data or its text
// link) is read as it comes: it is a sign of life when it arrives, not for as long as it would
// stand unread, so a GUI that then falls silent is seen silent from that arrival on.
TEST_F(HeadLinks, BytesSentUnaskedAreASignOfLifeOnceNotForAsLongAsTheyStand)
{
    const struct {
        const char* name;
        bool dataLink;
    } cases[] = {{"an acknowledgement too many on the data link", true},
                 {"an acknowledgement too many on the text link", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NXPeer peer;
        ASSERT_TRUE(ConnectPeer(peer));
        ASSERT_TRUE(peer.WaitForText("Communications Established.", 20s));
        // From here on the GUI asks for nothing and reads nothing; it sends the bytes once.
        peer.Freeze();
        if (c.dataLink) {
            const auto socket = peer.DataSocket();
            ASSERT_TRUE(socket && SendLaserDataAck(*socket));
        } else {
            NXTextACKPacket ack;
            ASSERT_TRUE(peer.SendTextBytes(ack.Bytes()));
        }
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return comms_->GuiQuiet() >= 500ms; }, 20s))
            << "the bytes sent unasked keep the GUI looking alive";
        // Counted from their arrival: quiet no longer than since they were sent.
        const auto quiet = comms_->GuiQuiet();
        EXPECT_LE(quiet,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
        peer.Close();
        ASSERT_TRUE(WaitUntil([&] { return !comms_->IsConnected(); }, 20s));
    }
}
