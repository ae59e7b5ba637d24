// The point view's decorations and pictures (run under xvfb-run): a frame of 2,250,000 points
// with every grid, marker and overlay on next to the same frame with all of them off (aim: at
// most 1.1x), each a full repaint read back as the BMP commands read it; and the BMP of a
// 1280 x 1024 frame written through CaptureImage next to a plain write of the same bytes,
// synced and renamed into place as the picture's commit does (aim: at least 50% of the plain
// speed).
#include "guikit/GlViewBase.h"
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CaptureImage.h"
#include "point_viewer/window/LayerRenderer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// Times full repaints of a populated point view with its decorations off and on, and the writing
// of one BMP through the viewer's class and through bare system calls. The two frame benchmarks
// share one Scene, built by TheScene() when first needed, and go through Frame(), which sets the
// decorations before measuring. The two file benchmarks need no window: each makes its own Target
// folder and starts from the same Pixels() pattern. main creates the application object when a
// display is named, and drops the scene before that object is destroyed.
constexpr int kWidth = 1280;
constexpr int kHeight = 1024;
constexpr uint32_t kPoints = 2'250'000;

struct Scene {
    // Member order matters: the renderer is constructed from the store, and the view is given the
    // renderer's address. Destruction runs in reverse, so the view goes first.
    LayerStore store{kPoints / kLayerCount + 2};
    LayerRenderer renderer{store};
    CChildView view;

    Scene()
    {
        store.AllocatePoints();
        for (int layer = 0; layer < kLayerCount; ++layer) {
            ::LayerSettings& s = store.GetLayer(layer)->stored;
            s.Enabled = 1;
            s.StartColour = 0x00FF2000u;
            s.EndColour = 0x0000FFFFu;
            s.ColourMode = 3;
            s.PointSize = 2;
            const uint32_t n = kPoints / kLayerCount;
            std::vector<ProcessedPoint> block(n);
            for (uint32_t i = 0; i < n; ++i) {
                ProcessedPoint& p = block[i];
                // Each layer is a sheet of 1,500 columns, moved one unit along x from the layer
                // before. In layer 0, x runs from -5 to about 4.99; with 450,000 points a layer
                // there are 300 rows, so y runs from -5 to about -3.01.
                p.x = float(i % 1500) / 150.0f - 5.0f + float(layer);
                p.y = float((i / 1500) % 1500) / 150.0f - 5.0f;
                p.z = float(i % 97) / 97.0f;
                p.amplitude = float(i % 875);
                p.valid = 1;
            }
            store.Points(layer)->Append(block);
            // Comes after the layer's colours, mode and points have been set.
            renderer.BuildColorTables(layer);
        }
        view.SetRenderer(&renderer);
        view.EnableLayerDrawing();
        view.resize(kWidth, kHeight);
        view.show();
        QElapsedTimer waited;
        waited.start();
        // Showing a window only queues its first paint, so events are pumped until the view is
        // valid and has painted a frame. The 20-second limit keeps an unusable display from
        // hanging the run; Frame() then checks validity again.
        while (!(view.isValid() && view.FramesPainted() > 0) && waited.elapsed() < 20000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        view.Camera().distance = 25.0;
    }

    void Decorate(bool all)
    {
        ViewDecorations& d = view.Decorations();
        // Starts from the defaults, so nothing set by the previous benchmark carries over into
        // this one.
        d = ViewDecorations{};
        d.wcoGridShown = d.wcoAxesShown = d.comMarkerShown = d.lapMarkerShown = d.poiMarkerShown = all;
        d.lapGridShown = d.cameraDiagnosticShown = d.layersOverlayShown = d.diagnosticsOverlayShown = all;
        d.modeLinesForced = all;
        d.lapMarkerStyle = d.poiMarkerStyle = all ? 7 : 0;
    }
};

// Made on first use and dropped before the application object goes.
std::unique_ptr<Scene> theScene;

Scene* TheScene()
{
    // Without an application object no widget can be built, so the result stays null and Frame()
    // skips. Building on demand also means that a run of just the file benchmarks opens no window.
    if (!theScene && qApp)
        theScene = std::make_unique<Scene>();
    return theScene.get();
}

void Frame(benchmark::State& state, bool decorated)
{
    Scene* scene = TheScene();
    if (!scene || !scene->view.isValid()) {
        state.SkipWithError("no X display: run under xvfb-run -a");
        return;
    }
    scene->Decorate(decorated);
    scene->view.GrabFrame();  // the display lists are built outside the measurement
    for (auto _ : state) {
        QImage frame = scene->view.GrabFrame();
        // constBits reads the pixels in place; the non-const bits could make the image detach and
        // copy, adding to the measured time.
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_FrameWithoutDecorations(benchmark::State& state)
{
    Frame(state, false);
}
void BM_FrameWithEveryDecoration(benchmark::State& state)
{
    Frame(state, true);
}

struct Target {
    // The process id keeps two simultaneous runs out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("kvd-bench-view-capture-" + std::to_string(::getpid()));
    Target() { fs::create_directories(folder); }
    ~Target()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

std::vector<uint8_t> Pixels()
{
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    return pixels;
}

void BM_CaptureBmp(benchmark::State& state)
{
    Target target;
    const std::vector<uint8_t> pixels = Pixels();
    const QString path = QString::fromStdString((target.folder / "view.bmp").string());
    for (auto _ : state) {
        CaptureImage capture(kWidth, kHeight);
        capture.SetFileName(path);
        // A non-zero result from CaptureBmp means failure, hence the test without a negation.
        if (capture.CaptureBmp(pixels.data()))
            state.SkipWithError("the BMP was not written");
    }
    state.SetBytesProcessed(state.iterations() *
                            int64_t(CaptureImage::kHeaderSize + CaptureImage::RowSize(kWidth) * kHeight));
}

void BM_PlainWriteOfTheSameBytes(benchmark::State& state)
{
    Target target;
    // Encoding happens once, before the loop, so just the file operations are timed. The temporary
    // pixel vector lives until this full statement ends, long enough for the encoder to read it.
    const std::vector<uint8_t> bytes = CaptureImage::EncodeBmp(kWidth, kHeight, Pixels().data());
    const std::string path = (target.folder / "plain.bmp").string();
    const std::string temporary = path + ".tmp";
    // Committed as the picture is: beside the target, synced, renamed over it.
    for (auto _ : state) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The conditions run left to right: a failed open prevents the write, and a failed or
        // short write prevents the sync. Unlike a resuming loop, this counts a partial write as an
        // error.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
            state.SkipWithError("plain write failed");
        if (fd >= 0)
            ::close(fd);
        std::rename(temporary.c_str(), path.c_str());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK(BM_FrameWithoutDecorations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWithEveryDecoration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureBmp)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // Stays empty when DISPLAY is unset or blank; the frame benchmarks then report an error while
    // the file benchmarks still run.
    std::unique_ptr<QApplication> app;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The platform and the default surface format are both chosen before the application
        // exists, so that it and the view created later pick them up.
        QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
        app = std::make_unique<QApplication>(argc, argv);
    }
    // Runs after QApplication has removed the Qt options it recognises from argv, leaving the rest
    // for the benchmark library.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Left to static destruction, the view would outlive app, which is destroyed when main
    // returns, and Qt widgets must not outlast their application.
    theScene.reset();
    return 0;
}
