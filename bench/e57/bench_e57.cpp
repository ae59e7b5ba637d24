// Write and read throughput of a 10-million-point scan (x, y, z double + intensity single),
// every page checksum computed on write and checked on read. Points/s are reported as the
// items_per_second counter. Each iteration also writes (reads) a plain file of the same number
// of bytes sequentially in 1 MB blocks right after the layer's, so the two meet the same
// machine: vs_plain is the plain time over the layer's (1: as fast as plain I/O; goal >= 0.5),
// median and best of the iterations. Put TMPDIR on tmpfs (/dev/shm) to measure the layer, not
// the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/Median.h"
#include "e57/E57Foundation.h"

using namespace e57;

namespace {

constexpr size_t kPoints = 10'000'000;
// Serves as the larger block size of both benchmarks and as the block BM_ReadScan writes its input
// with.
constexpr size_t kBlock = 100'000;

// Takes TMPDIR when it is set and not empty, otherwise /dev/shm, and falls back to /tmp when that
// choice is not a directory. The process id in the name keeps two runs at the same time from
// writing over each other's file.
std::string BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = tmp && *tmp ? tmp : "/dev/shm";
    if (!std::filesystem::is_directory(dir)) dir = "/tmp";
    return (dir / ("bench_e57_" + std::to_string(::getpid()) + ".e57")).string();
}

// Fills one block of values up front and writes it again until kPoints records are out, so making
// up the points costs next to nothing beside the writing. The points therefore repeat after
// `block` records.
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
        // The modulo keeps the value inside the 0 to 65535 range declared for the intensity field:
        // in a block of 100,000, index 65,536 starts again at 0.
        in[i] = static_cast<float>(i % 65536);
    }
    std::vector<SourceDestBuffer> sb = {SourceDestBuffer(imf, "cartesianX", x.data(), block),
                                        SourceDestBuffer(imf, "cartesianY", y.data(), block),
                                        SourceDestBuffer(imf, "cartesianZ", z.data(), block),
                                        SourceDestBuffer(imf, "intensity", in.data(), block)};
    auto w = points.writer(sb);
    // The last write takes only what is left, so a block that does not divide kPoints still gives
    // exactly kPoints records. Blocks of 100 make 100,000 calls, blocks of 100,000 make 100.
    for (size_t done = 0; done < kPoints; done += block) w.write(std::min(block, kPoints - done));
    // The writer has to finish the points' binary section before the file itself is completed and
    // closed.
    w.close();
    imf.close();
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Plain sequential write of `bytes` bytes in 1 MB blocks; seconds.
double PlainWrite(const std::string& file, size_t bytes) {
    std::vector<char> block(1 << 20, 'x');
    const auto t0 = Clock::now();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0.0;
    // The last block is cut to the remainder: 2,500,000 bytes go out as two blocks of 1,048,576
    // and one of 402,848.
    for (size_t done = 0; done < bytes; done += block.size())
        std::fwrite(block.data(), 1, std::min(block.size(), bytes - done), f);
    // Closing belongs to the measured time, because it flushes what stdio still holds in its
    // buffer.
    std::fclose(f);
    return Seconds(t0);
}

// Plain sequential read of a whole file in 1 MB blocks; seconds.
double PlainRead(const std::string& file) {
    std::vector<char> block(1 << 20);
    const auto t0 = Clock::now();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return 0.0;
    size_t sum = 0;
    while (size_t got = std::fread(block.data(), 1, block.size(), f)) sum += static_cast<unsigned char>(block[got - 1]);
    std::fclose(f);
    benchmark::DoNotOptimize(sum);
    return Seconds(t0);
}

// Entry i of both vectors must come from the same iteration, and both need at least one entry
// because min_element's result is dereferenced. The best figure pairs the fastest layer run with
// the fastest plain run, even from different iterations: layer {0.4, 0.5} and plain {0.3, 0.2}
// give ratios 0.75 and 0.4, but a best of 0.2 / 0.4 = 0.5.
void ReportPlain(benchmark::State& state, const std::vector<double>& layer, const std::vector<double>& plain) {
    std::vector<double> ratio;
    for (size_t i = 0; i < layer.size(); ++i) ratio.push_back(plain[i] / layer[i]);
    state.counters["vs_plain"] = bench::Median(ratio);
    state.counters["vs_plain_best"] =
        *std::min_element(plain.begin(), plain.end()) / *std::min_element(layer.begin(), layer.end());
}

void BM_WriteScan(benchmark::State& state) {
    const std::string file = BenchFile();
    const std::string plainFile = file + ".plain";
    const size_t block = static_cast<size_t>(state.range(0));
    std::vector<double> layer, plain;
    for (auto _ : state) {
        // The layer is timed by hand because the iteration's own time also spans the plain write
        // that follows.
        const auto t0 = Clock::now();
        WriteScan(file, block);
        layer.push_back(Seconds(t0));
        // The size is taken after WriteScan has closed the file, so the plain file matches its
        // full length and not just the points' payload.
        plain.push_back(PlainWrite(plainFile, std::filesystem::file_size(file)));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    ReportPlain(state, layer, plain);
    std::filesystem::remove(file);
    std::filesystem::remove(plainFile);
}

void BM_ReadScan(benchmark::State& state) {
    const std::string file = BenchFile();
    const size_t block = static_cast<size_t>(state.range(0));
    // The input is written once, before the loop and with kBlock whatever the argument, so that
    // the runs with different read blocks meet a file laid out the same way.
    WriteScan(file, kBlock);
    std::vector<double> x(block), y(block), z(block);
    std::vector<float> in(block);
    double sum = 0;
    std::vector<double> layer, plain;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ImageFile imf(file, "r");
        CompressedVectorNode points(imf.root().get("/data3D/0/points"));
        std::vector<SourceDestBuffer> db = {SourceDestBuffer(imf, "cartesianX", x.data(), block),
                                            SourceDestBuffer(imf, "cartesianY", y.data(), block),
                                            SourceDestBuffer(imf, "cartesianZ", z.data(), block),
                                            SourceDestBuffer(imf, "intensity", in.data(), block)};
        auto r = points.reader(db);
        size_t total = 0;
        // read() refills the same buffers from their start and returns how many records it put
        // there, 0 at the end. Only the first `got` entries belong to the current batch.
        while (unsigned got = r.read()) {
            sum += x[got - 1];
            total += got;
        }
        if (total != kPoints) state.SkipWithError("short read");
        imf.close();
        layer.push_back(Seconds(t0));
        plain.push_back(PlainRead(file));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    ReportPlain(state, layer, plain);
    std::filesystem::remove(file);
}

}  // namespace

// Wall-clock time is used because waiting for the file system does not show up as CPU time.
BENCHMARK(BM_WriteScan)->Arg(100)->Arg(kBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadScan)->Arg(100)->Arg(kBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
