// The simulated digitizer rendering a sweep's waveforms (pulse, return from the simulated tank,
// receiver noise), against the rate a real sensor produces them: one waveform of S samples per
// laser shot at 40 kHz. The simulated scans (bench_scan_rate) are meant to measure the archive
// and the transfer, so this must stay well above the sensor's rate.
#include "devices/SimDigitizer.h"
#include "devices/SimWorld.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace devices;

constexpr double kShotRate = 40000.0;

void BM_RenderSweep(benchmark::State& state)
{
    const auto samples = static_cast<int32_t>(state.range(0));
    constexpr int32_t kWaveforms = 200;  // one line of the simulated tank scan
    SimWorld world;
    world.LoadTestTank();
    SimDigitizer card;
    card.AttachWorld(&world);
    card.SetFixedPointing({2.0, -4.0});
    uint32_t handle = 0;
    card.InitWithOptions("PCI::INSTR0", false, false, "DMA=TRUE", &handle);
    card.ConfigureHorizontal(handle, 2.5e-10, 0.0);
    card.ConfigureVertical(handle, 1, 1.0, 0.0, 3, 0);
    card.ConfigureMemory(handle, samples, kWaveforms);
    std::vector<int16_t> data(static_cast<size_t>(samples) * kWaveforms);
    std::vector<SegmentDescriptor> descriptors(kWaveforms);
    ReadParameters p;
    p.segmentCount = kWaveforms;
    p.samplesPerSegment = samples;
    p.segmentOffset = samples;
    p.dataArraySize = static_cast<int32_t>(data.size() * sizeof(int16_t));
    p.descriptorArraySize = static_cast<int32_t>(kWaveforms * sizeof(SegmentDescriptor));
    for (auto _ : state) {
        card.AcquireEx(handle, 0, 4, 0, 0);
        card.WaitForEndOfAcquisition(handle, 1000);
        ReadResult result;
        if (card.ReadData(handle, 1, p, data, &result, descriptors) < 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    const double waveforms = static_cast<double>(state.iterations()) * kWaveforms;
    state.counters["waveforms_per_s"] = benchmark::Counter(waveforms, benchmark::Counter::kIsRate);
    state.counters["over_sensor_rate"] = benchmark::Counter(waveforms / kShotRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderSweep)->Arg(600)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
