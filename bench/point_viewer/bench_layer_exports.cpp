// The viewer's exports of 2,250,000 shown points (five layers of 450,000) as LAS and as XYZ
// text, each next to a plain sequential write: for LAS the very bytes the export produced, for
// XYZ the same text formatted with std::to_chars in a plain loop. Both plain writes sync and
// rename as the exports' commit does. The aim is at least 50% of the plain speed.
#include "point_viewer/layers/LayerExport.h"

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pollenar;

namespace {

// Fills an in-memory store with a synthetic scan, then times the viewer's two exports of it
// against hand-written loops over the same data. The store and its temporary folder are set up
// once, on the first call to Data(), and shared by the benchmarks. The plain loops call OpenPart,
// WriteAll and Finish in that order, so bytes go to a neighbouring file that takes the target's
// name at the end. Set-up and reading back stay outside the timed loops, and each byte rate is one
// file's size times the iterations.
constexpr uint32_t kPerLayer = 450'000;  // x 5 layers = 2,250,000 shown points

struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("kvd-bench-layer-exports-" + std::to_string(::getpid()));
    LayerStore store{kPerLayer + 1};

    Fixture()
    {
        fs::create_directories(folder);
        store.AllocatePoints();
        std::vector<ProcessedPoint> points(kPerLayer);
        for (int layer = 0; layer < kLayerCount; ++layer) {
            for (uint32_t i = 0; i < kPerLayer; ++i) {
                ProcessedPoint& p = points[i];
                // The points form 300 rows of 1,500: i % 1500 sweeps azimuth from -14 towards +14
                // degrees, i / 1500 steps elevation from -14 towards +5, and the last factor turns
                // degrees into radians. Point 750 of layer 0 gets azimuth 0, elevation -14 degrees
                // and r 2.75, so x is 0, y about 2.668 and z about -0.665.
                const float az = (-14.0f + 28.0f * static_cast<float>(i % 1500) / 1500.0f) * 0.0174533f;
                const float el = (-14.0f + 19.0f * static_cast<float>(i / 1500) / 300.0f) * 0.0174533f;
                const float r = 2.0f + static_cast<float>(layer) + 0.001f * static_cast<float>(i % 997);
                p.x = r * std::sin(az);
                p.y = r * std::cos(az) * std::cos(el);
                p.z = r * std::sin(el);
                p.amplitude = static_cast<float>(i % 875) + 0.25f;
                p.scanAngle = az;
                p.lineAngle = el;
                p.valid = 1;
            }
            store.Points(layer)->SetCount(0);
            // The buffer is overwritten for the next layer, so Append must have taken what it
            // needs by the time it returns.
            store.Points(layer)->Append(points);
            store.GetLayer(layer)->stored.Enabled = 1;
        }
    }
    ~Fixture()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the process.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

std::vector<char> Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream-buffer iterators take the bytes raw, where formatted extraction would skip whitespace
    // values. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int OpenPart(const fs::path& part)
{
    // O_TRUNC empties what an earlier iteration left. A failed open returns a negative descriptor,
    // which WriteAll and Finish both accept and pass over.
    return ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

void WriteAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (fd >= 0 && done < size) {
        // write may take fewer bytes than asked, so the next call resumes at done. A result of
        // zero or less ends the loop, which could otherwise spin forever.
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void Finish(int fd, const fs::path& part, const fs::path& path)
{
    // The sync comes before the rename so that the target's name does not point at data still
    // waiting to reach the disk. Its cost falls inside the timed loop.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    std::error_code ec;
    fs::rename(part, path, ec);
}

void BM_ExportLas(benchmark::State& state)
{
    const fs::path path = Data().folder / "shown.las";
    for (auto _ : state)
        benchmark::DoNotOptimize(ExportLas(Data().store, path).points);
    // Every iteration replaces the same file, so the size of the last one stands for them all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

void BM_PlainLasBytes(benchmark::State& state)
{
    const fs::path path = Data().folder / "shown.las";
    // One untimed export supplies the bytes, so this benchmark also works when it is filtered to
    // run alone.
    ExportLas(Data().store, path);
    const std::vector<char> bytes = Bytes(path);
    const fs::path target = Data().folder / "plain.las";
    const fs::path part = target.string() + ".part";
    for (auto _ : state) {
        const int fd = OpenPart(part);
        // Writes 64 KiB a time, with min trimming the last piece: 150,000 bytes would go out as
        // 65,536, 65,536 and 18,928.
        for (std::size_t at = 0; at < bytes.size(); at += 1 << 16)
            WriteAll(fd, bytes.data() + at, std::min<std::size_t>(1 << 16, bytes.size() - at));
        Finish(fd, part, target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_ExportXyz(benchmark::State& state)
{
    const fs::path path = Data().folder / "shown.xyz";
    for (auto _ : state)
        benchmark::DoNotOptimize(ExportXyz(Data().store, path).points);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}

// The same text formatted in a plain loop over the arrays, no locks or checks, written in 64 KiB
// pieces.
void BM_PlainXyzToChars(benchmark::State& state)
{
    const fs::path target = Data().folder / "plain.xyz";
    const fs::path part = target.string() + ".part";
    std::vector<char> chunk(1 << 16);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int fd = OpenPart(part);
        // Restarted each iteration, so after the loop it holds the size of one file, not a running
        // total.
        bytes = 0;
        char* at = chunk.data();
        char* const end = chunk.data() + chunk.size();
        for (int layer = 0; layer < kLayerCount; ++layer)
            for (const ProcessedPoint& p : Data().store.Points(layer)->Points()) {
                // Leaves room for a whole line before formatting, because the separators below are
                // stored without a bounds check. The fixture's lines stay under 40 characters,
                // well inside the 256 kept free.
                if (end - at < 256) {
                    WriteAll(fd, chunk.data(), static_cast<std::size_t>(at - chunk.data()));
                    bytes += static_cast<uint64_t>(at - chunk.data());
                    at = chunk.data();
                }
                at = std::to_chars(at, end, static_cast<double>(p.x), std::chars_format::fixed, 6).ptr;
                *at++ = ',';
                at = std::to_chars(at, end, static_cast<double>(p.y), std::chars_format::fixed, 6).ptr;
                *at++ = ',';
                at = std::to_chars(at, end, static_cast<double>(p.z), std::chars_format::fixed, 6).ptr;
                *at++ = ',';
                at = std::to_chars(at, end, static_cast<double>(p.amplitude), std::chars_format::fixed, 2).ptr;
                *at++ = '\n';
            }
        // Sends the tail that never reached the flush threshold; without it the file would lose
        // its last lines.
        WriteAll(fd, chunk.data(), static_cast<std::size_t>(at - chunk.data()));
        bytes += static_cast<uint64_t>(at - chunk.data());
        Finish(fd, part, target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

// Wall-clock time is used because waiting for the disk in fsync costs hardly any processor time
// and would vanish from a CPU-time rate.
BENCHMARK(BM_ExportLas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLasBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportXyz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainXyzToChars)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
