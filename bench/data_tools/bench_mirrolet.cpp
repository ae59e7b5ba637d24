// Mirrolet's conversion of a .raa archive into CSV, in records a second, against the same
// numbers formatted with std::to_chars and written in a plain loop (no archive read, no
// points computed). One run, side by side:
//   bench_mirrolet --benchmark_counters_tabular=true
// The conversion must reach at least 50 % of the plain loop's records a second.
#include "data_tools/RaaToCsv.h"
#include "tests/twohead_gui/RaaTestFiles.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/RaaFormat.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kLos = 500;
constexpr uint8_t kPoints = 3;
constexpr int kRecords = 40;

// Written into a memory file system when there is one (/dev/shm, or $KVD_BENCH_DIR), so the
// disk's write-back on a shared machine does not decide the figures.
fs::path WriteFolder()
{
    if (const char* dir = std::getenv("KVD_BENCH_DIR"))
        return dir;
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

struct BenchFiles {
    fs::path folder = WriteFolder() / ("kvd_bench_mirrolet_" + std::to_string(::getpid()));
    fs::path raa = folder / "20260314_092653.raa";

    BenchFiles()
    {
        fs::create_directories(folder);
        std::vector<uint8_t> bytes(raa::kHeaderSize);
        raa::Header h;
        h.azimuthStart = -7.5f;
        h.azimuthEnd = 7.5f;
        h.linesOfSight = kLos;
        h.pointsPerLos = kPoints;
        h.Write(std::span<uint8_t, raa::kHeaderSize>(bytes.data(), raa::kHeaderSize));
        ScanLineRecord record;
        for (int i = 0; i < kRecords; ++i) {
            FillLine(record, kLos, kPoints, WireTime(2026, 3, 14, 9, 26, static_cast<uint8_t>(i / 10), static_cast<uint16_t>(i * 100 % 1000)));
            AppendRaaRecord(bytes, 1 + i % 2, record);
        }
        std::ofstream(raa, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    ~BenchFiles()
    {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void BM_MirroletConversion(benchmark::State& state)
{
    BenchFiles files;
    mirrolet::RotationBoxes boxes;
    boxes.SetText(0, "10");
    boxes.SetText(1, "-5");
    boxes.SetText(2, "2.5");
    boxes.SetText(3, "30");
    const fs::path csv = mirrolet::CsvPathFor(files.raa);
    for (auto _ : state) {
        const auto result = mirrolet::ConvertRaa(files.raa, csv, boxes, {});
        if (!result.ok)
            state.SkipWithError(result.message.c_str());
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
    state.counters["csv_bytes"] = static_cast<double>(fs::file_size(csv));
}

// The same numbers per row (five LOS values on a LOS's first row, range, intensity, width and
// six coordinates), formatted with std::to_chars at the same precisions and written record by
// record.
void BM_PlainToCharsLoop(benchmark::State& state)
{
    BenchFiles files;
    const SecondReader reader(files.raa);
    struct Row {
        float los[5];
        float range;
        uint16_t intensity;
        uint8_t width;
        float points[6];
    };
    std::vector<std::vector<Row>> records;
    const mirrolet::HeadToGlobal toGlobal(1, {10, -5});
    for (const auto& rec : reader.records) {
        std::vector<Row> rows;
        for (const auto& l : rec.lines)
            for (int p = 0; p < kPoints; ++p) {
                const mirrolet::Point local = mirrolet::LocalPoint(l.az, l.el, l.azOffset, l.elOffset, l.ranges[p]);
                const mirrolet::Point global = toGlobal(local);
                rows.push_back({{l.az, l.el, l.azOffset, l.elOffset, l.timeOffset},
                                l.ranges[p],
                                l.intensities[p],
                                l.widths[p],
                                {local.x, local.y, local.z, global.x, global.y, global.z}});
            }
        records.push_back(std::move(rows));
    }
    const fs::path path = files.folder / "plain.csv";
    std::string out;
    char buffer[64];
    auto fixed = [&](double v, int decimals) {
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals).ptr);
    };
    auto integer = [&](int v) { out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr); };
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        for (const auto& rows : records) {
            out.clear();
            for (size_t r = 0; r < rows.size(); ++r) {
                const Row& row = rows[r];
                if (r % kPoints == 0) {
                    for (int k = 0; k < 4; ++k) {
                        fixed(row.los[k], 5);
                        out += ", ";
                    }
                    fixed(row.los[4], 6);
                    out += ',';
                } else {
                    out += " ,  ,  ,  ,  , ";
                }
                fixed(row.range, 5);
                out += ", ";
                integer(row.intensity);
                out += ", ";
                integer(row.width);
                for (const float v : row.points) {
                    out += ", ";
                    fixed(v, 5);
                }
                out += '\n';
            }
            std::fwrite(out.data(), 1, out.size(), f);
        }
        std::fclose(f);
    }
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MirroletConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainToCharsLoop)->Unit(benchmark::kMillisecond);
