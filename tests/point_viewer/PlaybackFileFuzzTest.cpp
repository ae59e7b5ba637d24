// Truncated, mutated and random raw headers against the viewer's reader: a refusal with a
// message is fine; a crash, a read beyond the file, the caller's buffers or the reader's own
// 1500-entry arrays (caught by the sanitizers), or an accepted header beyond the viewer's
// limits is not.
#include "point_viewer/files/PlaybackFile.h"

#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

namespace pollenar {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ValidRecording(const std::filesystem::path& path, uint8_t mode)
{
    RawFileHeader h{};
    h.Scanner.PointsPerLine = 4;
    h.Scanner.Lines = 3;
    h.Scanner.ScanMode = mode;
    h.Digitizer.NumSamples = 16;
    h.Digitizer.NumWaveforms = 4;
    h.Processing.RefractiveIndex = 1.34;
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, h));
    RawLineRecord r;
    r.Resize(writer.Layout());
    for (std::size_t i = 0; i < r.Samples.size(); ++i)
        r.Samples[i] = int16_t(i);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(writer.WriteRecord(r));
    EXPECT_TRUE(writer.WriteTrailer(RawTrailer{}));
    EXPECT_TRUE(writer.Close());
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What the engines and the diagnostics do with whatever the reader accepted, in buffers sized
// from the layout.
void Exercise(PlaybackFile& file)
{
    const RawLineLayout& layout = file.Layout();
    EXPECT_LE(layout.Points, PlaybackFile::kMaxLineEntries);
    EXPECT_LE(layout.Waveforms, PlaybackFile::kMaxLineEntries);
    EXPECT_LE(uint64_t{layout.Waveforms} * layout.Samples, PlaybackFile::kMaxSamplesPerLine);
    EXPECT_LE(file.LineRecordSize(), PlaybackFile::MaxLineRecordSize());
    const std::size_t w = layout.Waveforms, n = layout.Points, s = layout.Samples;
    std::vector<int16_t> samples(w * s), one(s);
    std::vector<double> offsets(w);
    std::vector<float> values(w), floats(n);
    Bytes record(file.LineRecordSize());
    float angle = 0.0f, value = 0.0f;
    double offset = 0.0;
    TimeTag time;
    const uint64_t lines = std::min<uint64_t>(file.LinesInFile() + 2, 16);
    for (uint32_t i = 0; i < lines; ++i) {
        const bool inside = i < file.LinesInFile();
        const bool general = !layout.IsBowTie();
        EXPECT_EQ(file.ReadLineRecord(i, samples, offsets, values, floats, angle, time), inside && general);
        EXPECT_EQ(file.ReadLineRecords(i, 1, record), inside);
        if (inside) {
            EXPECT_EQ(file.SplitLineRecord(record, samples, offsets, values, floats, angle, time), general);
        }
        EXPECT_EQ(file.ReadLineFloats(i, floats, angle), inside && general);
        for (uint32_t k : {0u, uint32_t(w ? w - 1 : 0), uint32_t(w)})
            EXPECT_EQ(file.ReadWaveform(k, i, one, offset, value, angle), inside && general && k < w);
    }
}

TEST(ViewerPlaybackFileFuzzTest, TruncatedMutatedAndRandomHeadersNeverBreakTheReader)
{
    TempDir dir;
    const Bytes valid[] = {ValidRecording(dir.Path() / "m0.raw", SCAN_MODE_STABLE_RASTER),
                           ValidRecording(dir.Path() / "m3.raw", SCAN_MODE_MOVING_RASTER),
                           ValidRecording(dir.Path() / "m4.raw", SCAN_MODE_BOW_TIE)};
    const auto path = dir.Path() / "fuzz.raw";
    std::mt19937 rng(20261214u);
    int opened = 0;
    for (int i = 0; i < 1200; ++i) {
        const Bytes& base = valid[rng() % 3];
        Bytes input;
        switch (i % 4) {
            case 0:  // truncated anywhere
                input.assign(base.begin(), base.begin() + std::ptrdiff_t(rng() % (base.size() + 1)));
                break;
            case 1:  // sizes and mode mutated: scanner (18..44) and digitizer (45..83) blocks
                input = base;
                for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k)
                    input[18 + rng() % 66] = uint8_t(rng());
                if (rng() % 2)
                    input[42] = uint8_t(rng() % 5);  // a known scan mode more often
                if (rng() % 3 == 0)
                    input.resize(542 + rng() % (input.size() - 541));
                break;
            case 2:  // any byte of header and records mutated, then maybe truncated
                input = base;
                for (int k = 0; k < 8; ++k)
                    input[rng() % input.size()] = uint8_t(rng());
                if (rng() % 2)
                    input.resize(rng() % input.size());
                break;
            default:  // random bytes that begin like a version-3 recording
                input.resize(rng() % 4096);
                for (auto& b : input)
                    b = uint8_t(rng());
                if (input.size() >= 2)
                    input[0] = 3, input[1] = 0;
                break;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
        RecordingSink messages;
        PlaybackFile file(&messages);
        if (file.Open(path)) {
            ++opened;
            Exercise(file);
        } else {
            EXPECT_EQ(messages.Texts().size(), 1u) << "one message per refused file";
            EXPECT_FALSE(file.IsOpen());
        }
    }
    EXPECT_GT(opened, 100);  // the mutations reach past the header checks
}

}  // namespace
}  // namespace pollenar
