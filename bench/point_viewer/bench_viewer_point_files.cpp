// The viewer's LAS and KLR point files with a full layer (2,250,000 points), each way next to a
// plain sequential write or read of the very bytes the format produced: how much of the file
// system's speed the formats keep (the aim is at least 50% each way). The plain write syncs and
// renames as the format's commit does; reads come from the page cache in both. Reads ask for the
// blocks the programs ask for: 1024 LAS records (the viewer's most), 4096 KLR records (the block
// ruve's loader reads in). The unpacking alone, from bytes already in the processor's cache, is
// timed on its own for each path. The viewer's LAS load, which reads on every core, is timed
// next to the one-reader figure.
#include "point_viewer/PtArray.h"
#include "point_viewer/engines/LasLayerLoad.h"
#include "point_viewer/files/KlrFile.h"
#include "point_viewer/files/LasFile.h"

#include "processing/KlrFormat.h"
#include "processing/LasReader.h"
#include "processing/RawFormat.h"
#include "utils/ParallelChunks.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pollenar;

namespace {

constexpr uint32_t kLayerPoints = 2'250'000;
// Records a KLR read asks for at a time: the block the KLR loaders (ruve's) read in.
constexpr std::size_t kKlrReadBlock = 4096;

// A layer point's coordinates, worked out once: the benchmark times the file, not the trigonometry.
struct Position {
    double x, y, z;
};

struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("kvd-bench-viewer-files-" + std::to_string(::getpid()));
    std::vector<KlrScanPoint> scan;
    std::vector<Position> positions;
    LasExtent extent;

    Fixture()
    {
        fs::create_directories(folder / "raw");
        scan.resize(kLayerPoints);
        for (uint32_t i = 0; i < kLayerPoints; ++i) {
            KlrScanPoint& p = scan[i];
            p.line = static_cast<uint16_t>(i / 1500);
            p.range = 2.0f + 8.0f * static_cast<float>(i % 1500) / 1500.0f;
            p.azimuth = -14.0f + 28.0f * static_cast<float>(i % 1500) / 1500.0f;
            p.lineAngle = -14.0f + 19.0f * static_cast<float>(p.line) / 1500.0f;
            p.amplitude = static_cast<int16_t>(i % 875);
            p.valid = 1;
        }
        positions.reserve(kLayerPoints);
        for (const KlrScanPoint& p : scan) {
            const double az = p.azimuth * M_PI / 180.0, el = p.lineAngle * M_PI / 180.0;
            positions.push_back({p.range * std::sin(az), p.range * std::cos(az) * std::cos(el), p.range * std::sin(el)});
        }
        extent = {-10, 10, -10, 10, -10, 10, kLayerPoints};
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

void WriteLas(const fs::path& path)
{
    LasFile las;
    las.OpenWrite(path, Data().extent);
    const std::vector<KlrScanPoint>& scan = Data().scan;
    const std::vector<Position>& at = Data().positions;
    for (std::size_t i = 0; i < scan.size(); ++i) {
        const KlrScanPoint& p = scan[i];
        las.WritePoint(at[i].x, at[i].y, at[i].z, p.amplitude, false, p.azimuth, p.lineAngle, false);
    }
    las.Close();
}

fs::path WriteKlr()
{
    KlrFile klr;
    klr.SetFolders(Data().folder / "raw", Data().folder / "klr");
    klr.WriteScanFiles(Data().folder / "raw" / "scan.raw", RawFileHeader{}, Data().scan, false);
    return Data().folder / "klr" / "scan.KLR";
}

std::vector<char> Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a committed write costs without a format: the bytes out, synced, renamed into place.
void PlainWrite(const fs::path& path, const std::vector<char>& bytes)
{
    const fs::path part = path.string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    std::error_code ec;
    fs::rename(part, path, ec);
}

std::size_t PlainRead(const fs::path& path, std::vector<char>& buffer)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    return total;
}

void BM_LasWrite(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    for (auto _ : state)
        WriteLas(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_LasPlainWrite(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    WriteLas(path);
    const std::vector<char> bytes = Bytes(path);
    for (auto _ : state)
        PlainWrite(Data().folder / "plain.las", bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_LasRead(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    WriteLas(path);
    std::vector<LoadedLasPoint> block(kLasReadBlock);
    for (auto _ : state) {
        LasFile las;
        las.OpenRead(path);
        const uint32_t total = las.CountRecords();
        for (uint32_t first = 0; first < total; first += kLasReadBlock)
            las.ReadPoints(block, 0, first, std::min(kLasReadBlock, total - first));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

// The viewer's own LAS load: the records shared out over every core, each stretch through a
// reader of its own, straight into a layer (as the processing manager loads a LAS file).
void BM_LasLoadLayer(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    WriteLas(path);
    const std::size_t threads =
        state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : std::max(1u, std::thread::hardware_concurrency());
    ChunkWorkers workers(threads - 1);
    PtArray layer;
    if (!layer.Build(kLayerPoints + 1)) {
        state.SkipWithError("no room for the layer");
        return;
    }
    for (auto _ : state) {
        const LasLayerLoad load = LoadLasIntoLayer(path, layer, threads, &workers, nullptr);
        benchmark::DoNotOptimize(load.loaded);
    }
    state.counters["threads"] = static_cast<double>(threads);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_LasPlainRead(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    WriteLas(path);
    std::vector<char> buffer(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainRead(path, buffer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_KlrWrite(benchmark::State& state)
{
    fs::path path;
    for (auto _ : state)
        path = WriteKlr();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_KlrPlainWrite(benchmark::State& state)
{
    const std::vector<char> bytes = Bytes(WriteKlr());
    for (auto _ : state)
        PlainWrite(Data().folder / "plain.KLR", bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_KlrRead(benchmark::State& state)
{
    const fs::path path = WriteKlr();
    std::vector<KlrRecord> block(kKlrReadBlock);
    for (auto _ : state) {
        KlrFile klr;
        klr.OpenRead(path);
        while (klr.Read(block) > 0)
            benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_KlrPlainRead(benchmark::State& state)
{
    const fs::path path = WriteKlr();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(PlainRead(path, buffer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

// The least any reader that hands out records can cost: the plain read, plus the caller's block
// of records stored once over, at the speed of the C library's fill (no unpacking arithmetic at
// all). When this floor is already past twice the plain read, no unpacking reader can keep half
// of its speed: the records are larger than the stored points, and storing them is what the time
// goes on.
void ReadFloor(benchmark::State& state, const fs::path& path, std::size_t storedBytes, std::size_t recordBytes,
               std::size_t blockRecords)
{
    std::vector<uint8_t> buffer(std::size_t{1} << 20);
    std::vector<uint8_t> block(blockRecords * recordBytes);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        while (fd >= 0) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            const std::size_t records = static_cast<std::size_t>(n) / storedBytes;
            for (std::size_t first = 0; first < records; first += blockRecords) {
                const std::size_t count = std::min(blockRecords, records - first);
                std::memset(block.data(), buffer[first * storedBytes], count * recordBytes);
                benchmark::DoNotOptimize(block.data());
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
    state.counters["record_bytes"] = static_cast<double>(recordBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_LasReadFloor(benchmark::State& state)
{
    const fs::path path = Data().folder / "layer.las";
    WriteLas(path);
    ReadFloor(state, path, kLasRecordPrefix, sizeof(LoadedLasPoint), kLasReadBlock);
}

void BM_KlrReadFloor(benchmark::State& state)
{
    ReadFloor(state, WriteKlr(), sizeof(KlrPoint), sizeof(KlrRecord), kKlrReadBlock);
}

// The unpacking alone, with the stored bytes already in the processor's cache (a read-ahead
// window's worth, as the readers hold it): what the formats add to a plain read.
void BM_LasUnpack(benchmark::State& state)
{
    const auto path = static_cast<LasUnpackPath>(state.range(0));
    if (!LasUnpackPathAvailable(path)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const fs::path file = Data().folder / "layer.las";
    WriteLas(file);
    LasReader reader;
    reader.Open(file);
    const std::span<const uint8_t> window = reader.ViewRecords(kLasReadBlock * 12);
    std::vector<LoadedLasPoint> block(kLasReadBlock);
    const std::size_t len = reader.Header().recordLength, blockBytes = kLasReadBlock * len;
    for (auto _ : state) {
        for (std::size_t at = 0; at + blockBytes <= window.size(); at += blockBytes)
            UnpackLasRecords(window.subspan(at, blockBytes), len, reader.Header(), 0, block.data(), path);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(window.size() / blockBytes) *
                            kLasReadBlock);
}

void BM_KlrUnpack(benchmark::State& state)
{
    const auto path = static_cast<KlrUnpackPath>(state.range(0));
    if (!KlrUnpackPathAvailable(path)) {
        state.SkipWithError("not on this processor");
        return;
    }
    std::vector<KlrPoint> packed(kKlrReadBlock * 10);
    for (std::size_t i = 0; i < packed.size(); ++i) {
        const KlrScanPoint& p = Data().scan[i];
        packed[i].WholeMetres = static_cast<int8_t>(p.range);
        packed[i].Fraction = static_cast<uint16_t>((p.range - std::floor(p.range)) * 65535.0f);
        packed[i].AngleCode = static_cast<int16_t>(std::lround(p.azimuth * 1489.0f));
        packed[i].Intensity = static_cast<uint8_t>(p.amplitude % 256);
    }
    std::vector<KlrRecord> block(kKlrReadBlock);
    for (auto _ : state) {
        for (std::size_t at = 0; at < packed.size(); at += kKlrReadBlock)
            UnpackKlrPoints(std::span<const KlrPoint>(packed).subspan(at, kKlrReadBlock), 3, 1.5f, block.data(), path);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packed.size()));
}

}  // namespace

BENCHMARK(BM_LasUnpack)
    ->ArgName("path")
    ->Arg(static_cast<int>(LasUnpackPath::Portable))
    ->Arg(static_cast<int>(LasUnpackPath::Avx2))
    ->Arg(static_cast<int>(LasUnpackPath::Avx512));
BENCHMARK(BM_KlrUnpack)
    ->ArgName("path")
    ->Arg(static_cast<int>(KlrUnpackPath::Portable))
    ->Arg(static_cast<int>(KlrUnpackPath::Avx2))
    ->Arg(static_cast<int>(KlrUnpackPath::Avx512));
BENCHMARK(BM_LasPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LasWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LasPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LasRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LasReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
// threads 0: one a core, as the viewer runs it; 1 and 4 show how it scales.
BENCHMARK(BM_LasLoadLayer)->ArgName("threads")->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KlrPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KlrWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KlrPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KlrRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KlrReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
