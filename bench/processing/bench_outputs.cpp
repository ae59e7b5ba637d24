// Point outputs and the clutter filter, on one core. Run from the release preset.
//
// The LAS and KLR format classes writing and reading one file of a million points, each against
// a plain sequential write or read of the same number of bytes into or from one file in the same
// run. Both sides do the same file work: a writer's output is synced to the disk before it is
// renamed into place, so the plain write is synced too; the plain read takes the file in one
// pass into one buffer. Goal: each format at least half the plain side's bytes per second.
// Also measured, for the record: the processing program's _s/_u pair of LAS files (two files,
// two syncs) and the engines' LAS job, which widens every record into a 76-byte processed point.
//
// The clutter filter (FillBins and the three passes) on a scan of about 1 million and of 11.25
// million points, in points per second. Goal: linear in the points (the same points per second).
#include "processing/ClutterFilter.h"
#include "processing/KlrFormat.h"
#include "processing/KlrReader.h"
#include "processing/LasFile.h"
#include "processing/LasReader.h"
#include "processing/PointFileFormats.h"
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

uint64_t ValidPoints(const PtArray& scan)
{
    uint64_t n = 0;
    for (const ProcessedPoint& p : scan.Points())
        n += p.valid ? 1 : 0;
    return n;
}

// Bytes of the one LAS or KLR file of every valid point of the scan.
uint64_t LasFileBytes(const PtArray& scan) { return kLasPointOffset + 20ull * ValidPoints(scan); }
uint64_t KlrFileBytes(const PtArray& scan)
{
    return sizeof(KlrFileHeader) + sizeof(KlrLineHeader) * scan.LineCount() + sizeof(KlrPoint) * ValidPoints(scan);
}

// A plain sequential write of `bytes` bytes into one file, synced as the writers' files are.
void PlainWrite(benchmark::State& state, uint64_t size)
{
    BenchDir dir;
    const std::vector<char> bytes(size, 'x');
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
    state.SetItemsProcessed(state.iterations() * LasScan().Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A plain sequential read of the file in one pass into one buffer.
void PlainRead(benchmark::State& state, const fs::path& file)
{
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
    state.SetItemsProcessed(state.iterations() * LasScan().Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One point file of every valid point through its format class, as the output adapter drives it.
void WriteOneFile(benchmark::State& state, const char* name, uint64_t bytes)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    const RawFileHeader header{};
    const fs::path path = dir.path / name;
    for (auto _ : state) {
        const std::unique_ptr<PointFileSink> file = MakePointFileSink(path, kProcessingPointScale, header);
        if (!file || !file->Open(path) || !file->WriteArray(scan.Points(), PointSelection::Valid) || !file->Commit())
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * scan.Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LasWrite(benchmark::State& state) { WriteOneFile(state, "scan.las", LasFileBytes(LasScan())); }
BENCHMARK(BM_LasWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteLasBytes(benchmark::State& state) { PlainWrite(state, LasFileBytes(LasScan())); }
BENCHMARK(BM_PlainWriteLasBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KlrWrite(benchmark::State& state) { WriteOneFile(state, "scan.KLR", KlrFileBytes(LasScan())); }
BENCHMARK(BM_KlrWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWriteKlrBytes(benchmark::State& state) { PlainWrite(state, KlrFileBytes(LasScan())); }
BENCHMARK(BM_PlainWriteKlrBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processing program's pair of LAS files (_s and _u: two files, two syncs) through
// LasFile::WriteLasFiles, against one plain file of the same bytes.
void BM_LasWriteSplitPair(benchmark::State& state)
{
    BenchDir dir;
    PtArray& scan = LasScan();
    LasFile las;
    for (auto _ : state) {
        if (!las.WriteLasFiles(dir.path / "in/scan.raw", scan, 3, dir.path / "in", dir.path / "out"))
            state.SkipWithError("LAS write failed");
    }
    state.SetItemsProcessed(state.iterations() * scan.Count());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (LasFileBytes(scan) + kLasPointOffset)));
}
BENCHMARK(BM_LasWriteSplitPair)->Unit(benchmark::kMillisecond)->UseRealTime();

// The files the read benchmarks read: every valid point of the scan, written once.
struct ReadFiles {
    BenchDir dir;
    fs::path las = dir.path / "scan.las";
    fs::path klr = dir.path / "scan.KLR";
    ReadFiles()
    {
        const RawFileHeader header{};
        for (const fs::path& path : {las, klr}) {
            const std::unique_ptr<PointFileSink> file = MakePointFileSink(path, kProcessingPointScale, header);
            if (!file->Open(path) || !file->WriteArray(LasScan().Points(), PointSelection::Valid) || !file->Commit())
                std::abort();
        }
    }
};

const ReadFiles& Files()
{
    static const ReadFiles files;
    return files;
}

// The LAS format's reader: the header honoured, spans of compact records as stored.
void BM_LasRead(benchmark::State& state)
{
    const fs::path& file = Files().las;
    std::vector<LasRecord> span(4096);
    uint64_t count = 0;
    for (auto _ : state) {
        LasReader reader;
        if (!reader.Open(file))
            state.SkipWithError("open failed");
        count = 0;
        while (const std::size_t n = reader.ReadRecords(span)) {
            count += n;
            benchmark::DoNotOptimize(span[n - 1].X);
        }
        if (!reader.Finished())
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_LasRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reader unpacking every record (coordinates in metres as doubles).
void BM_LasReadUnpacked(benchmark::State& state)
{
    const fs::path& file = Files().las;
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
BENCHMARK(BM_LasReadUnpacked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadLasBytes(benchmark::State& state) { PlainRead(state, Files().las); }
BENCHMARK(BM_PlainReadLasBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The KLR format's reader: line blocks checked, spans of unpacked points.
void BM_KlrRead(benchmark::State& state)
{
    const fs::path& file = Files().klr;
    std::vector<KlrRecord> span(4096);
    uint64_t count = 0;
    for (auto _ : state) {
        KlrReader reader;
        if (!reader.Open(file))
            state.SkipWithError("open failed");
        count = 0;
        while (const std::size_t n = reader.Read(span)) {
            count += n;
            benchmark::DoNotOptimize(span[n - 1].range);
        }
        if (!reader.Finished())
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_KlrRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadKlrBytes(benchmark::State& state) { PlainRead(state, Files().klr); }
BENCHMARK(BM_PlainReadKlrBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engines' LAS job: blocks of 1,024 records widened into 76-byte processed points.
void BM_LasLoadIntoProcessedPoints(benchmark::State& state)
{
    const fs::path& file = Files().las;
    PtArray target;
    target.Build(LasScan().Count());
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
BENCHMARK(BM_LasLoadIntoProcessedPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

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
