// ruve's settings file (defaults, short files, the filling rule, golden bytes) and its reader of
// raw recordings: stop-and-stare, raster and bowtie recordings of the synthetic generator read
// back with the records the writer put in, the trailer's plausibility rule, the capacities a
// header is checked against, version-2 files and reads outside the recording.
#include "ruve/LaserScanCfg.h"
#include "ruve/PlaybackFile.h"

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/RawFileReader.h"
#include "processing/RawFileWriter.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

using namespace ruve;
namespace fs = std::filesystem;

namespace {

// Stream iterators copy the file to its end. A file that can't be opened gives an empty vector,
// not an error, so check the size before reading offsets with At.
std::vector<uint8_t> FileBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates, so writing to the same path again replaces the old content. The temporary
// stream closes at the end of the statement, so the bytes are on file before a reader opens it.
void PutBytes(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

template <class T>
T At(const std::vector<uint8_t>& b, std::size_t offset)
{
    // memcpy, because fields such as the float at offset 18 are not aligned for a direct read.
    // Nothing checks the range: offset + sizeof(T) must lie within b.
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The struct's memory image. The tests hold it against file bytes directly, which works only while
// the struct's layout, without padding, is the file's layout.
std::vector<uint8_t> CfgBytes(const LaserScanCfg& cfg)
{
    std::vector<uint8_t> b(sizeof cfg);
    std::memcpy(b.data(), &cfg, sizeof cfg);
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// laserscan.cfg

TEST(LaserScanCfgTest, AbsentFileGivesTheDefaultsByteForByte)
{
    TempDir dir;
    const LaserScanCfg cfg = ReadLaserScanCfg(dir.Path() / "laserscan.cfg");
    const std::vector<uint8_t> b = CfgBytes(cfg);
    // These offsets pin the layout: three 32-bit words, a float at 12, single bytes at 16 and 17,
    // floats at 18, 22 and 26, and a 16-bit word at 30, so 32 bytes in all.
    EXPECT_EQ(At<uint32_t>(b, 0), 2u);
    EXPECT_EQ(At<uint32_t>(b, 4), 500u);
    EXPECT_EQ(At<uint32_t>(b, 8), 100u);
    EXPECT_EQ(At<float>(b, 12), 0.1f);
    EXPECT_EQ(b[16], 1);
    // The average count is 0 in the plain defaults; the filling rule is what raises it to 1.
    EXPECT_EQ(b[17], 0);
    EXPECT_EQ(At<float>(b, 18), 0.0f);
    EXPECT_EQ(At<float>(b, 22), 0.0f);
    EXPECT_EQ(At<float>(b, 26), 0.0f);
    EXPECT_EQ(At<uint16_t>(b, 30), 0u);
}

TEST(LaserScanCfgTest, ShortFileLeavesTheMissingBytesZero)
{
    TempDir dir;
    const fs::path path = dir.Path() / "laserscan.cfg";
    // Byte 0 = 7, waveform count 0x01020304 cut after its second byte.
    PutBytes(path, {7, 0, 0, 0, 4, 3});
    const std::vector<uint8_t> b = CfgBytes(ReadLaserScanCfg(path));
    EXPECT_EQ(At<uint32_t>(b, 0), 7u);
    // The bytes 4, 3 are the low half of a little-endian count, so it reads 0x0304 = 772. The
    // default 500 does not shine through.
    EXPECT_EQ(At<uint32_t>(b, 4), 0x0304u);
    // Includes fields whose defaults are not zero, such as 100 at offset 8 and 1 at offset 16:
    // defaults apply to an absent file, not to the rest of a short one.
    for (std::size_t i = 6; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST(LaserScanCfgTest, WrittenWholeAndReadBackUnchanged)
{
    TempDir dir;
    const fs::path path = dir.Path() / "laserscan.cfg";
    // RangeFloat at offset 12 is left alone, so its default 0.1f must turn up in the golden bytes;
    // the fields set below differ from each other, so two swapped fields would show.
    LaserScanCfg cfg;
    cfg.Reserved0 = 0xA1B2C3D4;
    cfg.WaveformCount = 1000;
    cfg.LineCount = 250;
    cfg.RangeExclusion = 0;
    cfg.AverageCount = 9;
    cfg.RangeStart = 1.25f;
    cfg.RangeEnd = 17.5f;
    cfg.SnrMinimum = 6.0f;
    cfg.Reserved30 = 0xBEEF;
    ASSERT_TRUE(WriteLaserScanCfg(cfg, path));
    // Little-endian throughout: 1000 = 0x03E8 becomes E8 03 00 00, and 250 becomes FA 00 00 00.
    const std::vector<uint8_t> golden = {0xD4, 0xC3, 0xB2, 0xA1, 0xE8, 0x03, 0, 0, 0xFA, 0, 0, 0,
                                         0xCD, 0xCC, 0xCC, 0x3D,  // 0.1f
                                         0x00, 0x09,
                                         0x00, 0x00, 0xA0, 0x3F,  // 1.25f
                                         0x00, 0x00, 0x8C, 0x41,  // 17.5f
                                         0x00, 0x00, 0xC0, 0x40,  // 6.0f
                                         0xEF, 0xBE};
    EXPECT_EQ(FileBytes(path), golden);
    EXPECT_EQ(CfgBytes(ReadLaserScanCfg(path)), golden);
    // A folder that does not exist: nothing written, false.
    EXPECT_FALSE(WriteLaserScanCfg(cfg, dir.Path() / "missing" / "laserscan.cfg"));
}

TEST(LaserScanCfgTest, DefaultPathLiesInTheCalibrationFolder)
{
    ScopedKvdRoot root;
    // Only the file name and its direct parent are pinned; where the CAL folder itself lies is
    // left open.
    EXPECT_EQ(LaserScanCfgPath().filename(), "laserscan.cfg");
    EXPECT_EQ(LaserScanCfgPath().parent_path().filename(), "CAL");
}

TEST(LaserScanCfgTest, FillingRuleAsATable)
{
    struct Case {
        uint8_t exclusion;
        uint32_t count;
        float start, end, snr;
        // One byte wide like the field at offset 17, which is why a 32-bit count has to be cut:
        // 0x105 = 261 leaves 5.
        uint8_t wantCount;
        float wantStart, wantEnd;
    };
    const Case cases[] = {
        {1, 0, 0.0f, 0.0f, 0.0f, 1, 0.0f, 0.0f},        // the defaults' first start
        {1, 0, 2.5f, 12.0f, 3.0f, 1, 2.5f, 12.0f},      // count 0 is written as 1
        {1, 5, 2.5f, 12.0f, 3.0f, 5, 2.5f, 12.0f},
        {1, 0x105, 2.5f, 12.0f, 0.0f, 5, 2.5f, 12.0f},  // lowest 8 bits
        {1, 0x100, 2.5f, 12.0f, 0.0f, 1, 2.5f, 12.0f},  // lowest 8 bits 0: 1
        {0, 3, 2.5f, 12.0f, 4.0f, 3, 0.0f, 100.0f},     // exclusion off: the whole window
        {0, 0, -7.0f, 900.0f, 4.0f, 1, 0.0f, 100.0f},
        {7, 2, 1.0f, 9.0f, 0.5f, 2, 1.0f, 9.0f},        // any value but 0 excludes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exclusion " << int(c.exclusion) << " count " << c.count);
        // A new cfg for each case, so nothing filled by one row can carry over into the next.
        LaserScanCfg cfg;
        cfg.RangeExclusion = c.exclusion;
        // 640 and 480 differ from the defaults 500 and 100, so a fill that reset these fields
        // would be caught below.
        cfg.WaveformCount = 640;
        cfg.LineCount = 480;
        cfg.Reserved30 = 0x1234;
        FillLaserScanCfg(cfg, BuilderSettings{c.count, c.start, c.end, c.snr});
        const std::vector<uint8_t> b = CfgBytes(cfg);
        EXPECT_EQ(b[17], c.wantCount);
        // With exclusion off the given range is replaced, not clamped: -7 to 900 and 2.5 to 12
        // both end as 0 to 100.
        EXPECT_EQ(At<float>(b, 18), c.wantStart);
        EXPECT_EQ(At<float>(b, 22), c.wantEnd);
        // The minimum SNR is copied in every row, whether exclusion is on or off.
        EXPECT_EQ(At<float>(b, 26), c.snr);
        // Untouched: 0, 4, 8, 12, 16, 30.
        EXPECT_EQ(At<uint32_t>(b, 0), 2u);
        EXPECT_EQ(At<uint32_t>(b, 4), 640u);
        EXPECT_EQ(At<uint32_t>(b, 8), 480u);
        EXPECT_EQ(At<float>(b, 12), 0.1f);
        EXPECT_EQ(b[16], c.exclusion);
        EXPECT_EQ(At<uint16_t>(b, 30), 0x1234u);
    }
}

TEST(LaserScanCfgTest, FirstStartWithoutAFileWritesTheDefaultsFilled)
{
    ScopedKvdRoot root;
    // Writing does not create a missing folder but returns false, so the folder has to exist
    // first.
    fs::create_directories(LaserScanCfgPath().parent_path());
    LaserScanCfg cfg = ReadLaserScanCfg();
    // The range handed in is the cfg's own 0 to 0. Exclusion is on by default, so it is copied as
    // it is and does not widen to 0 to 100.
    FillLaserScanCfg(cfg, BuilderSettings{0, cfg.RangeStart, cfg.RangeEnd, 0.0f});
    ASSERT_TRUE(WriteLaserScanCfg(cfg));
    const std::vector<uint8_t> b = FileBytes(LaserScanCfgPath());
    // ASSERT, because the offset reads below would run past the end of a shorter vector.
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[16], 1);
    EXPECT_EQ(b[17], 1);
    EXPECT_EQ(At<float>(b, 18), 0.0f);
    EXPECT_EQ(At<float>(b, 22), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Raw recordings

namespace {

// Keeps the generator's options and shots beside the file, so a test can work out the expected
// angles without going through either reader.
struct Recording {
    fs::path path;
    devices::SyntheticRecordingOptions options;
    std::vector<std::vector<devices::SyntheticShot>> shots;  // per line
};

Recording MakeRecording(const fs::path& dir, uint8_t mode, uint16_t lines = 3)
{
    // The lambda runs on the first call only. The world is never deleted, so the reference stays
    // valid until the program ends.
    static devices::SimWorld& world = *[] {
        auto* w = new devices::SimWorld;  // one tank for every recording of the program
        w->LoadTestTank();
        return w;
    }();
    Recording r;
    // Mode and line count make the name, so recordings that differ in either can share a folder; a
    // second one with the same pair gets the same path.
    r.path = dir / ("mode" + std::to_string(mode) + "_" + std::to_string(lines) + ".raw");
    r.options.scanMode = mode;
    r.options.points = 5;
    r.options.lines = lines;
    r.options.samples = 160;
    // Shows in stop-and-stare recordings, with 3 waveforms at each point; the raster test finds
    // one per point, 5 a line.
    r.options.stareWaveforms = 3;
    r.options.startTemperature = 21.0f;
    r.options.endTemperature = 22.5f;
    devices::SyntheticRecording generator(world, r.options);
    std::string error;
    // EXPECT, since ASSERT returns without a value and would not compile in a function that
    // returns a Recording. The callback copies the shots because a span is only a view; they are
    // appended in call order, and the tests use that position as the line number.
    EXPECT_TRUE(generator.Write(r.path, &error, [&](uint32_t, std::span<const devices::SyntheticShot> s) {
        r.shots.emplace_back(s.begin(), s.end());
        return true;
    })) << error;
    return r;
}

// The writer's records as main's reader parses them: the reference every read is held to.
std::vector<RawLineRecord> Records(const fs::path& path)
{
    // EXPECT for the same reason as in MakeRecording: a failed read marks the test as failed but
    // does not stop it.
    RawFileReader reader;
    EXPECT_TRUE(reader.Open(path)) << reader.Error();
    std::vector<RawLineRecord> out(reader.RecordCount());
    for (uint64_t i = 0; i < out.size(); ++i) EXPECT_TRUE(reader.ReadRecord(i, out[i])) << reader.Error();
    return out;
}

// Waveforms lie one after another: with 160 samples, waveform 2 covers samples 320 to 479. The
// size_t cast keeps the product from wrapping at 32 bits. The result points into r, so r must
// outlive it.
std::span<const int16_t> Waveform(const RawLineRecord& r, uint32_t w, uint32_t samples)
{
    return std::span<const int16_t>(r.Samples).subspan(std::size_t{w} * samples, samples);
}

bool SameSamples(std::span<const int16_t> a, std::span<const int16_t> b)
{
    // Sizes first: the three-iterator std::equal takes the second range's length on trust and
    // would read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

TEST(RuvePlaybackFileTest, RasterRecordingReadsBackAsWritten)
{
    TempDir dir;
    const Recording rec = MakeRecording(dir.Path(), SCAN_MODE_STABLE_RASTER);
    const auto written = Records(rec.path);
    ruve::PlaybackFile file;
    ASSERT_TRUE(file.Open(rec.path)) << file.Error();
    EXPECT_EQ(file.LayoutFlag(), ruve::PlaybackFile::kLayoutVersion3);
    EXPECT_EQ(file.MinorVersion(), 0u);
    EXPECT_EQ(file.DataStart(), 542u);
    const uint32_t p = 5, w = 5, s = 160;
    // Here 22 + 20 + 60 + 1600 = 1702 bytes. Each waveform takes 12 bytes for its offset and
    // 4-byte value, plus 2 bytes a sample.
    EXPECT_EQ(file.LineRecordSize(), 22u + 4 * p + 12 * w + 2 * s * w);
    ASSERT_EQ(file.LinesInFile(), 3u);
    std::vector<int16_t> samples(w * s);
    std::vector<double> offsets(w);
    std::vector<float> values(w), angles(p);
    for (uint32_t line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        const RawLineRecord& r = written[line];
        float lineAngle = 0.0f;
        ASSERT_TRUE(file.ReadLine(line, samples, offsets, values, lineAngle));
        EXPECT_EQ(lineAngle, r.LineAngle);
        // ReadLine leaves the angles in the reader's own buffer, not in an argument. Only as many
        // entries as the record has points are compared.
        EXPECT_TRUE(std::equal(r.PerPoint.begin(), r.PerPoint.end(), file.ScannerAngles().begin()));
        EXPECT_EQ(offsets, r.Positions);
        // Compared as bit patterns, so the result does not hang on float comparison, in which a
        // NaN differs even from itself.
        EXPECT_TRUE(std::memcmp(values.data(), r.TimeStamps.data(), 4 * w) == 0);
        EXPECT_EQ(samples, r.Samples);
        // A check against the generator itself: degrees divided by voltsToDegrees give the stored
        // value. One index serves shots and angles because a raster line has one waveform per
        // point.
        for (uint32_t k = 0; k < w; ++k)
            EXPECT_FLOAT_EQ(file.ScannerAngles()[k],
                            float(rec.shots[line][k].angles.azimuthDeg / rec.options.voltsToDegrees));

        float floatsAngle = 0.0f;
        // Reads the angles without the samples, into the caller's buffer, and must agree with the
        // full read of the same line.
        ASSERT_TRUE(file.ReadLineFloats(line, angles, floatsAngle));
        EXPECT_EQ(floatsAngle, r.LineAngle);
        EXPECT_EQ(angles, r.PerPoint);

        std::vector<int16_t> one(s);
        // First, middle and last waveform of the line, so an error in the step from one waveform
        // to the next would show.
        for (uint32_t k : {0u, 2u, 4u}) {
            double offset = 0.0;
            float value = 0.0f, angle = 0.0f;
            ASSERT_TRUE(file.ReadWaveform(k, line, one, offset, value, angle));
            EXPECT_TRUE(SameSamples(one, Waveform(r, k, s)));
            EXPECT_EQ(offset, r.Positions[k]);
            EXPECT_EQ(angle, r.LineAngle);
        }
    }
}

TEST(RuvePlaybackFileTest, StareRecordingReadsPointByPoint)
{
    TempDir dir;
    const Recording rec = MakeRecording(dir.Path(), SCAN_MODE_SINGLE_LINE);
    const auto written = Records(rec.path);
    ruve::PlaybackFile file;
    ASSERT_TRUE(file.Open(rec.path)) << file.Error();
    const uint32_t p = 5, w = 3, s = 160;
    // 26 is the raster's 22 plus a single 4-byte angle, as a stare record holds one point: 26 + 36
    // + 960 = 1022 bytes.
    EXPECT_EQ(file.LineRecordSize(), 26u + 12 * w + 2 * s * w);
    // Counts records, one per point, so 3 lines of 5 points give 15; StareLinesInFile gives the 3
    // scan lines.
    ASSERT_EQ(file.LinesInFile(), 3u * p);
    EXPECT_EQ(file.StareLinesInFile(), 3u);
    std::vector<int16_t> samples(w * s);
    std::vector<double> offsets(w);
    std::vector<float> values(w);
    for (uint32_t line = 0; line < 3; ++line) {
        for (uint32_t j = 0; j < p; ++j) {
            SCOPED_TRACE(testing::Message() << "line " << line << " point " << j);
            const RawLineRecord& r = written[line * p + j];
            float lineAngle = 0.0f, scannerAngle = 0.0f;
            ASSERT_TRUE(file.ReadStareRecord(line, j, lineAngle, scannerAngle, offsets, values, samples));
            EXPECT_EQ(lineAngle, r.LineAngle);
            EXPECT_EQ(scannerAngle, r.PerPoint[0]);
            EXPECT_EQ(offsets, r.Positions);
            EXPECT_EQ(samples, r.Samples);
            // Each point has w shots in a row, so point 4 starts at shot 12 of the line's 15.
            const auto& shot = rec.shots[line][j * w];
            EXPECT_FLOAT_EQ(scannerAngle, float(shot.angles.azimuthDeg / rec.options.voltsToDegrees));
            EXPECT_FLOAT_EQ(lineAngle, float(shot.angles.elevationDeg / rec.options.voltsToDegrees));
        }
    }
    // Point P is not the next line's point 0, and the last line has no successor to read.
    RecordingSink sink;
    file.SetMessageSink(&sink);
    float a = 0.0f, v = 0.0f;
    EXPECT_FALSE(file.ReadStareRecord(0, p, a, v, offsets, values, samples));
    EXPECT_FALSE(file.ReadStareRecord(2, p, a, v, offsets, values, samples));
    // Again record 15, one past the last, this time reached through the line number with a valid
    // point.
    EXPECT_FALSE(file.ReadStareRecord(3, 0, a, v, offsets, values, samples));
    EXPECT_TRUE(sink.Contains("stare point 5 of a line of 5 points"));
    // A bowtie read of a stare recording is refused.
    std::vector<float> first(20), second(20);
    // Both buffers hold 20 values, the 4 * 5 that a bowtie line of 5 points needs, so their size
    // is no ground for the refusal.
    EXPECT_FALSE(file.ReadLineFloatArrays(0, first, second));
}

TEST(RuvePlaybackFileTest, BowtieRecordingReadsLinesAndWaveforms)
{
    TempDir dir;
    const Recording rec = MakeRecording(dir.Path(), SCAN_MODE_BOW_TIE);
    const auto written = Records(rec.path);
    ruve::PlaybackFile file;
    ASSERT_TRUE(file.Open(rec.path)) << file.Error();
    const uint32_t p = 5, m = 4 * p, s = 160;
    // Four waveforms a point, each with two 4-byte angles, an 8-byte offset and a 4-byte value,
    // make 80 bytes a point: 18 + 400 + 6400 = 6818.
    EXPECT_EQ(file.LineRecordSize(), 18u + 80 * p + 8 * s * p);
    EXPECT_EQ(file.RecordWaveforms(), m);
    ASSERT_EQ(file.LinesInFile(), 3u);
    std::vector<int16_t> samples(m * s), one(s);
    std::vector<double> offsets(m);
    std::vector<float> values(m), first(m), second(m);
    for (uint32_t line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        const RawLineRecord& r = written[line];
        TimeTag time;
        ASSERT_TRUE(file.ReadBowtieLine(line, samples, offsets, values, time));
        EXPECT_EQ(std::memcmp(&time, &r.Time, sizeof time), 0);
        EXPECT_TRUE(std::equal(r.ReadBack1.begin(), r.ReadBack1.end(), file.FirstAngles().begin()));
        EXPECT_TRUE(std::equal(r.ReadBack2.begin(), r.ReadBack2.end(), file.SecondAngles().begin()));
        EXPECT_EQ(offsets, r.Positions);
        EXPECT_EQ(samples, r.Samples);
        // The same two angle arrays as above, now into the caller's buffers and without the
        // samples.
        ASSERT_TRUE(file.ReadLineFloatArrays(line, first, second));
        EXPECT_EQ(first, r.ReadBack1);
        EXPECT_EQ(second, r.ReadBack2);
        for (uint32_t k = 0; k < m; ++k) {
            // In a bowtie record the first array holds the elevation and the second the azimuth;
            // swapping them would fail here.
            EXPECT_FLOAT_EQ(first[k], float(rec.shots[line][k].angles.elevationDeg / rec.options.voltsToDegrees));
            EXPECT_FLOAT_EQ(second[k], float(rec.shots[line][k].angles.azimuthDeg / rec.options.voltsToDegrees));
        }
        // The first waveform, the last of the second point's four, and the last of the line.
        for (uint32_t k : {0u, 7u, m - 1}) {
            double offset = 0.0;
            float value = 0.0f;
            ASSERT_TRUE(file.ReadBowtieWaveform(k, line, one, offset, value));
            EXPECT_TRUE(SameSamples(one, Waveform(r, k, s)));
            EXPECT_EQ(offset, r.Positions[k]);
        }
    }
    RecordingSink sink;
    file.SetMessageSink(&sink);
    double offset = 0.0;
    float value = 0.0f, angle = 0.0f;
    EXPECT_FALSE(file.ReadBowtieWaveform(m, 0, one, offset, value));
    EXPECT_FALSE(file.ReadBowtieWaveform(0, 3, one, offset, value));
    // Raster reads of a bowtie recording are refused, not misread.
    EXPECT_FALSE(file.ReadWaveform(0, 0, one, offset, value, angle));
    EXPECT_TRUE(sink.Contains("scan mode 4"));
}

TEST(RuvePlaybackFileTest, TrailerTemperaturesOrTheDigitizers)
{
    TempDir dir;
    const Recording rec = MakeRecording(dir.Path(), SCAN_MODE_STABLE_RASTER, 1);
    const std::vector<uint8_t> original = FileBytes(rec.path);
    const float digitizer = rec.options.startTemperature;  // the header's digitizer temperature
    struct Case {
        float start, end;
        uint16_t marker;
        // True if the trailer's own pair comes back; false if both values are replaced by the
        // digitizer's, even when only one of them is out of range.
        bool kept;
    };
    // Both bounds, 0 and 55, still count as plausible, and the marker must be exactly 0x0F0F. A
    // NaN is rejected as well.
    const Case cases[] = {
        {0.0f, 55.0f, 0x0F0F, true},   {21.0f, 22.5f, 0x0F0F, true}, {55.5f, 20.0f, 0x0F0F, false},
        {20.0f, 55.5f, 0x0F0F, false}, {-0.1f, 20.0f, 0x0F0F, false}, {20.0f, -0.1f, 0x0F0F, false},
        {20.0f, 25.0f, 0x0F0E, false}, {std::numeric_limits<float>::quiet_NaN(), 25.0f, 0x0F0F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.end << " " << std::hex << c.marker);
        std::vector<uint8_t> bytes = original;
        // The trailer is the last 10 bytes: start and end temperature as floats, then the 16-bit
        // marker.
        const std::size_t at = bytes.size() - 10;
        std::memcpy(&bytes[at], &c.start, 4);
        std::memcpy(&bytes[at + 4], &c.end, 4);
        std::memcpy(&bytes[at + 8], &c.marker, 2);
        const fs::path path = dir.Path() / "trailer.raw";
        PutBytes(path, bytes);
        ruve::PlaybackFile file;
        ASSERT_TRUE(file.Open(path)) << file.Error();
        // -1 is neither the digitizer's 21 nor a value in the table, so an output left unset would
        // show.
        float a = -1.0f, b = -1.0f;
        // An implausible trailer is not a failure: the call still returns true and hands out the
        // substitute.
        ASSERT_TRUE(file.ReadTrailer(a, b));
        EXPECT_EQ(a, c.kept ? c.start : digitizer);
        EXPECT_EQ(b, c.kept ? c.end : digitizer);
    }
}

namespace {

// A header (and trailer) without records: enough for Open to judge the sizes.
fs::path HeaderOnly(const fs::path& dir, uint8_t mode, uint16_t points, uint16_t waveforms, uint16_t samples,
                    uint16_t lines = 2, uint16_t major = 3)
{
    RawFileHeader h{};
    h.MajorVersion = major;
    h.Scanner.ScanMode = mode;
    h.Scanner.PointsPerLine = points;
    h.Scanner.Lines = lines;
    h.Digitizer.NumWaveforms = waveforms;
    h.Digitizer.NumSamples = samples;
    // The line count is not part of the name, so two headers that differ only in it share a path
    // and the later one replaces the earlier.
    const fs::path path = dir / ("h" + std::to_string(mode) + "_" + std::to_string(points) + "_" +
                                 std::to_string(waveforms) + "_" + std::to_string(samples) + "_" +
                                 std::to_string(major) + ".raw");
    std::vector<uint8_t> bytes(sizeof h + sizeof(RawTrailer));
    std::memcpy(bytes.data(), &h, sizeof h);
    // The trailer follows the header directly, at the place where the first record would otherwise
    // begin.
    const RawTrailer t;
    std::memcpy(bytes.data() + sizeof h, &t, sizeof t);
    PutBytes(path, bytes);
    return path;
}

}  // namespace

TEST(RuvePlaybackFileTest, HeadersBeyondTheBuffersAreRefused)
{
    TempDir dir;
    struct Case {
        uint8_t mode;
        uint16_t points, waveforms, samples;
        const char* reason;  // empty: opens
    };
    // Rows come in pairs on either side of a limit. 3000 waveforms of 100 samples reach 300000
    // exactly and open; 1000 of 301 do not. Mode 4 counts four waveforms a point, so 750 points
    // fit and 751 make 3004; mode 3 counts one a point, whatever the header's waveform field says.
    const Case cases[] = {
        {0, 10, 3000, 100, ""},
        {0, 10, 3001, 10, "3001 waveforms a line exceed the 3000"},
        {1, 3000, 3000, 100, ""},
        {1, 3001, 10, 10, "3001 points a line exceed the 3000"},
        {1, 10, 1000, 300, ""},
        {1, 10, 1000, 301, "301000 samples a line exceed the 300000"},
        {4, 750, 1, 100, ""},
        {4, 751, 1, 10, "3004 waveforms a line exceed the 3000"},
        {3, 3001, 1, 10, "3001 waveforms a line exceed the 3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " P " << c.points << " W " << c.waveforms
                                        << " S " << c.samples);
        RecordingSink sink;
        ruve::PlaybackFile file(&sink);
        const fs::path path = HeaderOnly(dir.Path(), c.mode, c.points, c.waveforms, c.samples);
        const bool opened = file.Open(path);
        EXPECT_EQ(opened, std::string(c.reason).empty()) << file.Error();
        EXPECT_EQ(file.IsOpen(), opened);
        if (!opened) {
            // A refusal reports both the file's path and the limit that was broken, with the
            // numbers.
            EXPECT_TRUE(sink.Contains("ERROR opening playback file: " + path.string()));
            EXPECT_TRUE(sink.Contains(c.reason)) << file.Error();
        }
    }
    // A caller with smaller tables narrows the capacity; the reader's own stays the bound.
    ruve::PlaybackFile file;
    ReadCapacity builder;
    builder.maxPoints = 512;
    builder.maxLines = 2048;
    builder.maxWaveforms = 5000;
    file.SetCapacity(builder);
    // The 5000 asked for is cut to the reader's own 3000: a caller can lower a limit but not raise
    // it.
    EXPECT_EQ(file.Capacity().maxWaveforms, 3000u);
    // 513 points make 2052 waveforms, well under 3000, so the narrowed limit of 512 points is what
    // refuses this file.
    EXPECT_FALSE(file.Open(HeaderOnly(dir.Path(), 4, 513, 1, 10)));
    EXPECT_TRUE(file.Open(HeaderOnly(dir.Path(), 4, 512, 1, 10)));
    // The header's line count alone decides; the file holds no records at all.
    EXPECT_FALSE(file.Open(HeaderOnly(dir.Path(), 0, 10, 10, 10, 2049)));
    // The previous Open succeeded, so this also shows that a refused file does not leave the
    // earlier one open.
    EXPECT_FALSE(file.IsOpen());
}

TEST(RuvePlaybackFileTest, VersionTwoAndMissingFilesStayClosed)
{
    TempDir dir;
    RecordingSink sink;
    ruve::PlaybackFile file(&sink);
    EXPECT_EQ(file.LayoutFlag(), ruve::PlaybackFile::kLayoutNone);
    const fs::path old = HeaderOnly(dir.Path(), 0, 10, 10, 10, 2, 2);
    EXPECT_FALSE(file.Open(old));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(sink.Contains("ERROR: Loading file - convert to version 3.0 before use"));
    // Beside the reader's words, the file named and what it is not.
    EXPECT_TRUE(sink.Contains(old.string() + " is not a raw recording of version 3.0"));
    const fs::path las = dir.Path() / "points.las";
    // 1004 bytes in all, more than the 542 that precede the first record, so the file is not
    // turned away merely for being short.
    std::ofstream(las, std::ios::binary) << "LASF" << std::string(1000, '\x01');
    EXPECT_FALSE(file.Open(las));
    EXPECT_TRUE(sink.Contains(las.string() + " is a LAS point file, not a raw recording (version 3.0)"));
    EXPECT_EQ(file.LayoutFlag(), ruve::PlaybackFile::kLayoutNone);

    const fs::path missing = dir.Path() / "none.raw";
    EXPECT_FALSE(file.Open(missing));
    EXPECT_TRUE(sink.Contains("ERROR opening playback file: " + missing.string()));

    // Every read without an open file says so.
    sink.Clear();
    std::vector<int16_t> samples(100);
    std::vector<double> offsets(10);
    std::vector<float> values(10);
    float a = 0.0f, v = 0.0f;
    double offset = 0.0;
    TimeTag time;
    EXPECT_FALSE(file.ReadLine(0, samples, offsets, values, a));
    EXPECT_FALSE(file.ReadLineFloats(0, values, a));
    EXPECT_FALSE(file.ReadLineFloatArrays(0, values, values));
    EXPECT_FALSE(file.ReadBowtieLine(0, samples, offsets, values, time));
    EXPECT_FALSE(file.ReadWaveform(0, 0, samples, offset, a, v));
    EXPECT_FALSE(file.ReadBowtieWaveform(0, 0, samples, offset, a));
    EXPECT_FALSE(file.ReadStareRecord(0, 0, a, v, offsets, values, samples));
    EXPECT_FALSE(file.ReadTrailer(a, v));
    const auto texts = sink.Texts();
    // One message for each of the eight reads above; a read added there needs this number raised.
    ASSERT_EQ(texts.size(), 8u);
    for (const auto& t : texts) EXPECT_EQ(t, "ERROR, no file open for playback!");
}
