// Points per second through the E57 export's per-scan write and point reader, next to the E57
// layer writing and reading the same points with the same fields directly. Raw runs use the
// export's block of 100 points and, for reference, blocks of 10,000. The 1000 ms pause after
// closing a file is set to 0 here. Put TMPDIR on tmpfs (/dev/shm, the default) to measure the
// code, not the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/Median.h"
#include "e57/E57Foundation.h"
#include "e57export/E57FileManager.h"
#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"

using namespace e57;

namespace {

constexpr uint32_t kLines = 1000;
constexpr uint32_t kPerLine = 1000;
constexpr uint32_t kPoints = kLines * kPerLine;

// The tag keeps the files of one process apart, as BM_PerScanWrite has its export and its
// comparison file on disk together.
std::string BenchFile(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/dev/shm";
    if (!std::filesystem::is_directory(dir)) dir = "/tmp";
    return (dir / (std::string("bench_e57export_") + tag + std::to_string(::getpid()) + ".e57")).string();
}

// Builds the scan on the first call and hands out the same array afterwards. Callers that time a
// write fetch it before their loop, so the building is not measured. Point 2,503, for example,
// gets lineNum 2, x 5.03, y 5.002, scanAz 0.09, scanEl -14.94 and intensity 103.
const PtArray& Points() {
    static PtArray a;
    if (a.Count() == 0) {
        a.Build(kPoints);
        for (uint32_t i = 0; i < kPoints; ++i) {
            ProcessedPoint p;
            p.lineNum = static_cast<uint16_t>(i / kPerLine);
            p.x = static_cast<float>(i % kPerLine) * 0.01f;
            p.y = 5.0f + static_cast<float>(i / kPerLine) * 0.001f;
            p.z = -1.0f + static_cast<float>(i % 7) * 0.1f;
            p.scanAz = static_cast<float>(i % kPerLine) * 0.03f - 15.0f;
            p.scanEl = static_cast<float>(i / kPerLine) * 0.03f - 15.0f;
            // Runs from 0 to 799, so a few points lie above the 780 that RawWrite maps to full
            // scale and take its clamping branch.
            p.intensity = static_cast<float>(i % 800);
            // BM_PointReader expects kPoints points back from the exported file, so none may be
            // dropped as invalid.
            p.valid = 1;
            a.Append(p);
        }
    }
    return a;
}

void RawWrite(const std::string& file, size_t block);

// Each export is followed by the layer alone writing the same points in the export's blocks of
// 100 (RawWrite), so the two meet the same machine: vs_layer is the layer's time over the
// export's (1: as fast as the layer; goal >= 0.87, within 15%), median and best of the
// iterations.
void BM_PerScanWrite(benchmark::State& state) {
    const PtArray& a = Points();
    E57FileManager manager("7.1");
    ProcessingSettings settings;
    const std::string file = BenchFile("w");
    const std::string layerFile = BenchFile("wl");
    double start = 0.0;
    float pan = 0.0f, tilt = 0.0f;
    std::vector<double> ratios;
    // Larger than a real run could take, so the first iteration replaces both.
    double bestExport = 1e30, bestLayer = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!manager.WriteScanFile(a, "u_bench", file, &start, &pan, &tilt, &settings, 1, false)) state.SkipWithError("write failed");
        const auto t1 = std::chrono::steady_clock::now();
        // Keeps the comparison write out of the export's reported rate. The ratio does not depend
        // on the paused timer, as it comes from t0, t1 and t2.
        state.PauseTiming();
        RawWrite(layerFile, 100);
        const auto t2 = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const double exported = std::chrono::duration<double>(t1 - t0).count();
        const double layer = std::chrono::duration<double>(t2 - t1).count();
        ratios.push_back(layer / exported);
        bestExport = std::min(bestExport, exported);
        bestLayer = std::min(bestLayer, layer);
    }
    state.counters["vs_layer"] = bench::Median(ratios);
    // The two fastest times may come from different iterations, so this can differ from each
    // single ratio.
    state.counters["vs_layer_best"] = bestLayer / bestExport;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
    std::filesystem::remove(file);
    std::filesystem::remove(layerFile);
}

// The same prototype and values through the E57 layer alone (no selection, bounds or groups).
void RawWrite(const std::string& file, size_t block) {
    const PtArray& a = Points();
    ImageFile imf(file, "w");
    // The prefix must be registered with the file before the prototype can use field names such as
    // "quorin:scanAz".
    imf.extensionsAdd("quorin", "unique fields for Korvalunith implementation");
    StructureNode root = imf.root();
    VectorNode data3D(imf, true);
    root.set("data3D", data3D);
    StructureNode scan(imf);
    data3D.append(scan);
    StructureNode proto(imf);
    for (const char* n : {"cartesianX", "cartesianY", "cartesianZ"}) proto.set(n, FloatNode(imf, 0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    // The bounds are inclusive, hence the minus one: 1000 points on a line have rows 0 to 999.
    proto.set("rowIndex", IntegerNode(imf, 0, 0, kPerLine - 1));
    proto.set("columnIndex", IntegerNode(imf, 0, 0, kLines - 1));
    proto.set("intensity", FloatNode(imf, 0, E57_SINGLE, 0, 65535));
    proto.set("cartesianInvalidState", IntegerNode(imf, 0, 0, 2));
    proto.set("quorin:scanAz", FloatNode(imf, 0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    proto.set("quorin:scanEl", FloatNode(imf, 0, E57_SINGLE, E57_FLOAT_MIN, E57_FLOAT_MAX));
    CompressedVectorNode points(imf, proto, VectorNode(imf, true));
    scan.set("points", points);
    std::vector<float> x(block), y(block), z(block), in(block), az(block), el(block);
    // The vectors start at zero and `st` is not filled later, so each point is written with
    // invalid state 0, which in E57 means valid coordinates.
    std::vector<int32_t> row(block), col(block), st(block);
    // The first flag allows conversion between the type in memory and the type in the file, the
    // second allows scaling. The buffers keep raw pointers into the vectors, so these must not be
    // resized while the writer is in use.
    std::vector<SourceDestBuffer> sb = {{imf, "cartesianX", x.data(), block, true, true}, {imf, "cartesianY", y.data(), block, true, true},
                                        {imf, "cartesianZ", z.data(), block, true, true}, {imf, "rowIndex", row.data(), block, true},
                                        {imf, "columnIndex", col.data(), block, true},    {imf, "intensity", in.data(), block, true},
                                        {imf, "cartesianInvalidState", st.data(), block, true},
                                        {imf, "quorin:scanAz", az.data(), block, true},  {imf, "quorin:scanEl", el.data(), block, true}};
    auto w = points.writer(sb);
    for (uint32_t done = 0; done < kPoints;) {
        const size_t n = std::min<size_t>(block, kPoints - done);
        for (size_t k = 0; k < n; ++k) {
            const ProcessedPoint& p = a[done + static_cast<uint32_t>(k)];
            x[k] = p.x;
            y[k] = p.y;
            z[k] = p.z;
            // The row comes from the point's running index, which works because Points() puts
            // exactly kPerLine points on each line, in order.
            row[k] = static_cast<int32_t>((done + k) % kPerLine);
            col[k] = p.lineNum;
            // Scales 780 to the field's maximum of 65535: 390 becomes 32767.5, while 799 would
            // become about 67131 and is clamped, as the prototype allows nothing above 65535.
            in[k] = std::min(p.intensity * 65535.0f / 780.0f, 65535.0f);
            az[k] = p.scanAz;
            el[k] = p.scanEl;
        }
        // Passing n rather than the capacity keeps leftovers of the previous block out of a
        // shorter last one.
        w.write(n);
        done += static_cast<uint32_t>(n);
    }
    w.close();
    imf.close();
}

void BM_RawWrite(benchmark::State& state) {
    // Called only to build the shared points now, otherwise the first iteration would pay for it.
    Points();
    const std::string file = BenchFile("r");
    for (auto _ : state) RawWrite(file, static_cast<size_t>(state.range(0)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
    std::filesystem::remove(file);
}

// The fields BM_RawRead also reads besides the coordinates, so both read benchmarks move the same
// data.
constexpr uint32_t kReadFields = kE57RowColumn | kE57Intensity | kE57CartesianInvalidState | kE57ScanAngles;

// Exports the scan once, then reads it back through E57Interface. Opening is left out of the time,
// and the count read is checked against kPoints, so a run that loses points is reported as an
// error.
void BM_PointReader(benchmark::State& state) {
    const std::string file = BenchFile("pr");
    {
        E57FileManager manager("7.1");
        ProcessingSettings settings;
        manager.WriteScanFile(Points(), "u_bench", file, nullptr, nullptr, nullptr, &settings, 1, false);
    }
    E57Interface reader("7.1");
    E57PointBlock block;
    double sum = 0;
    for (auto _ : state) {
        state.PauseTiming();  // opening counts the first scan's lines: not point reading
        reader.Reset();
        if (!reader.OpenExistingFile(file)) state.SkipWithError("open failed");
        state.ResumeTiming();
        uint64_t total = 0;
        int32_t n;
        do {
            n = reader.ReadScanData(0, block, kReadFields);
            total += static_cast<uint64_t>(n);
            sum += block.coordinates[0];
        } while (n == E57Interface::kBlockSize);
        if (total != kPoints) state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
    std::filesystem::remove(file);
}

void BM_RawRead(benchmark::State& state) {
    const std::string file = BenchFile("rr");
    // Always written in blocks of 10,000, so the argument changes only the size of the reads.
    RawWrite(file, 10000);
    const size_t block = static_cast<size_t>(state.range(0));
    std::vector<float> x(block), y(block), z(block), in(block), az(block), el(block);
    std::vector<int32_t> row(block), col(block), st(block);
    double sum = 0;
    for (auto _ : state) {
        // Opening is not timed, to match BM_PointReader. The buffers below are bound to this
        // iteration's ImageFile and so are rebuilt each time, while the vectors behind them are
        // reused.
        state.PauseTiming();
        ImageFile imf(file, "r");
        CompressedVectorNode points(imf.root().get("/data3D/0/points"));
        state.ResumeTiming();
        std::vector<SourceDestBuffer> db = {{imf, "cartesianX", x.data(), block, true, true}, {imf, "cartesianY", y.data(), block, true, true},
                                            {imf, "cartesianZ", z.data(), block, true, true}, {imf, "rowIndex", row.data(), block, true},
                                            {imf, "columnIndex", col.data(), block, true},    {imf, "intensity", in.data(), block, true},
                                            {imf, "cartesianInvalidState", st.data(), block, true},
                                            {imf, "quorin:scanAz", az.data(), block, true},  {imf, "quorin:scanEl", el.data(), block, true}};
        auto r = points.reader(db);
        uint64_t total = 0;
        while (unsigned got = r.read()) {
            sum += x[0];
            total += got;
        }
        if (total != kPoints) state.SkipWithError("short read");
        // The reader works on the open file, so it is closed first. Both closes count towards the
        // measured time.
        r.close();
        imf.close();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(BM_PerScanWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
