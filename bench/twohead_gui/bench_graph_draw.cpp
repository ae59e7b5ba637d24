// One scan line at full capacity (2500 LOS, 5 returns) drawn into a head's 2048 x 2048 graph, in
// each graph type. The line rate comes from the simulated heads' setting (shots a second over
// the lines of sight); `core_share` is the part of one core that both heads take at twice that
// rate. Goal: under 0.10.
//   bench_graph_draw --benchmark_counters_tabular=true
#include "protocol/ScanLineRecord.h"
#include "twohead_controller/SimulatedTwoHead.h"
#include "twohead_gui/graph/LidarGraph.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr uint16_t kLos = 2500;
constexpr uint8_t kPoints = 5;

ScanLineRecord FullLine()
{
    ScanLineRecord line;
    line.SetDimensions(kLos, kPoints, 0.0f, 1.0f, 1.0f, 1.34);
    for (uint16_t i = 0; i < kLos; ++i) {
        LineOfSight sight;
        sight.azimuth = -20.0f + 40.0f * i / (kLos - 1);
        for (int j = 0; j < kPoints; ++j) {
            sight.ranges[static_cast<size_t>(j)] = 2.0f + 1.5f * static_cast<float>(j) + 0.3f * std::sin(i * 0.01f);
            sight.intensities[static_cast<size_t>(j)] = static_cast<uint16_t>(3000 + (i * 7 + j * 1000) % 24000);
        }
        sight.azimuthOffset = 0.0f;
        sight.elevationOffset = 0.0f;
        line.SetLineOfSight(i, sight);
    }
    return line;
}

double LinesPerSecondBothHeadsTwice()
{
    SimHeadSettings settings;
    std::string error;
    if (!SimHeadSettings::FromEnvironment(settings, &error)) std::fprintf(stderr, "%s\n", error.c_str());
    return 2.0 /* heads */ * 2.0 /* twice the rate */ * settings.shotRate / kLos;
}

void BM_DrawLine(benchmark::State& state)
{
    const auto type = static_cast<ysolde::GraphType>(state.range(0));
    ysolde::LidarGraph graph(1);
    graph.Attach();
    graph.SetGraphRect(ysolde::LidarGraph::kSurfaceSize, ysolde::LidarGraph::kSurfaceSize);
    ysolde::LidarGraphParameters params;
    params.type = type;
    params.rangeMin = 1.0f;
    params.rangeMax = 12.0f;
    params.widthMin = -5.0f;
    params.widthMax = 5.0f;
    params.pointsPerLos = kPoints;
    graph.SetParameters(params);
    const ScanLineRecord line = FullLine();
    for (auto _ : state) graph.AddScanLine(line);
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Lines a second the drawing costs one core at both heads' doubled rate, as a share.
    state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()) / LinesPerSecondBothHeadsTwice(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(type == ysolde::GraphType::Range ? "range waterfall"
                   : type == ysolde::GraphType::Intensity ? "intensity waterfall" : "profile");
}
BENCHMARK(BM_DrawLine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


