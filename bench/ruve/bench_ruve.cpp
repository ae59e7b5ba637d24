// ruve on Mesa's software renderer (run under xvfb-run): a frame of one full layer (2,250,000
// points) from the renderer's display list next to a plain glDrawArrays of the same points from
// a vertex buffer (aim: at most 1.25x); both render into a 1000 x 800 framebuffer object and end
// with glFinish. The LAS write and read of the same layer next to a plain sequential write of the
// same number of bytes and a plain sequential read of the same file (aim: at least half their
// speed).
#include "bench/support/Median.h"
#include "guikit/GlViewBase.h"
#include "ruve/LasFile.h"
#include "ruve/LayerCommands.h"
#include "ruve/window/LayerRenderer.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <benchmark/benchmark.h>

#include <GL/gl.h>
#include <GL/glu.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace ruve;

namespace {

constexpr int kWidth = 1000, kHeight = 800;
constexpr uint32_t kPoints = 2'250'000;

struct Gl {
    std::unique_ptr<QOffscreenSurface> surface;
    std::unique_ptr<QOpenGLContext> context;
    std::unique_ptr<QOpenGLFramebufferObject> target;
    QOpenGLExtraFunctions* f = nullptr;

    bool Make()
    {
        surface = std::make_unique<QOffscreenSurface>();
        surface->setFormat(GlViewBase::LegacyFormat());
        surface->create();
        context = std::make_unique<QOpenGLContext>();
        context->setFormat(GlViewBase::LegacyFormat());
        if (!context->create() || !context->makeCurrent(surface.get()))
            return false;
        target = std::make_unique<QOpenGLFramebufferObject>(kWidth, kHeight, QOpenGLFramebufferObject::Depth);
        target->bind();
        f = context->extraFunctions();
        glViewport(0, 0, kWidth, kHeight);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        gluPerspective(30.0, double(kWidth) / kHeight, 0.001, 75.0);
        gluLookAt(0, 0, 0, 0, 8, 0, 0, 0, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glEnable(GL_DEPTH_TEST);
        return true;
    }
};

Gl& Context()
{
    static Gl gl;
    static const bool made = gl.Make();
    (void)made;
    return gl;
}

// A wall of points 8 m ahead, coloured by amplitude, in layer 1.
struct Scene {
    LayerStore store{kPoints + 1};
    Scene()
    {
        ::LayerSettings& s = store.GetSettings(0).stored;
        s.Enabled = 1;
        s.StartColour = 0x00FF2000u;
        s.EndColour = 0x0000FFFFu;
        s.ColourMode = 3;
        s.PointSize = 2;
        PtArray& points = store.Points(0);
        for (uint32_t i = 0; i < kPoints; ++i) {
            DisplayPoint& p = points.NextSlot();
            p.x = float(i % 1500) / 150.0f - 5.0f;
            p.z = float(i / 1500) / 150.0f - 5.0f;
            p.y = 8.0f + float(i % 97) / 97.0f;
            p.amplitude = float(i % 875);
            p.valid = 1;
            points.Commit();
        }
        LayerColouring colouring;
        colouring.BuildColorTables(store, 0);
    }
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

bool Ready(benchmark::State& state)
{
    if (!qApp || !Context().context) {
        state.SkipWithError("no X display: run under xvfb-run -a");
        return false;
    }
    return true;
}

void BM_RuveLayerFrame(benchmark::State& state)
{
    if (!Ready(state))
        return;
    LayerRenderer renderer(TheScene().store);
    renderer.Draw(GL_RENDER);  // compiles the list and draws a first frame, outside the timing
    glFinish();
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        renderer.Draw(GL_RENDER);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * TheScene().store.GetPointCount(0));
}

// The layer's points in one vertex buffer (x, y, z, colour bytes), drawn with glDrawArrays.
struct PlainDraw {
    GLuint buffer = 0;
    GLsizei count = 0;
    PlainDraw()
    {
        std::vector<float> points;
        for (const DisplayPoint& p : TheScene().store.Points(0).Points()) {
            float colour = 0;
            const uint8_t rgba[4] = {p.red, p.green, p.blue, 255};
            std::memcpy(&colour, rgba, 4);
            points.insert(points.end(), {p.x, p.y, p.z, colour});
        }
        count = GLsizei(points.size() / 4);
        QOpenGLExtraFunctions& f = *Context().f;
        f.glGenBuffers(1, &buffer);
        f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
        f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(points.size() * sizeof(float)), points.data(), GL_STATIC_DRAW);
        f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    ~PlainDraw()
    {
        Context().f->glDeleteBuffers(1, &buffer);
    }
    void Draw() const
    {
        QOpenGLExtraFunctions& f = *Context().f;
        f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        glVertexPointer(3, GL_FLOAT, 16, nullptr);
        glColorPointer(4, GL_UNSIGNED_BYTE, 16, reinterpret_cast<const void*>(12));
        glPointSize(2.0f);
        glDrawArrays(GL_POINTS, 0, count);
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisableClientState(GL_COLOR_ARRAY);
        f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
};

void BM_PlainDrawArraysFrame(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const PlainDraw plain;
    plain.Draw();  // a first frame outside the timing, as the list's
    glFinish();
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        plain.Draw();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * TheScene().store.GetPointCount(0));
}

// Both frames in turns, so that the machine's other load falls on both alike: the counters give
// each one's median time and the median of the ratios of the pairs.
void BM_LayerFrameAgainstDrawArrays(benchmark::State& state)
{
    if (!Ready(state))
        return;
    LayerRenderer renderer(TheScene().store);
    renderer.Draw(GL_RENDER);  // compiles the list and draws a first frame, outside the timing
    glFinish();
    const PlainDraw plain;
    const auto frame = [](auto draw) {
        const auto start = std::chrono::steady_clock::now();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        draw();
        glFinish();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ruve, drawArrays, ratios;
    for (auto _ : state) {
        ruve.push_back(frame([&] { renderer.Draw(GL_RENDER); }));
        drawArrays.push_back(frame([&] { plain.Draw(); }));
        ratios.push_back(ruve.back() / drawArrays.back());
    }
    state.counters["ruve_ms"] = bench::Median(ruve);
    state.counters["drawarrays_ms"] = bench::Median(drawArrays);
    state.counters["ratio"] = bench::Median(ratios);
}

std::filesystem::path Scratch(const char* name) { return std::filesystem::temp_directory_path() / name; }
constexpr std::size_t kLasBytes = 297 + std::size_t{20} * (kPoints - 1);

void BM_RuveLasWrite(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve.las");
    for (auto _ : state)
        ExportLas(TheScene().store, path, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

void BM_PlainWrite(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve_plain.bin");
    std::vector<uint8_t> bytes(kLasBytes, 7);
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fflush(f);
        ::fsync(fileno(f));
        std::fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

std::size_t RuveRead(const std::filesystem::path& path, std::vector<DisplayPoint>& block)
{
    LasFile las;
    las.OpenRead(path);
    std::size_t total = 0;
    while (std::size_t n = las.ReadPoints(block, 0))
        total += n;
    return total;
}

std::size_t PlainReadOf(const std::filesystem::path& path, std::vector<uint8_t>& buffer)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::size_t total = 0;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f))
        total += n;
    std::fclose(f);
    return total;
}

void BM_RuveLasRead(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve.las");
    ExportLas(TheScene().store, path, nullptr);
    std::vector<DisplayPoint> block(8192);
    for (auto _ : state)
        benchmark::DoNotOptimize(RuveRead(path, block));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

// The LAS file's own bytes read plainly: the same file as BM_RuveLasRead, so both read the same
// pages of the page cache. (A copy of the same bytes written afresh in aligned blocks reads
// about twice as fast from the cache as the file the writer made, whose records start at byte
// 297: the kernel keeps an unaligned write's pages in smaller pieces.)
void BM_PlainRead(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve.las");
    ExportLas(TheScene().store, path, nullptr);
    std::vector<uint8_t> buffer(1 << 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainReadOf(path, buffer));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

// Both reads of the LAS file in turns: the median of the pairs' speed ratios (LAS read over
// plain read; the aim is at least 0.5).
void BM_LasReadAgainstPlainRead(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve.las");
    ExportLas(TheScene().store, path, nullptr);
    std::vector<DisplayPoint> block(8192);
    std::vector<uint8_t> buffer(1 << 16);
    const auto timed = [](auto read) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read());
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> las, plain, ratios;
    for (auto _ : state) {
        las.push_back(timed([&] { return RuveRead(path, block); }));
        plain.push_back(timed([&] { return PlainReadOf(path, buffer); }));
        ratios.push_back(plain.back() / las.back());
    }
    state.counters["las_ms"] = bench::Median(las);
    state.counters["plain_ms"] = bench::Median(plain);
    state.counters["speed_ratio"] = bench::Median(ratios);
}

// The same number of bytes written afresh in one block: the faster pages of the note above.
void BM_PlainReadAlignedCopy(benchmark::State& state)
{
    const auto path = Scratch("bench_ruve_plain.bin");
    {
        std::vector<uint8_t> bytes(kLasBytes, 7);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::vector<uint8_t> buffer(1 << 16);
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::size_t total = 0;
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f))
            total += n;
        std::fclose(f);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLasBytes));
}

}  // namespace

BENCHMARK(BM_RuveLayerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDrawArraysFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerFrameAgainstDrawArrays)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RuveLasWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuveLasRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadAlignedCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LasReadAgainstPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    std::unique_ptr<QApplication> app;
    if (const char* display = std::getenv("DISPLAY"); display && *display)
        app = std::make_unique<QApplication>(argc, argv);
    benchmark::Initialize(&argc, argv);
    TheScene();  // built once, outside every measurement
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The context and its surface go before the application does.
    Context().target.reset();
    Context().context.reset();
    Context().surface.reset();
    return 0;
}
