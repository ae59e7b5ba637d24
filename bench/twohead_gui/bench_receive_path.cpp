// Ysolde's receive path at full capacity (2500 LOS, 5 returns): unpacking with the two-mirror
// conversion and archiving each line, per line, against the line rate both simulated heads
// deliver; and the .raa writer against a plain fwrite of the same record bytes. One run, side
// by side:
//   bench_receive_path --benchmark_counters_tabular=true
// The receive line reports `x_line_rate`: lines per second over the line rate of both simulated
// heads at 2500 LOS, taken from the simulator's shot rate (SimHeadSettings: 5,000 shots a second
// unless KVD_NX_SHOT_RATE sets it, as for the heads; 2 lines a second a head by default); it must
// stay at 10 or more. `line_rate` shows the rate it was measured against.
// The write pair reports bytes per second; the archive must reach 80 % of the plain write.
#include "protocol/NXPacket.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/TempDir.h"
#include "twohead_gui/DataComm.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_controller/SimulatedTwoHead.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <cstring>
#include <filesystem>

namespace {

constexpr uint16_t kLos = 2500;
constexpr uint8_t kPoints = 5;
constexpr double kHeads = 2.0;

// Lines a second of both simulated heads at kLos lines of sight, from the simulator's shot
// rate; 0 when its setting is refused (the reason in `error`).
double BothHeadsLineRate(std::string& error)
{
    SimHeadSettings sim;
    if (!SimHeadSettings::FromEnvironment(sim, &error))
        return 0.0;
    return kHeads * sim.shotRate / kLos;
}
// Both writers write the same amount (about 69 MB, a minute of both heads at full capacity)
// into a memory file system when there is one (/dev/shm, or $KVD_BENCH_DIR): the disk's
// write-back on a shared machine would otherwise decide the figures, not the writers.
constexpr int64_t kWriteLines = 500;

std::filesystem::path WriteFolder()
{
    if (const char* dir = std::getenv("KVD_BENCH_DIR"))
        return dir;
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
}

// A fresh folder under WriteFolder(), removed afterwards.
struct WriteDir {
    std::filesystem::path path;
    WriteDir() : path(WriteFolder() / ("kvd_bench_raa_" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~WriteDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

ArchiveSettings Settings(const std::filesystem::path& folder)
{
    ArchiveSettings s;
    s.dataFolder = folder;
    s.fileLengthSeconds = 600;
    s.minFreeBytes = 0;
    return s;
}

// Three full lines, as a head packs them (three fit below 400,000 bytes).
std::vector<uint8_t> PacketData(int second)
{
    std::vector<TimeTag> times;
    for (int k = 0; k < 3; ++k)
        times.push_back(WireTime(2026, 1, 31, 12, 0, static_cast<uint8_t>(second % 60), static_cast<uint16_t>(k * 300)));
    auto packet = LaserDataPacket(1, kLos, kPoints, times);
    return {packet.begin() + NXPacketHeader::kSize, packet.end()};
}

void BM_ReceivePathPerLine(benchmark::State& state)
{
    std::string error;
    const double lineRate = BothHeadsLineRate(error);
    if (lineRate <= 0.0) {
        state.SkipWithError(error.c_str());
        return;
    }
    TempDir dir;
    RaaArchive archive(nullptr, nullptr);
    archive.SetSettings(Settings(dir.Path()));
    archive.SetArchiving(true);
    DataComm data(nullptr, 1, 2001, &archive, nullptr);
    const auto bytes = PacketData(0);
    const NXLaserDataHeader header =
        NXLaserDataHeader::Read(std::span<const uint8_t, NXLaserDataHeader::kSize>(bytes.data(), NXLaserDataHeader::kSize));
    int64_t lines = 0;
    for (auto _ : state) {
        data.ProcessLines(bytes, header);
        lines += header.lines;
    }
    archive.CloseArchive(true);
    state.SetItemsProcessed(lines);
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(lines) / lineRate, benchmark::Counter::kIsRate);
    state.counters["line_rate"] = lineRate;
}
BENCHMARK(BM_ReceivePathPerLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The record of one converted full line, as the archive writes it.
struct OneLine {
    ScanLineRecord record;
    std::vector<uint8_t> recordBytes;
    OneLine()
    {
        const NXLaserDataHeader h = DataHeaderFor(kLos, kPoints, 1);
        record.SetDimensions(kLos, kPoints, h.elevationFixedDeg, h.azScalePositive, h.azScaleNegative,
                             h.refractiveIndex);
        record.Unpack(PackedLine(kLos, kPoints, WireTime(2026, 1, 31, 12, 0, 0)));
        AppendRaaRecord(recordBytes, 1, record);
    }
};

void BM_RaaWrite(benchmark::State& state)
{
    WriteDir dir;
    OneLine line;
    RaaArchive archive(nullptr, nullptr);
    archive.SetSettings(Settings(dir.path));
    archive.SetArchiving(true);
    for (auto _ : state)
        archive.ArchiveLine(1, line.record);
    archive.CloseArchive(true);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.recordBytes.size()));
}
BENCHMARK(BM_RaaWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kWriteLines)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlainWriteOfTheSameBytes(benchmark::State& state)
{
    WriteDir dir;
    OneLine line;
    std::vector<char> buffer(1 << 20);
    std::FILE* file = std::fopen((dir.path / "plain.bin").c_str(), "wb+");
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::fwrite(line.recordBytes.data(), 1, line.recordBytes.size(), file));
    std::fclose(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.recordBytes.size()));
}
BENCHMARK(BM_PlainWriteOfTheSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kWriteLines)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
