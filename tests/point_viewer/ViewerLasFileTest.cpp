// The viewer's LAS files: the stored points at full scale 875, block reads of at most 1024
// records, a header's scale and offset honoured, refusals and cut files reported once, a failed
// write that leaves nothing, and the file as an independent reader (@loaders.gl/las) sees it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "point_viewer/files/LasFile.h"
#include "tests/support/NodeTools.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPaths.h"
#include "utils/NumberText.h"

namespace fs = std::filesystem;
using pollenar::LasExtent;
using pollenar::LasFile;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadLasBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteLasBytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T At(const Bytes& b, std::size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

template <typename T>
void Put(Bytes& b, std::size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

struct ScanPoint {
    float x, y, z;
    uint8_t valid;
};

// n points along a line, intensity stepping through the counts, every 7th saturated.
fs::path WriteScan(const fs::path& path, uint32_t n, MessageSink* sink = nullptr)
{
    std::vector<ScanPoint> points;
    for (uint32_t i = 0; i < n; ++i)
        points.push_back({0.01f * static_cast<float>(i), 5.0f, -1.0f + 0.001f * static_cast<float>(i), 1});
    LasFile las(sink);
    const LasExtent e = LasFile::ComputeBounds(std::span<const ScanPoint>(points));
    EXPECT_EQ(e.count, n);
    EXPECT_TRUE(las.OpenWrite(path, e));
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_TRUE(las.WritePoint(points[i].x, points[i].y, points[i].z, static_cast<float>(i % 900), i == 0 || i + 1 == n,
                                   -10.0 + 0.01 * i, 3.0, i % 7 == 3));
    EXPECT_TRUE(las.Close());
    return path;
}

TEST(ViewerLasFile, StoredPointsTable)
{
    TempDir dir;
    const fs::path path = dir.Path() / "p.las";
    LasFile las;
    ASSERT_TRUE(las.OpenWrite(path, LasExtent{}));
    struct Case {
        double x;
        float intensity;
        bool saturated;
        int32_t X;
        uint16_t stored;
    };
    const Case cases[] = {
        {1.234567, 874.0f, false, 123457, 65460}, {0.0, 875.0f, false, 0, 65535}, {-1.0, 10.0f, true, -100000, 65535},
        {2.0, -40.0f, false, 200000, 0},           {0.5, 0.0f, false, 50000, 0},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(las.WritePoint(c.x, 0.0, 0.0, c.intensity, false, 0.0, 0.0, c.saturated));
    ASSERT_TRUE(las.Close());
    const Bytes b = ReadLasBytes(path);
    ASSERT_EQ(b.size(), 297u + 20u * std::size(cases));
    EXPECT_EQ(At<uint32_t>(b, 107), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(At<int32_t>(b, 297 + 20 * i), cases[i].X) << i;
        EXPECT_EQ(At<uint16_t>(b, 297 + 20 * i + 12), cases[i].stored) << i;
        if (!cases[i].saturated) {
            EXPECT_EQ(LasFile::ScaleIntensity(cases[i].intensity), cases[i].stored) << i;
        }
    }
    // The header's bounds are the caller's: the starting values of an empty extent here.
    EXPECT_EQ(At<double>(b, 179), static_cast<double>(-9.0e12f));
    EXPECT_EQ(At<double>(b, 187), static_cast<double>(9.0e12f));
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 26)), "Korvaluni Sensor Data");
}

TEST(ViewerLasFile, BlocksOfAtMost1024AndTheReadPointsValues)
{
    TempDir dir;
    const fs::path path = WriteScan(dir.Path() / "s.las", 2000);
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    EXPECT_EQ(las.CountRecords(), 2000u);
    std::vector<LoadedLasPoint> out(5000);
    ASSERT_TRUE(las.ReadPoints(out, 3, 0, 5000));  // 5000 asked, 1024 read
    EXPECT_EQ(out[1023].layer, 3);
    EXPECT_EQ(out[1024].layer, 0) << "beyond the block nothing is written";
    ASSERT_TRUE(las.ReadPoints(out, 1, 1024, 2000 - 1024));
    EXPECT_FALSE(las.ReadPoints(out, 1, 1024, 5000)) << "more than the file holds: nothing is converted";
    EXPECT_FALSE(las.ReadPoints(out, 1, 1999, 2)) << "a block beyond the file's records";
    ASSERT_TRUE(las.ReadPoints(std::span(out).first(10), 2, 1990, 10));
    const LoadedLasPoint& p = out[3];  // record 1993: 1993 % 7 = 5, counts 1993 % 900 = 193
    EXPECT_NEAR(p.x, 19.93f, 1e-5);
    EXPECT_NEAR(p.z, 0.993f, 1e-5);
    EXPECT_EQ(p.saturated, 0);
    EXPECT_NEAR(p.amplitude, static_cast<float>(14455 / 65535.0 * 875.0), 1e-3);  // 193 x 65535/875 = 14455.2
    EXPECT_EQ(p.snr, 14455.0f);
    EXPECT_NEAR(p.scanAngle, static_cast<int>((-10.0 + 19.93) * 1485) / 1485.0f, 1e-6);
    EXPECT_NEAR(p.lineAngle, 3.0f, 1e-6);
    EXPECT_EQ(p.line, 4455);
    EXPECT_NEAR(p.range, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1e-5);
    EXPECT_EQ(out[0].saturated, 0);
    // A saturated record reads back saturated at full scale.
    ASSERT_TRUE(las.ReadPoints(out, 0, 3, 1));
    EXPECT_EQ(out[0].saturated, 1);
    EXPECT_FLOAT_EQ(out[0].amplitude, 875.0f);
}

TEST(ViewerLasFile, TheHeadersScaleOffsetAndLayoutAreHonoured)
{
    TempDir dir;
    Bytes b = ReadLasBytes(WriteScan(dir.Path() / "s.las", 3));
    // Another writer's layout: 8 bytes more between the header and the points, 4 bytes more per
    // record, scale 0.001 and offset 10 on every axis.
    Bytes other(b.begin(), b.begin() + 297);
    other.resize(305);
    Put<uint32_t>(other, 96, 305);
    Put<uint16_t>(other, 105, 24);
    for (int a = 0; a < 3; ++a) {
        Put<double>(other, 131 + 8 * a, 0.001);
        Put<double>(other, 155 + 8 * a, 10.0);
    }
    const int32_t X[3] = {0, 1234, -5000};
    for (int i = 0; i < 3; ++i) {
        Bytes r(b.begin() + 297 + 20 * i, b.begin() + 317 + 20 * i);
        Put<int32_t>(r, 0, X[i]);
        r.resize(24, 0xEE);
        other.insert(other.end(), r.begin(), r.end());
    }
    const fs::path path = dir.Path() / "other.las";
    WriteLasBytes(path, other);
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    ASSERT_EQ(las.CountRecords(), 3u);
    std::vector<LoadedLasPoint> out(3);
    ASSERT_TRUE(las.ReadPoints(out, 0, 0, 3));
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(out[i].x, static_cast<float>(X[i] * 0.001 + 10.0)) << i;
}

struct Refusal {
    const char* name;
    void (*damage)(Bytes&);
    const char* message;
};

TEST(ViewerLasFile, WhatCannotBeReadIsRefusedWithOneMessage)
{
    const Refusal cases[] = {
        {"not LAS", [](Bytes& b) { b[0] = 'X'; }, "is not a LAS file"},
        {"point format 6", [](Bytes& b) { b[104] = 6; }, "point format 6"},
        {"short records", [](Bytes& b) { Put<uint16_t>(b, 105, 12); }, "too short"},
        {"zero scale", [](Bytes& b) { Put<double>(b, 139, 0.0); }, "scale"},
        {"version 2.0", [](Bytes& b) { b[24] = 2; }, "version"},
        {"points beyond the file", [](Bytes& b) { Put<uint32_t>(b, 96, 1000000); }, "damaged header"},
        {"shorter than a header", [](Bytes& b) { b.resize(100); }, "is cut short: its 100 bytes end inside the 227-byte LAS header"},
    };
    TempDir dir;
    const Bytes good = ReadLasBytes(WriteScan(dir.Path() / "g.las", 5));
    for (const Refusal& c : cases) {
        Bytes b = good;
        c.damage(b);
        const fs::path path = dir.Path() / "bad.las";
        WriteLasBytes(path, b);
        RecordingSink sink;
        LasFile las(&sink);
        EXPECT_FALSE(las.OpenRead(path)) << c.name;
        EXPECT_EQ(las.CountRecords(), 0u) << c.name;
        ASSERT_EQ(sink.Texts().size(), 1u) << c.name;
        EXPECT_TRUE(sink.Contains(c.message)) << c.name << ": " << sink.Texts()[0];
        EXPECT_TRUE(sink.Contains("bad.las")) << c.name;
    }
}

TEST(ViewerLasFile, AFileCutInsideARecordGivesItsWholeRecordsAndSaysWhere)
{
    TempDir dir;
    Bytes b = ReadLasBytes(WriteScan(dir.Path() / "s.las", 10));
    b.resize(297 + 20 * 6 + 7);
    const fs::path path = dir.Path() / "cut.las";
    WriteLasBytes(path, b);
    RecordingSink sink;
    LasFile las(&sink);
    ASSERT_TRUE(las.OpenRead(path));
    EXPECT_EQ(las.CountRecords(), 6u);
    std::vector<LoadedLasPoint> out(10);
    EXPECT_TRUE(las.ReadPoints(out, 0, 0, 6));
    EXPECT_FALSE(las.ReadPoints(out, 0, 6, 1));
    ASSERT_EQ(sink.Texts().size(), 1u);
    EXPECT_TRUE(sink.Contains("cut.las")) << sink.Texts()[0];
    EXPECT_TRUE(sink.Contains("byte 417")) << sink.Texts()[0];
}

TEST(ViewerLasFile, AFailedWriteIsReportedAndLeavesNoFile)
{
    TempDir dir;
    std::ofstream(dir.Path() / "blocker") << "x";
    const fs::path path = dir.Path() / "blocker/p.las";
    RecordingSink sink;
    LasFile las(&sink);
    EXPECT_FALSE(las.OpenWrite(path, LasExtent{}));
    EXPECT_FALSE(las.WritePoint(0, 0, 0, 1.0f, false, 0, 0, false));
    EXPECT_FALSE(las.Close());
    EXPECT_TRUE(sink.Contains("ERROR: Writing LAS file"));
    EXPECT_FALSE(fs::exists(path));
}

TEST(ViewerLasFile, TheIntensityFactorScalesWhatLiesBelowFullScale)
{
    TempDir dir;
    const fs::path path = dir.Path() / "f.las";
    LasFile las;
    EXPECT_DOUBLE_EQ(las.IntensityFactor(), 65535.0 / 875.0);
    las.SetIntensityFactor(2.0);
    EXPECT_EQ(las.IntensityFactor(), 2.0);
    ASSERT_TRUE(las.OpenWrite(path, LasExtent{}));
    const struct {
        float counts;
        uint16_t stored;
    } cases[] = {{100.0f, 200}, {874.0f, 1748}, {10.7f, 21}, {875.0f, 65535}, {5000.0f, 65535}, {-3.0f, 0}, {0.0f, 0}};
    for (const auto& c : cases)
        ASSERT_TRUE(las.WritePoint(0.0, 0.0, 0.0, c.counts, false, 0.0, 0.0, false));
    ASSERT_TRUE(las.Close());
    const Bytes b = ReadLasBytes(path);
    ASSERT_EQ(b.size(), 297u + 20u * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(At<uint16_t>(b, 297 + 20 * i + 12), cases[i].stored) << cases[i].counts;
}

TEST(ViewerLasFile, EveryStoredIntensityAndAngleCodeReadsBackAsTheDivisionsGiveIt)
{
    // One record for each 16-bit value, in the intensity and in both angle codes.
    TempDir dir;
    Bytes b = ReadLasBytes(WriteScan(dir.Path() / "s.las", 1));
    constexpr uint32_t kValues = 65536;
    b.resize(297 + 20 * kValues);
    Put<uint32_t>(b, 107, kValues);
    for (uint32_t i = 0; i < kValues; ++i) {
        const std::size_t r = 297 + 20 * i;
        Put<int32_t>(b, r, static_cast<int32_t>(i) - 30000);
        Put<int32_t>(b, r + 4, 7);
        Put<int32_t>(b, r + 8, -static_cast<int32_t>(i));
        Put<uint16_t>(b, r + 12, static_cast<uint16_t>(i));
        Put<uint16_t>(b, r + 16, static_cast<uint16_t>(i));
        Put<uint16_t>(b, r + 18, static_cast<uint16_t>(kValues - 1 - i));
    }
    const fs::path path = dir.Path() / "every.las";
    WriteLasBytes(path, b);
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    ASSERT_EQ(las.CountRecords(), kValues);
    const double scale = LasWriter::CoordinateScale();
    std::vector<LoadedLasPoint> out(pollenar::kLasReadBlock);
    uint32_t wrong = 0;
    for (uint32_t first = 0; first < kValues; first += pollenar::kLasReadBlock) {
        ASSERT_TRUE(las.ReadPoints(out, 2, first, pollenar::kLasReadBlock));
        for (uint32_t k = 0; k < pollenar::kLasReadBlock; ++k) {
            const uint32_t i = first + k;
            const LoadedLasPoint& p = out[k];
            const uint16_t second = static_cast<uint16_t>(kValues - 1 - i);
            const float x = static_cast<float>((static_cast<int32_t>(i) - 30000) * scale);
            const float z = static_cast<float>(-static_cast<int32_t>(i) * scale);
            const bool same = p.amplitude == static_cast<float>(i / 65535.0 * 875.0) &&
                              p.snr == static_cast<float>(i) && p.saturated == (i == 65535 ? 1 : 0) &&
                              p.scanAngle == static_cast<float>(static_cast<int16_t>(i) / 1485.0) &&
                              p.lineAngle == static_cast<float>(static_cast<int16_t>(second) / 1485.0) &&
                              p.line == second && p.x == x && p.y == static_cast<float>(7 * scale) && p.z == z &&
                              p.range == std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) && p.valid == 1 &&
                              p.layer == 2;
            if (!same && ++wrong <= 5)
                ADD_FAILURE() << "record " << i;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// Each unpacking path against the one-record loop: every 16-bit intensity and angle code and
// coordinates across the i32 range, in records of 20 and of 28 bytes (the extra bytes must be
// passed over), with two headers' scales and offsets; then short runs for the records a vector
// path leaves to its tail. The points must be the same bit for bit.
class LasUnpackPaths : public ::testing::TestWithParam<pollenar::LasUnpackPath> {};

bool SamePoint(const LoadedLasPoint& a, const LoadedLasPoint& b)
{
    // Field by field: the padding after the layer tag is no part of the point.
    const float fa[] = {a.x, a.y, a.z, a.scanAngle, a.lineAngle, a.range, a.amplitude, a.snr};
    const float fb[] = {b.x, b.y, b.z, b.scanAngle, b.lineAngle, b.range, b.amplitude, b.snr};
    return std::memcmp(fa, fb, sizeof fa) == 0 && a.line == b.line && a.saturated == b.saturated &&
           a.valid == b.valid && a.layer == b.layer;
}

TEST_P(LasUnpackPaths, GiveTheOneRecordLoopsPointsForEveryStoredValue)
{
    if (!pollenar::LasUnpackPathAvailable(GetParam()))
        GTEST_SKIP() << "this processor lacks the path";
    LasHeaderInfo plain;
    plain.scale = {LasWriter::CoordinateScale(), LasWriter::CoordinateScale(), LasWriter::CoordinateScale()};
    LasHeaderInfo placed;
    placed.scale = {0.001, 0.002, 0.0005};
    placed.offset = {10.0, -250.5, 3.25};
    constexpr uint32_t kValues = 65536 + 3;  // not a whole number of vectors
    for (const std::size_t length : {std::size_t{20}, std::size_t{28}}) {
        Bytes records(length * kValues, 0xA5);
        for (uint32_t i = 0; i < kValues; ++i) {
            uint8_t* r = records.data() + length * i;
            const int32_t X = static_cast<int32_t>(i * 2654435761u);  // spread over the whole range
            const int32_t Y = static_cast<int32_t>(i) - 30000;
            const int32_t Z = -static_cast<int32_t>(i * 40503u);
            std::memcpy(r, &X, 4);
            std::memcpy(r + 4, &Y, 4);
            std::memcpy(r + 8, &Z, 4);
            const uint16_t intensity = static_cast<uint16_t>(i), first = static_cast<uint16_t>(i * 3),
                           second = static_cast<uint16_t>(65535 - i);
            std::memcpy(r + 12, &intensity, 2);
            std::memcpy(r + 16, &first, 2);
            std::memcpy(r + 18, &second, 2);
        }
        for (const LasHeaderInfo* header : {&plain, &placed}) {
            std::vector<LoadedLasPoint> expected(kValues), got(kValues);
            pollenar::UnpackLasRecords(records, length, *header, 4, expected.data(), pollenar::LasUnpackPath::Portable);
            pollenar::UnpackLasRecords(records, length, *header, 4, got.data(), GetParam());
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < kValues; ++i)
                if (!SamePoint(got[i], expected[i]) && ++wrong <= 5)
                    ADD_FAILURE() << "record " << i << " of " << length << " bytes, scale " << header->scale[0];
            EXPECT_EQ(wrong, 0u);
            // The portable loop itself: the header's scale and offset, the divisions' angles.
            const LoadedLasPoint& p = expected[12345];
            EXPECT_EQ(p.x, static_cast<float>(static_cast<int32_t>(12345u * 2654435761u) * header->scale[0] +
                                              header->offset[0]));
            EXPECT_EQ(p.scanAngle, static_cast<float>(static_cast<int16_t>(12345 * 3) / 1485.0));
        }
        // Short runs, up to two of the widest path's steps and a tail: nothing outside
        // [start, start + count) is touched.
        for (std::size_t start = 0; start < 4; ++start) {
            for (std::size_t count = 0; count < 20; ++count) {
                std::vector<LoadedLasPoint> room(24), reference(24);
                for (LoadedLasPoint& q : room)
                    q.layer = 99;
                const std::span<const uint8_t> run(records.data() + length * (100 + start), length * count);
                pollenar::UnpackLasRecords(run, length, placed, 1, room.data() + start, GetParam());
                pollenar::UnpackLasRecords(run, length, placed, 1, reference.data() + start,
                                           pollenar::LasUnpackPath::Portable);
                for (std::size_t k = 0; k < room.size(); ++k) {
                    if (k >= start && k < start + count)
                        EXPECT_TRUE(SamePoint(room[k], reference[k])) << "start " << start << ", count " << count;
                    else
                        EXPECT_EQ(room[k].layer, 99) << "start " << start << ", count " << count << ", point " << k;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, LasUnpackPaths,
                         ::testing::Values(pollenar::LasUnpackPath::Auto, pollenar::LasUnpackPath::Portable,
                                           pollenar::LasUnpackPath::Sse2, pollenar::LasUnpackPath::Avx2,
                                           pollenar::LasUnpackPath::Avx512),
                         [](const auto& info) {
                             switch (info.param) {
                                 case pollenar::LasUnpackPath::Auto: return std::string("Auto");
                                 case pollenar::LasUnpackPath::Portable: return std::string("Portable");
                                 case pollenar::LasUnpackPath::Sse2: return std::string("Sse2");
                                 case pollenar::LasUnpackPath::Avx2: return std::string("Avx2");
                                 case pollenar::LasUnpackPath::Avx512: return std::string("Avx512");
                             }
                             return std::string("Unknown");
                         });

#if defined(__x86_64__)
// The 128-bit path is in every x86-64 build: a machine where the test above skipped it would
// leave it untested.
TEST(LasUnpackPath, TheSse2PathRunsOnThisMachine)
{
    EXPECT_TRUE(pollenar::LasUnpackPathAvailable(pollenar::LasUnpackPath::Sse2));
}
#endif

TEST(ViewerLasFile, ScanLinesAreRenumberedFromTheRunsOfOneCode)
{
    using pollenar::ProcessedPoint;
    using pollenar::PtArray;
    const struct Case {
        std::vector<uint16_t> codes;
        std::vector<uint16_t> lines;
        uint32_t runs;
    } cases[] = {
        {{}, {}, 0},
        {{4455}, {0}, 1},
        {{5, 5, 9, 9, 9, 5, 7}, {0, 0, 1, 1, 1, 2, 3}, 4},
        {{0, 1, 0, 1}, {0, 1, 2, 3}, 4},
        {{3, 3, 3}, {0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codes.size());
        PtArray points;
        ASSERT_TRUE(points.Build(16));
        for (const uint16_t code : c.codes) {
            ProcessedPoint p;
            p.line = code;
            ASSERT_TRUE(points.Append(&p, 1));
        }
        points.SetLineCount(99);
        LasFile las;
        EXPECT_EQ(las.RenumberScanLines(points), c.runs);
        EXPECT_EQ(points.GetLineCount(), c.runs);
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(points[static_cast<uint32_t>(i)].line, c.lines[i]) << i;
    }
}

TEST(ViewerLasFile, RenumberingStopsAtTheRecordsOfTheFileRead)
{
    TempDir dir;
    const fs::path path = WriteScan(dir.Path() / "s.las", 3);
    LasFile las;
    ASSERT_TRUE(las.OpenRead(path));
    pollenar::PtArray points;
    ASSERT_TRUE(points.Build(8));
    for (const uint16_t code : {7, 8, 9, 10, 11}) {
        pollenar::ProcessedPoint p;
        p.line = code;
        ASSERT_TRUE(points.Append(&p, 1));
    }
    EXPECT_EQ(las.RenumberScanLines(points), 3u);
    const uint16_t want[] = {0, 1, 2, 10, 11};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(points[i].line, want[i]) << i;
}

long IntegerAfter(const std::string& text, const std::string& key)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"" + key + "\":(-?\\d+)")))
        return -1;
    return std::stol(m[1]);
}

TEST(ViewerLasFile, AnIndependentReaderSeesTheSamePoints)
{
    if (!nodetools::NodeAvailable())
        GTEST_SKIP() << "node is not installed: LAS interop check skipped";
    fs::path modules;
    for (const fs::path& c : {testpaths::BinaryDir() / "npm/node_modules", testpaths::SourceDir() / "build/npm/node_modules"})
        if (fs::exists(c / "@loaders.gl/las/dist/index.js"))
            modules = c;
    if (modules.empty())
        GTEST_SKIP() << "@loaders.gl/las is not installed under <build>/npm (scripts/install-deps): LAS interop check skipped";
    const fs::path script = testpaths::SourceDir() / "tests/processing/read_with_loaders_las.mjs";
    TempDir dir;
    const fs::path path = WriteScan(dir.Path() / "s.las", 300);
    LasFile ours;
    ASSERT_TRUE(ours.OpenRead(path));
    const uint32_t count = ours.CountRecords();
    std::vector<LoadedLasPoint> read(count);
    for (uint32_t first = 0; first < count; first += pollenar::kLasReadBlock)
        ASSERT_TRUE(ours.ReadPoints(std::span(read).subspan(first), 0, first, count - first));

    const std::string out = nodetools::RunCommand("node " + nodetools::Quote(script.string()) + " " +
                                                  nodetools::Quote(modules.string()) + " " +
                                                  nodetools::Quote(path.string()) + " 2>&1");
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;
    EXPECT_EQ(IntegerAfter(out, "count"), 300);
    const std::size_t at = out.find("\"positions\":");
    ASSERT_NE(at, std::string::npos);
    static const std::regex number("-?[0-9.]+(e[-+]?[0-9]+)?");
    const std::string positions = out.substr(at, out.find("\"intensities\"") - at);
    std::vector<double> xyz;
    for (auto it = std::sregex_iterator(positions.begin(), positions.end(), number); it != std::sregex_iterator(); ++it) {
        double value = 0.0;
        ASSERT_TRUE(numtext::ParseDouble(it->str(), value)) << it->str();
        xyz.push_back(value);
    }
    ASSERT_EQ(xyz.size(), 3u * count);
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_NEAR(xyz[3 * i], read[i].x, 1e-5) << i;
        ASSERT_NEAR(xyz[3 * i + 1], read[i].y, 1e-5) << i;
        ASSERT_NEAR(xyz[3 * i + 2], read[i].z, 1e-5) << i;
    }
}

}  // namespace
