// The digest of every byte of a recording: taken piece by piece as the engines read its lines, in
// any order and split between them, it is the one a single read of the whole file gives; a byte
// changed anywhere changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/PlaybackFile.h"
#include "processing/RecordingDigest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

bool WriteRecording(const fs::path& path)
{
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 24;
    options.lines = 9;
    return devices::SyntheticRecording(world, options).Write(path);
}

// The lines `lines` of the recording read as an engine reads them, each through ReadLine or, in
// runs, ReadLines, with the digest noting them.
void ReadAsEngines(const fs::path& path, RecordingDigest& digest, std::vector<int32_t> lines, bool runs)
{
    PlaybackFile file;
    ASSERT_TRUE(file.Open(path));
    file.SetDigest(&digest);
    const RawLineLayout& layout = file.Layout();
    std::vector<int16_t> samples(layout.Waveforms * layout.Samples);
    std::vector<double> offsets(layout.Waveforms);
    std::vector<float> values(layout.Waveforms), angles(layout.Points);
    std::vector<uint8_t> bytes(2 * file.RecordSize());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (runs && i + 1 < lines.size() && lines[i + 1] == lines[i] + 1) {
            ASSERT_TRUE(file.ReadLines(lines[i], 2, bytes));
            ++i;
            continue;
        }
        float lineAngle = 0;
        TimeTag time;
        ASSERT_TRUE(file.ReadLine(lines[i], samples, offsets, values, angles, lineAngle, time));
    }
}

}  // namespace

TEST(RecordingDigest, TheEnginesPiecesGiveTheWholeFilesDigest)
{
    TempDir dir;
    const fs::path path = dir.Path() / "scan.raw";
    ASSERT_TRUE(WriteRecording(path));
    const std::string whole = RecordingDigest::OfFile(path);
    ASSERT_EQ(whole.size(), 32u);

    PlaybackFile probe;
    ASSERT_TRUE(probe.Open(path));
    const uint64_t records = probe.LinesInFile();
    ASSERT_GE(records, 9u);
    struct Case {
        const char* what;
        std::vector<int32_t> lines;
        bool runs;
    } cases[] = {
        {"every line in order", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"in runs of two", {0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {"out of order, some twice", {8, 3, 0, 5, 5, 1, 7, 2, 6, 4, 0}, false},
        {"some never read: read at the end", {7, 1, 4}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDigest digest;
        digest.Begin(probe.FileLength(), probe.DataStart(), records, probe.RecordSize());
        ReadAsEngines(path, digest, c.lines, c.runs);
        std::vector<int32_t> distinct = c.lines;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(digest.Noted(), distinct.size()) << "a line read was not noted";
        EXPECT_EQ(digest.Finish(path), whole);
    }

    // One byte changed, anywhere: header, a line, the trailer.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const std::size_t at : {std::size_t{100}, bytes.size() / 2, bytes.size() - 3}) {
        SCOPED_TRACE(at);
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        const fs::path other = dir.Path() / "changed.raw";
        std::ofstream(other, std::ios::binary | std::ios::trunc) << changed;
        EXPECT_NE(RecordingDigest::OfFile(other), whole);
    }
}
