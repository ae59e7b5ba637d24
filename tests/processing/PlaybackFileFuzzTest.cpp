// Truncated, mutated and random files against the raw-recording readers: a refusal is fine, a
// crash, a read beyond the file or the caller's buffers (caught by the sanitizers) or an
// allocation sized by a header value is not.
#include "processing/PlaybackFile.h"

#include "processing/RawFileReader.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ValidRecording(const std::filesystem::path& path) {
    RawFileHeader h{};
    h.Scanner.PointsPerLine = 4;
    h.Scanner.Lines = 3;
    h.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
    h.Digitizer.NumSamples = 16;
    h.Digitizer.NumWaveforms = 4;
    h.Processing.RefractiveIndex = 1.34;
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, h));
    RawLineRecord r;
    r.Resize(writer.Layout());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer.WriteRecord(r));
    RawTrailer trailer;
    trailer.StartTemperature = 20.0f;
    trailer.EndTemperature = 21.0f;
    EXPECT_TRUE(writer.WriteTrailer(trailer));
    EXPECT_TRUE(writer.Close());
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What a user of the reader does with whatever it accepted: every line the header or the file
// names, in buffers sized from the layout (only where that size is sane for a test).
void Exercise(PlaybackFile& file) {
    RawTrailer trailer;
    EXPECT_TRUE(file.ReadTrailer(trailer));
    double seconds = 0.0;
    file.GetStartSeconds(seconds);
    const RawLineLayout& layout = file.Layout();
    if (layout.IsBowTie() || file.RecordSize() > (1u << 20)) {
        Bytes small(64);
        EXPECT_FALSE(file.ReadLines(0, 1, small) && file.RecordSize() > small.size());
        return;
    }
    std::vector<int16_t> samples(static_cast<std::size_t>(layout.Waveforms) * layout.Samples);
    std::vector<double> offsets(layout.Waveforms);
    std::vector<float> values(layout.Waveforms), angles(layout.Points);
    float lineAngle = 0.0f;
    TimeTag time;
    const uint64_t lines = std::max<uint64_t>(file.LineCount(), file.LinesInFile()) + 2;
    for (uint64_t i = 0; i < std::min<uint64_t>(lines, 64); ++i) {
        const bool read = file.ReadLine(static_cast<int32_t>(i), samples, offsets, values, angles, lineAngle, time);
        EXPECT_EQ(read, i < file.LinesInFile());
    }
    Bytes block(static_cast<std::size_t>(file.RecordSize()) * 2);
    EXPECT_EQ(file.ReadLines(0, 2, block), file.LinesInFile() >= 2);
}

TEST(PlaybackFileFuzzTest, TruncatedMutatedAndRandomFilesNeverBreakTheReader) {
    TempDir dir;
    const auto validPath = dir.Path() / "valid.raw";
    const Bytes valid = ValidRecording(validPath);
    const auto path = dir.Path() / "fuzz.raw";
    std::mt19937 rng(20261213u);
    int opened = 0;
    for (int i = 0; i < 1000; ++i) {
        Bytes input;
        switch (i % 4) {
            case 0:  // truncated anywhere
                input.assign(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(rng() % (valid.size() + 1)));
                break;
            case 1:  // header fields mutated (sizes, mode, version)
                input = valid;
                for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) {
                    const std::size_t at = rng() % 2 ? 18 + rng() % 40 : rng() % 542;
                    input[at] = static_cast<uint8_t>(rng());
                }
                if (rng() % 3 == 0) input[0] = 3, input[1] = 0;  // keep it a version-3 file more often
                break;
            case 2:  // any byte mutated, then maybe truncated
                input = valid;
                for (int k = 0; k < 8; ++k) input[rng() % input.size()] = static_cast<uint8_t>(rng());
                if (rng() % 2) input.resize(rng() % input.size());
                break;
            default:  // random bytes that begin like a version-3 recording
                input.resize(rng() % 2048);
                for (auto& b : input) b = static_cast<uint8_t>(rng());
                if (input.size() >= 2) input[0] = 3, input[1] = 0;
                break;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        PlaybackFile file;
        if (file.Open(path)) {
            ++opened;
            Exercise(file);
        } else {
            EXPECT_FALSE(file.Error().empty());
        }
        RawFileReader reader;
        if (reader.Open(path)) {
            RawLineRecord record;
            for (uint64_t r = 0; r < std::min<uint64_t>(reader.RecordCount() + 1, 8); ++r) reader.ReadRecord(r, record);
        }
    }
    EXPECT_GT(opened, 100);  // the mutations reach past the header checks
}

}  // namespace
