// The two-head lidar's acquisition, side by side with its yardsticks:
// - BM_SimScopeLine: the simulated digitizer makes one line (N = 2500 records of S = 400
//   samples, the tank scene, fetched 100 records a call as the head does). Its counter
//   "x_shot_rate" is how many times faster than the shot clock (5,000 shots a second, so 0.5 s
//   a line) the line was made; at least 10 on one core is the aim.
// - BM_CopyIntoPool against BM_PlainMemcpy: the acquisition's copy of a fetched line into a raw
//   record (samples plus the per-waveform times) against one memcpy of the same bytes; the copy
//   should reach at least 80 % of the memcpy's bytes a second.
#include "devices/SimScope.h"
#include "devices/TwoHeadScene.h"
#include "platform/Clock.h"
#include "twohead_controller/Digitizer.h"
#include "twohead_controller/RecordPool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kN = 2500;
constexpr uint32_t kS = 400;
constexpr double kShotRate = 5000.0;

void BM_SimScopeLine(benchmark::State& state)
{
    platform::ManualClock clock;
    platform::ScopedTestClock scoped(clock);
    devices::SimWorld world;
    devices::LoadTwoHeadScene(world, 1);
    devices::SimScope scope;
    scope.AttachWorld(&world);
    devices::ScopeSession session = 0;
    scope.Init("DIG1", false, false, &session);
    scope.ConfigureHorizontalTiming(session, 5e9, kS, 18.75, kN, true);
    std::vector<int16_t> samples(size_t{kN} * kS);
    std::vector<devices::ScopeWaveformInfo> info(kN);
    for (auto _ : state) {
        scope.InitiateAcquisition(session);
        clock.Advance(std::chrono::seconds(1));  // every shot of the line taken
        for (uint32_t first = 0; first < kN; first += 100) {
            scope.SetAttributeInt32(session, "0", devices::scope_attr::kFetchNumberOfRecords, 100);
            scope.SetAttributeInt32(session, "0", devices::scope_attr::kFetchRecordNumber, static_cast<int32_t>(first));
            scope.FetchBinary16(session, "0", 5.0, kS, {samples.data() + size_t{first} * kS, size_t{100} * kS},
                                {info.data() + first, 100});
        }
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * kN);
    state.counters["x_shot_rate"] = benchmark::Counter(kN / kShotRate * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimScopeLine)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t LineBytes() { return size_t{kN} * kS * sizeof(int16_t) + size_t{kN} * 2 * sizeof(double); }

void BM_CopyIntoPool(benchmark::State& state)
{
    RecordPool pool(nullptr, {4 * records::RawRecordSize(kN, kS), records::RangeRecordSize(kN, 1)});
    pool.Build({kN, kS, 1});
    records::RawRecord record = pool.TakeFreeRaw();
    std::vector<int16_t> samples(size_t{kN} * kS, 7);
    std::vector<devices::ScopeWaveformInfo> info(kN);
    for (uint32_t j = 0; j < kN; ++j)
        info[j].absoluteStart = j / kShotRate;
    for (auto _ : state) {
        Digitizer::CopyLine(record, samples, info);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LineBytes()));
}
BENCHMARK(BM_CopyIntoPool)->Unit(benchmark::kMicrosecond);

void BM_PlainMemcpy(benchmark::State& state)
{
    std::vector<uint8_t> from(LineBytes(), 7);
    std::vector<uint8_t> to(LineBytes());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LineBytes()));
}
BENCHMARK(BM_PlainMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
