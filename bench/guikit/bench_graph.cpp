// How long the waveform graph takes to take new data and paint one frame, and what the column
// decimation alone costs. Drawn on Qt's offscreen platform into an image, as a dialog repaints.
#include "guikit/GraphWidget.h"
#include "guikit/MinMaxDecimator.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// A return pulse on a noisy baseline, like a digitizer segment.
std::vector<float> Waveform(int n, int shift)
{
    std::vector<float> y(static_cast<size_t>(n));
    // Seeding from the shift makes a waveform repeatable from run to run while differently shifted
    // ones get different noise. The unsigned arithmetic below wraps by definition.
    unsigned state = 12345u + static_cast<unsigned>(shift);
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        // Uses bits 8 to 23, as the lowest bits of such a generator repeat quickly. The result
        // lies in [-0.5, 0.5), so the noise added below stays within 2 of the baseline.
        const double noise = ((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
        // Centres the pulse at n / 3 + shift: sample 373.3 for n = 1000 and shift 40. Twelve
        // samples away it has dropped to 200 / e, about 74.
        const double t = (i - n / 3.0 - shift) / 12.0;
        y[static_cast<size_t>(i)] = static_cast<float>(200.0 * std::exp(-t * t) + 4.0 * noise);
    }
    return y;
}

void BM_GraphFrame(benchmark::State& state)
{
    const int points = static_cast<int>(state.range(0));
    GraphWidget graph;
    graph.resize(800, 400);
    graph.AddPlot("Waveform", Qt::green);
    graph.AddPlot("Threshold", Qt::red);
    graph.AddCursor("Peak", Qt::yellow);
    // Both waveforms are made before the loop and taken in turn, so each frame brings changed data
    // without timing its generation.
    const std::vector<float> frames[2] = {Waveform(points, 0), Waveform(points, 40)};
    const std::vector<float> threshold(static_cast<size_t>(points), 50.0f);
    graph.PlotY("Threshold", threshold);
    QImage image(graph.size(), QImage::Format_ARGB32_Premultiplied);
    int frame = 0;
    for (auto _ : state) {
        graph.PlotY("Waveform", frames[frame & 1]);
        graph.SetCursorX("Peak", points / 3.0 + (frame & 1) * 40);
        QPainter painter(&image);
        // render() paints at once, without a shown window or an event loop.
        graph.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
        ++frame;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GraphFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecimateMinMax(benchmark::State& state)
{
    const int points = static_cast<int>(state.range(0));
    const std::vector<float> wave = Waveform(points, 0);
    const std::vector<double> y(wave.begin(), wave.end());
    // Spreads the whole waveform over 760 columns, with one extra column on either side. At 10,000
    // points a sample is 0.076 pixels wide, so about 13 samples share a column.
    const guikit::ColumnMapping mapping{.xOrigin = 0.0, .pixelsPerUnit = 760.0 / points, .firstColumn = -1,
                                        .lastColumn = 760};
    std::vector<guikit::ColumnRange> columns;
    for (auto _ : state) {
        guikit::DecimateMinMax(y, 0.0, 1.0, mapping, columns);
        benchmark::DoNotOptimize(columns.data());
    }
    state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_DecimateMinMax)->Arg(10000)->Arg(100000);

}  // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform when constructed. The 1 overrides a
    // value already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Widgets need a QApplication, so it exists before the benchmarks run. It also removes Qt's
    // own options from argv before the benchmark library looks for unknown ones.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
