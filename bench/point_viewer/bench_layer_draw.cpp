// The layer renderer on Mesa's software renderer (run under xvfb-run): a frame of five nearly
// full layers drawn from their vertex buffers next to a plain glDrawArrays of the same points
// from one vertex buffer (aim: at most 1.25x), apart and in turns within one run, and colouring
// plus buffer rebuild of a full layer next to uploading the same points into a vertex buffer
// (aim: at most 4x), apart and in turns, with the parts of a rebuild and, for comparison, the
// driver's cost of compiling the same points into a display list (what the layers drew from
// before). All render into a 1000 x 800 framebuffer object and end with glFinish, so the time is
// the drawing's. The pick's frame and reads are measured beside a normal frame of the same
// 2,250,000 points.
#include "bench/support/Median.h"
#include "guikit/GlViewBase.h"
#include "point_viewer/window/LayerRenderer.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <benchmark/benchmark.h>

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace pollenar;

namespace {

constexpr int kWidth = 1000, kHeight = 800;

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
        gluPerspective(35.0, double(kWidth) / kHeight, 0.005, 1000.0);
        gluLookAt(20, 20, 15, 0, 0, 0, 0, 0, 1);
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

// The framebuffer, context and surface go before the application does, not after it at exit.
void ReleaseContext()
{
    Gl& gl = Context();
    if (gl.context)
        gl.context->makeCurrent(gl.surface.get());
    gl.target.reset();
    if (gl.context)
        gl.context->doneCurrent();
    gl.context.reset();
    gl.surface.reset();
}

// `total` points spread over five layers of a synthetic tank-like cloud, coloured by intensity.
struct Scene {
    LayerStore store;
    LayerRenderer renderer{store};

    explicit Scene(uint32_t total) : store(total / kLayerCount + 2)
    {
        store.AllocatePoints();
        for (int layer = 0; layer < kLayerCount; ++layer) {
            ::LayerSettings& s = store.GetLayer(layer)->stored;
            s.Enabled = 1;
            s.StartColour = 0x00FF2000u;
            s.EndColour = 0x0000FFFFu;
            s.ColourMode = 3;
            s.PointSize = 2;
            PtArray& points = *store.Points(layer);
            const uint32_t n = total / kLayerCount;
            std::vector<ProcessedPoint> block(n);
            for (uint32_t i = 0; i < n; ++i) {
                ProcessedPoint& p = block[i];
                p.x = float(i % 1500) / 150.0f - 5.0f + float(layer);
                p.y = float((i / 1500) % 1500) / 150.0f - 5.0f;
                p.z = float(i % 97) / 97.0f;
                p.amplitude = float(i % 875);
                p.valid = 1;
            }
            points.Append(block);
            renderer.BuildColorTables(layer);
        }
    }

    // The same points as one interleaved buffer: xyz floats and rgb bytes.
    std::vector<float> Interleaved()
    {
        std::vector<float> out;
        for (int layer = 0; layer < kLayerCount; ++layer)
            for (const ProcessedPoint& p : store.Points(layer)->Points()) {
                float colour = 0;
                const uint8_t rgba[4] = {p.colour.Red(), p.colour.Green(), p.colour.Blue(), 255};
                std::memcpy(&colour, rgba, 4);
                out.insert(out.end(), {p.x, p.y, p.z, colour});
            }
        return out;
    }
};

bool Ready(benchmark::State& state)
{
    if (!qApp || !Context().context) {
        state.SkipWithError("no X display: run under xvfb-run -a");
        return false;
    }
    return true;
}

void BM_LayerBuffersFrame(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(static_cast<uint32_t>(state.range(0)));
    scene.renderer.BuildDisplayLists();
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        scene.renderer.Draw(GL_RENDER);
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainDrawArraysFrame(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(static_cast<uint32_t>(state.range(0)));
    const std::vector<float> points = scene.Interleaved();
    QOpenGLExtraFunctions& f = *Context().f;
    GLuint buffer = 0;
    f.glGenBuffers(1, &buffer);
    f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(points.size() * sizeof(float)), points.data(), GL_STATIC_DRAW);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 16, nullptr);
    glColorPointer(4, GL_UNSIGNED_BYTE, 16, reinterpret_cast<const void*>(12));
    glPointSize(2.0f);
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_POINTS, 0, GLsizei(points.size() / 4));
        glFinish();
    }
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    f.glDeleteBuffers(1, &buffer);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

using Clock = std::chrono::steady_clock;

double Least(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Runs `ours` and `plain` once each per iteration, in either order by turns, so a machine whose
// load changes during the run cannot favour one; the counters are each one's fastest and median
// time in ms and the median of the per-iteration ratios ours / plain.
template <typename Ours, typename Plain>
void InTurns(benchmark::State& state, const char* name, const Ours& ours, const Plain& plain)
{
    const auto timed = [](const auto& work) {
        const Clock::time_point start = Clock::now();
        work();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> plainMs, oursMs, ratios;
    bool oursFirst = false;
    for (auto _ : state) {
        double p = 0, o = 0;
        if (oursFirst) {
            o = timed(ours);
            p = timed(plain);
        } else {
            p = timed(plain);
            o = timed(ours);
        }
        oursFirst = !oursFirst;
        plainMs.push_back(p);
        oursMs.push_back(o);
        ratios.push_back(o / p);
    }
    const std::string n = name;
    state.counters["plain_min_ms"] = Least(plainMs);
    state.counters["plain_med_ms"] = bench::Median(plainMs);
    state.counters[n + "_min_ms"] = Least(oursMs);
    state.counters[n + "_med_ms"] = bench::Median(oursMs);
    state.counters[n + "_per_plain"] = bench::Median(ratios);
}

// The two frames above, taken in turns within one run: the layers from their buffers against
// glDrawArrays of all the points from one buffer.
void BM_FrameLayersBesideDrawArrays(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(static_cast<uint32_t>(state.range(0)));
    scene.renderer.BuildDisplayLists();
    const std::vector<float> points = scene.Interleaved();
    QOpenGLExtraFunctions& f = *Context().f;
    GLuint buffer = 0;
    f.glGenBuffers(1, &buffer);
    f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(points.size() * sizeof(float)), points.data(), GL_STATIC_DRAW);
    f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    const auto arrays = [&] {
        f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        glVertexPointer(3, GL_FLOAT, 16, nullptr);
        glColorPointer(4, GL_UNSIGNED_BYTE, 16, reinterpret_cast<const void*>(12));
        glPointSize(2.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_POINTS, 0, GLsizei(points.size() / 4));
        glFinish();
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisableClientState(GL_COLOR_ARRAY);
        f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    };
    const auto layers = [&] {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        scene.renderer.Draw(GL_RENDER);
        glFinish();
    };
    InTurns(state, "layers", layers, arrays);
    f.glDeleteBuffers(1, &buffer);
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

// The valid points of a layer interleaved (xyz and colour) and uploaded into `buffer`: what any
// vertex-buffer renderer does at the least on every rebuild.
void UploadLayer(const PtArray& layer, std::vector<float>& points, GLuint buffer)
{
    QOpenGLExtraFunctions& f = *Context().f;
    std::size_t at = 0;
    for (const ProcessedPoint& p : layer.Points()) {
        if (!p.valid)
            continue;
        const uint8_t rgba[4] = {p.colour.Red(), p.colour.Green(), p.colour.Blue(), 255};
        points[at] = p.x;
        points[at + 1] = p.y;
        points[at + 2] = p.z;
        std::memcpy(&points[at + 3], rgba, 4);
        at += 4;
    }
    f.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(at * sizeof(float)), points.data(), GL_STATIC_DRAW);
    f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFinish();
}

// The product's rebuild of a full 2,250,000-point layer (colouring by intensity, then the
// layer's buffer filled again) against the plain upload of the same points, in turns.
void BM_RebuildBesideUpload(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    for (int layer = 1; layer < kLayerCount; ++layer)
        scene.renderer.SetEnabled(layer, false);
    scene.renderer.BuildDisplayLists();
    std::vector<float> points(std::size_t(kLayerCapacity) * 4);
    QOpenGLExtraFunctions& f = *Context().f;
    GLuint buffer = 0;
    f.glGenBuffers(1, &buffer);
    UploadLayer(*scene.store.Points(0), points, buffer);
    const auto rebuild = [&] {
        scene.renderer.BuildColorTables(0);
        scene.renderer.MarkDirty(0);
        scene.renderer.BuildDisplayLists();
        glFinish();
    };
    const auto upload = [&] { UploadLayer(*scene.store.Points(0), points, buffer); };
    InTurns(state, "rebuild", rebuild, upload);
    f.glDeleteBuffers(1, &buffer);
    state.SetItemsProcessed(state.iterations() * kLayerCapacity * 2);
}

void BM_RecolourAndRebuildFullLayer(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    for (int layer = 1; layer < kLayerCount; ++layer)
        scene.renderer.SetEnabled(layer, false);
    scene.renderer.BuildDisplayLists();  // the first build's page faults are not a rebuild's
    for (auto _ : state) {
        scene.renderer.BuildColorTables(0);
        scene.renderer.MarkDirty(0);
        scene.renderer.BuildDisplayLists();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * kLayerCapacity);
}

// The parts of a rebuild, to see where its time goes.
void BM_RecolourFullLayer(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    for (auto _ : state)
        scene.renderer.BuildColorTables(0);
    state.SetItemsProcessed(state.iterations() * kLayerCapacity);
}

void BM_RebuildBufferFullLayer(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    for (int layer = 1; layer < kLayerCount; ++layer)
        scene.renderer.SetEnabled(layer, false);
    scene.renderer.BuildDisplayLists();  // the first build's page faults are not a rebuild's
    for (auto _ : state) {
        scene.renderer.MarkDirty(0);
        scene.renderer.BuildDisplayLists();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * kLayerCapacity);
}

// Why the layers are not display lists: the least a list of the layer can cost to compile, the
// same valid points already interleaved and compiled by one glDrawArrays from client arrays
// (Mesa's list compiler looks every vertex up in a hash table and allocates for it).
void BM_CompileArraysIntoListFullLayer(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    std::vector<float> points;
    points.reserve(std::size_t(kLayerCapacity) * 4);
    for (const ProcessedPoint& p : scene.store.Points(0)->Points()) {
        if (!p.valid)
            continue;
        float colour = 0;
        const uint8_t rgba[4] = {p.colour.Red(), p.colour.Green(), p.colour.Blue(), 255};
        std::memcpy(&colour, rgba, 4);
        points.insert(points.end(), {p.x, p.y, p.z, colour});
    }
    const GLuint list = glGenLists(1);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 16, points.data());
    glColorPointer(3, GL_UNSIGNED_BYTE, 16, points.data() + 3);
    for (auto _ : state) {
        glNewList(list, GL_COMPILE);
        glPointSize(2.0f);
        glDrawArrays(GL_POINTS, 0, GLsizei(points.size() / 4));
        glEndList();
        glFinish();
    }
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    glDeleteLists(list, 1);
    state.SetItemsProcessed(state.iterations() * kLayerCapacity);
}

// The plain upload of a full layer alone.
void BM_UploadFullLayer(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(kLayerCapacity * kLayerCount);
    std::vector<float> points(std::size_t(kLayerCapacity) * 4);
    QOpenGLExtraFunctions& f = *Context().f;
    GLuint buffer = 0;
    f.glGenBuffers(1, &buffer);
    UploadLayer(*scene.store.Points(0), points, buffer);
    for (auto _ : state)
        UploadLayer(*scene.store.Points(0), points, buffer);
    f.glDeleteBuffers(1, &buffer);
    state.SetItemsProcessed(state.iterations() * kLayerCapacity);
}

// Picking: one identification frame of the same layers (every valid point sent with its index
// colour, no lists) and the read-back of the 19 x 19 square around the cursor (aim: at most
// 1.2x a normal frame), and that one read against the 1,330 single-pixel reads a ring-by-ring
// search could take (aim: at most a tenth).
void BM_PickFrame(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene scene(static_cast<uint32_t>(state.range(0)));
    scene.renderer.BuildDisplayLists();
    std::vector<uint8_t> block(19 * 19 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        scene.renderer.Draw(GL_SELECT);
        glReadPixels(kWidth / 2 - 9, kHeight / 2 - 9, 19, 19, GL_RGB, GL_UNSIGNED_BYTE, block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadPickSquare(benchmark::State& state)
{
    if (!Ready(state))
        return;
    std::vector<uint8_t> block(19 * 19 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (auto _ : state) {
        glReadPixels(kWidth / 2 - 9, kHeight / 2 - 9, 19, 19, GL_RGB, GL_UNSIGNED_BYTE, block.data());
        benchmark::DoNotOptimize(block.data());
    }
}

void BM_ReadRingsPixelByPixel(benchmark::State& state)
{
    if (!Ready(state))
        return;
    uint8_t pixel[3];
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (auto _ : state)
        for (int d = 0; d < 10; ++d)
            for (int c = -d; c <= d; ++c)
                for (int r = -d; r <= d; ++r) {
                    glReadPixels(kWidth / 2 + c, kHeight / 2 + r, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, pixel);
                    benchmark::DoNotOptimize(pixel);
                }
}

}  // namespace

BENCHMARK(BM_LayerBuffersFrame)->Arg(2'250'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PickFrame)->Arg(2'250'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPickSquare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadRingsPixelByPixel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainDrawArraysFrame)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerBuffersFrame)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameLayersBesideDrawArrays)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->MinTime(12.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RebuildBesideUpload)->MinTime(8.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadFullLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecolourAndRebuildFullLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecolourFullLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildBufferFullLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompileArraysIntoListFullLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a window's five layers and their renderer cost before the first point is loaded: the
// rooms are sized for full layers, and only their written pages should be paid for.
void BM_OpenEmptyLayers(benchmark::State& state)
{
    for (auto _ : state) {
        LayerStore store;
        if (!store.AllocatePoints()) {
            state.SkipWithError("the layers' room could not be had");
            return;
        }
        LayerRenderer renderer(store);
        benchmark::DoNotOptimize(&renderer);
    }
}
BENCHMARK(BM_OpenEmptyLayers)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    std::unique_ptr<QApplication> app;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
        app = std::make_unique<QApplication>(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (app)
        ReleaseContext();
    return 0;
}
