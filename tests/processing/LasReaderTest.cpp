// The header-honouring LAS reader: files our writer makes, files laid out as other writers lay
// them out, and clean refusals of what it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "processing/LasFile.h"
#include "processing/LasReader.h"
#include "tests/processing/ProcessingPipelineFixture.h"

namespace fs = std::filesystem;
using namespace pipeline_test;

namespace {

// Feeds LasReader hand-built files whose layout departs from the one this project writes, and one
// pipeline output that LasFile reads as well. A test picks a LasLayout, MakeLas turns it and a
// list of RawRecord into bytes, Write stores them, and ReadAll drains the reader until a read
// gives nothing. That alone does not tell the end from a failure, so the tests also ask Finished()
// or Error(). The last test works on the stored integers through Seek, ReadRecords and
// ViewRecords.
struct RawRecord {
    int32_t x, y, z;
    uint16_t intensity;
};

// The defaults describe a LAS 1.2 file of 20-byte records directly behind a 227-byte header, so a
// test sets only what it wants different. MakeLas does not check that the values fit together; the
// refusal cases need that.
struct LasLayout {
    uint8_t major = 1, minor = 2;
    uint16_t headerSize = 227;
    uint32_t pointOffset = 227;
    uint8_t format = 0;
    uint16_t recordLength = 20;
    uint32_t legacyCount = 0;  // the records' count unless set
    uint64_t count14 = 0;
    double scale = 0.001, offset = 10.0;
    bool setLegacyCount = true;
};

std::vector<uint8_t> MakeLas(const LasLayout& l, const std::vector<RawRecord>& records)
{
    // Taking the larger size keeps room for the fixed fields up to byte 178 when a case claims a
    // header of only 100 bytes.
    std::vector<uint8_t> b(std::max<std::size_t>(l.pointOffset, l.headerSize), 0);
    auto put = [&](std::size_t at, const auto& v) { std::memcpy(b.data() + at, &v, sizeof v); };
    std::memcpy(b.data(), "LASF", 4);
    b[24] = l.major;
    b[25] = l.minor;
    put(94, l.headerSize);
    put(96, l.pointOffset);
    b[104] = l.format;
    put(105, l.recordLength);
    // Zero if setLegacyCount is off, an explicit legacyCount if one is given, otherwise the true
    // number of records.
    put(107, l.setLegacyCount ? (l.legacyCount ? l.legacyCount : static_cast<uint32_t>(records.size())) : uint32_t{0});
    for (int i = 0; i < 3; ++i) {
        put(131 + 8 * i, l.scale);
        put(155 + 8 * i, l.offset);
    }
    // The 64-bit count belongs to the longer 1.4 header; in a buffer of 227 bytes this write would
    // run past the end.
    if (l.headerSize >= 375)
        put(247, l.count14);
    for (const RawRecord& r : records) {
        // Bytes after the first 14 are filler rather than zeros, so a reader stepping by a wrong
        // record length gets values that match no record.
        std::vector<uint8_t> rec(l.recordLength, 0xAB);
        std::memcpy(rec.data(), &r.x, 4);
        std::memcpy(rec.data() + 4, &r.y, 4);
        std::memcpy(rec.data() + 8, &r.z, 4);
        std::memcpy(rec.data() + 12, &r.intensity, 2);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

fs::path Write(const TempDir& dir, const std::vector<uint8_t>& bytes)
{
    // The refusal tests look for this name in the error text.
    const fs::path path = dir.Path() / "points.las";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::vector<LasPoint> ReadAll(LasReader& reader, std::size_t block = 1000)
{
    std::vector<LasPoint> all, chunk(block);
    // Only the n filled entries are copied, as a short last read leaves older points behind them.
    while (std::size_t n = reader.Read(chunk))
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return all;
}

// With the default scale 0.001 and offset 10, 1234 reads as 11.234, -1 as 9.999 and 1,000,000 as
// 1,010.
const std::vector<RawRecord> kRecords = {{1234, -5678, 0, 874}, {-1, 2, 3, 65535}, {1000000, 0, -1000000, 0}};

}  // namespace

TEST(LasReader, ReadsThePointsOurWriterStores)
{
    ScopedKvdRoot root;
    TempDir target;
    Pipeline pipeline;
    ASSERT_TRUE(pipeline.Start(2));
    ASSERT_TRUE(pipeline.Run(TankRecording().raw, Params(TankRecording().folder, target.Path())).complete);
    const fs::path las = target.Path() / "0315_1200_u.las";

    LasReader reader;
    ASSERT_TRUE(reader.Open(las)) << reader.Error();
    EXPECT_EQ(reader.Header().pointOffset, kLasPointOffset);
    // With more than 1,000 points, blocks of 333 need at least four reads.
    const std::vector<LasPoint> points = ReadAll(reader, 333);
    EXPECT_TRUE(reader.Finished()) << reader.Error();

    LasFile old;
    ASSERT_TRUE(old.OpenRead(las));
    const uint32_t count = old.CountRecords();
    ASSERT_EQ(points.size(), count);
    ASSERT_GT(count, 1000u);
    std::vector<ProcessedPoint> expected(count);
    for (uint32_t first = 0; first < count; first += kLasReadBlock)
        old.ReadRecords(std::span(expected).subspan(first), first, std::min(kLasReadBlock, count - first));
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_NEAR(points[i].x, expected[i].x, 1e-6) << i;
        EXPECT_NEAR(points[i].y, expected[i].y, 1e-6) << i;
        EXPECT_NEAR(points[i].z, expected[i].z, 1e-6) << i;
    }
}

TEST(LasReader, TakesScaleOffsetRecordLengthAndPointOffsetFromTheHeader)
{
    struct Case {
        const char* name;
        LasLayout layout;
    };
    LasLayout vlrGap;
    vlrGap.pointOffset = 227 + 54 + 16;
    LasLayout format1;
    format1.format = 1;
    format1.recordLength = 28;
    LasLayout las14;
    las14.minor = 4;
    las14.headerSize = 375;
    las14.pointOffset = 375;
    // With the 32-bit count at zero, the number of points can only come from the 64-bit field.
    las14.setLegacyCount = false;
    las14.count14 = kRecords.size();
    for (const Case& c : {Case{"plain", LasLayout{}}, Case{"records after a VLR", vlrGap},
                          Case{"format 1", format1}, Case{"LAS 1.4 count", las14}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LasReader reader;
        ASSERT_TRUE(reader.Open(Write(dir, MakeLas(c.layout, kRecords)))) << reader.Error();
        // Three records in blocks of two give a full read, a short one and a final empty one.
        const std::vector<LasPoint> points = ReadAll(reader, 2);
        EXPECT_TRUE(reader.Finished());
        ASSERT_EQ(points.size(), kRecords.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_DOUBLE_EQ(points[i].x, kRecords[i].x * 0.001 + 10.0);
            EXPECT_DOUBLE_EQ(points[i].y, kRecords[i].y * 0.001 + 10.0);
            EXPECT_DOUBLE_EQ(points[i].z, kRecords[i].z * 0.001 + 10.0);
            EXPECT_EQ(points[i].intensity, kRecords[i].intensity);
        }
    }
}

// damage runs twice per case: first on the layout with an empty vector, then on the finished
// bytes. A case that touches bytes must therefore test for an empty vector, and a change to the
// layout must give the same result when repeated. points is how many whole points are still read
// before the failure.
struct RefusalCase {
    const char* name;
    std::function<void(LasLayout&, std::vector<uint8_t>&)> damage;  // the bytes are damaged after the layout is made
    std::size_t points;
    const char* message;
};

// GoogleTest finds this by name when it prints a parameter; otherwise it would show the struct's
// raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class LasRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(LasRefusals, AreCleanAndSayWhy)
{
    const RefusalCase& c = GetParam();
    LasLayout layout;
    std::vector<uint8_t> none;
    c.damage(layout, none);
    std::vector<uint8_t> bytes = MakeLas(layout, kRecords);
    c.damage(layout, bytes);
    TempDir dir;
    LasReader reader;
    std::vector<LasPoint> points;
    // A damaged header is refused by Open, while a file cut short opens and fails during reading,
    // after its whole points.
    if (reader.Open(Write(dir, bytes)))
        points = ReadAll(reader);
    EXPECT_FALSE(reader.Finished());
    EXPECT_EQ(points.size(), c.points);
    EXPECT_NE(reader.Error().find(c.message), std::string::npos) << reader.Error();
    EXPECT_NE(reader.Error().find("points.las"), std::string::npos);
}

// Three records make 227 + 60 = 287 bytes; dropping 7 leaves 53 bytes of records, two whole ones.
// The far point offset is patched into the bytes, because in the layout it would make MakeLas
// allocate 1 GiB. Format 6 comes with a length of 30, so the reason is the format and not a short
// record.
INSTANTIATE_TEST_SUITE_P(
    Cases, LasRefusals,
    testing::Values(
        RefusalCase{"NotLas", [](auto&, auto& b) { if (!b.empty()) b[0] = 'X'; }, 0, "is not a LAS file"},
        RefusalCase{"Short", [](auto&, auto& b) { if (!b.empty()) b.resize(100); }, 0, "is not a LAS file"},
        RefusalCase{"Version2", [](auto& l, auto&) { l.major = 2; }, 0, "version 2.2"},
        RefusalCase{"HeaderTooSmall", [](auto& l, auto&) { l.headerSize = 100; }, 0, "damaged header"},
        RefusalCase{"PointsBeyondTheFile", [](auto& l, auto& b) { if (!b.empty()) { uint32_t o = 1u << 30; std::memcpy(b.data() + 96, &o, 4); } }, 0, "damaged header"},
        RefusalCase{"Format6", [](auto& l, auto&) { l.format = 6; l.recordLength = 30; }, 0, "point format 6"},
        RefusalCase{"RecordTooShort", [](auto& l, auto&) { l.recordLength = 19; }, 0, "too short for point format 0"},
        RefusalCase{"ZeroScale", [](auto& l, auto&) { l.scale = 0.0; }, 0, "scale or offset"},
        RefusalCase{"NanOffset", [](auto& l, auto&) { l.offset = std::nan(""); }, 0, "scale or offset"},
        RefusalCase{"CutInsideTheLastPoint", [](auto&, auto& b) { if (!b.empty()) b.resize(b.size() - 7); }, 2, "is cut after 2 of its 3 points"},
        RefusalCase{"HeaderClaimsMore", [](auto& l, auto&) { l.legacyCount = 1000; }, 3, "is cut after 3 of its 1000 points"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Records are read 256 KiB ahead and handed out where they lie: seeks back and forth, spans
// and views that cross the read-ahead's edge and records of another length give exactly the
// stored records; a file cut inside its last record gives the whole ones and says where.
TEST(LasReader, SeeksSpansAndViewsAcrossTheReadAheadGiveTheStoredRecords)
{
    constexpr uint32_t kCount = 120'000;  // 2.4 MB of 20-byte records: about ten read-aheads
    // Each field is derived from the index, so a record taken from a wrong place shows. Intensity
    // keeps the low 16 bits: record 70,000 carries 4,464.
    std::vector<RawRecord> records(kCount);
    for (uint32_t i = 0; i < kCount; ++i)
        records[i] = {static_cast<int32_t>(i), -static_cast<int32_t>(i), static_cast<int32_t>(i * 3),
                      static_cast<uint16_t>(i)};
    // Neither length divides the 262,144 bytes of a read-ahead: they give 13,107.2 and 9,362.3
    // records, so some records lie across its edges.
    for (const uint16_t length : {uint16_t{20}, uint16_t{28}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        LasLayout layout;
        layout.recordLength = length;
        std::vector<uint8_t> bytes = MakeLas(layout, records);
        bytes.resize(bytes.size() - 5);  // the last record is cut
        LasReader reader;
        ASSERT_TRUE(reader.Open(Write(dir, bytes)));
        ASSERT_EQ(reader.ReadablePoints(), kCount - 1);
        auto expectRecord = [&](const LasRecord& r, uint32_t i) {
            return r.X == static_cast<int32_t>(i) && r.Y == -static_cast<int32_t>(i) &&
                   r.Z == static_cast<int32_t>(i * 3) && r.intensity == static_cast<uint16_t>(i);
        };
        // Counted from the first 20-byte record, four read-aheads end at record 52,428.8 and eight
        // at 104,857.6, inside the first and third spans. Each span ends before the cut record.
        const struct {
            uint32_t first, count;
        } spans[] = {{52'420, 30}, {0, 1024}, {104'850, 20}, {52'000, 2000}, {1, 1}, {60'000, 59'000}};
        for (const auto& s : spans) {
            SCOPED_TRACE(s.first);
            ASSERT_TRUE(reader.Seek(s.first));
            std::vector<LasRecord> out(s.count);
            const std::size_t want = std::min<std::size_t>(s.count, kCount - 1 - s.first);
            ASSERT_EQ(reader.ReadRecords(out), want);
            for (std::size_t k = 0; k < want; ++k)
                ASSERT_TRUE(expectRecord(out[k], s.first + static_cast<uint32_t>(k))) << k;
            // The same records once more as views of the reader's buffer.
            ASSERT_TRUE(reader.Seek(s.first));
            std::size_t seen = 0;
            while (seen < want) {
                // A view may hold fewer records than asked for, so the loop asks for the rest. An
                // empty one has to fail at once, as seen would never reach want.
                const std::span<const uint8_t> view = reader.ViewRecords(want - seen);
                ASSERT_FALSE(view.empty());
                ASSERT_EQ(view.size() % length, 0u);
                for (std::size_t at = 0; at < view.size(); at += length, ++seen) {
                    LasRecord r;
                    // Copied because the view is raw bytes, not aligned for a LasRecord.
                    std::memcpy(&r, view.data() + at, sizeof r);
                    ASSERT_TRUE(expectRecord(r, s.first + static_cast<uint32_t>(seen))) << seen;
                }
            }
        }
        // Reaching the cut ends the reading: the whole records before it, then the reason.
        ASSERT_TRUE(reader.Seek(119'990));
        std::vector<LasRecord> tail(50);
        // Records 119,990 to 119,998 are the nine whole ones left; 119,999 lacks its last 5 bytes.
        ASSERT_EQ(reader.ReadRecords(tail), 9u);
        for (uint32_t k = 0; k < 9; ++k)
            EXPECT_TRUE(expectRecord(tail[k], 119'990 + k)) << k;
        EXPECT_TRUE(reader.ViewRecords(10).empty()) << "nothing beyond the whole records";
        EXPECT_NE(reader.Error().find("is cut after 119999"), std::string::npos) << reader.Error();
        EXPECT_FALSE(reader.Seek(kCount)) << "beyond the whole records";
    }
}

}  // namespace
