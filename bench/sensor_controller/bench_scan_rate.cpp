// The data rate of a whole streamed stable-platform scan through the real EC-QX on the
// simulated head, on loopback: configuration and start command in, the recording pulled with one
// "RD:" per line record, against the rate a real sensor produces (one waveform of S samples per
// laser shot at 40 kHz). The simulated digitizer does not wait for its shots, so the scan runs
// as fast as the archive and the transfer take the records; the warm-up and laser waits run 50
// times faster (KVD_TIME_SCALE) and are part of each measured scan.
#include "protocol/ECCmdPacket.h"
#include "protocol/FullCFGPacket.h"
#include "processing/RawFormat.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/SimScanConfig.h"
#include "tests/support/SimSensorConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/TopsideClient.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

constexpr double kShotRate = 40000.0;  // laser shots per second

void BM_StreamedScanThroughController(benchmark::State& state)
{
    const auto lines = static_cast<uint16_t>(state.range(0));
    TempDir root;
    WriteSimSensorConfig(root.Path(), SimSensorConfig{}, true);
    ControllerProcess controller(root.Path());
    controller.SetEnvironment("KVD_TIME_SCALE", "50");
    TopsideClient client;
    if (!controller.Start() || !client.Connect("127.0.0.1", controller.BasePort(), 30s) || !client.ArmKeepAlive() ||
        !client.WaitForText("Successful Sensor Initialization", 120s)) {
        state.SkipWithError("the controller did not start");
        return;
    }
    SimScanSettings settings;
    settings.lines = lines;
    const FullCFG cfg = MakeSimScanConfig(settings);
    const RawLineLayout layout = RawLineLayout::FromBlocks(cfg.Scanner, cfg.Digitizer);
    TopsideClient::Recording recording;
    uint64_t bytes = 0;
    for (auto _ : state) {
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        if (!client.Send(packet) || !client.Send(ECCmdPacket(1)) ||
            client.PullRecording(recording, 120s) != TopsideClient::PullResult::Complete) {
            state.SkipWithError("the scan did not arrive");
            break;
        }
        bytes += recording.raw.size();
        // The status link is drained between scans so the controller never waits on it, and
        // the next start finds the scan ended.
        client.WaitForText("Stable Platform AzEl Scan Complete", 30s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double sensorBytesPerSecond =
        kShotRate * static_cast<double>(layout.RecordSize()) / static_cast<double>(layout.Waveforms);
    state.counters["sensor_MBps"] = sensorBytesPerSecond / 1e6;
    state.counters["record_bytes"] = static_cast<double>(layout.RecordSize());
    state.counters["achieved_over_sensor"] =
        benchmark::Counter(static_cast<double>(bytes) / sensorBytesPerSecond, benchmark::Counter::kIsRate);
    client.Send(ECCmdPacket(12));
    controller.WaitForExit(60s);
}
BENCHMARK(BM_StreamedScanThroughController)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
