// The KLR reader on the files the processing program writes: the LAS file's points back from
// the packed ranges and angles, and clean refusals of cut, foreign and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "processing/KlrReader.h"
#include "processing/LasFile.h"
#include "tests/processing/ProcessingPipelineFixture.h"

namespace fs = std::filesystem;
using namespace pipeline_test;

namespace {

struct Processed {
    TempDir target;
    bool ok = false;
};

// The tank recording processed once for the whole file: its _u/_s KLR and LAS files.
const Processed& TankOutputs()
{
    // A static object, not a leaked one, so the folder goes with the test program.
    static Processed processed;
    static const bool ran = [] {
        ScopedKvdRoot root;
        Pipeline pipeline;
        if (pipeline.Start(2))
            processed.ok = pipeline.Run(TankRecording().raw, Params(TankRecording().folder, processed.target.Path())).complete;
        return true;
    }();
    (void)ran;
    return processed;
}

fs::path Output(const char* ending) { return TankOutputs().target.Path() / (std::string("0315_1200") + ending); }

std::vector<KlrRecord> ReadAll(KlrReader& reader, std::size_t block = 1000)
{
    std::vector<KlrRecord> all;
    std::vector<KlrRecord> chunk(block);
    while (std::size_t n = reader.Read(chunk))
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return all;
}

std::vector<ProcessedPoint> ReadLas(const fs::path& path)
{
    LasFile las;
    std::vector<ProcessedPoint> points;
    if (!las.OpenRead(path))
        return points;
    const uint32_t count = las.CountRecords();
    points.resize(count);
    for (uint32_t first = 0; first < count; first += kLasReadBlock)
        las.ReadRecords(std::span(points).subspan(first), first, std::min(kLasReadBlock, count - first));
    return points;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(KlrReader, GivesBackTheLasFilesPointsToTheKlrsResolution)
{
    ASSERT_TRUE(TankOutputs().ok);
    for (const char* part : {"_u", "_s"}) {
        SCOPED_TRACE(part);
        KlrReader reader;
        ASSERT_TRUE(reader.Open(Output((std::string(part) + ".KLR").c_str()))) << reader.Error();
        const std::vector<KlrRecord> records = ReadAll(reader, 777);  // spans that cut across lines
        EXPECT_TRUE(reader.Finished()) << reader.Error();
        EXPECT_EQ(records.size(), reader.DeclaredPoints());
        const std::vector<ProcessedPoint> las = ReadLas(Output((std::string(part) + ".las").c_str()));
        ASSERT_EQ(records.size(), las.size());
        // Range to 1/65535 m, LAS to 10 um, azimuth to one code of 1/1489 degree (0.19 mm a
        // metre): the writer rounds by adding a half and truncating toward zero, so a negative
        // angle can be off by a whole code.
        double worst = 0.0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const ProcessedPoint p = reader.ToPoint(records[i]);
            const double d = std::hypot(p.x - las[i].x, p.y - las[i].y, p.z - las[i].z);
            const double bound = 3e-5 + p.range * (1.0 / 1489.0) * M_PI / 180.0;
            EXPECT_LE(d, bound) << "point " << i << " at " << p.range << " m";
            worst = std::max(worst, d);
        }
        RecordProperty(std::string("worst") + part, std::to_string(worst));
    }
}

TEST(KlrReader, HeaderAndUnpackingFollowTheWriter)
{
    ProcessedPoint p;
    p.range = 12.25f;
    p.mirrorAz = -1.5f;
    p.amplitude = 390;
    const KlrLineHeader line{kKlrLineMarker, 1, 7, 3.25f};
    const KlrRecord r = UnpackKlrPoint(PackKlrPoint(p), line);
    EXPECT_NEAR(r.range, 12.25f, 1.0 / 65535);
    EXPECT_NEAR(r.mirrorAz, -1.5f, 1.0 / 1489);
    EXPECT_EQ(r.intensity, 127);
    EXPECT_EQ(r.line, 7);
    EXPECT_EQ(r.lineAngle, 3.25f);

    ASSERT_TRUE(TankOutputs().ok);
    KlrReader reader;
    ASSERT_TRUE(reader.Open(Output("_u.KLR")));
    EXPECT_EQ(reader.RawHeader().MajorVersion, 3);
    EXPECT_EQ(reader.RawHeader().Scanner.Lines, TankRecording().options.lines);
    EXPECT_DOUBLE_EQ(reader.IntensityScale(), kKlrIntensityScale);
}

// Points of each line block of a KLR file as written.
std::vector<uint32_t> LinePoints(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> lines;
    for (std::size_t at = sizeof(KlrFileHeader); at + sizeof(KlrLineHeader) <= bytes.size();) {
        KlrLineHeader line;
        std::memcpy(&line, bytes.data() + at, sizeof line);
        lines.push_back(uint32_t{line.Points});  // the header is packed: copy, never bind
        at += sizeof line + line.Points * sizeof(KlrPoint);
    }
    return lines;
}

constexpr std::ptrdiff_t kAll = -1, kFirstLine = -2, kAllButLast = -3;

struct DamageCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::ptrdiff_t records;  // whole records still given, or kAll, kFirstLine, kAllButLast
    const char* message;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class KlrDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(KlrDamage, IsRefusedCleanlyAfterTheWholeRecordsBeforeIt)
{
    ASSERT_TRUE(TankOutputs().ok);
    std::vector<uint8_t> bytes = ReadBytes(Output("_u.KLR"));
    ASSERT_GT(bytes.size(), sizeof(KlrFileHeader) + 100);
    uint32_t declared = 0;
    std::memcpy(&declared, bytes.data() + offsetof(KlrFileHeader, Tail) + offsetof(KlrHeaderTail, PointCount), 4);
    const std::vector<uint32_t> lines = LinePoints(bytes);
    ASSERT_GE(lines.size(), 2u);
    const DamageCase& c = GetParam();
    c.damage(bytes);
    TempDir dir;
    const fs::path path = dir.Path() / "damaged.KLR";
    WriteBytes(path, bytes);

    KlrReader reader;
    std::vector<KlrRecord> records;
    if (reader.Open(path))
        records = ReadAll(reader);
    EXPECT_FALSE(reader.Finished());
    EXPECT_NE(reader.Error().find(c.message), std::string::npos) << reader.Error();
    EXPECT_NE(reader.Error().find("damaged.KLR"), std::string::npos) << reader.Error();
    const std::size_t expected = c.records == kAll         ? declared
                                 : c.records == kFirstLine  ? lines.front()
                                 : c.records == kAllButLast ? declared - lines.back()
                                                            : static_cast<std::size_t>(c.records);
    EXPECT_EQ(records.size(), expected);
    EXPECT_EQ(reader.Read(std::span<KlrRecord>(records.data(), records.empty() ? 0 : 1)), 0u);
}

namespace {

constexpr std::size_t kFirstPoints = sizeof(KlrFileHeader) + sizeof(KlrLineHeader);

uint32_t FirstLinePoints(const std::vector<uint8_t>& bytes)
{
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + sizeof(KlrFileHeader) + offsetof(KlrLineHeader, Points), 4);
    return n;
}

void AddToDeclared(std::vector<uint8_t>& bytes, int32_t delta)
{
    const std::size_t at = offsetof(KlrFileHeader, Tail) + offsetof(KlrHeaderTail, PointCount);
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, 4);
    n += static_cast<uint32_t>(delta);
    std::memcpy(bytes.data() + at, &n, 4);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, KlrDamage,
    testing::Values(
        DamageCase{"Empty", [](auto& b) { b.clear(); }, 0, "not a KLR file"},
        DamageCase{"ShorterThanTheHeader", [](auto& b) { b.resize(300); }, 0, "not a KLR file"},
        DamageCase{"ALasFile", [](auto& b) { std::memcpy(b.data(), "LASF", 4); }, 0, "not a KLR file"},
        DamageCase{"NoIntensityScale",
                   [](auto& b) { std::memset(b.data() + offsetof(KlrFileHeader, Tail), 0xFF, 8); }, 0,
                   "intensity scale"},
        DamageCase{"CutInsideTheFirstLinesPoints", [](auto& b) { b.resize(kFirstPoints + 5 * sizeof(KlrPoint) + 3); },
                   5, "is cut at byte"},
        DamageCase{"CutInsideTheSecondLineBlock",
                   [](auto& b) { b.resize(kFirstPoints + FirstLinePoints(b) * sizeof(KlrPoint) + 7); }, kFirstLine,
                   "inside a line block"},
        DamageCase{"SecondLineWithoutItsMarker",
                   [](auto& b) { b[kFirstPoints + FirstLinePoints(b) * sizeof(KlrPoint)] ^= 0xFF; }, kFirstLine,
                   "no line block"},
        DamageCase{"ALineClaimingEverything",
                   [](auto& b) {
                       const uint32_t huge = 0xFFFFFFFFu;
                       std::memcpy(b.data() + sizeof(KlrFileHeader) + offsetof(KlrLineHeader, Points), &huge, 4);
                   },
                   0, "more than the header declares"},
        DamageCase{"HeaderDeclaringOneMore", [](auto& b) { AddToDeclared(b, 1); }, kAll, "where its header declares"},
        DamageCase{"HeaderDeclaringOneLess", [](auto& b) { AddToDeclared(b, -1); }, kAllButLast, "more than the header declares"},
        DamageCase{"GarbageAppended", [](auto& b) { b.insert(b.end(), 40, 0x55); }, kAll, "no line block"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Every 16-bit fraction and angle code unpacks to the float the single-precision divisions
// give (range = whole metres + fraction / 65535, angle = code / 1489), whole metres from -127
// to 127 included.
TEST(KlrReader, EveryPackedFractionAndAngleCodeUnpacksAsTheDivisionsGiveIt)
{
    KlrLineHeader line;
    line.LineNumber = 321;
    line.LineAngle = -4.5f;
    uint32_t wrong = 0;
    for (int whole : {-127, -1, 0, 1, 12, 127}) {
        for (uint32_t v = 0; v < 65536; ++v) {
            KlrPoint packed;
            packed.WholeMetres = static_cast<int8_t>(whole);
            packed.Fraction = static_cast<uint16_t>(v);
            packed.AngleCode = static_cast<int16_t>(static_cast<uint16_t>(v));
            packed.Intensity = static_cast<uint8_t>(v);
            const KlrRecord r = UnpackKlrPoint(packed, line);
            const float range = static_cast<float>(whole) + static_cast<float>(v) / 65535.0f;
            const float angle = static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(v))) / 1489.0f;
            const bool same = r.range == range && r.mirrorAz == angle && r.line == 321 && r.lineAngle == -4.5f &&
                              r.intensity == static_cast<uint8_t>(v);
            if (!same && ++wrong <= 5)
                ADD_FAILURE() << "whole " << whole << ", value " << v;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

namespace {

// Each unpacking path against the one-point reference over every stored value: all 65536
// fractions with every whole metre from -128 to 127, every angle code and intensity, laid out
// as long runs so the vector paths take them four to sixteen at a time; then short runs of 0 to
// 39 points at every start offset of a block, for the points a vector path leaves to its tail.
class KlrUnpackPaths : public ::testing::TestWithParam<KlrUnpackPath> {};

bool SameRecord(const KlrRecord& a, const KlrRecord& b)
{
    return std::memcmp(&a.range, &b.range, sizeof a.range) == 0 &&
           std::memcmp(&a.mirrorAz, &b.mirrorAz, sizeof a.mirrorAz) == 0 &&
           std::memcmp(&a.lineAngle, &b.lineAngle, sizeof a.lineAngle) == 0 && a.line == b.line &&
           a.intensity == b.intensity;
}

TEST_P(KlrUnpackPaths, GiveTheOnePointUnpackingsRecordsForEveryStoredValue)
{
    if (!KlrUnpackPathAvailable(GetParam()))
        GTEST_SKIP() << "this processor lacks the path";
    KlrLineHeader line;
    line.LineNumber = 54321;
    line.LineAngle = -7.125f;
    // Every whole metre with every fraction; the angle code and the intensity run through
    // theirs alongside (the code shifted by the metre, so each code meets several metres). One
    // run per whole metre, one extra point so the run does not end on a whole vector.
    std::vector<KlrPoint> points(65536 + 3);
    std::vector<KlrRecord> out(points.size());
    uint32_t wrong = 0;
    for (int whole = -128; whole < 128; ++whole) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            points[i].WholeMetres = static_cast<int8_t>(whole);
            points[i].Fraction = static_cast<uint16_t>(i);
            points[i].AngleCode = static_cast<int16_t>(static_cast<uint16_t>(i + static_cast<std::size_t>(whole) * 97));
            points[i].Intensity = static_cast<uint8_t>(i * 13 + static_cast<std::size_t>(whole));
        }
        UnpackKlrPoints(points, line.LineNumber, line.LineAngle, out.data(), GetParam());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const KlrRecord expected = UnpackKlrPoint(points[i], line);
            if (!SameRecord(out[i], expected) && ++wrong <= 5)
                ADD_FAILURE() << "whole " << whole << ", point " << i << ": range " << out[i].range << " for "
                              << expected.range << ", angle " << out[i].mirrorAz << " for " << expected.mirrorAz;
        }
    }
    EXPECT_EQ(wrong, 0u);

    // Every whole metre with the fractions nearest the ends of the metre.
    std::vector<KlrPoint> edges;
    for (int whole = -128; whole < 128; ++whole)
        for (const uint16_t fraction : {0, 1, 2, 32767, 32768, 65533, 65534, 65535})
            edges.push_back({static_cast<int8_t>(whole), fraction, static_cast<int16_t>(-whole * 256), 255});
    std::vector<KlrRecord> edgeOut(edges.size());
    UnpackKlrPoints(edges, line.LineNumber, line.LineAngle, edgeOut.data(), GetParam());
    for (std::size_t i = 0; i < edges.size(); ++i)
        EXPECT_TRUE(SameRecord(edgeOut[i], UnpackKlrPoint(edges[i], line))) << "whole " << +edges[i].WholeMetres
                                                                            << ", fraction " << edges[i].Fraction;

    // Short runs, up to two of the widest path's steps and a tail: nothing outside
    // [start, start + count) is touched.
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t count = 0; count < 40; ++count) {
            std::vector<KlrRecord> room(48);
            for (KlrRecord& r : room)
                r.line = 7;
            UnpackKlrPoints(std::span(points).subspan(start * 6 + 100, count), line.LineNumber, line.LineAngle,
                            room.data() + start, GetParam());
            for (std::size_t k = 0; k < room.size(); ++k) {
                if (k >= start && k < start + count)
                    EXPECT_TRUE(SameRecord(room[k], UnpackKlrPoint(points[start * 6 + 100 + k - start], line)))
                        << "start " << start << ", count " << count << ", record " << k;
                else
                    EXPECT_EQ(room[k].line, 7) << "start " << start << ", count " << count << ", record " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, KlrUnpackPaths,
                         ::testing::Values(KlrUnpackPath::Auto, KlrUnpackPath::Portable, KlrUnpackPath::Ssse3,
                                           KlrUnpackPath::Avx2, KlrUnpackPath::Avx512),
                         [](const auto& info) {
                             switch (info.param) {
                                 case KlrUnpackPath::Auto: return std::string("Auto");
                                 case KlrUnpackPath::Portable: return std::string("Portable");
                                 case KlrUnpackPath::Ssse3: return std::string("Ssse3");
                                 case KlrUnpackPath::Avx2: return std::string("Avx2");
                                 case KlrUnpackPath::Avx512: return std::string("Avx512");
                             }
                             return std::string("Unknown");
                         });

#if defined(__x86_64__)
// The SSSE3 path is in the baseline of this project's x86-64 builds: a machine where the test
// above skipped it would leave it untested.
TEST(KlrUnpackPath, TheSsse3PathRunsOnThisMachine) { EXPECT_TRUE(KlrUnpackPathAvailable(KlrUnpackPath::Ssse3)); }
#endif

}  // namespace
