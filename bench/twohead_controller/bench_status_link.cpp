// What the head's control link costs the GUI's status poll: a status request (10 bytes) and its
// answer (209 bytes) through Comms, the control link and the status block, against the same
// exchange between two bare loopback sockets. Both run in one process, side by side.
#include "platform/Socket.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "twohead_controller/Comms.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/MessageRing.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Times one status request and its answer per iteration. Port search, Comms start-up and
// connecting all happen before the loop, so they stay out of the measured time.
void BM_StatusRoundTrip(benchmark::State& state)
{
    const uint16_t base = FreeLoopbackPorts(3);
    if (base == 0) {
        state.SkipWithError("no free ports");
        return;
    }
    MessageRing ring;
    HeadStatus status;
    // Data, control and text take three consecutive ports, so a base of 40000 gives 40000, 40001
    // and 40002.
    const LinkPorts ports{base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    Comms comms(ring, status, ports, LinkSettings{});
    comms.Start(DefaultHeadParameters());
    NXPeer peer;
    // A connected peer is not enough: the loop also waits until Comms itself reports the link,
    // each step with its own 20 s limit.
    if (!peer.Connect("127.0.0.1", {ports.data, ports.control, ports.text}, 20s) ||
        !WaitUntil([&] { return comms.IsConnected(); }, 20s)) {
        state.SkipWithError("the head did not accept the links");
        return;
    }
    for (auto _ : state) {
        auto answer = peer.RequestStatus(5s);
        if (!answer) {
            // SkipWithError does not leave a range-based benchmark loop, so the break is needed.
            state.SkipWithError("no status answer");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
    peer.Close();
}

// The baseline: a server thread answers each 10 bytes with 209 over one connection, with no
// parsing or status lookup.
void BM_PlainSocketPingPong(benchmark::State& state)
{
    const uint16_t port = FreeLoopbackPorts(1);
    auto listener = platform::Socket::Listen("127.0.0.1", port, 1);
    if (!listener) {
        state.SkipWithError("no listening socket");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread server([&] {
        auto peer = listener->Accept();
        if (!peer)
            return;
        // Both ends turn off Nagle's algorithm, so small messages are not held back to be merged.
        peer->SetNoDelay(true);
        std::array<uint8_t, 10> request{};
        std::array<uint8_t, 209> answer{};
        while (!stop.load() && peer->ReceiveExact(request))
            if (!peer->SendAll(answer))
                break;
    });
    auto client = platform::Socket::Connect("127.0.0.1", port);
    if (!client) {
        state.SkipWithError("no connection");
        listener->Shutdown();
        // Destroying a joinable std::thread terminates the process, so this early return must join
        // too.
        server.join();
        return;
    }
    client->SetNoDelay(true);
    std::array<uint8_t, 10> request{};
    std::array<uint8_t, 209> answer{};
    for (auto _ : state) {
        if (!client->SendAll(request) || !client->ReceiveExact(answer)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
    stop = true;
    // The server tests stop only between exchanges and otherwise blocks in ReceiveExact; shutting
    // the connection down ends that wait, so join can return.
    client->Shutdown();
    server.join();
}

}  // namespace

// Wall-clock time counts the waiting on sockets and other threads, which this thread's CPU time
// would miss.
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketPingPong)->UseRealTime()->MinTime(2.0);
