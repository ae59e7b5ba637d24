// Point outputs and the clutter filter, on one core. Run from the release preset.
//
// LAS write and read in points per second (items_per_second), each against a plain sequential
// file write or read of the same bytes in the same run. Both sides do the same file work: the
// writer's output is synced to the disk before it is renamed into place, so the plain write is
// synced too; the plain read takes the file in one pass into one buffer. Goal: LAS at least half
// the plain copy's points per second. BM_LasRead widens every record into a processed point (the
// engines' LAS job); BM_LasReaderRead is the header-honouring reader's spans.
//
// The clutter filter (FillBins and the three passes) on a scan of about 1 million and of 11.25
// million points, in points per second. Goal: linear in the points (the same points per second).
#include "processing/ClutterFilter.h"
#include "processing/LasFile.h"
#include "processing/LasReader.h"
#include "processing/PtArray.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr float kPi = 3.14159265f;

// A raster scan of `lines` x `pulses` pulses with `returns` returns each: the first on a wall
// about 9 m away, the others scattered in the water column (clutter). Angles in degrees.
std::unique_ptr<PtArray> MakeScan(int lines, int pulses, int returns, unsigned seed = 11)
{
    auto array = std::make_unique<PtArray>();
    if (!array->Build(static_cast<uint32_t>(lines) * pulses * returns))
        std::abort();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> water(1.0f, 8.0f), noise(-0.002f, 0.002f);
    for (int l = 0; l < lines; ++l) {
        const float el = -15.0f + 30.0f * static_cast<float>(l) / static_cast<float>(std::max(1, lines - 1));
        uint32_t ordinal = 0;
        for (int p = 0; p < pulses; ++p) {
            const float az = -20.0f + 40.0f * static_cast<float>(p) / static_cast<float>(std::max(1, pulses - 1));
            const float a = az * kPi / 180.0f, e = el * kPi / 180.0f;
            for (int r = 0; r < returns; ++r) {
                const float range = r == 0 ? 9.0f + 0.5f * std::sin(3.0f * a) + noise(rng) : water(rng);
                ProcessedPoint q;
                q.scanAz = az;
                q.scanEl = el;
                q.x = range * std::sin(a);
                q.y = range * std::cos(a) * std::cos(e);
                q.z = range * std::sin(e);
                q.range = range;
                q.intensity = r == 0 ? 400.0f + 10.0f * static_cast<float>(p % 50) : 30.0f;
                q.strength = q.intensity;
                q.saturated = (r == 0 && p % 97 == 0) ? 1 : 0;
                q.valid = 1;
                q.lineNum = static_cast<uint16_t>(l);
                q.index = ordinal++;
                array->Append(q);
            }
        }
    }
    array->SetLineCount(static_cast<uint32_t>(lines));
    return array;
}

struct BenchDir {
    fs::path path;
    BenchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kvd-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~BenchDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One million points: 1,000 lines of 1,000 pulses, one return each.
PtArray& LasScan()
{
    static std::unique_ptr<PtArray> scan = MakeScan(1000, 1000, 1);
    return *scan;
}

uint64_t LasBytes(const PtArray& scan)
{
    uint64_t s = 0, u = 0;
    for (const ProcessedPoint& p : scan.Points())
        if (p.valid)
            ++(p.saturated ? s : u);
    return 2ull * kLasPointOffset + 20ull * (s + u);
}

void BM_LasWrite(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    LasFile las;
    for (auto _ : state) {
        if (!las.WriteLasFiles(dir.path / "in/scan.raw", scan, 3, dir.path / "in", dir.path / "out"))
            state.SkipWithError("LAS write failed");
    }
    state.SetItemsProcessed(state.iterations() * scan.Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LasBytes(scan)));
}
BENCHMARK(BM_LasWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteSameBytes(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    const std::vector<char> bytes(LasBytes(scan), 'x');
    const std::string path = (dir.path / "plain.bin").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (done != bytes.size() || ::fsync(fd) != 0)
            state.SkipWithError("plain write failed");
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * scan.Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the unsaturated file as an engine does: blocks of 1,024 records into a point array.
void BM_LasRead(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    LasFile writer;
    if (!writer.WriteLasFiles(dir.path / "in/scan.raw", scan, 2, dir.path / "in", dir.path / "out"))
        std::abort();
    const fs::path file = dir.path / "out/scan_u.las";
    PtArray target;
    target.Build(scan.Count());
    uint32_t count = 0;
    for (auto _ : state) {
        LasFile las;
        if (!las.OpenRead(file))
            state.SkipWithError("open failed");
        count = las.CountRecords();
        target.SetCount(count);
        for (uint32_t first = 0; first < count; first += kLasReadBlock)
            if (!las.ReadRecords(target.Points().subspan(first), first, count - first))
                state.SkipWithError("read failed");
        benchmark::DoNotOptimize(target[count - 1].range);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_LasRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The header-honouring reader the viewers take: spans of unpacked points, no widening into the
// 76-byte processed point.
void BM_LasReaderRead(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    LasFile writer;
    if (!writer.WriteLasFiles(dir.path / "in/scan.raw", scan, 2, dir.path / "in", dir.path / "out"))
        std::abort();
    const fs::path file = dir.path / "out/scan_u.las";
    std::vector<LasPoint> span(4096);
    uint64_t count = 0;
    for (auto _ : state) {
        LasReader reader;
        if (!reader.Open(file))
            state.SkipWithError("open failed");
        count = 0;
        while (const std::size_t n = reader.Read(span)) {
            count += n;
            benchmark::DoNotOptimize(span[n - 1].x);
        }
        if (!reader.Finished())
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_LasReaderRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadSameBytes(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    LasFile writer;
    if (!writer.WriteLasFiles(dir.path / "in/scan.raw", scan, 2, dir.path / "in", dir.path / "out"))
        std::abort();
    const std::string file = (dir.path / "out/scan_u.las").string();
    const size_t size = fs::file_size(file);
    std::vector<char> buffer(size);
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, buffer.data() + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (done != size)
            state.SkipWithError("plain read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>((size - kLasPointOffset) / kLasRecordSize));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainReadSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scan of lines x pulses x 5 returns: 447 x 447 x 5 = 999,045, 775 x 775 x 5 = 3,003,125 and
// 1,500 x 1,500 x 5 =
// 11,250,000 points (the main array's capacity).
void BM_ClutterFilter(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    std::unique_ptr<PtArray> scan = MakeScan(side, side, 5);
    ClutterFilter filter;
    if (!filter.Init(*scan))
        std::abort();
    filter.SetDistance(0.05);
    uint32_t dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (ProcessedPoint& p : scan->Points())
            p.valid = 1;
        state.ResumeTiming();
        dropped = filter.Run();
    }
    state.SetItemsProcessed(state.iterations() * scan->Count());
    state.counters["points"] = scan->Count();
    state.counters["dropped"] = dropped;
}
BENCHMARK(BM_ClutterFilter)->Arg(447)->Arg(775)->Arg(1500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
