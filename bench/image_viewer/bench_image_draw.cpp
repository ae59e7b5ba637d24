// Drawing Lumetta's largest picture, 955 x 955 grid cells as points (the display grid turned into
// colours, then one glDrawArrays), against a plain glDrawArrays of the same 912,025 points with
// positions and colours ready (goal: at most 1.25x). Both frames are rendered by GrabFrame of a
// 955 x 955 OpenGL widget, so both include reading the frame back. Run under xvfb-run from the release preset:
// xvfb-run -a -s '-screen 0 1280x1024x24' build/release/bench/image_viewer/bench_image_draw
#include <GL/gl.h>
#include <QApplication>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/support/Median.h"
#include "guikit/GlViewBase.h"
#include "image_viewer/window/LayerView.h"

namespace {

constexpr int kSize = 955;

std::vector<lumetta::ProcessedPoint> FullScan()
{
    std::vector<lumetta::ProcessedPoint> points(1500u * 1500u);
    for (int l = 0; l < 1500; ++l)
        for (int i = 0; i < 1500; ++i) {
            lumetta::ProcessedPoint& p = points[static_cast<std::size_t>(l) * 1500 + i];
            p.imageAz = -20.0f + 40.0f * i / 1499.0f;
            p.imageEl = -20.0f + 40.0f * l / 1499.0f;
            p.range = 5.0f;
            p.intensity = static_cast<int16_t>(100 + (i + l) % 800);
            p.valid = 1;
        }
    return points;
}

class PlainView final : public GlViewBase {
public:
    PlainView()
    {
        setFixedSize(kSize, kSize);
        for (int j = 0; j < kSize; ++j)
            for (int k = 0; k < kSize; ++k) {
                positions_.push_back(static_cast<float>(k));
                positions_.push_back(static_cast<float>(j));
                const auto v = static_cast<uint8_t>((j + k) % 255);
                colours_.insert(colours_.end(), {v, v, v});
            }
    }

protected:
    void PaintScene() override
    {
        glClear(GL_COLOR_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-0.5, kSize - 0.5, kSize - 0.5, -0.5, -1.0, 1.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        glVertexPointer(2, GL_FLOAT, 0, positions_.data());
        glColorPointer(3, GL_UNSIGNED_BYTE, 0, colours_.data());
        glDrawArrays(GL_POINTS, 0, kSize * kSize);
        glDisableClientState(GL_COLOR_ARRAY);
        glDisableClientState(GL_VERTEX_ARRAY);
    }

private:
    std::vector<float> positions_;
    std::vector<uint8_t> colours_;
};

// Until the window is on the screen and has drawn once (a bounded wait).
void Shown(GlViewBase& view)
{
    view.show();
    for (int i = 0; i < 500 && view.FramesPainted() == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void Finish(QOpenGLWidget& view)
{
    view.makeCurrent();
    glFinish();
    view.doneCurrent();
}

void LayerViewFrame(benchmark::State& state)
{
    lumetta::ControllerOptions options;
    options.engines = 1;
    lumetta::LayerView view(kSize, kSize, nullptr, 0, options, 16);
    ScannerCFG scanner;
    scanner.PointsPerLine = 1500;
    scanner.Lines = 1500;
    scanner.AzStart = 20.0f;
    scanner.AzStop = -20.0f;
    scanner.ElStart = -20.0f;
    scanner.ElStop = 20.0f;
    view.Image().SetAspect(scanner);
    view.Image().Build(FullScan());
    view.Image().Fill();
    Shown(view);
    view.repaint();
    Finish(view);
    const int before = view.FramesPainted();
    for (auto _ : state) {
        const QImage frame = view.GrabFrame();
        benchmark::DoNotOptimize(frame.constBits());
    }
    if (view.FramesPainted() - before < static_cast<int>(state.iterations()))
        state.SkipWithError("frames were not drawn");
    state.counters["points"] = kSize * kSize;
}
BENCHMARK(LayerViewFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainDrawArraysFrame(benchmark::State& state)
{
    PlainView view;
    Shown(view);
    view.repaint();
    Finish(view);
    const int before = view.FramesPainted();
    for (auto _ : state) {
        const QImage frame = view.GrabFrame();
        benchmark::DoNotOptimize(frame.constBits());
    }
    if (view.FramesPainted() - before < static_cast<int>(state.iterations()))
        state.SkipWithError("frames were not drawn");
    state.counters["points"] = kSize * kSize;
}
BENCHMARK(PlainDrawArraysFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both frames in turns, so that the machine's other load falls on both alike (single runs of the
// two above have swung from 0.4x to 1.9x): the counters give each one's median time and the
// median of the ratios of the pairs.
void FramesInTurns(benchmark::State& state)
{
    lumetta::ControllerOptions options;
    options.engines = 1;
    lumetta::LayerView view(kSize, kSize, nullptr, 0, options, 16);
    ScannerCFG scanner;
    scanner.PointsPerLine = 1500;
    scanner.Lines = 1500;
    scanner.AzStart = 20.0f;
    scanner.AzStop = -20.0f;
    scanner.ElStart = -20.0f;
    scanner.ElStop = 20.0f;
    view.Image().SetAspect(scanner);
    view.Image().Build(FullScan());
    view.Image().Fill();
    PlainView plain;
    Shown(view);
    Shown(plain);
    view.repaint();
    plain.repaint();
    Finish(view);
    Finish(plain);
    const auto frame = [](auto& widget) {
        const auto start = std::chrono::steady_clock::now();
        const QImage image = widget.GrabFrame();
        benchmark::DoNotOptimize(image.constBits());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> layer, drawArrays, ratios;
    for (auto _ : state) {
        layer.push_back(frame(view));
        drawArrays.push_back(frame(plain));
        ratios.push_back(layer.back() / drawArrays.back());
    }
    state.counters["layer_ms"] = bench::Median(layer);
    state.counters["drawarrays_ms"] = bench::Median(drawArrays);
    state.counters["ratio"] = bench::Median(ratios);
    state.counters["points"] = kSize * kSize;
}
BENCHMARK(FramesInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

}  // namespace

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
