// The viewer's raw-recording reader: record sizes by scan mode, the first record's position,
// whole, several-line, split, single-waveform and per-line float reads against the bytes the
// writer put in (synthetic recordings of the simulated sensor in modes 0, 2 and 3), and the
// refusal of headers that announce lines larger than the viewer's arrays.
#include "point_viewer/files/PlaybackFile.h"

#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/MarkedLine.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace pollenar {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the raw bytes of the file, which the tests use as the reference for what the reader
// delivers. A path that cannot be opened gives an empty vector, not an error.
Bytes ReadAll(const std::filesystem::path& path)
{
    // Binary mode keeps line-end bytes untranslated; any translation would shift the fixed
    // offsets, such as 542, that the tests count from.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Sets just the fields that determine the record layout, plus a few a header needs. The line count
// given here is what the header announces; WriteRecording takes the number of records actually
// written separately, so the two can differ.
RawFileHeader MakeHeader(uint8_t mode, uint16_t points, uint16_t waveforms, uint16_t samples, uint16_t lines = 3)
{
    RawFileHeader h{};
    h.MinorVersion = 7;
    h.Scanner.PointsPerLine = points;
    h.Scanner.RecordMultiplier = 1;
    h.Scanner.Lines = lines;
    h.Scanner.ScanMode = mode;
    h.Digitizer.NumSamples = samples;
    h.Digitizer.NumWaveforms = waveforms;
    h.Processing.RefractiveIndex = 1.34;
    return h;
}

// A recording whose every field holds a value of its own line and position.
void WriteRecording(const std::filesystem::path& path, const RawFileHeader& header, uint32_t lines)
{
    // The ASSERT macros need a function returning void, and a failure leaves this helper alone:
    // the calling test goes on, and its own Open then has to catch the bad file.
    RawFileWriter writer;
    ASSERT_TRUE(writer.Open(path, header));
    // The layout comes from the opened writer, so Open has to succeed before the first MarkedLine
    // is built. The line number is part of the marking, so a record read from the wrong place
    // shows up as a mismatch.
    for (uint32_t l = 0; l < lines; ++l)
        ASSERT_TRUE(writer.WriteRecord(MarkedLine(writer.Layout(), l)));
    // The trailer goes directly behind the last record, where the reader's TrailerPosition is
    // expected: header size plus records times record size.
    ASSERT_TRUE(writer.WriteTrailer(RawTrailer{}));
    ASSERT_TRUE(writer.Close());
}

// Checks the size arithmetic without a file. The general layout is 22 + 4n + 12W + 2WS bytes for n
// points, W waveforms and S samples; with n = 10, W = 20, S = 100 that is 22 + 40 + 240 + 4000 =
// 4302. Single-line mode has no per-point floats but 4 more fixed bytes. Bow-tie mode has 4n
// waveforms and two float arrays, so 10 points and 600 samples give 18 + 80 * 610 = 48818.
TEST(ViewerPlaybackFileTest, RecordSizeOfEveryScanMode)
{
    const struct {
        uint8_t mode;
        uint16_t points, waveforms, samples;
        uint64_t size;
    } cases[] = {
        {SCAN_MODE_BOW_TIE, 10, 0, 600, 48'818},                   // 18 + 8n(S + 10)
        {SCAN_MODE_STABLE_RASTER, 1500, 1500, 1900, 5'724'022},    // the largest record
        {SCAN_MODE_STABLE_RASTER, 10, 20, 100, 22 + 40 + 240 + 4000},
        {SCAN_MODE_MOVING_1D, 10, 20, 100, 22 + 40 + 240 + 4000},
        {SCAN_MODE_SINGLE_LINE, 10, 20, 100, 26 + 240 + 4000},     // 26 + 12W + 2SW
        {SCAN_MODE_MOVING_RASTER, 10, 99, 100, 22 + 40 + 120 + 2000},  // W = n, not the digitizer's
        {9, 10, 20, 100, 22 + 40 + 240 + 4000},                    // unknown modes: general layout
    };
    for (const auto& c : cases) {
        const RawFileHeader h = MakeHeader(c.mode, c.points, c.waveforms, c.samples);
        // The cast makes a failure print the mode as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(PlaybackFile::LineRecordSizeFor(h.Scanner, h.Digitizer), c.size) << int(c.mode);
    }
    // Ties the published maximum to the largest case in the table: 22 + 6000 + 18000 + 2 * 1500 *
    // 1900.
    EXPECT_EQ(PlaybackFile::MaxLineRecordSize(), 5'724'022u);
}

TEST(ViewerPlaybackFileTest, StateAfterOpenAndTheFirstRecordAtTheHeaderEnd)
{
    TempDir dir;
    const auto path = dir.Path() / "a.raw";
    // With 4 points, 5 waveforms and 8 samples a record has 178 bytes, so the three records start
    // at 542, 720 and 898 and the trailer at 1076.
    WriteRecording(path, MakeHeader(SCAN_MODE_STABLE_RASTER, 4, 5, 8), 3);
    const Bytes file = ReadAll(path);

    PlaybackFile playback;
    EXPECT_EQ(playback.FileKind(), PlaybackFile::kKindNone);
    // The sample period already has a usable default before any file is open.
    EXPECT_EQ(playback.SamplePeriod(), 2.5e-10);
    ASSERT_TRUE(playback.Open(path)) << playback.Error();
    EXPECT_EQ(playback.FileKind(), PlaybackFile::kKindRecording);
    EXPECT_EQ(playback.MinorVersion(), 7);
    EXPECT_EQ(playback.LineRecordOffset(), 542u);
    const uint64_t size = playback.LineRecordSize();
    EXPECT_EQ(size, 22u + 16 + 60 + 80);
    EXPECT_EQ(playback.TrailerPosition(), 542 + 3 * size);

    Bytes first(size);
    ASSERT_TRUE(playback.ReadLineRecords(0, 1, first));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin() + 542));
    // Five bytes more than three records, filled with a marker, so a read that runs over the
    // requested length changes the last byte.
    Bytes all(3 * size + 5, 0xAA);
    ASSERT_TRUE(playback.ReadLineRecords(0, 3, all));
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 3 * size, file.begin() + 542));
    EXPECT_EQ(all.back(), 0xAA) << "nothing beyond the records asked for";
    EXPECT_FALSE(playback.ReadLineRecords(2, 2, all)) << "a record beyond the file";
    // One byte short of a record: the reader has to compare the buffer with the record size before
    // it copies.
    Bytes small(size - 1);
    EXPECT_FALSE(playback.ReadLineRecords(0, 1, small)) << "a buffer too small";

    playback.Close();
    EXPECT_EQ(playback.FileKind(), PlaybackFile::kKindNone);
}

// Every line of a recording read four ways, each compared with the bytes in the file.
void ExpectLinesAsWritten(const std::filesystem::path& path)
{
    const Bytes file = ReadAll(path);
    RecordingSink messages;
    PlaybackFile playback(&messages);
    ASSERT_TRUE(playback.Open(path)) << playback.Error();
    const RawLineLayout layout = playback.Layout();
    const std::size_t n = layout.Points, w = layout.Waveforms, s = layout.Samples;
    const uint64_t size = playback.LineRecordSize();
    // The offsets below are worked out by hand from n, w and s, so a different record size has to
    // stop the test before it compares wrong places or runs past the file's bytes.
    ASSERT_EQ(size, 22 + 4 * n + 12 * w + 2 * w * s);
    // Without this, a recording with no lines would skip the loop and pass unchecked.
    ASSERT_GT(playback.LinesInFile(), 0u);

    std::vector<int16_t> samples(w * s), split(w * s);
    std::vector<double> offsets(w), splitOffsets(w);
    std::vector<float> values(w), floats(n), splitValues(w), splitFloats(n);
    Bytes record(size);
    for (uint32_t line = 0; line < playback.LinesInFile(); ++line) {
        // Start of this line's record. The time tag lies at byte 4, the angle at 18 and the
        // per-point floats at 22, followed by offsets, values and samples. For n = 4, w = 5, s = 8
        // these last three begin at 38, 78 and 98, and the record ends at 178.
        const uint8_t* bytes = file.data() + 542 + line * size;
        float angle = 0.0f;
        TimeTag time;
        ASSERT_TRUE(playback.ReadLineRecord(line, samples, offsets, values, floats, angle, time));
        EXPECT_EQ(std::memcmp(&time, bytes + 4, 14), 0);
        EXPECT_EQ(std::memcmp(&angle, bytes + 18, 4), 0);
        EXPECT_EQ(std::memcmp(floats.data(), bytes + 22, 4 * n), 0);
        EXPECT_EQ(std::memcmp(offsets.data(), bytes + 22 + 4 * n, 8 * w), 0);
        EXPECT_EQ(std::memcmp(values.data(), bytes + 22 + 4 * n + 8 * w, 4 * w), 0);
        EXPECT_EQ(std::memcmp(samples.data(), bytes + 22 + 4 * n + 12 * w, 2 * w * s), 0) << line;

        // The block read returns the record undivided, so this comparison also covers the first
        // four bytes, which the field checks above leave out.
        ASSERT_TRUE(playback.ReadLineRecords(line, 1, record));
        EXPECT_EQ(std::memcmp(record.data(), bytes, size), 0);
        float splitAngle = 0.0f;
        TimeTag splitTime;
        // Splits the record already in memory using the open file's layout. Its results are
        // compared with those of ReadLineRecord, which were checked against the file above.
        ASSERT_TRUE(playback.SplitLineRecord(record, split, splitOffsets, splitValues, splitFloats, splitAngle, splitTime));
        EXPECT_EQ(split, samples);
        EXPECT_EQ(std::memcmp(splitOffsets.data(), offsets.data(), 8 * w), 0);
        EXPECT_EQ(std::memcmp(splitValues.data(), values.data(), 4 * w), 0);
        EXPECT_EQ(std::memcmp(splitFloats.data(), floats.data(), 4 * n), 0);
        EXPECT_EQ(std::memcmp(&splitAngle, &angle, 4), 0);

        std::vector<float> lineFloats(n);
        float floatsAngle = 0.0f;
        ASSERT_TRUE(playback.ReadLineFloats(line, lineFloats, floatsAngle));
        EXPECT_EQ(std::memcmp(lineFloats.data(), floats.data(), 4 * n), 0);
        EXPECT_EQ(std::memcmp(&floatsAngle, &angle, 4), 0);

        // First, middle and last waveform, where an error in the seek or stride would show. The
        // recording needs at least one waveform per line, because w - 1 would wrap around for
        // zero.
        for (uint32_t wave : {0u, uint32_t(w / 2), uint32_t(w - 1)}) {
            std::vector<int16_t> one(s);
            double offset = 0.0;
            float value = 0.0f, waveAngle = 0.0f;
            ASSERT_TRUE(playback.ReadWaveform(wave, line, one, offset, value, waveAngle));
            EXPECT_TRUE(std::equal(one.begin(), one.end(), samples.begin() + wave * s)) << line << " " << wave;
            EXPECT_EQ(std::memcmp(&offset, &offsets[wave], 8), 0);
            EXPECT_EQ(std::memcmp(&value, &values[wave], 4), 0);
            EXPECT_EQ(std::memcmp(&waveAngle, &angle, 4), 0);
            // Reading one waveform also loads the arrays of its whole line into the object, so all
            // w offsets and values are compared, not just the entry asked for.
            EXPECT_EQ(std::memcmp(playback.LineFloats().data(), floats.data(), 4 * n), 0);
            EXPECT_EQ(std::memcmp(playback.TimeOffsets().data(), offsets.data(), 8 * w), 0);
            EXPECT_EQ(std::memcmp(playback.WaveformValues().data(), values.data(), 4 * w), 0);
        }
    }
    // Successful reads must leave the message sink untouched.
    EXPECT_TRUE(messages.Entries().empty());
}

TEST(ViewerPlaybackFileTest, SyntheticRecordingsReadBackAsWrittenInModes023)
{
    TempDir dir;
    devices::SimWorld world;
    for (uint8_t mode : {SCAN_MODE_STABLE_RASTER, SCAN_MODE_MOVING_1D, SCAN_MODE_MOVING_RASTER}) {
        devices::SyntheticRecordingOptions options;
        options.scanMode = mode;
        options.points = 24;
        options.lines = 5;
        options.samples = 200;
        options.seed = 3 + mode;
        devices::SyntheticRecording recording(world, options);
        const auto path = dir.Path() / ("mode" + std::to_string(mode) + ".raw");
        std::string error;
        ASSERT_TRUE(recording.Write(path, &error)) << error;
        // The helper's failures report its own source lines, so the trace is needed to tell which
        // mode they belong to.
        SCOPED_TRACE(int(mode));
        ExpectLinesAsWritten(path);
    }
}

TEST(ViewerPlaybackFileTest, ModeThreeTakesOneWaveformPerPointWhateverTheDigitizerSays)
{
    TempDir dir;
    const auto path = dir.Path() / "m3.raw";
    // The digitizer announces 40 waveforms for 6 points. With W = 6 a record has 22 + 24 + 72 +
    // 120 = 238 bytes; taken with 40 it would have 1326, more than all four records together.
    WriteRecording(path, MakeHeader(SCAN_MODE_MOVING_RASTER, 6, 40, 10), 4);
    PlaybackFile playback;
    ASSERT_TRUE(playback.Open(path));
    EXPECT_EQ(playback.Layout().Waveforms, 6u);
    // The header announces three lines and four were written, so the count has to come from the
    // file's length.
    EXPECT_EQ(playback.LinesInFile(), 4u) << "every record found at its place";
    ExpectLinesAsWritten(path);
}

// The arrays allow 1500 points, 1500 waveforms and 2685000 samples a line, which is 1500 * 1790.
// Most cases go just past one limit: 376 bow-tie points make 1504 waveforms, and 1791 samples make
// 2686500. With 1900 samples the record size is still permitted, so the sample count has to be
// checked separately.
TEST(ViewerPlaybackFileTest, HeadersBeyondTheViewersArraysAreRefusedWithOneMessage)
{
    const struct {
        RawFileHeader header;
        const char* reason;
    } cases[] = {
        {MakeHeader(SCAN_MODE_STABLE_RASTER, 1501, 10, 10), "1501 points per line exceed the 1500"},
        {MakeHeader(SCAN_MODE_STABLE_RASTER, 10, 1501, 10), "1501 waveforms per line exceed the 1500"},
        {MakeHeader(SCAN_MODE_MOVING_RASTER, 1501, 10, 10), "1501 points per line"},
        {MakeHeader(SCAN_MODE_BOW_TIE, 376, 0, 10), "1504 waveforms per line"},
        {MakeHeader(SCAN_MODE_STABLE_RASTER, 1500, 1500, 1791), "2686500 samples per line exceed the 2685000"},
        {MakeHeader(SCAN_MODE_STABLE_RASTER, 1500, 1500, 1900), "2850000 samples per line"},
        {MakeHeader(SCAN_MODE_SINGLE_LINE, 1, 1500, 65535), "samples per line"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The same name is reused and truncated for each case. The stream is a temporary, closed
        // at the end of the statement, so the header is on disk before Open reads it.
        const auto path = dir.Path() / "big.raw";
        // Only the header: the sizes must be refused before anything is sized by them.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(&c.header), sizeof c.header);
        RecordingSink messages;
        PlaybackFile playback(&messages);
        EXPECT_FALSE(playback.Open(path));
        EXPECT_FALSE(playback.IsOpen());
        EXPECT_EQ(playback.FileKind(), PlaybackFile::kKindNone);
        // An ASSERT, because the checks below index the first message.
        ASSERT_EQ(messages.Texts().size(), 1u) << c.reason;
        EXPECT_NE(messages.Texts()[0].find(c.reason), std::string::npos) << messages.Texts()[0];
        EXPECT_NE(messages.Texts()[0].find("ERROR opening playback file"), std::string::npos);
        EXPECT_TRUE(playback.LineFloats().empty());
    }
    // At the limits the recording opens.
    const auto path = dir.Path() / "edge.raw";
    // Exactly 1500 * 1790 = 2685000 samples: the limits are inclusive.
    WriteRecording(path, MakeHeader(SCAN_MODE_STABLE_RASTER, 1500, 1500, 1790), 1);
    PlaybackFile playback;
    EXPECT_TRUE(playback.Open(path)) << playback.Error();
    EXPECT_EQ(playback.LineRecordSize(), 22u + 6000 + 18000 + 5'370'000);
}

// Tests the byte limit directly, with the other limits left at their defaults. 1900 samples reach
// exactly 5724022 bytes and pass; one more sample in each of 1500 waveforms adds 3000 bytes and is
// refused.
TEST(ViewerPlaybackFileTest, RecordSizeLimitIsCheckedBeforeAnyRead)
{
    RawReadLimits limits;
    limits.MaxRecordSize = PlaybackFile::kMaxLineRecordSize;
    RawLineLayout layout;
    layout.Points = 1500;
    layout.Waveforms = 1500;
    layout.Samples = 1900;
    EXPECT_EQ(layout.RecordSize(), 5'724'022u);
    EXPECT_EQ(limits.Check(layout), "");
    layout.Samples = 1901;
    EXPECT_NE(limits.Check(layout).find("line records of 5727022 bytes exceed the 5724022"), std::string::npos);
}

TEST(ViewerPlaybackFileTest, ForeignShortAndCutFiles)
{
    TempDir dir;
    const auto good = dir.Path() / "good.raw";
    WriteRecording(good, MakeHeader(SCAN_MODE_STABLE_RASTER, 4, 5, 8), 3);
    const Bytes bytes = ReadAll(good);
    // Writes the first length bytes of the good recording and replaces the version in the first
    // two bytes, low byte first. The length must not exceed the good file's size.
    const auto write = [&](const std::filesystem::path& p, std::size_t length, uint8_t version) {
        Bytes copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
        if (copy.size() >= 2)
            copy[0] = version, copy[1] = 0;
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
    };
    const auto foreign = dir.Path() / "foreign.raw";
    write(foreign, bytes.size(), 2);
    const auto shortFile = dir.Path() / "short.raw";
    // Version 3 is the accepted one, so the length, 300 bytes of a 542-byte header, is what gets
    // this file refused.
    write(shortFile, 300, 3);
    for (const auto& p : {foreign, shortFile, dir.Path() / "missing.raw"}) {
        RecordingSink messages;
        PlaybackFile playback(&messages);
        EXPECT_FALSE(playback.Open(p));
        EXPECT_EQ(messages.Texts().size(), 1u) << p;
    }
    // Cut inside the third record: two whole lines, and the third is refused with a message.
    const auto cut = dir.Path() / "cut.raw";
    const std::size_t size = 22 + 16 + 60 + 80;
    // 542 + 356 + 50 = 948 bytes: the trailer is gone and the third record is incomplete, yet the
    // header still announces three lines.
    write(cut, 542 + 2 * size + 50, 3);
    RecordingSink messages;
    PlaybackFile playback(&messages);
    ASSERT_TRUE(playback.Open(cut));
    EXPECT_EQ(playback.LinesInFile(), 2u);
    std::vector<int16_t> samples(40);
    double offset = 0.0;
    float value = 0.0f, angle = 0.0f;
    // The last waveform of the last whole line still reads. The buffer is larger than the 8
    // samples needed, which is allowed.
    EXPECT_TRUE(playback.ReadWaveform(4, 1, samples, offset, value, angle));
    EXPECT_FALSE(playback.ReadWaveform(0, 2, samples, offset, value, angle));
    EXPECT_FALSE(playback.ReadWaveform(5, 0, samples, offset, value, angle)) << "waveform beyond the line";
    std::vector<float> floats(4);
    EXPECT_FALSE(playback.ReadLineFloats(2, floats, angle));
    std::vector<float> tooFew(3);
    EXPECT_FALSE(playback.ReadLineFloats(0, tooFew, angle));
    // One message for each of the four refusals above and none for the read that succeeded.
    EXPECT_EQ(messages.Texts().size(), 4u);
}

// Each read method is called once before any Open and must report the missing file itself, instead
// of working with a layout that does not exist yet.
TEST(ViewerPlaybackFileTest, EveryReadWithoutARecordingSaysSo)
{
    RecordingSink messages;
    PlaybackFile playback(&messages);
    std::vector<int16_t> samples(16);
    std::vector<double> offsets(4);
    std::vector<float> values(4), floats(4);
    Bytes buffer(1024);
    float angle = 0.0f;
    double offset = 0.0;
    float value = 0.0f;
    TimeTag time;
    EXPECT_FALSE(playback.ReadLineRecord(0, samples, offsets, values, floats, angle, time));
    EXPECT_FALSE(playback.ReadLineRecords(0, 1, buffer));
    EXPECT_FALSE(playback.SplitLineRecord(buffer, samples, offsets, values, floats, angle, time));
    EXPECT_FALSE(playback.ReadWaveform(0, 0, samples, offset, value, angle));
    EXPECT_FALSE(playback.ReadLineFloats(0, floats, angle));
    EXPECT_FALSE(playback.ReadWaveformMode4(0, 0, samples, offset, value));
    EXPECT_FALSE(playback.ReadLineRecordMode4(0, samples, offsets, values, time));
    EXPECT_FALSE(playback.ReadLineFloatArrays(0, floats, floats));
    const auto texts = messages.Texts();
    ASSERT_EQ(texts.size(), 8u);
    for (const std::string& t : texts)
        EXPECT_EQ(t, "ERROR, no file open for playback!");
}

// What WriteRecording put into line l of a scan-mode-4 recording of m waveforms of S samples.
struct ModeFourLine {
    uint32_t line;
    uint32_t m;
    uint32_t samples;
    float First(uint32_t i) const { return float(line) * 100.0f + float(i) + 0.25f; }
    float Second(uint32_t i) const { return -float(line) * 100.0f - float(i) - 0.5f; }
    double Offset(uint32_t w) const { return 1e-9 * double(line * 1000 + w); }
    uint32_t ValueBits(uint32_t w) const { return line * 10000u + w; }
    int16_t Sample(uint32_t w, uint32_t k) const { return int16_t((line * 7 + w * samples + k) % 2000 - 1000); }
};

uint32_t BitsOf(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The member order matters: path is built from dir, and playback holds a pointer to messages, so
// each must be declared after what it uses. Destruction runs the other way, so the reader goes
// before the sink and the directory.
class ViewerPlaybackModeFourTest : public ::testing::Test {
protected:
    static constexpr uint16_t kPoints = 2;   // m = 8 waveforms a line
    static constexpr uint16_t kSamples = 8;
    static constexpr uint32_t kLines = 3;
    static constexpr uint32_t kM = 4 * kPoints;

    void SetUp() override
    {
        WriteRecording(path, MakeHeader(SCAN_MODE_BOW_TIE, kPoints, 0, kSamples), kLines);
        ASSERT_TRUE(playback.Open(path));
    }

    TempDir dir;
    std::filesystem::path path = dir.Path() / "m4.raw";
    RecordingSink messages;
    PlaybackFile playback{&messages};
};

TEST_F(ViewerPlaybackModeFourTest, WholeLinesSplitIntoTheOutputsAndTheObjectsArrays)
{
    // 18 + 16 * 18 = 306 bytes a record.
    EXPECT_EQ(playback.LineRecordSize(), 18u + 8u * kPoints * (kSamples + 10u));
    for (uint32_t line = 0; line < kLines; ++line) {
        SCOPED_TRACE(line);
        const ModeFourLine want{line, kM, kSamples};
        std::vector<int16_t> samples(kM * kSamples);
        std::vector<double> offsets(kM);
        std::vector<float> values(kM);
        TimeTag time;
        ASSERT_TRUE(playback.ReadLineRecordMode4(line, samples, offsets, values, time));
        EXPECT_EQ(time.GetYear(), 2026);
        // The sizes are asserted before the loop indexes the arrays. The two float arrays have no
        // output parameter in this call and are reached through the object.
        ASSERT_EQ(playback.LineFloats().size(), kM);
        ASSERT_EQ(playback.SecondLineFloats().size(), kM);
        for (uint32_t w = 0; w < kM; ++w) {
            EXPECT_EQ(playback.LineFloats()[w], want.First(w));
            EXPECT_EQ(playback.SecondLineFloats()[w], want.Second(w));
            EXPECT_DOUBLE_EQ(offsets[w], want.Offset(w));
            EXPECT_EQ(BitsOf(values[w]), want.ValueBits(w));
            for (uint32_t k = 0; k < kSamples; ++k)
                EXPECT_EQ(samples[w * kSamples + k], want.Sample(w, k));
        }
    }
    EXPECT_TRUE(messages.Texts().empty());
}

TEST_F(ViewerPlaybackModeFourTest, SingleWaveformsAndTheirLinesArrays)
{
    // The corners of the recording and one waveform inside it, so that mistakes in the line or the
    // waveform stride both show.
    const struct {
        uint32_t waveform, line;
    } cases[] = {{0, 0}, {kM - 1, 0}, {3, 1}, {kM - 1, kLines - 1}, {0, kLines - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "waveform " << c.waveform << " of line " << c.line);
        const ModeFourLine want{c.line, kM, kSamples};
        // Start values that no expected result can equal (samples end at 999, 0x5555 is 21845), so
        // an output left unwritten fails the comparison.
        std::vector<int16_t> samples(kSamples, 0x5555);
        double offset = -1.0;
        float value = -1.0f;
        ASSERT_TRUE(playback.ReadWaveformMode4(c.waveform, c.line, samples, offset, value));
        EXPECT_DOUBLE_EQ(offset, want.Offset(c.waveform));
        EXPECT_EQ(BitsOf(value), want.ValueBits(c.waveform));
        for (uint32_t k = 0; k < kSamples; ++k)
            EXPECT_EQ(samples[k], want.Sample(c.waveform, k));
        for (uint32_t w = 0; w < kM; ++w) {
            EXPECT_EQ(playback.LineFloats()[w], want.First(w));
            EXPECT_EQ(playback.SecondLineFloats()[w], want.Second(w));
            EXPECT_DOUBLE_EQ(playback.TimeOffsets()[w], want.Offset(w));
            EXPECT_EQ(BitsOf(playback.WaveformValues()[w]), want.ValueBits(w));
        }
    }
}

TEST_F(ViewerPlaybackModeFourTest, BothPerLineFloatArrays)
{
    for (uint32_t line = 0; line < kLines; ++line) {
        SCOPED_TRACE(line);
        const ModeFourLine want{line, kM, kSamples};
        // Four spare floats behind the line's eight show whether the read is limited by the line
        // or by the size of the buffer.
        std::vector<float> first(kM), second(kM + 4, 7.0f);
        ASSERT_TRUE(playback.ReadLineFloatArrays(line, first, second));
        for (uint32_t i = 0; i < kM; ++i) {
            EXPECT_EQ(first[i], want.First(i));
            EXPECT_EQ(second[i], want.Second(i));
        }
        EXPECT_EQ(second[kM], 7.0f) << "nothing is written past the line's m floats";
    }
}

TEST_F(ViewerPlaybackModeFourTest, ReadsOutsideTheLineOrIntoSmallBuffersAreRefusedOneMessageEach)
{
    std::vector<int16_t> samples(kM * kSamples), fewSamples(kSamples - 1);
    std::vector<double> offsets(kM), fewOffsets(kM - 1);
    std::vector<float> values(kM), fewValues(kM - 1), floats(kM), fewFloats(kM - 1);
    double offset = 0.0;
    float value = 0.0f, angle = 0.0f;
    TimeTag time;
    // Each call has a single reason to be refused; its other arguments are valid and large enough.
    // std::function lets lambdas of different types share one array.
    const std::function<bool()> refused[] = {
        [&] { return playback.ReadWaveformMode4(kM, 0, samples, offset, value); },
        [&] { return playback.ReadWaveformMode4(0, kLines, samples, offset, value); },
        [&] { return playback.ReadWaveformMode4(0, 0, fewSamples, offset, value); },
        [&] { return playback.ReadLineRecordMode4(kLines, samples, offsets, values, time); },
        [&] { return playback.ReadLineRecordMode4(0, samples, fewOffsets, values, time); },
        [&] { return playback.ReadLineRecordMode4(0, samples, offsets, fewValues, time); },
        [&] { return playback.ReadLineRecordMode4(0, std::span(samples).first(kM * kSamples - 1), offsets, values, time); },
        [&] { return playback.ReadLineFloatArrays(kLines, floats, floats); },
        [&] { return playback.ReadLineFloatArrays(0, floats, fewFloats); },
        // The general layout's reads would take mode-4 bytes for a line angle and per-point floats.
        [&] { return playback.ReadWaveform(0, 0, samples, offset, value, angle); },
        [&] { return playback.ReadLineFloats(0, floats, angle); },
        [&] { return playback.ReadLineRecord(0, samples, offsets, values, floats, angle, time); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(refused[i]());
        // The sink is not cleared between calls, so the total must grow by exactly one for each
        // refusal.
        EXPECT_EQ(messages.Texts().size(), i + 1);
    }
    Bytes block(2 * playback.LineRecordSize());
    EXPECT_TRUE(playback.ReadLineRecords(0, 2, block)) << "whole records are read in every mode";
}

// The counterpart of the mode-4 refusals: here the general layout meets the mode-4 reads.
TEST(ViewerPlaybackFileTest, ModeFourReadsRefuseRecordingsOfOtherModes)
{
    TempDir dir;
    for (const uint8_t mode : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(int(mode));
        const auto path = dir.Path() / ("m" + std::to_string(mode) + ".raw");
        WriteRecording(path, MakeHeader(mode, 8, 8, 4), 2);
        RecordingSink messages;
        PlaybackFile playback(&messages);
        ASSERT_TRUE(playback.Open(path));
        // Large enough even if the 8 points were counted as mode 4, with 32 waveforms and 128
        // samples, so the scan mode is the reason for the refusals and not the buffers.
        std::vector<int16_t> samples(256);
        std::vector<double> offsets(32);
        std::vector<float> values(32), floats(32), second(32);
        double offset = 0.0;
        float value = 0.0f;
        TimeTag time;
        EXPECT_FALSE(playback.ReadWaveformMode4(0, 0, samples, offset, value));
        EXPECT_FALSE(playback.ReadLineRecordMode4(0, samples, offsets, values, time));
        EXPECT_FALSE(playback.ReadLineFloatArrays(0, floats, second));
        EXPECT_EQ(messages.Texts().size(), 3u);
        // The second float array belongs to mode 4 and stays empty for a recording of another
        // mode.
        EXPECT_TRUE(playback.SecondLineFloats().empty());
    }
}

}  // namespace
}  // namespace pollenar
