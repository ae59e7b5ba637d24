// Tarnwick's file reception over loopback: a scripted controller streams a recording (the
// announcement, the header unasked, one line record per "RD:", the pitch/roll block and the
// trailer) to SensorComm, which writes it to the transfer file and moves it into its job
// folder; the time runs until the recording is archived. Against it, in the same run, a plain
// socket copy of the same bytes into a file. Records of the largest documented scan (n = W =
// 200, S = 600: 243,222 bytes), 200 lines: 48.6 MB a recording.
#include "platform/Socket.h"
#include "processing/RawFormat.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPoints = 200, kWaveforms = 200, kSamples = 600, kLines = 200;

struct Stream {
    std::vector<uint8_t> opening;  // announcement and header
    std::vector<uint8_t> element;
    std::vector<uint8_t> end;      // pitch/roll block and trailer
    uint64_t Bytes() const { return opening.size() + kLines * element.size() + end.size(); }
};

Stream MakeStream()
{
    RawFileHeader h;
    h.Time.SetDate(2026, 3, 4);
    h.Time.SetTime(5, 6, 7, 0, 0);
    h.Scanner.PointsPerLine = kPoints;
    h.Scanner.Lines = kLines;
    h.Digitizer.NumWaveforms = kWaveforms;
    h.Digitizer.NumSamples = kSamples;
    SetCfgText(h.Env.JobName, "Bench");
    SetCfgText(h.Env.SubFolder, "Run");
    h.Env.TransferFlag = 1;
    Stream s;
    const uint32_t size = static_cast<uint32_t>(RawLineLayout::FromHeader(h).RecordSize());
    const uint64_t length = RawFileLength(kLines, size);
    auto add = [&](const char* tag, const void* data, std::size_t n) {
        s.opening.insert(s.opening.end(), tag, tag + 3);
        s.opening.insert(s.opening.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    };
    add("TS:", &h.Time, sizeof h.Time);
    add("FL:", &length, 8);
    add("SC:", &size, 4);
    const auto* header = reinterpret_cast<const uint8_t*>(&h);
    s.opening.insert(s.opening.end(), header, header + sizeof h);
    s.element.assign(size, 0x5A);
    s.end.assign(sizeof(PitchRollBlock) + sizeof(RawTrailer), 0);
    s.end[s.end.size() - 1] = 0x0F;
    s.end[s.end.size() - 2] = 0x0F;
    return s;
}

// The controller's end: one record for each "RD:" read.
bool Serve(platform::Socket& link, const Stream& s)
{
    if (!link.SendAll(s.opening))
        return false;
    std::array<uint8_t, 3> request{};
    for (int i = 0; i < kLines; ++i)
        if (!link.ReceiveExact(request) || !link.SendAll(s.element))
            return false;
    return link.SendAll(s.end);
}

void BM_ReceiveAndArchive(benchmark::State& state)
{
    ScopedKvdRoot root;
    const Stream stream = MakeStream();
    FakeController peer;
    CFGParams_GUI params;
    params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
    params.SetString("RAW_ARCHIVE_PATH", (root.Path() / "archive").string());
    StatusStore store;
    SensorComm::Options options;
    options.basePort = peer.BasePort();
    options.retryMs = 100;
    SensorComm comm(nullptr, store, params, nullptr, options);
    if (!comm.Start() || !peer.Accept()) {
        state.SkipWithError("no link");
        return;
    }
    while (!comm.Connected())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer.Link(2)->SetReceiveTimeout(30000);
    peer.Link(2)->SetNoDelay(true);  // as the controller sets it
    auto once = [&] {
        const uint64_t before = comm.ArchivedCount();
        std::thread serve([&] { Serve(*peer.Link(2), stream); });
        while (comm.ArchivedCount() == before)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        serve.join();
    };
    for (auto _ : state) {
        once();
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(root.Path() / "archive" / "Bench", ec);  // the next one gets the same name
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.Bytes()));
    comm.Stop();
}

void BM_PlainSocketCopyIntoAFile(benchmark::State& state)
{
    TempDir dir;
    const Stream stream = MakeStream();
    auto listener = platform::Socket::Listen("127.0.0.1", 0, 1);
    std::unique_ptr<platform::Socket> server;
    std::thread accept([&] { server = listener->Accept(); });
    auto client = platform::Socket::Connect("127.0.0.1", listener->LocalPort());
    accept.join();
    std::vector<uint8_t> buffer(stream.element.size());
    const fs::path path = dir.Path() / "copy.raw";
    for (auto _ : state) {
        std::thread send([&] {
            server->SendAll(stream.opening);
            for (int i = 0; i < kLines; ++i)
                server->SendAll(stream.element);
            server->SendAll(stream.end);
        });
        std::FILE* file = std::fopen(path.c_str(), "wb");
        uint64_t left = stream.Bytes();
        while (left > 0) {
            const long n = client->ReceiveSome(std::span<uint8_t>(buffer).first(std::min<uint64_t>(left, buffer.size())));
            if (n <= 0)
                break;
            std::fwrite(buffer.data(), 1, size_t(n), file);
            left -= uint64_t(n);
        }
        std::fclose(file);
        send.join();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.Bytes()));
}

}  // namespace

BENCHMARK(BM_ReceiveAndArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSocketCopyIntoAFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
