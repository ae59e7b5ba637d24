// Write and read throughput of a 10-million-point scan (x, y, z double + intensity single),
// every page checksum computed on write and checked on read. Points/s are reported as the
// items_per_second counter. Put TMPDIR on tmpfs (/dev/shm) to measure the layer, not the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "e57/E57Foundation.h"

using namespace e57;

namespace {

constexpr size_t kPoints = 10'000'000;
constexpr size_t kBlock = 100'000;

std::string BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/dev/shm";
    if (!std::filesystem::is_directory(dir)) dir = "/tmp";
    return (dir / ("bench_e57_" + std::to_string(::getpid()) + ".e57")).string();
}

void WriteScan(const std::string& file, size_t block) {
    ImageFile imf(file, "w");
    StructureNode root = imf.root();
    VectorNode data3D(imf, true);
    root.set("data3D", data3D);
    StructureNode scan(imf);
    data3D.append(scan);
    StructureNode proto(imf);
    proto.set("cartesianX", FloatNode(imf, 0, E57_DOUBLE));
    proto.set("cartesianY", FloatNode(imf, 0, E57_DOUBLE));
    proto.set("cartesianZ", FloatNode(imf, 0, E57_DOUBLE));
    proto.set("intensity", FloatNode(imf, 0, E57_SINGLE, 0, 65535));
    CompressedVectorNode points(imf, proto, VectorNode(imf, true));
    scan.set("points", points);
    std::vector<double> x(block), y(block), z(block);
    std::vector<float> in(block);
    for (size_t i = 0; i < block; ++i) {
        x[i] = static_cast<double>(i) * 0.001;
        y[i] = -static_cast<double>(i) * 0.002;
        z[i] = 1.5;
        in[i] = static_cast<float>(i % 65536);
    }
    std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "cartesianX", x.data(), block),
                                        SourceDestBuffer(imf, "cartesianY", y.data(), block),
                                        SourceDestBuffer(imf, "cartesianZ", z.data(), block),
                                        SourceDestBuffer(imf, "intensity", in.data(), block)};
    auto w = points.writer(sb);
    for (size_t done = 0; done < kPoints; done += block) w.write(std::min(block, kPoints - done));
    w.close();
    imf.close();
}

void BM_WriteScan(benchmark::State& state) {
    const std::string file = BenchFile();
    const size_t block = static_cast<size_t>(state.range(0));
    for (auto _ : state) WriteScan(file, block);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    std::filesystem::remove(file);
}

void BM_ReadScan(benchmark::State& state) {
    const std::string file = BenchFile();
    const size_t block = static_cast<size_t>(state.range(0));
    WriteScan(file, kBlock);
    std::vector<double> x(block), y(block), z(block);
    std::vector<float> in(block);
    double sum = 0;
    for (auto _ : state) {
        ImageFile imf(file, "r");
        CompressedVectorNode points(imf.root().get("/data3D/0/points"));
        std::vector<SourceDestBuffer> db = {SourceDestBuffer(imf, "cartesianX", x.data(), block),
                                            SourceDestBuffer(imf, "cartesianY", y.data(), block),
                                            SourceDestBuffer(imf, "cartesianZ", z.data(), block),
                                            SourceDestBuffer(imf, "intensity", in.data(), block)};
        auto r = points.reader(db);
        size_t total = 0;
        while (unsigned got = r.read()) {
            sum += x[got - 1];
            total += got;
        }
        if (total != kPoints) state.SkipWithError("short read");
        imf.close();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(BM_WriteScan)->Arg(100)->Arg(kBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadScan)->Arg(100)->Arg(kBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
