// The head's CTD reading against a plain socket read of the same bytes, side by side in one run:
// a stream of 27-byte CTD packets, one in ten preceded by a stray byte, sent over a loopback TCP
// connection. The head's side reads it as its CTD receiver does (the stream reader with its
// resynchronisation and the plausibility check of every packet, then per receive the sea-water
// index and the status block write, all in the head's own CtdStreamIntake); the plain sides only
// receive the bytes, in 4 KB blocks (the floor of what any reader pays) and one packet per
// receive.
#include "devices/CtdPacket.h"
#include "devices/CtdStreamReader.h"
#include "platform/Socket.h"
#include "twohead_controller/CtdReceiver.h"
#include "twohead_controller/HeadStatus.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kPackets = 2000;

std::vector<uint8_t> Stream(int& stray)
{
    std::vector<uint8_t> bytes;
    stray = 0;
    for (int i = 0; i < kPackets; ++i) {
        if (i % 10 == 9) {
            bytes.push_back(0x5A);
            ++stray;
        }
        const CtdPacket packet(10.0 + i % 3, 30.0 + i % 3, 500.0 + i % 3);
        bytes.insert(bytes.end(), packet.Bytes().begin(), packet.Bytes().end());
    }
    return bytes;
}

struct Connection {
    Connection()
    {
        auto listening = platform::Socket::Listen("127.0.0.1", 0, 1);
        if (!listening)
            return;
        std::thread accept([&] { reader = listening->Accept(); });
        writer = platform::Socket::Connect("127.0.0.1", listening->LocalPort());
        accept.join();
    }
    bool Valid() const { return reader && writer; }
    std::unique_ptr<platform::Socket> reader;
    std::unique_ptr<platform::Socket> writer;
};

void BM_HeadCtdReading(benchmark::State& state)
{
    int stray = 0;
    const std::vector<uint8_t> stream = Stream(stray);
    Connection link;
    if (!link.Valid()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    HeadStatus status;
    CtdStreamIntake intake(nullptr, status);
    const devices::CtdStreamReader::Receive receive = [&link](std::span<uint8_t> buffer, uint16_t& error) {
        return link.reader->ReceiveSome(buffer, &error);
    };
    for (auto _ : state) {
        // The whole stream waits in the socket before the clock runs: what is timed is the
        // reading, not the sender's pace.
        state.PauseTiming();
        link.writer->SendAll(stream);
        const uint64_t before = intake.PacketsAccepted();
        state.ResumeTiming();
        while (intake.PacketsAccepted() - before < static_cast<uint64_t>(kPackets)) {
            uint16_t error = 0;
            const auto result = intake.ReadBurst(receive, error);
            if (result == CtdStreamIntake::Result::Failed || result == CtdStreamIntake::Result::TimedOut) {
                state.SkipWithError("read failed");
                break;
            }
        }
    }
    if (status.Read<uint8_t>(nxstatus::kCtdGood) != 1)
        state.SkipWithError("the status block did not get the values");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPackets, benchmark::Counter::kIsRate);
}

void BM_PlainSocketRead(benchmark::State& state)
{
    int stray = 0;
    const std::vector<uint8_t> stream = Stream(stray);
    Connection link;
    if (!link.Valid()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::array<uint8_t, devices::CtdStreamReader::kBufferSize> buffer{};
    for (auto _ : state) {
        state.PauseTiming();
        link.writer->SendAll(stream);
        state.ResumeTiming();
        size_t total = 0;
        while (total < stream.size()) {
            uint16_t error = 0;
            const long got = link.reader->ReceiveSome(buffer, &error);
            if (got <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            total += static_cast<size_t>(got);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPackets, benchmark::Counter::kIsRate);
}

// The same bytes read as a receiver without read-ahead reads them: one receive per 27 bytes (and
// per stray byte).
void BM_PlainSocketReadPerPacket(benchmark::State& state)
{
    int stray = 0;
    const std::vector<uint8_t> stream = Stream(stray);
    Connection link;
    if (!link.Valid()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::array<uint8_t, CtdPacket::kSize> packet{};
    for (auto _ : state) {
        state.PauseTiming();
        link.writer->SendAll(stream);
        state.ResumeTiming();
        for (int i = 0; i < kPackets + stray; ++i) {
            uint16_t error = 0;
            const size_t want = (i % 11 == 10) ? 1 : packet.size();
            if (!link.reader->ReceiveExact(std::span<uint8_t>(packet.data(), want), &error)) {
                state.SkipWithError("read failed");
                break;
            }
            benchmark::DoNotOptimize(packet.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPackets, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_HeadCtdReading);
BENCHMARK(BM_PlainSocketRead);
BENCHMARK(BM_PlainSocketReadPerPacket);
