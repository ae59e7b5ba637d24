// The processing program's raw-recording reader: record sizes and 64-bit line positions, the
// refractive-index rule, version refusal, trailer plausibility, start seconds on the calendar,
// line reads against the file, and refusal of truncated or hostile files.
#include "processing/PlaybackFile.h"

#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
T Val(T v) { return v; }  // copies a packed member so gtest can bind it

// Field values are chosen so later checks can name them: stored year 116 on day 1 is 1 January
// 2016 at midnight, or 505,008,000 seconds; the digitizer's 41.5 is the fallback for an
// implausible trailer; and a CTD temperature of 10.0 lets the index of 1.34 stand.
RawFileHeader MakeHeader(uint8_t mode, uint16_t points, uint16_t lines, uint16_t waveforms, uint16_t samples) {
    RawFileHeader h{};
    h.Time.SetYearField(116);
    h.Time.SetDayOfYear(1);
    h.Time.SetHourField(0);
    h.Time.SetMinuteField(0);
    h.Time.SetSecondField(0);
    h.Time.SetNanoseconds(0);
    h.Scanner.PointsPerLine = points;
    h.Scanner.RecordMultiplier = 1;
    h.Scanner.Lines = lines;
    h.Scanner.ScanMode = mode;
    h.Digitizer.NumSamples = samples;
    h.Digitizer.NumWaveforms = waveforms;
    h.Digitizer.Temperature = 41.5f;
    h.Processing.RefractiveIndex = 1.34;
    h.Processing.InterpolationFactor = 4.0;
    h.Processing.CtdTemperature = 10.0;
    SetCfgText(h.Env.JobName, "JOB");
    h.Calibration.T1 = 3.0f;
    h.PanTiltPosition.Pan = 12.5;
    h.PitchRoll.Pitch = -0.5;
    return h;
}

// Fills a record with values that depend on the seed, so a reader that returns the wrong line is
// caught. The vectors must be sized by Resize first, because the loops below run over whatever
// size they have.
RawLineRecord MakeRecord(const RawLineLayout& layout, uint32_t seed) {
    RawLineRecord r;
    r.Resize(layout);
    r.Time.SetDate(2016, 3, 7);
    r.Time.SetTime(1, 2, 3, 4, 5);
    // Quarters, like the halves in the per-point values, are exact in a float, so the tests can
    // compare with plain equality.
    r.LineAngle = 0.25f * static_cast<float>(seed);
    for (std::size_t i = 0; i < r.PerPoint.size(); ++i) r.PerPoint[i] = static_cast<float>(seed) + 0.5f * i;
    for (std::size_t i = 0; i < r.Positions.size(); ++i) r.Positions[i] = -1e-10 * static_cast<double>(i + seed);
    for (std::size_t i = 0; i < r.TimeStamps.size(); ++i) r.TimeStamps[i] = 1000u * seed + static_cast<uint32_t>(i);
    // The remainder is unsigned, so subtracting 1000 can wrap, and the cast to 16 bits brings back
    // the negative number. Seed 1 at index 0 gives 131 - 1000 = -869; the results run from -1000
    // to 999.
    for (std::size_t i = 0; i < r.Samples.size(); ++i) r.Samples[i] = static_cast<int16_t>((seed * 131 + i * 7) % 2000 - 1000);
    return r;
}

// Writes a recording of `lines` records (and a trailer unless told not to); returns its records.
std::vector<RawLineRecord> WriteRawRecording(const std::filesystem::path& path, const RawFileHeader& header,
                                             uint32_t lines, const RawTrailer* trailer) {
    // The order is fixed: Open settles the layout, the records are sized from that layout, the
    // trailer follows the last record, and Close comes before a caller opens the same path to read
    // it or append to it.
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, header));
    std::vector<RawLineRecord> records;
    for (uint32_t i = 0; i < lines; ++i) {
        records.push_back(MakeRecord(writer.Layout(), i + 1));
        EXPECT_TRUE(writer.WriteRecord(records.back()));
    }
    // A null trailer leaves the file ending at its last record, which lets a test append bytes of
    // its own there.
    if (trailer) {
        EXPECT_TRUE(writer.WriteTrailer(*trailer));
    }
    EXPECT_TRUE(writer.Close());
    return records;
}

// A file that can't be opened gives an empty vector, not an error.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the path held before. The stream is a temporary, so it is flushed and closed by
// the end of the statement and the file can be opened straight away.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Caller-side buffers for one line, sized once from the layout and filled again by each Read. They
// must come from the same layout as the file being read, since ReadLine refuses a buffer that is
// too short.
struct LineBuffers {
    std::vector<int16_t> samples;
    std::vector<double> offsets;
    std::vector<float> values;
    std::vector<float> angles;
    float lineAngle = 0.0f;
    TimeTag time;

    explicit LineBuffers(const RawLineLayout& l)
        : samples(static_cast<std::size_t>(l.Waveforms) * l.Samples), offsets(l.Waveforms), values(l.Waveforms),
          angles(l.Points) {}
    bool Read(PlaybackFile& file, int32_t index) {
        return file.ReadLine(index, samples, offsets, values, angles, lineAngle, time);
    }
};

// ---------------------------------------------------------------------------------------------

struct SizeCase {
    uint8_t mode;
    uint16_t points, waveforms, samples;
    // Expected bytes of one line record, in 64 bits because the last case comes to 8,590,721,032.
    uint64_t size;
};

TEST(PlaybackFileTest, RecordSizeByScanMode) {
    // Modes 0 and 2 add up a fixed 22 bytes, 4 per point, 12 per waveform and 2 per sample. In the
    // last case the sum passes 2^32 twice; held in 32 bits it would come out as 786,440, a
    // believable size that would put the following lines in the wrong place.
    const SizeCase cases[] = {
        {0, 1500, 1500, 1000, 3024022},  // 22 + 6,000 + 18,000 + 3,000,000
        {2, 1500, 1500, 1000, 3024022},
        {1, 7, 10, 100, 2146},           // 26 + 120 + 2,000, whatever n
        {4, 2, 0, 100, 1778},            // 8 x 2 x 110 + 18
        {0, 0, 0, 0, 22},
        // 2SW passes 2^32: sized in 64 bits, not wrapped.
        {0, 65535, 65535, 65535, 22ull + 4 * 65535 + 12 * 65535 + 2ull * 65535 * 65535},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " n " << c.points << " W " << c.waveforms);
        const RawFileHeader h = MakeHeader(c.mode, c.points, 1, c.waveforms, c.samples);
        EXPECT_EQ(PlaybackFile::RecordSizeFor(h.Scanner, h.Digitizer), c.size);
    }
}

// Line 1499 of a 1,500-line recording of 1,500 waveforms of 1,000 samples starts beyond 4 GiB
// (at 4,533,009,520) and is found. The file is sparse: only the header and that line are
// written.
TEST(PlaybackFileTest, LineBeyondFourGibIsFound) {
    TempDir dir;
    const auto path = dir.Path() / "big.raw";
    const RawFileHeader header = MakeHeader(SCAN_MODE_STABLE_RASTER, 1500, 1500, 1500, 1000);
    const RawLineLayout layout = RawLineLayout::FromHeader(header);
    ASSERT_EQ(layout.RecordSize(), 3024022u);
    // The ull suffixes keep the product in 64 bits. In 32 bits the offset would wrap to
    // 238,042,224, which still lies inside the file, so a wrapped position would read zeros rather
    // than fail.
    const uint64_t offset = 542ull + 1499ull * 3024022ull;
    ASSERT_EQ(offset, 4533009520ull);
    const RawLineRecord last = MakeRecord(layout, 1499);
    Bytes bytes;
    ASSERT_TRUE(last.Serialize(layout, bytes));
    {
        // The inner block closes the stream, so the bytes are in the file before the reader opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        // Seeking past the end and writing there leaves a gap that reads as zeros. The file
        // therefore has its full length, and 1,500 lines are counted although one was written.
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const RawTrailer trailer;
        out.write(reinterpret_cast<const char*>(&trailer), sizeof trailer);
        ASSERT_TRUE(out.good()) << "the file system does not take a 4.5 GB sparse file";
    }
    PlaybackFile file;
    ASSERT_TRUE(file.Open(path)) << file.Error();
    EXPECT_EQ(file.LinesInFile(), 1500u);
    EXPECT_EQ(file.LineOffset(1499), 4533009520ull);
    LineBuffers line(file.Layout());
    ASSERT_TRUE(line.Read(file, 1499)) << file.Error();
    EXPECT_EQ(line.lineAngle, last.LineAngle);
    EXPECT_EQ(line.samples, last.Samples);
    EXPECT_EQ(line.offsets, last.Positions);
    EXPECT_EQ(line.angles, last.PerPoint);
    // Index 1500 is one past the last line. The trailer's bytes start there and must not be taken
    // for a line.
    EXPECT_FALSE(line.Read(file, 1500));
}

// Seconds of the start time from the start of 2000, day of year counted from 1.
double LegacyFormula(uint16_t y, uint16_t d) {  // the values recordings of 2013-2024 have carried
    const int32_t years = static_cast<int32_t>(static_cast<uint32_t>(y) * 31536000u + 1141367296u);
    // The 345,600 seconds are four days, matching the leap days of 2000, 2004, 2008 and 2012. The
    // two conditions below add those of 2016 and 2020 for the years after them.
    double s = 86400.0 * d + static_cast<double>(years) + 345600.0;
    if (y > 116) s += 86400.0;
    if (y > 120) s += 86400.0;
    return s;
}

// The independent reference, taken from the standard calendar. The day of year is added as it
// stands, so 1 January 2000 gives 86,400 and not 0; years before 2000 give negative results.
double CalendarSeconds(int year, int dayOfYear) {
    using namespace std::chrono;
    const auto days = sys_days{std::chrono::year{year} / January / 1} - sys_days{2000y / January / 1};
    return 86400.0 * static_cast<double>(days.count() + dayOfYear);
}

// The year goes in as stored, so a caller can pass 116 or 2016 for the same year.
TimeTag Stamp(uint16_t storedYear, uint16_t dayOfYear, uint16_t h = 0, uint8_t m = 0, uint8_t s = 0, uint32_t ns = 0) {
    TimeTag t;
    t.SetYearField(storedYear);
    t.SetDayOfYear(dayOfYear);
    t.SetHourField(h);
    t.SetMinuteField(m);
    t.SetSecondField(s);
    t.SetNanoseconds(ns);
    return t;
}

TEST(PlaybackFileTest, StartSecondsFollowTheCalendar) {
    // The stated values.
    EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(116, 1)), 505008000.0);
    // 366 days after the value for 2016, since 2016 is a leap year.
    EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(117, 1)), 536630400.0);
    // Day 60 of 2016 is 29 February, 59 whole days after day 1; the nanoseconds supply the half
    // second.
    EXPECT_DOUBLE_EQ(PlaybackFile::StartSeconds(Stamp(116, 60, 12, 34, 56, 500000000)),
                     505008000.0 + 59 * 86400.0 + 12 * 3600 + 34 * 60 + 56.5);
    // 2013 to 2024 keep the values recordings have always carried, every day of the year.
    for (uint16_t y = 113; y <= 124; ++y)
        for (uint16_t d : {1, 59, 60, 200, 365, 366}) EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(y, d)), LegacyFormula(y, d)) << y << " " << d;
    // From 2025 on the calendar's leap days count (the fixed formula falls a day behind, and
    // wraps in 2068); before 2013 likewise.
    EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(125, 1)), 789091200.0);
    // The missing day is 29 February 2024, for which the fixed formula has no correction.
    EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(125, 1)) - LegacyFormula(125, 1), 86400.0);
    // Day 32 is 1 February, ahead of any leap day in its own year, so each result depends on the
    // leap days of earlier years. The range also crosses 2100, which has none.
    for (int year = 1990; year <= 2200; ++year)
        EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(static_cast<uint16_t>(year - 1900), 32)), CalendarSeconds(year, 32)) << year;
    // A stored full year (older writers) is the same year.
    EXPECT_EQ(PlaybackFile::StartSeconds(Stamp(2016, 1)), 505008000.0);
}

struct IndexCase {
    double ctd;
    double expected;
};

TEST(PlaybackFileTest, RecordingWithoutCtdValueIsProcessedAsInAir) {
    TempDir dir;
    // The cases sit on both sides of the limit: -99.0 itself still counts as a measured
    // temperature and keeps 1.34, while -99.5 lies below it and gives 1.0.
    const IndexCase cases[] = {{-99.5, 1.0}, {-99.0, 1.34}, {-5.0, 1.34}, {-1e300, 1.0}};
    for (const IndexCase& c : cases) {
        RawFileHeader h = MakeHeader(0, 2, 1, 2, 4);
        h.Processing.CtdTemperature = c.ctd;
        const auto path = dir.Path() / "ctd.raw";
        WriteRawRecording(path, h, 1, nullptr);
        PlaybackFile file;
        ASSERT_TRUE(file.Open(path));
        EXPECT_EQ(Val(file.Processing().RefractiveIndex), c.expected) << c.ctd;
        EXPECT_EQ(Val(file.Processing().CtdTemperature), c.ctd);  // the rest of the block as recorded
    }
}

TEST(PlaybackFileTest, HeaderCopyIsTheRecordingsHeader) {
    TempDir dir;
    const RawFileHeader h = MakeHeader(0, 3, 2, 3, 8);
    WriteRawRecording(dir.Path() / "a.raw", h, 2, nullptr);
    PlaybackFile file;
    ASSERT_TRUE(file.Open(dir.Path() / "a.raw"));
    const PlaybackHeader& c = file.Header();
    // The seven blocks compared first total 27 + 39 + 72 + 226 + 120 + 16 + 24 = 524 bytes, which
    // is the stretch compared against the file further down; the start time adds 14.
    EXPECT_EQ(std::memcmp(&c.Scanner, &h.Scanner, 27), 0);
    EXPECT_EQ(std::memcmp(&c.Digitizer, &h.Digitizer, 39), 0);
    // Holds because this header's CTD temperature is 10.0. With a value below -99 the copy's
    // refractive index would differ from the recorded one.
    EXPECT_EQ(std::memcmp(&c.Processing, &h.Processing, 72), 0);
    EXPECT_EQ(std::memcmp(&c.Env, &h.Env, 226), 0);
    EXPECT_EQ(std::memcmp(&c.Calibration, &h.Calibration, 120), 0);
    EXPECT_EQ(std::memcmp(&c.PanTilt, &h.PanTiltPosition, 16), 0);
    EXPECT_EQ(std::memcmp(&c.PitchRoll, &h.PitchRoll, 24), 0);
    EXPECT_EQ(std::memcmp(&c.StartTime, &h.Time, 14), 0);
    // Byte for byte: the first 524 bytes of the copy are file bytes 18 to 541 (scanner to
    // pitch/roll, as the point files write them back), the last 14 the start time at 4.
    const Bytes bytes = ReadFile(dir.Path() / "a.raw");
    Bytes copy(sizeof(PlaybackHeader));
    std::memcpy(copy.data(), &c, copy.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + 524, bytes.begin() + 18));
    EXPECT_TRUE(std::equal(copy.begin() + 524, copy.end(), bytes.begin() + 4));
    EXPECT_EQ(file.LineCount(), 2);
    EXPECT_EQ(file.ScanMode(), 0);
    EXPECT_EQ(file.DataStart(), 542u);
    double seconds = 0;
    file.GetStartSeconds(seconds);
    EXPECT_EQ(seconds, 505008000.0);
}

TEST(PlaybackFileTest, RefusalsGiveOneClearMessage) {
    TempDir dir;
    RecordingSink sink;
    // One reader goes through all three failed opens, so the checks also show that a refusal
    // leaves nothing open for the next call.
    PlaybackFile file(&sink);
    const auto missing = dir.Path() / "missing.raw";
    EXPECT_FALSE(file.Open(missing));
    EXPECT_EQ(file.Error(), "ERROR opening playback file: " + missing.string());

    RawFileHeader h = MakeHeader(0, 1, 1, 1, 1);
    h.MajorVersion = 2;
    WriteRawRecording(dir.Path() / "v2.raw", h, 1, nullptr);
    EXPECT_FALSE(file.Open(dir.Path() / "v2.raw"));
    EXPECT_EQ(file.Error(), "ERROR: Loading file - convert to version 3.0 before use");
    EXPECT_FALSE(file.IsOpen());

    // 300 bytes can't hold the 542-byte header, so the message has to name the length.
    WriteFile(dir.Path() / "short.raw", Bytes(300, 0x03));
    EXPECT_FALSE(file.Open(dir.Path() / "short.raw"));
    EXPECT_NE(file.Error().find("ERROR opening playback file"), std::string::npos);
    EXPECT_NE(file.Error().find("542-byte"), std::string::npos);

    RawTrailer trailer;
    LineBuffers line(RawLineLayout::FromHeader(h));
    Bytes block(64);
    // Drops the messages of the failed opens, so the count below covers just the three reads, with
    // one message for each.
    sink.Clear();
    EXPECT_FALSE(file.ReadTrailer(trailer));
    EXPECT_FALSE(line.Read(file, 0));
    EXPECT_FALSE(file.ReadLines(0, 1, block));
    EXPECT_EQ(sink.Texts(), std::vector<std::string>(3, "ERROR, no file open for playback!"));
}

struct TrailerCase {
    const char* name;
    uint16_t marker;
    float start, end;
    // True when the recorded temperatures are to be returned, false when both give way to the
    // digitizer's.
    bool stands;
};

TEST(PlaybackFileTest, ImplausibleTrailerTakesTheDigitizerTemperature) {
    TempDir dir;
    // Both limits, 0 and 55, are still plausible. One bad value replaces the pair: with 12.5 and
    // 60.0 the start also reads back as 41.5, although it was within range by itself.
    const TrailerCase cases[] = {
        {"plausible", 0x0F0F, 12.5f, 13.0f, true},
        {"bounds", 0x0F0F, 0.0f, 55.0f, true},
        {"marker 0", 0x0000, 12.5f, 13.0f, false},
        {"below 0", 0x0F0F, -1.0f, 13.0f, false},
        {"above 55", 0x0F0F, 12.5f, 60.0f, false},
        {"not a number", 0x0F0F, std::numeric_limits<float>::quiet_NaN(), 13.0f, false},
    };
    const RawFileHeader h = MakeHeader(0, 2, 1, 2, 4);
    for (const TrailerCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawTrailer written;
        written.StartTemperature = c.start;
        written.EndTemperature = c.end;
        written.EndMarker = c.marker;
        const auto path = dir.Path() / "t.raw";
        // Recorded without a trailer; the trailer is appended as raw bytes, so the marker and
        // temperatures reach the file exactly as the case gives them.
        WriteRawRecording(path, h, 1, nullptr);
        std::ofstream(path, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(&written), sizeof written);
        PlaybackFile file;
        ASSERT_TRUE(file.Open(path));
        RawTrailer read;
        // An implausible trailer is not a failure. The call succeeds and the marker comes back as
        // stored, so a caller can still see it.
        ASSERT_TRUE(file.ReadTrailer(read));
        EXPECT_EQ(Val(read.EndMarker), c.marker);
        EXPECT_EQ(Val(read.StartTemperature), c.stands ? c.start : 41.5f);
        EXPECT_EQ(Val(read.EndTemperature), c.stands ? c.end : 41.5f);
    }
}

TEST(PlaybackFileTest, LinesReadBackAsWritten) {
    TempDir dir;
    const auto path = dir.Path() / "lines.raw";
    const RawFileHeader h = MakeHeader(SCAN_MODE_MOVING_1D, 5, 4, 5, 16);
    const RawTrailer trailer;
    const auto records = WriteRawRecording(path, h, 4, &trailer);
    PlaybackFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_EQ(file.LinesInFile(), 4u);
    const uint64_t size = file.RecordSize();
    // 22 fixed bytes, 5 points x 4, 5 waveforms x 12 and 5 x 16 samples x 2 make 262.
    ASSERT_EQ(size, 22u + 20 + 60 + 160);
    LineBuffers line(file.Layout());
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(line.Read(file, i));
        const RawLineRecord& r = records[static_cast<std::size_t>(i)];
        EXPECT_EQ(std::memcmp(&line.time, &r.Time, sizeof(TimeTag)), 0);
        EXPECT_EQ(line.lineAngle, r.LineAngle);
        EXPECT_EQ(line.angles, r.PerPoint);
        EXPECT_EQ(line.offsets, r.Positions);
        // The per-waveform word is handed on bit for bit.
        EXPECT_EQ(std::memcmp(line.values.data(), r.TimeStamps.data(), 4 * r.TimeStamps.size()), 0);
        EXPECT_EQ(line.samples, r.Samples);
    }
    // Lines 1 to 3 as one block are the file's bytes.
    const Bytes bytes = ReadFile(path);
    Bytes block(3 * size);
    ASSERT_TRUE(file.ReadLines(1, 3, block));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + 542 + static_cast<std::ptrdiff_t>(size)));
    // Beyond the file, into a short buffer, or at a negative index: refused.
    EXPECT_FALSE(file.ReadLines(2, 3, block));
    // All four lines exist here, but the block has room for three, so the buffer is what refuses
    // this one.
    EXPECT_FALSE(file.ReadLines(0, 4, block));
    EXPECT_FALSE(file.ReadLines(-1, 1, block));
    EXPECT_FALSE(line.Read(file, 4));
    EXPECT_FALSE(line.Read(file, -1));
    // A line has 5 x 16 = 80 samples; ten places must be refused rather than partly filled.
    std::vector<int16_t> fewSamples(10);
    EXPECT_FALSE(file.ReadLine(0, fewSamples, line.offsets, line.values, line.angles, line.lineAngle, line.time));
    file.Close();
    EXPECT_FALSE(line.Read(file, 0));
}

TEST(PlaybackFileTest, CancelledRecordingHoldsFewerLinesThanItsHeaderSays) {
    TempDir dir;
    const auto path = dir.Path() / "cancelled.raw";
    const RawFileHeader h = MakeHeader(0, 3, 10, 3, 8);
    WriteRawRecording(path, h, 3, nullptr);
    // A line here takes 22 + 12 + 36 + 48 = 118 bytes. The file holds 3 x 118 + 3 = 357 bytes
    // after the header, and the incomplete line is not counted.
    std::ofstream(path, std::ios::binary | std::ios::app).write("\xEC\x1C\xFE", 3);  // a partial line
    PlaybackFile file;
    ASSERT_TRUE(file.Open(path));
    EXPECT_EQ(file.LineCount(), 10);  // the header's number of lines, ScannerCFG offset 4
    EXPECT_EQ(file.LinesInFile(), 3u);
    LineBuffers line(file.Layout());
    EXPECT_TRUE(line.Read(file, 2));
    // Index 3 is within the header's ten lines but not in the file; the file decides.
    EXPECT_FALSE(line.Read(file, 3));
    EXPECT_NE(file.Error().find("beyond"), std::string::npos);
    RawTrailer trailer;
    ASSERT_TRUE(file.ReadTrailer(trailer));  // no trailer: the digitizer's temperature stands in
    EXPECT_EQ(Val(trailer.StartTemperature), 41.5f);
}

}  // namespace
