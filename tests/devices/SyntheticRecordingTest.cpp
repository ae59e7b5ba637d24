// The synthetic-recording generator: complete recordings of the requested size and layout,
// the same waveforms for the same seed, refusal of what it cannot make, and a stop on request.
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/RawFileReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

template <typename T>
T V(T v) { return v; }  // copies a packed member so gtest can bind it

// One recording to generate: points per line, lines per file and samples per point, so a line
// record holds points * samples values.
struct SizeCase {
    uint8_t mode;
    uint16_t points, lines, samples;
};

TEST(SyntheticRecordingTest, WritesCompleteRecordingsOfTheRequestedSize) {
    TempDir dir;
    devices::SimWorld world;
    world.LoadTestTank();
    // The last case is the smallest, a single point on a single line, and follows the largest.
    const SizeCase cases[] = {{0, 10, 3, 200}, {2, 7, 4, 400}, {3, 12, 2, 1790}, {0, 1, 1, 100}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " " << c.points << " x " << c.lines);
        devices::SyntheticRecordingOptions options;
        options.scanMode = c.mode;
        options.points = c.points;
        options.lines = c.lines;
        options.samples = c.samples;
        devices::SyntheticRecording recording(world, options);
        // Each case writes to the same path, so the exact size check below also shows that nothing
        // of a longer earlier file is left behind.
        const auto path = dir.Path() / "r.raw";
        std::string error;
        int observed = 0;
        // The observer runs once per line with the shots of that line; returning true lets the
        // writing go on.
        ASSERT_TRUE(recording.Write(path, &error, [&](uint32_t, std::span<const devices::SyntheticShot> shots) {
            EXPECT_EQ(shots.size(), c.points);
            ++observed;
            return true;
        })) << error;
        EXPECT_EQ(observed, c.lines);
        RawFileReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(reader.RecordCount(), c.lines);
        EXPECT_EQ(V(reader.Header().Scanner.Lines), c.lines);
        EXPECT_EQ(V(reader.Header().Digitizer.NumSamples), c.samples);
        EXPECT_EQ(std::filesystem::file_size(path), RawFileLength(c.lines, reader.Layout().RecordSize()));
        // The comparison is exact, so the expected time is first narrowed to the float it is
        // compared with.
        EXPECT_EQ(V(reader.Header().Calibration.T1), static_cast<float>(recording.ZeroRangeTimeNs()));
        RawLineRecord record;
        // Records count from zero, so this reads the last one and shows that the file is readable
        // to its end.
        ASSERT_TRUE(reader.ReadRecord(c.lines - 1, record));
        EXPECT_EQ(record.Samples.size(), static_cast<std::size_t>(c.points) * c.samples);
    }
}

// Joins the samples of all records in file order, so that two recordings can be compared by
// waveform alone, whatever their headers hold.
std::vector<int16_t> Samples(const std::filesystem::path& path) {
    RawFileReader reader;
    // A fatal ASSERT is not possible here, because gtest allows it only in functions returning
    // void.
    EXPECT_TRUE(reader.Open(path));
    std::vector<int16_t> all;
    RawLineRecord record;
    for (uint64_t r = 0; r < reader.RecordCount(); ++r) {
        EXPECT_TRUE(reader.ReadRecord(r, record));
        // The same record object is filled again on the next pass, so its samples are copied out
        // first.
        all.insert(all.end(), record.Samples.begin(), record.Samples.end());
    }
    return all;
}

TEST(SyntheticRecordingTest, SameSeedSameWaveforms) {
    TempDir dir;
    devices::SimWorld world;
    world.LoadTestTank();
    devices::SyntheticRecordingOptions options;
    options.points = 20;
    options.lines = 3;
    // Each file comes from its own generator object, so equal output rests on the options and the
    // world, not on state carried over.
    ASSERT_TRUE(devices::SyntheticRecording(world, options).Write(dir.Path() / "a.raw"));
    ASSERT_TRUE(devices::SyntheticRecording(world, options).Write(dir.Path() / "b.raw"));
    options.seed = 2;
    ASSERT_TRUE(devices::SyntheticRecording(world, options).Write(dir.Path() / "c.raw"));
    EXPECT_EQ(Samples(dir.Path() / "a.raw"), Samples(dir.Path() / "b.raw"));
    EXPECT_NE(Samples(dir.Path() / "a.raw"), Samples(dir.Path() / "c.raw"));
}

TEST(SyntheticRecordingTest, RefusalsAndStop) {
    TempDir dir;
    devices::SimWorld world;
    devices::SyntheticRecordingOptions options;
    std::string error;
    // Stop and stare needs waveforms at each point.
    options.scanMode = 1;
    options.stareWaveforms = 0;
    EXPECT_FALSE(devices::SyntheticRecording(world, options).Write(dir.Path() / "m1.raw", &error));
    EXPECT_FALSE(error.empty());
    options.scanMode = 0;
    options.points = 0;
    EXPECT_FALSE(devices::SyntheticRecording(world, options).Write(dir.Path() / "p0.raw", &error));
    // A valid point count again, so the next refusal comes from the folder, which was never
    // created.
    options.points = 5;
    EXPECT_FALSE(devices::SyntheticRecording(world, options).Write(dir.Path() / "no" / "folder.raw", &error));
    // Stopped after the second line: two records, no trailer.
    const auto path = dir.Path() / "stopped.raw";
    EXPECT_FALSE(devices::SyntheticRecording(world, options).Write(path, &error, [](uint32_t line, auto) { return line < 1; }));
    RawFileReader reader;
    // A stopped recording can still be opened, and its records are counted without a trailer.
    ASSERT_TRUE(reader.Open(path));
    EXPECT_FALSE(reader.HasTrailer());
    EXPECT_EQ(reader.RecordCount(), 2u);
}

}  // namespace
