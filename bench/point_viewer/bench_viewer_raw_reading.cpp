// Reading a full-size recording through the viewer's reader, line by line as its engines do,
// next to a plain sequential read of the same file in chunks of one line record: how much of
// the file system's speed the reader keeps (the aim is at least 80%).
//
// The recording (1500 lines, n = W = 500, S = 600: 608,022-byte records, 0.9 GB) is written to
// a temporary folder when the first benchmark starts and removed when the program ends.
// KVD_BENCH_RAW_LINES sets a smaller line count where the temporary folder lacks the room.
#include "point_viewer/files/PlaybackFile.h"

#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

// Both the recording's header and the plain read's chunk size are computed from these two values,
// so the two benchmarks stay comparable when they change.
constexpr uint16_t kPoints = 500;
constexpr uint16_t kSamples = 600;

// The count falls back to 1500 when the variable is unset, does not start with a number or exceeds
// 65535, because from_chars leaves its target untouched on failure. Trailing text is ignored, so
// "200x" gives 200.
uint16_t LineCount()
{
    const char* text = std::getenv("KVD_BENCH_RAW_LINES");
    uint16_t lines = 1500;
    if (text)
        std::from_chars(text, text + std::strlen(text), lines);
    return lines;
}

// Owns the temporary folder for its whole lifetime. The process id in the folder name keeps
// simultaneous runs from overwriting or removing each other's file.
class Recording {
public:
    Recording()
    {
        // The error_code overloads keep file system failures from throwing here. A folder that
        // could not be made shows up later as a failed Open, and so as Ok() being false.
        std::error_code ec;
        folder_ = std::filesystem::temp_directory_path(ec) / ("kvd_bench_raw_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_, ec);
        path_ = folder_ / "bench.raw";
        RawFileHeader h{};
        h.Scanner.PointsPerLine = kPoints;
        h.Scanner.RecordMultiplier = 1;
        h.Scanner.Lines = LineCount();
        h.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
        h.Digitizer.NumSamples = kSamples;
        h.Digitizer.NumWaveforms = kPoints;
        h.Processing.RefractiveIndex = 1.34;
        RawFileWriter writer;
        ok_ = writer.Open(path_, h);
        RawLineRecord r;
        r.Resize(writer.Layout());
        // A repeating ramp from 0 to 1023. The samples are filled once and reused for each line,
        // so only the line angle differs between records.
        for (std::size_t i = 0; i < r.Samples.size(); ++i)
            r.Samples[i] = int16_t(i % 1024);
        // The first failed write ends the loop, and ok_ then also short-circuits the trailer and
        // the close.
        for (uint32_t line = 0; ok_ && line < h.Scanner.Lines; ++line) {
            r.LineAngle = float(line);
            ok_ = writer.WriteRecord(r);
        }
        ok_ = ok_ && writer.WriteTrailer(RawTrailer{}) && writer.Close();
        bytes_ = std::filesystem::file_size(path_, ec);
    }
    ~Recording()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    bool Ok() const { return ok_; }
    const std::filesystem::path& Path() const { return path_; }
    uint64_t Bytes() const { return bytes_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
    uint64_t bytes_ = 0;
    bool ok_ = false;
};

// The static is built on the first call, which both benchmarks make before their timed loop, so
// writing the file is not measured.
const Recording& TheRecording()
{
    static const Recording recording;
    return recording;
}

void BM_ViewerReadLineRecord(benchmark::State& state)
{
    const Recording& rec = TheRecording();
    if (!rec.Ok()) {
        state.SkipWithError("the recording could not be written");
        return;
    }
    pollenar::PlaybackFile file;
    if (!file.Open(rec.Path())) {
        state.SkipWithError(file.Error().c_str());
        return;
    }
    const RawLineLayout& layout = file.Layout();
    // Opening the file and allocating the buffers happen once, outside the timing, so the loop
    // measures line reads alone.
    std::vector<int16_t> samples(std::size_t{layout.Waveforms} * layout.Samples);
    std::vector<double> offsets(layout.Waveforms);
    std::vector<float> values(layout.Waveforms), floats(layout.Points);
    float angle = 0.0f;
    TimeTag time;
    const auto lines = static_cast<uint32_t>(file.LinesInFile());
    for (auto _ : state) {
        for (uint32_t i = 0; i < lines; ++i) {
            if (!file.ReadLineRecord(i, samples, offsets, values, floats, angle, time)) {
                state.SkipWithError("a line could not be read");
                return;
            }
            benchmark::DoNotOptimize(samples.data());
        }
    }
    // Counts line records only, whereas the plain read counts each byte of the file.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(lines * file.LineRecordSize()));
    state.counters["lines"] = lines;
}

void BM_PlainSequentialRead(benchmark::State& state)
{
    const Recording& rec = TheRecording();
    if (!rec.Ok()) {
        state.SkipWithError("the recording could not be written");
        return;
    }
    // With 500 points and 600 samples: 22 + 2,000 + 6,000 + 600,000 = 608,022 bytes. This must
    // follow the record layout for the chunks to match the reader's request size.
    const uint64_t record = 22 + 4 * kPoints + 12 * kPoints + 2 * uint64_t{kPoints} * kSamples;
    std::vector<uint8_t> buffer(record);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // Opening and closing are part of each timed pass, and a fresh handle starts again at the
        // beginning of the file.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(rec.Path().c_str(), "rb"), &std::fclose);
        if (!f) {
            state.SkipWithError("the recording could not be opened");
            return;
        }
        // Reset per pass because the total is multiplied by the iterations below; without it,
        // three passes would be reported as nine.
        bytes = 0;
        std::size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0) {
            bytes += got;
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace

// Real time makes the rates include waiting for the disk, which uses no CPU time.
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewerReadLineRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
