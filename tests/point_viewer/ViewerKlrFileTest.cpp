// The viewer's KLR files: packing at full scale 875 with ranges and angles held at their limits
// (and reported), a block for every run of one line, the "_uns" file, the split files beside
// the recording, reading back, refusals, and cut files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "point_viewer/files/KlrFile.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using pollenar::KlrFile;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadKlrBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteKlrBytes(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T FieldAt(const Bytes& b, std::size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

RawFileHeader Header()
{
    RawFileHeader h;
    h.Scanner.Lines = 3;
    std::memcpy(h.Env.JobName, "harbour-wall-north-2026-x", 24);  // fills the field: no terminator
    std::strcpy(h.Env.ScanNote, "pier 4");
    return h;
}

KlrScanPoint Point(uint16_t line, float range, float azimuth, int16_t amplitude, bool saturated = false,
                   bool valid = true)
{
    KlrScanPoint p;
    p.line = line;
    p.lineAngle = 0.5f * line;
    p.range = range;
    p.azimuth = azimuth;
    p.amplitude = amplitude;
    p.saturated = saturated ? 1 : 0;
    p.valid = valid ? 1 : 0;
    return p;
}

// Three runs: line 0 with three points, line 1 with none valid, line 2 with two.
std::vector<KlrScanPoint> Scan()
{
    return {Point(0, 12.25f, 1.5f, 874), Point(0, 200.0f, 1.0f, 875), Point(0, 3.0f, 30.0f, 100, true),
            Point(1, 4.0f, 0.0f, 10, false, false), Point(2, 5.5f, -1.0f, -7), Point(2, 6.0f, 2.0f, 500)};
}

struct Written {
    TempDir dir;
    fs::path raw;
    RecordingSink sink;
    bool ok = false;
    Written()
    {
        raw = dir.Path() / "in/job/scan.raw";
        fs::create_directories(raw.parent_path());
        KlrFile klr(&sink);
        klr.SetFolders(dir.Path() / "in", dir.Path() / "out");
        const std::vector<KlrScanPoint> points = Scan();
        ok = klr.WriteScanFiles(raw, Header(), points, true);
    }
};

TEST(ViewerKlrFile, PackedPointsAndBlocksTable)
{
    Written w;
    ASSERT_TRUE(w.ok);
    const Bytes b = ReadKlrBytes(w.dir.Path() / "out/job/scan.KLR");
    // 562 header, three line blocks, five valid points.
    ASSERT_EQ(b.size(), 562u + 3 * 12 + 5 * 6);
    EXPECT_EQ(FieldAt<uint16_t>(b, 0), 48);
    EXPECT_EQ(FieldAt<uint16_t>(b, 2), 1);
    EXPECT_DOUBLE_EQ(FieldAt<double>(b, 542), 0.2914285714285714);
    EXPECT_EQ(FieldAt<uint32_t>(b, 558), 5u);
    struct Case {
        std::size_t at;
        int8_t whole;
        uint16_t fraction;
        int16_t angle;
        uint8_t intensity;
    };
    const std::size_t p0 = 562 + 12;
    const Case cases[] = {
        {p0, 12, 16383, 2234, 254},            // 12.25 m, 1.5 degrees, 874 counts
        {p0 + 6, 127, 65535, 1489, 255},       // 200 m held at the top, 875 counts
        {p0 + 12, 3, 0, 32767, 255},           // 30 degrees held, saturated
        {p0 + 18 + 24, 5, 32767, -1488, 0},    // after two blocks: -1488.5 toward zero; a negative amplitude
        {p0 + 24 + 24, 6, 0, 2978, 145},       // 500 x 255/875 = 145.7
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int8_t>(b[c.at]), c.whole) << c.at;
        EXPECT_EQ(FieldAt<uint16_t>(b, c.at + 1), c.fraction) << c.at;
        EXPECT_EQ(FieldAt<int16_t>(b, c.at + 3), c.angle) << c.at;
        EXPECT_EQ(b[c.at + 5], c.intensity) << c.at;
    }
    // The run without valid points keeps its block with a count of 0, its line and angle.
    EXPECT_EQ(FieldAt<uint16_t>(b, p0 + 18), 0x33CC);
    EXPECT_EQ(FieldAt<uint32_t>(b, p0 + 18 + 2), 0u);
    EXPECT_EQ(FieldAt<uint16_t>(b, p0 + 18 + 6), 1);
    EXPECT_EQ(FieldAt<float>(b, p0 + 18 + 8), 0.5f);
    // Two points were held at a limit: reported once for the file.
    EXPECT_TRUE(w.sink.Contains("2 points beyond the storable range or angle")) << w.sink.Texts().size();

    // The unsaturated file: the same blocks without the saturated point.
    const Bytes u = ReadKlrBytes(w.dir.Path() / "out/job/scan_uns.KLR");
    EXPECT_EQ(u.size(), 562u + 3 * 12 + 4 * 6);
    EXPECT_EQ(FieldAt<uint32_t>(u, 558), 4u);
}

TEST(ViewerKlrFile, ARoundTripGivesThePointsToTheFilesResolution)
{
    Written w;
    ASSERT_TRUE(w.ok);
    RecordingSink sink;
    KlrFile klr(&sink);
    ASSERT_TRUE(klr.OpenRead(w.dir.Path() / "out/job/scan.KLR"));
    EXPECT_EQ(klr.DeclaredPoints(), 5u);
    std::vector<KlrRecord> records(16);
    ASSERT_EQ(klr.Read(records), 5u);
    EXPECT_EQ(klr.Read(records), 0u);
    EXPECT_TRUE(sink.Texts().empty());
    const std::vector<KlrScanPoint> in = Scan();
    const int source[] = {0, 1, 2, 4, 5};
    for (int i = 0; i < 5; ++i) {
        const KlrScanPoint& p = in[static_cast<std::size_t>(source[i])];
        EXPECT_EQ(records[i].line, p.line) << i;
        EXPECT_FLOAT_EQ(records[i].lineAngle, p.lineAngle) << i;
        if (i != 1) {
            EXPECT_NEAR(records[i].range, p.range, 1.0 / 65535) << i;
        }
        if (i != 2) {
            EXPECT_NEAR(records[i].mirrorAz, p.azimuth, 1.0 / 1489) << i;
        }
    }
    EXPECT_NEAR(records[0].range, 12.24999f, 1e-5);
    EXPECT_EQ(klr.UnpackAmplitude(254), 872);  // 254 / (255/875) + 0.5 = 872.1
    EXPECT_EQ(klr.UnpackAmplitude(255), 875);
    // The header's texts come back bounded by their fields.
    const pollenar::KlrHeaderTexts texts = klr.HeaderTexts();
    EXPECT_EQ(texts.jobName, "harbour-wall-north-2026-");
    EXPECT_EQ(texts.scanNote, "pier 4");
}

TEST(ViewerKlrFile, SplitFilesBesideTheRecording)
{
    TempDir dir;
    const fs::path raw = dir.Path() / "scan.RAW";
    KlrFile klr;
    const std::vector<KlrScanPoint> points = Scan();
    ASSERT_TRUE(klr.WriteSaturationFiles(raw, Header(), points));
    const Bytes sat = ReadKlrBytes(dir.Path() / "Saturated/scan_sat.KLR");
    const Bytes unsat = ReadKlrBytes(dir.Path() / "Unsaturated/scan_unsat.KLR");
    EXPECT_EQ(sat.size(), 562u + 5 * 6);  // no line blocks
    EXPECT_EQ(unsat.size(), 562u + 4 * 6);
    EXPECT_EQ(FieldAt<uint32_t>(unsat, 558), 4u);
    EXPECT_FALSE(klr.WriteSaturationFiles(dir.Path() / "scan.dat", Header(), points));
}

TEST(ViewerKlrFile, RefusalsAndCutFiles)
{
    Written w;
    ASSERT_TRUE(w.ok);
    const Bytes good = ReadKlrBytes(w.dir.Path() / "out/job/scan.KLR");
    struct Case {
        const char* name;
        std::size_t cut;     // bytes kept (0: all)
        uint16_t version;
        std::size_t records;
        const char* message;
    };
    const Case cases[] = {
        {"version 48.2", 0, 2, 0, "invalid file version"},
        {"cut in the header", 300, 1, 0, "invalid file version"},
        {"cut inside the second point", 562 + 12 + 6 + 4, 1, 1, "is cut at byte 584"},
        {"cut inside the third block", 562 + 24 + 18 + 5, 1, 3, "inside a line block"},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        if (c.cut)
            b.resize(c.cut);
        std::memcpy(b.data() + 2, &c.version, 2);
        const fs::path path = w.dir.Path() / "bad.KLR";
        WriteKlrBytes(path, b);
        RecordingSink sink;
        KlrFile klr(&sink);
        std::vector<KlrRecord> records(16);
        std::size_t n = 0;
        if (klr.OpenRead(path))
            while (const std::size_t k = klr.Read(std::span(records).subspan(n, 1)))
                n += k;
        EXPECT_EQ(n, c.records) << c.name;
        ASSERT_EQ(sink.Texts().size(), 1u) << c.name;
        EXPECT_TRUE(sink.Contains(c.message)) << c.name << ": " << sink.Texts()[0];
    }
    RecordingSink sink;
    KlrFile klr(&sink);
    EXPECT_FALSE(klr.OpenRead(w.dir.Path() / "missing.KLR"));
    EXPECT_TRUE(sink.Contains("ERROR opening file:"));
}

TEST(ViewerKlrFile, AFailedWriteIsReportedAndLeavesNoFile)
{
    TempDir dir;
    const fs::path raw = dir.Path() / "in/scan.raw";
    fs::create_directories(raw.parent_path());
    // The target's folder is a file: no output can be made there.
    std::ofstream(dir.Path() / "out") << "x";
    RecordingSink sink;
    KlrFile klr(&sink);
    klr.SetFolders(dir.Path() / "in", dir.Path() / "out");
    const std::vector<KlrScanPoint> points = Scan();
    EXPECT_FALSE(klr.WriteScanFiles(raw, Header(), points, true));
    EXPECT_FALSE(sink.Texts().empty());
    EXPECT_TRUE(fs::is_regular_file(dir.Path() / "out"));
    // A recording outside the source folder gets no output at all.
    klr.SetFolders(dir.Path() / "elsewhere", dir.Path() / "out2");
    EXPECT_FALSE(klr.WriteScanFiles(raw, Header(), points, false));
    EXPECT_FALSE(fs::exists(dir.Path() / "out2"));
}

}  // namespace
