// The CTD port's socket holder both controllers' CTD receivers use: who is taken, what a
// refusal says, the receive time-out asked of the taken connection only, and the shutdown that
// wakes the receiving thread.
#include "devices/CtdVehicleLink.h"

#include "platform/Socket.h"
#include "tests/support/RecordingSink.h"
#include "utils/Thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A thread that runs one WaitForVehicle and keeps what it returned.
struct Waiter {
    // The link and the sink are not owned and must outlive the thread that uses them.
    Waiter(devices::CtdVehicleLink& l, devices::CtdVehicleLink::AcceptRules r, MessageSink* sink)
        : link(l), rules(std::move(r)), logger(sink)
    {
    }

    devices::CtdVehicleLink& link;
    devices::CtdVehicleLink::AcceptRules rules;
    MessageSink* logger;
    Thread thread{"CTD Link Test"};
    // Written by the thread without a lock, so tests read it only after Join.
    std::shared_ptr<platform::Socket> peer;
    std::atomic<bool> done{false};

    // Static because Start takes a plain function and a pointer, through which the Waiter is
    // handed over.
    static void Entry(void* self)
    {
        auto* waiter = static_cast<Waiter*>(self);
        waiter->peer = waiter->link.WaitForVehicle(waiter->thread, waiter->rules, waiter->logger);
        waiter->done = true;
    }
};

// Port 0 lets the system pick a free port, so tests do not collide; the socket is returned so that
// the caller can ask LocalPort(). The thread must be the waiting one, as its stop request decides
// whether Listen still installs a socket.
std::shared_ptr<platform::Socket> ListenOnLoopback(devices::CtdVehicleLink& link, Thread& thread)
{
    std::shared_ptr<platform::Socket> listening = platform::Socket::Listen("127.0.0.1", 0, 1);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(link.Listen(listening, thread));
    return listening;
}

TEST(CtdVehicleLink, TheVehicleIsTakenAndReadAndAClosedLinkReadsNothing)
{
    devices::CtdVehicleLink link;
    int timeoutAsked = 0;
    Waiter waiter(link, {"", kLevelWarning, 100, [&] {
                         // Counted on the waiting thread and read after Join, so a plain int is
                         // enough.
                         ++timeoutAsked;
                         return 0u;
                     }}, nullptr);
    const auto listening = ListenOnLoopback(link, waiter.thread);
    ASSERT_TRUE(waiter.thread.Start(&Waiter::Entry, &waiter));
    auto vehicle = platform::Socket::Connect("127.0.0.1", listening->LocalPort());
    ASSERT_TRUE(vehicle);
    ASSERT_TRUE(waiter.thread.Join());
    ASSERT_TRUE(waiter.peer);
    EXPECT_EQ(timeoutAsked, 1);

    const std::array<uint8_t, 3> sent = {0x03, 0x3D, 0x01};
    ASSERT_TRUE(vehicle->SendAll(sent));
    std::array<uint8_t, 8> buffer{};
    uint16_t error = 0;
    std::size_t got = 0;
    // TCP keeps no message borders: the three bytes may come in several receives, each stored
    // behind those already there.
    while (got < sent.size()) {
        const long n = link.Receive(std::span(buffer).subspan(got), error);
        ASSERT_GT(n, 0) << error;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), std::vector<uint8_t>(sent.begin(), sent.end()));

    link.Close();
    // Cleared so that the code checked below can only come from the receive on the closed link.
    error = 0;
    EXPECT_EQ(link.Receive(buffer, error), -1);
    EXPECT_EQ(error, platform::kSocketNotSocket);
}

TEST(CtdVehicleLink, AnotherPeerIsRefusedAtTheGivenLevelAndTheShutdownEndsTheWait)
{
    for (const uint8_t level : {kLevelWarning, kLevelError}) {
        devices::CtdVehicleLink link;
        RecordingSink sink;
        int timeoutAsked = 0;
        Waiter waiter(link, {"127.0.0.2", level, 250, [&] {
                             ++timeoutAsked;
                             return 5000u;
                         }}, &sink);
        const auto listening = ListenOnLoopback(link, waiter.thread);
        ASSERT_TRUE(waiter.thread.Start(&Waiter::Entry, &waiter));
        auto stranger = platform::Socket::Connect("127.0.0.1", listening->LocalPort());
        ASSERT_TRUE(stranger);
        // The refusal shuts the stranger's connection: its read ends.
        std::array<uint8_t, 1> byte{};
        uint16_t error = 0;
        // Blocks until the refusal, so it also serves as the signal to look at the sink. The next
        // check therefore needs the message to be logged before the connection is shut. Either 0
        // or a negative result counts as the end.
        EXPECT_LE(stranger->ReceiveSome(byte, &error), 0);
        ASSERT_EQ(sink.Entries().size(), 1u);
        EXPECT_EQ(sink.Entries()[0].text, "CTD: refused connection from 127.0.0.1: not the vehicle address 127.0.0.2");
        EXPECT_EQ(sink.Entries()[0].level, level);
        // A refused peer's connection is never set up.
        EXPECT_EQ(timeoutAsked, 0);

        // The stop is asked before the wake-up, so the thread that ShutDown wakes finds the
        // request already set.
        waiter.thread.RequestStop();
        link.ShutDown();
        ASSERT_TRUE(waiter.thread.Join());
        // The flag shows that WaitForVehicle returned; the empty peer shows that it returned
        // without a vehicle.
        EXPECT_TRUE(waiter.done);
        EXPECT_FALSE(waiter.peer);
        // Once the stop is asked, nothing more is installed.
        EXPECT_FALSE(link.Listen(platform::Socket::Listen("127.0.0.1", 0, 1), waiter.thread));
    }
}

}  // namespace
