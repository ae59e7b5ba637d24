// A LAS file loaded into a layer on several threads, each with a stretch of records of its own:
// the layer must hold exactly what one reader appending block by block gives, in file order,
// whatever the thread count; room, stop, refusals and cut files as for one reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "point_viewer/PtArray.h"
#include "point_viewer/engines/LasLayerLoad.h"
#include "point_viewer/files/LasFile.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "utils/ParallelChunks.h"

namespace fs = std::filesystem;
using namespace pollenar;

namespace {

// n points in scan lines of 700 (the elevation code changes from line to line), intensity
// stepping through the counts, some saturated: every field of a loaded point varies.
fs::path WriteLines(const fs::path& path, uint32_t n)
{
    LasFile las;
    LasExtent e;
    e.minX = e.minY = e.minZ = -50.0f;
    e.maxX = e.maxY = e.maxZ = 50.0f;
    e.count = n;
    EXPECT_TRUE(las.OpenWrite(path, e));
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t line = i / 700, inLine = i % 700;
        EXPECT_TRUE(las.WritePoint(-7.0 + 0.02 * inLine, 4.0 + 0.001 * i, -2.0 + 0.01 * line, static_cast<float>(i % 900),
                                   false, -14.0 + 0.04 * inLine, -10.0 + 0.05 * line, i % 11 == 4));
    }
    EXPECT_TRUE(las.Close());
    return path;
}

// What one reader gives: blocks of 1024 appended in order.
std::vector<ProcessedPoint> OneReader(const fs::path& path, uint32_t limit)
{
    LasFile las;
    EXPECT_TRUE(las.OpenRead(path));
    // The limit lets a test ask for just the first records of a longer file, to compare with a
    // layer that had no room for the rest.
    const uint32_t total = std::min(las.CountRecords(), limit);
    std::vector<LoadedLasPoint> block(kLasReadBlock);
    std::vector<ProcessedPoint> points;
    for (uint32_t first = 0; first < total; first += kLasReadBlock) {
        // The last block is cut to what remains: 32'999 records are 32 blocks of 1024 and a last
        // one of 231.
        const uint32_t n = std::min<uint32_t>(kLasReadBlock, total - first);
        EXPECT_TRUE(las.ReadPoints(block, 0, first, n));
        for (uint32_t i = 0; i < n; ++i) {
            ProcessedPoint p;
            // Each record goes through the single-point conversion, which makes this list the
            // reference that the threaded load is measured against.
            LayerPointFromLas(block[i], p);
            points.push_back(p);
        }
    }
    return points;
}

bool SameRecords(const PtArray& layer, const std::vector<ProcessedPoint>& want)
{
    // The counts are compared first, so memcmp never runs past the shorter array. It compares raw
    // bytes, so floats must agree to the last bit and a field left unset in one of the two would
    // count as a difference.
    return layer.GetCount() == want.size() &&
           std::memcmp(layer.Points().data(), want.data(), want.size() * sizeof(ProcessedPoint)) == 0;
}

}  // namespace

TEST(LasLayerLoad, AnyThreadCountGivesWhatOneReaderAppends)
{
    TempDir dir;
    const uint32_t n = 70'001;  // stretches that do not divide the blocks, a last block of one
    const fs::path path = WriteLines(dir.Path() / "lines.las", n);
    const std::vector<ProcessedPoint> want = OneReader(path, n);
    ChunkWorkers workers(3);
    struct Case {
        std::size_t threads;
        ChunkWorkers* workers;
    };
    // One thread, an uneven split over three, eight, and four with a worker pool passed in; the
    // cases without a pool pass a null pointer.
    for (const Case c : {Case{1, nullptr}, Case{3, nullptr}, Case{8, nullptr}, Case{4, &workers}}) {
        SCOPED_TRACE(c.threads);
        PtArray layer;
        // A layer keeps one record free, so n points need room for n + 1.
        ASSERT_TRUE(layer.Build(n + 1));
        // The loader writes to these two through the pointers passed in; both must end at n,
        // however the threads share out the work.
        std::atomic<uint32_t> progress{0}, records{0};
        const LasLayerLoad load =
            LoadLasIntoLayer(path, layer, c.threads, c.workers, nullptr, {nullptr, &progress, &records});
        EXPECT_TRUE(load.opened);
        EXPECT_EQ(load.records, n);
        EXPECT_EQ(load.loaded, n);
        EXPECT_FALSE(load.stopped);
        EXPECT_FALSE(load.incomplete);
        EXPECT_EQ(progress.load(), n);
        EXPECT_EQ(records.load(), n);
        EXPECT_EQ(layer.Cursor(), n);
        EXPECT_TRUE(SameRecords(layer, want));
    }
}

TEST(LasLayerLoad, TheLayerTakesWhatFitsAndTheRestIsLeftUnread)
{
    TempDir dir;
    const fs::path path = WriteLines(dir.Path() / "lines.las", 40'000);
    PtArray layer;
    // Room for 33'000 with one kept free leaves 32'999 of the 40'000 records. The result still
    // reports all 40'000 as the file's record count, while the records counter holds the reduced
    // target, so that progress can reach its end.
    ASSERT_TRUE(layer.Build(33'000));
    std::atomic<uint32_t> progress{0}, records{0};
    const LasLayerLoad load = LoadLasIntoLayer(path, layer, 4, nullptr, nullptr, {nullptr, &progress, &records});
    EXPECT_EQ(load.records, 40'000u);
    EXPECT_EQ(records.load(), 32'999u) << "progress counts towards the records that fit";
    EXPECT_EQ(progress.load(), 32'999u);
    EXPECT_EQ(load.loaded, 32'999u) << "one record of the layer stays free";
    // Running out of room is not a read failure, so the load does not count as incomplete.
    EXPECT_FALSE(load.incomplete);
    EXPECT_TRUE(SameRecords(layer, OneReader(path, 32'999)));
}

TEST(LasLayerLoad, ARaisedStopLoadsNothingMoreAndSaysSo)
{
    TempDir dir;
    const fs::path path = WriteLines(dir.Path() / "lines.las", 50'000);
    PtArray layer;
    ASSERT_TRUE(layer.Build(50'001));
    // The flag is up before the load begins, so the outcome does not hang on timing: no point may
    // be added. The two counters are passed as null, which the loader accepts.
    const std::atomic<bool> stop{true};
    const LasLayerLoad load = LoadLasIntoLayer(path, layer, 4, nullptr, nullptr, {&stop, nullptr, nullptr});
    EXPECT_TRUE(load.stopped);
    EXPECT_FALSE(load.incomplete);
    EXPECT_EQ(load.loaded, 0u);
    EXPECT_EQ(layer.GetCount(), 0u);
}

TEST(LasLayerLoad, RefusalsAndCutFilesAreReportedOnceNotOnceAThread)
{
    TempDir dir;
    const uint32_t n = 60'000;
    std::ifstream in(WriteLines(dir.Path() / "lines.las", n), std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const uint32_t whole = n - 3;
    // 297 bytes come before the first record and each record takes 20, so this keeps 59'997 whole
    // records and 11 bytes of the next: 297 + 1'199'940 + 11 = 1'200'248 bytes.
    bytes.resize(297 + 20 * std::size_t{whole} + 11);  // cut inside a record
    std::ofstream(dir.Path() / "cut.las", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir.Path() / "text.las") << "not a point file";

    {
        RecordingSink sink;
        PtArray layer;
        ASSERT_TRUE(layer.Build(n + 1));
        const LasLayerLoad load = LoadLasIntoLayer(dir.Path() / "cut.las", layer, 4, nullptr, &sink);
        EXPECT_TRUE(load.opened);
        // The cut took only the tail, so the header is as it was written for 60'000 points; the
        // count reported is that of the whole records present.
        EXPECT_EQ(load.records, whole);
        EXPECT_EQ(load.loaded, whole);
        EXPECT_FALSE(load.incomplete) << "the whole records are all there";
        EXPECT_TRUE(SameRecords(layer, OneReader(dir.Path() / "lines.las", whole)));
        // Four threads read the file, yet the user gets a single message, and it names the file.
        ASSERT_EQ(sink.Texts().size(), 1u);
        EXPECT_TRUE(sink.Contains("cut.las")) << sink.Texts()[0];
    }
    {
        RecordingSink sink;
        PtArray layer;
        ASSERT_TRUE(layer.Build(16));
        ProcessedPoint old;
        // One point is put in beforehand, so the empty layer checked below proves that a refused
        // file clears old contents too.
        ASSERT_TRUE(layer.Append(&old, 1));
        const LasLayerLoad load = LoadLasIntoLayer(dir.Path() / "text.las", layer, 4, nullptr, &sink);
        EXPECT_FALSE(load.opened);
        EXPECT_EQ(layer.GetCount(), 0u) << "the layer is emptied either way";
        ASSERT_EQ(sink.Texts().size(), 1u);
        EXPECT_TRUE(sink.Contains("text.las")) << sink.Texts()[0];
    }
}
