// Whatever a network does to a head's ports, NX_EC serves the next well-behaved GUI and takes
// the next vehicle on its CTD port: each sequence below is run against a fresh NX_EC on its own
// clock (no time scale), then a GUI that reconnects as the real one does must have its status,
// and its own text link, within 15 s, told of the links lost meanwhile in a few texts, not one
// per dropped peer; on the CTD port a vehicle must feed the status block within 15 s. The figures are printed on the real clock.
#include "devices/CtdSender.h"
#include "platform/Socket.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Sockets = std::vector<std::unique_ptr<platform::Socket>>;
constexpr auto kServedWithin = 15s;
// Two rounds of the first loss of each link and their count.
constexpr size_t kLostLinkTextsBeforeWelcome = 12;

struct HeadPorts {
    NXPeer::Ports links;
    uint16_t ctd = 0;
};

// What a network does to the head before the GUI (or the vehicle) comes; sockets it leaves in
// `held` stay open until the end of the case.
struct Sequence {
    const char* name;
    void (*run)(const HeadPorts& ports, Sockets& held);
};

std::unique_ptr<platform::Socket> Connect(uint16_t port)
{
    std::unique_ptr<platform::Socket> socket;
    WaitUntil([&] { return (socket = platform::Socket::ConnectWithin("127.0.0.1", port, 1000)) != nullptr; }, 20s,
              20ms);
    return socket;
}

void ConnectAndClose(uint16_t port)
{
    auto socket = Connect(port);
    ASSERT_TRUE(socket);
}

// All three links as the GUI opens them, closed again after `stay`.
void Visit(const NXPeer::Ports& ports, std::chrono::milliseconds stay)
{
    auto control = Connect(ports.control);
    auto text = Connect(ports.text);
    auto data = Connect(ports.data);
    ASSERT_TRUE(control && text && data);
    std::this_thread::sleep_for(stay);  // the visit itself, not a wait for the head
}

void Hold(uint16_t port, Sockets& held)
{
    auto socket = Connect(port);
    ASSERT_TRUE(socket);
    held.push_back(std::move(socket));
}

const Sequence kLinkSequences[] = {
    {"ControlConnectAndClose", [](const HeadPorts& p, Sockets&) { ConnectAndClose(p.links.control); }},
    {"TextConnectAndClose", [](const HeadPorts& p, Sockets&) { ConnectAndClose(p.links.text); }},
    {"DataConnectAndClose", [](const HeadPorts& p, Sockets&) { ConnectAndClose(p.links.data); }},
    {"GuiLeavesAfterThreeTenths", [](const HeadPorts& p, Sockets&) { Visit(p.links, 300ms); }},
    {"FiftyConnections",
     [](const HeadPorts& p, Sockets&) {
         for (int i = 0; i < 50; ++i)
             Visit(p.links, 0ms);
     }},
    {"ControlHalfClosed",
     [](const HeadPorts& p, Sockets& held) {
         Hold(p.links.control, held);
         held.back()->ShutdownSend();
     }},
    {"ControlRequestCutShort",
     [](const HeadPorts& p, Sockets&) {
         auto socket = Connect(p.links.control);
         ASSERT_TRUE(socket);
         const uint8_t part[] = {0x0A, 0x0B, 0x01};
         ASSERT_TRUE(socket->SendAll(part));
     }},
    {"SilentClientOnControl", [](const HeadPorts& p, Sockets& held) { Hold(p.links.control, held); }},
    {"SilentClientOnText", [](const HeadPorts& p, Sockets& held) { Hold(p.links.text, held); }},
};

const Sequence kCtdSequences[] = {
    {"CtdConnectAndClose", [](const HeadPorts& p, Sockets&) { ConnectAndClose(p.ctd); }},
    {"CtdFiftyConnections",
     [](const HeadPorts& p, Sockets&) {
         for (int i = 0; i < 50; ++i)
             ConnectAndClose(p.ctd);
     }},
    {"CtdSilentClient", [](const HeadPorts& p, Sockets& held) { Hold(p.ctd, held); }},
};

class Head {
public:
    bool Start()
    {
        const uint16_t base = FreeLoopbackPorts(5);
        if (base == 0)
            return false;
        ports_.links = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        ports_.ctd = static_cast<uint16_t>(base + 3);
        WriteHeadFile(root_.Path(), SimHeadFileText(1, ports_.ctd, static_cast<uint16_t>(base + 4)));
        process_ = std::make_unique<ChildProcess>(NX_EC_PATH);
        process_->DropEnvironment("KVD_");
        process_->SetEnvironment("KVD_ROOT", root_.Path().string());
        process_->SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
        process_->SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
        process_->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(ports_.links.data));
        process_->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(ports_.links.control));
        process_->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(ports_.links.text));
        // Waiting for the GUI: the supervisor says so on the console every second.
        return process_->Start() && process_->WaitForOutput(" Comms::DoConnect: 0,0", 30s);
    }
    ~Head()
    {
        // The links are what is tested here; the orderly end (Ctrl+C) has tests of its own and
        // would wait for the head's start-up on its real clock first.
        if (process_) {
            process_->Signal(SIGKILL);
            EXPECT_TRUE(process_->WaitForExit(60s).has_value()) << process_->Output();
        }
    }
    const HeadPorts& Ports() const { return ports_; }
    std::string Output() const { return process_ ? process_->Output() : std::string(); }

private:
    TempDir root_;
    HeadPorts ports_;
    std::unique_ptr<ChildProcess> process_;
};

// True once the head has closed or reset the link (the GUI's data thread finds out by its read).
bool ClosedByHead(const std::shared_ptr<platform::Socket>& socket)
{
    if (!socket)
        return true;
    pollfd entry{socket->Fd(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

// The GUI as it behaves: connects, asks for the status at once, and when the head does not
// answer, drops its links and connects again. Served: a status answer on its control link and
// "Communications Established." on its own text link. Gives the GUI that was served; the texts
// of the attempts before it go to `earlier`.
std::unique_ptr<NXPeer> ServeGui(const NXPeer::Ports& ports, Clock::time_point deadline,
                                 std::vector<std::string>& earlier)
{
    while (Clock::now() < deadline) {
        auto gui = std::make_unique<NXPeer>();
        const auto left = [&] {
            return std::max(std::chrono::milliseconds(100),
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        };
        // The GUI's receive time-out.
        const auto attempt = [&] { return std::min(std::chrono::milliseconds(10000), left()); };
        // A text or data link the head closed is a lost link to the GUI: it starts again at once.
        const auto established = [&] {
            WaitUntil(
                [&] {
                    return gui->WaitForText("Communications Established.", 0s) || gui->TextClosedByHead(0s) ||
                           ClosedByHead(gui->DataSocket());
                },
                attempt(), 20ms);
            // On links the head still holds: a text that came before the head closed them was
            // meant for an earlier acceptance.
            return gui->WaitForText("Communications Established.", 0s) && !gui->TextClosedByHead(0s) &&
                   !ClosedByHead(gui->DataSocket());
        };
        if (gui->Connect("127.0.0.1", ports, attempt()) && gui->RequestStatus(attempt()) && established())
            return gui;
        gui->Close();
        for (const NXPeer::Text& text : gui->Texts())
            earlier.push_back(text.text);
    }
    return nullptr;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for a text as long as the head's texts keep arriving: false once none came for `stall`
// (or after `limit` in all).
bool WaitForTextWhileTextsCome(NXPeer& gui, const std::string& fragment, std::chrono::milliseconds stall,
                               std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    size_t texts = gui.Texts().size();
    auto lastText = Clock::now();
    while (Clock::now() < end) {
        if (gui.WaitForText(fragment, 200ms))
            return true;
        if (const size_t now = gui.Texts().size(); now != texts) {
            texts = now;
            lastText = Clock::now();
        } else if (Clock::now() - lastText >= stall) {
            break;
        }
    }
    return gui.WaitForText(fragment, 0s);
}

class LinkSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(LinkSequence, NextGuiIsServedWithin15Seconds)
{
    Head head;
    ASSERT_TRUE(head.Start()) << head.Output();
    Sockets held;
    ASSERT_NO_FATAL_FAILURE(GetParam().run(head.Ports(), held));
    const auto start = Clock::now();
    std::vector<std::string> earlier;
    auto gui = ServeGui(head.Ports().links, start + kServedWithin, earlier);
    const double seconds = SecondsSince(start);
    // The texts about links lost while the head waited for the GUI, on the attempts the head
    // dropped and on the one it served, before the GUI's own "Communications Established.": each
    // costs the GUI a text pause and a round trip. The head tells of the first loss of each link
    // and of their count, not of every dropped peer, or a flood of them keeps the GUI from its
    // welcome for seconds.
    size_t lostTexts = 0;
    const auto aboutLostLinks = [](const std::string& text) {
        return text.find("while waiting for the GUI") != std::string::npos;
    };
    lostTexts += static_cast<size_t>(std::count_if(earlier.begin(), earlier.end(), aboutLostLinks));
    if (gui) {
        const std::vector<NXPeer::Text> texts = gui->Texts();
        for (size_t i = 0; i < texts.size() && texts[i].text != "Communications Established."; ++i)
            lostTexts += aboutLostLinks(texts[i].text) ? 1 : 0;
    }
    std::printf("%s: GUI served after %.2f s, %zu texts about lost links before its welcome\n", GetParam().name, seconds,
                lostTexts);
    ASSERT_TRUE(gui) << "not served within 15 s\n" << head.Output();
    EXPECT_LE(lostTexts, kLostLinkTextsBeforeWelcome) << head.Output();
    // The head says why it dropped a peer that only held its control port (on the text link it
    // had then, or the next).
    if (std::string(GetParam().name) == "SilentClientOnControl") {
        const std::string why = "Control link: no request from 127.0.0.1 within 5 s of connecting, link dropped.";
        const bool told = std::find(earlier.begin(), earlier.end(), why) != earlier.end() || gui->WaitForText(why, 10s);
        EXPECT_TRUE(told) << head.Output();
    }
}

INSTANTIATE_TEST_SUITE_P(NXEC, LinkSequence, ::testing::ValuesIn(kLinkSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The CTD port, on one head that has started up: after each sequence the vehicle's packets
// must reach the status block within 15 s.
TEST(CtdSequences, NextVehicleFeedsTheHeadWithin15Seconds)
{
    Head head;
    ASSERT_TRUE(head.Start()) << head.Output();
    NXPeer gui;
    ASSERT_TRUE(gui.Connect("127.0.0.1", head.Ports().links, 60s)) << head.Output();
    ASSERT_TRUE(gui.WaitForText("Farsweep Sensor Head 1 Initialization Complete", 120s)) << head.Output();
    const auto ctdGood = [&] {
        const auto block = gui.RequestStatus(10s);
        return block ? std::optional<uint8_t>((*block)[nxstatus::kCtdGood]) : std::nullopt;
    };
    for (const Sequence& sequence : kCtdSequences) {
        SCOPED_TRACE(sequence.name);
        ASSERT_TRUE(WaitUntil([&] { return ctdGood() == uint8_t{0}; }, 60s, 100ms));
        Sockets held;
        ASSERT_NO_FATAL_FAILURE(sequence.run(head.Ports(), held));
        const auto start = Clock::now();
        CtdSender vehicle;
        ASSERT_TRUE(vehicle.Init("127.0.0.1", head.Ports().ctd));
        vehicle.SetSendingEnabled(true);
        const bool fed = WaitUntil([&] { return ctdGood() == uint8_t{1}; }, kServedWithin, 50ms);
        std::printf("%s: vehicle's CTD in the status after %.2f s\n", sequence.name, SecondsSince(start));
        EXPECT_TRUE(fed) << head.Output();
        vehicle.Stop();
    }
    // The head's texts reach the GUI one at a time, each after the text link's pause and the
    // GUI's acknowledgement; the fifty connections alone put three texts each in front of this
    // one. So the wait lasts as long as texts keep coming, not a fixed time that a loaded
    // machine overruns while the head is still sending.
    const auto waitStart = Clock::now();
    const size_t textsBefore = gui.Texts().size();
    const bool told = WaitForTextWhileTextsCome(
        gui, "CTD: no packet from 127.0.0.1 within 10 s of connecting, connection dropped", 30s, 240s);
    std::printf("CtdSilentClient: its drop told to the GUI %s s later, after %zu further texts\n",
                numtext::Fixed(SecondsSince(waitStart), 2).c_str(), gui.Texts().size() - textsBefore);
    EXPECT_TRUE(told) << head.Output();
}

}  // namespace
