// Streaming a recording over the file link on loopback, with one "RD:" exchange per line
// record, against a plain socket copy of the same bytes in the same run. Records of the
// largest documented scan (n = W = 200, S = 600: 243,222 bytes), 200 lines.
#include "platform/Socket.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/links/FileTransfer.h"
#include "tests/support/TopsideClient.h"

#include <benchmark/benchmark.h>

#include <array>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPoints = 200, kWaveforms = 200, kSamples = 600, kLines = 200;
constexpr uint64_t kElement = 22 + 4 * kPoints + 12 * kWaveforms + 2 * uint64_t(kWaveforms) * kSamples;

struct Link {
    std::unique_ptr<platform::Socket> server;
    std::unique_ptr<platform::Socket> client;
};

Link Connect()
{
    Link link;
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    std::thread accept([&] { link.server = listener->Accept(); });
    link.client = platform::Socket::Connect("127.0.0.1", listener->LocalPort());
    accept.join();
    link.server->SetNoDelay(true);
    link.client->SetNoDelay(true);
    return link;
}

// Argument: the client's request window (1: one "RD:" per record, sent when the record before
// it has arrived; more: that many requests in flight).
void BM_StreamedTransfer(benchmark::State& state)
{
    const auto window = static_cast<uint32_t>(state.range(0));
    RawArchive archive(64ull << 20);  // 275 slots: the ring absorbs the producer's lead
    ScannerCFG scanner{};
    scanner.PointsPerLine = kPoints;
    scanner.Lines = kLines;
    scanner.RecordMultiplier = 1;
    DigitizerCFG digitizer{};
    digitizer.NumWaveforms = kWaveforms;
    digitizer.NumSamples = kSamples;
    EnvCFG env{};
    env.TransferFlag = 1;
    std::vector<float> perPoint(kPoints, 1.0f);
    std::vector<double> positions(kWaveforms, 2.0);
    std::vector<uint32_t> stamps(kWaveforms, 3);
    std::vector<int16_t> samples(size_t(kWaveforms) * kSamples, 4);

    TopsideClient client;
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    std::unique_ptr<platform::Socket> peer;
    std::thread accept([&] { peer = listener->Accept(); });
    client.ConnectFile("127.0.0.1", listener->LocalPort(), std::chrono::seconds(5));
    accept.join();
    peer->SetReceiveTimeout(3000);
    peer->SetNoDelay(true);

    TopsideClient::Recording recording;  // reused, as a GUI reuses its buffer
    // One untimed recording first: the ring and the GUI's buffer are touched once (page faults
    // of 100 MB are start-up cost, not link throughput).
    auto once = [&] {
        archive.SetScanFinished(false);
        archive.OpenScan(digitizer, scanner, env);
        archive.WriteHeader(scanner, digitizer, ProcessingCFG{}, env, CalibrationCFG{}, PanTiltCFG{},
                            PitchRollBlock{});
        std::thread serve([&] {
            FileTransfer transfer(archive, nullptr);
            transfer.Run(*peer, [] { return true; });
        });
        std::thread produce([&] {
            for (int i = 0; i < kLines; ++i)
                archive.WriteLine(TimeTag{}, perPoint, 0.0f, kSamples, kWaveforms, positions, stamps, samples);
            archive.WriteTrailer(RawTrailer{});
            archive.SetScanFinished(true);
        });
        if (client.PullRecording(recording, std::chrono::seconds(60), window) != TopsideClient::PullResult::Complete)
            state.SkipWithError("transfer failed");
        produce.join();
        serve.join();
    };
    once();
    for (auto _ : state)
        once();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kElement * kLines));
}

void BM_PlainSocketCopy(benchmark::State& state)
{
    Link link = Connect();
    std::vector<uint8_t> element(kElement, 7);
    std::vector<uint8_t> received(kElement);
    for (auto _ : state) {
        std::thread send([&] {
            for (int i = 0; i < kLines; ++i)
                link.server->SendAll(element);
        });
        for (int i = 0; i < kLines; ++i)
            link.client->ReceiveExact(received);
        send.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kElement * kLines));
}

// What one "RD:" exchange costs by itself: 3 bytes there, 3 bytes back (the per-element floor).
void BM_RequestRoundTrip(benchmark::State& state)
{
    Link link = Connect();
    std::thread echo([&] {
        std::array<uint8_t, 3> request{};
        while (link.server->ReceiveExact(request))
            link.server->SendAll(request);
    });
    std::array<uint8_t, 3> bytes = {'R', 'D', ':'};
    for (auto _ : state) {
        link.client->SendAll(bytes);
        link.client->ReceiveExact(bytes);
    }
    link.client->Shutdown();
    echo.join();
}

}  // namespace

BENCHMARK(BM_RequestRoundTrip)->UseRealTime();
BENCHMARK(BM_StreamedTransfer)->Arg(1)->Arg(TopsideClient::kPipelineWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
