// The raw recording: header and trailer bytes, record sizes and conversions, and recordings of
// every scan mode written and read back.
#include "processing/RawFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <vector>

#include "processing/RawFileReader.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so a member of a packed struct can be given to gtest macros, which bind their
// arguments by reference.
template <typename T>
T Val(T v) { return v; }

// A file that cannot be opened gives an empty vector and no error of its own, so callers notice it
// only through their size or content checks.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Puts recognisable values into several blocks of the header, so the golden test can find each at
// its byte offset. The date and time are fixed, which makes two headers built from the same
// arguments identical. Note the order of the last two arguments: waveforms, then samples.
RawFileHeader MakeHeader(uint8_t mode, uint16_t points, uint16_t lines, uint16_t waveforms, uint16_t samples) {
    RawFileHeader h;
    h.Time.SetDate(2016, 3, 7);
    h.Time.SetTime(14, 5, 9, 123, 0);
    h.Scanner.PointsPerLine = points;
    h.Scanner.Lines = lines;
    h.Scanner.RecordMultiplier = 1;
    h.Scanner.ScanMode = mode;
    h.Digitizer.NumSamples = samples;
    h.Digitizer.NumWaveforms = waveforms;
    h.Digitizer.Temperature = 31.5f;
    h.Processing.CtdTemperature = 12.0;
    SetCfgText(h.Env.JobName, "Harbour");
    SetCfgText(h.Env.SubFolder, "day1");
    SetCfgText(h.Env.FileTag, "reef");
    h.Calibration.T1 = 1.25f;
    h.PanTiltPosition.Pan = 45.0;
    h.PitchRoll.Pitch = 1.5;
    return h;
}

TEST(RawFormatTest, HeaderGolden) {
    const RawFileHeader h = MakeHeader(SCAN_MODE_STABLE_RASTER, 200, 150, 200, 600);
    Bytes b(sizeof(h));
    std::memcpy(b.data(), &h, sizeof(h));
    // This has to stop the test on failure, because the checks below index the bytes directly, as
    // far as offset 525.
    ASSERT_EQ(b.size(), 542u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{3, 0, 0, 0, 116, 0, 2, 7}));
    // Three little-endian 16-bit fields: 200 points at 18, the record multiplier 1 at 20, and 150
    // lines at 22.
    EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 24), (Bytes{200, 0, 1, 0, 150, 0}));  // lines at 22
    EXPECT_EQ(b[18 + 24], 0);                                                           // scan mode
    // Samples come before waveforms here: 0x0258 is 600, stored low byte first, followed by 200.
    EXPECT_EQ(Bytes(b.begin() + 45, b.begin() + 49), (Bytes{0x58, 0x02, 200, 0}));     // S, W
    EXPECT_EQ(Bytes(b.begin() + 45 + 34, b.begin() + 45 + 38), (Bytes{0, 0, 0xFC, 0x41}));  // 31.5
    // 12.0 as a double is 0x4028000000000000, so its highest byte, 0x40, must be the eighth of the
    // field. The pan check below works the same way.
    EXPECT_EQ(b[84 + 32 + 7], 0x40);                                                    // CTD 12.0
    // Read as a C string, so the check also needs a zero byte straight after the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[156 + 25])), "Harbour");
    EXPECT_EQ(Bytes(b.begin() + 382, b.begin() + 386), (Bytes{0, 0, 0xA0, 0x3F}));     // T1 1.25
    EXPECT_EQ(b[502 + 7], 0x40);                                                        // pan 45.0
    EXPECT_EQ(Bytes(b.begin() + 518, b.begin() + 526), (Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));  // 1.5
}

TEST(RawFormatTest, TrailerGolden) {
    // Only the temperatures are set; the two closing 0x0F bytes must come from the trailer's own
    // defaults. The exact comparison also fixes its size at 10 bytes.
    RawTrailer t;
    t.StartTemperature = 1.0f;
    t.EndTemperature = 2.0f;
    Bytes b(sizeof(t));
    std::memcpy(b.data(), &t, sizeof(t));
    EXPECT_EQ(b, (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0x0F, 0x0F}));
}

TEST(RawFormatTest, RecordSizes) {
    struct Case { uint8_t mode; uint16_t points; uint16_t w; uint16_t s; uint64_t size; };
    // In the modes other than bow-tie a record takes 22 bytes, 4 per per-point value, 12 per
    // waveform and 2 per sample. For 200 points, 200 waveforms and 600 samples that is 22 + 800 +
    // 2400 + 240000 = 243222. Mode 1 with one waveform of one sample gives 22 + 4 + 12 + 2 = 40.
    // Bow-tie ignores the waveform count, which is why 77 and 0 are harmless there.
    const Case cases[] = {
        {0, 200, 200, 600, 243222},
        {2, 200, 200, 600, 243222},
        {3, 200, 7, 600, 243222},      // one waveform per point whatever W says
        {3, 200, 9999, 600, 243222},
        {1, 50, 1, 1, 40},             // one per-point value whatever the points per line
        {4, 1, 77, 1, 106},            // bow-tie: 18 + 8 x points x (S + 10)
        {4, 200, 0, 600, 18 + 8ull * 200 * 610},
        {0, 65535, 65535, 65535, 22 + 4ull * 65535 + 12ull * 65535 + 2ull * 65535 * 65535},  // no 32-bit overflow
    };
    for (const Case& c : cases) {
        ScannerCFG scanner;
        scanner.ScanMode = c.mode;
        scanner.PointsPerLine = c.points;
        DigitizerCFG dig;
        dig.NumWaveforms = c.w;
        dig.NumSamples = c.s;
        EXPECT_EQ(RawLineLayout::FromBlocks(scanner, dig).RecordSize(), c.size) << int(c.mode) << " " << c.points;
    }
}

TEST(RawFormatTest, SampleAndTimeStampConversion) {
    struct Case { int16_t reading; int16_t stored; };
    // The conversion divides by 32 and drops the fraction towards zero: -31 gives 0 and -33 gives
    // -1. An arithmetic right shift by 5 would give -1 and -2, so it cannot replace the division.
    const Case cases[] = {{-31, 0}, {-32, -1}, {-33, -1}, {63, 1}, {32767, 1023}, {-32768, -1024}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(RawSampleFromDigitizer(c.reading), c.stored) << c.reading;
    // 2^40 + 5 ps -> 1,099,511 us.
    EXPECT_EQ(RawTimeStampFromPicoseconds(0x100, 5), 1099511u);
    // Only the low 32 bits of the quotient are kept.
    EXPECT_EQ(RawTimeStampFromPicoseconds(0xFFFFFFFFu, 0xFFFFFFFFu),
              static_cast<uint32_t>(0xFFFFFFFFFFFFFFFFull / 1000000u));
}

// The same layout and seed give the same record, which lets a test write it twice or compare it
// later. The arrays are sized first because the loops only fill elements that exist; an array the
// layout leaves empty is skipped.
RawLineRecord MakeRecord(const RawLineLayout& layout, uint32_t seed) {
    std::mt19937 rng(seed);
    RawLineRecord r;
    r.Resize(layout);
    r.Time.SetDate(2016, 3, 7);
    // The remainder keeps the seconds within 0 to 59; the nanoseconds below still tell apart seeds
    // that are 60 apart.
    r.Time.SetTime(14, 5, static_cast<uint8_t>(seed % 60), 0, 0);
    r.Time.SetNanoseconds(seed);
    // A bow-tie record has a fixed part of 18 bytes instead of 22, without the four-byte angle. A
    // value set here would be lost in the file and fail the comparison after reading.
    if (!layout.IsBowTie()) r.LineAngle = static_cast<float>(seed) * 0.25f;
    for (auto& v : r.PerPoint) v = static_cast<float>(rng() % 1000) / 7.0f;
    for (auto& v : r.ReadBack1) v = static_cast<float>(rng() % 1000) / 3.0f;
    for (auto& v : r.ReadBack2) v = -static_cast<float>(rng() % 1000) / 3.0f;
    for (auto& v : r.Positions) v = static_cast<double>(rng()) * 1e-12;
    for (auto& v : r.TimeStamps) v = static_cast<uint32_t>(rng());
    // Samples go through the digitizer conversion so they stay within -1024 to 1023, the range a
    // recording really holds.
    for (auto& v : r.Samples) v = RawSampleFromDigitizer(static_cast<int16_t>(rng()));
    return r;
}

// Floating-point values are compared exactly, since storing and reading them must not change a
// bit. Non-fatal checks let one failure show all the arrays that differ.
void ExpectSameRecord(const RawLineRecord& a, const RawLineRecord& b) {
    EXPECT_TRUE(a.Time == b.Time);
    EXPECT_EQ(a.Time.GetMonthField(), b.Time.GetMonthField());
    EXPECT_EQ(a.LineAngle, b.LineAngle);
    EXPECT_EQ(a.PerPoint, b.PerPoint);
    EXPECT_EQ(a.ReadBack1, b.ReadBack1);
    EXPECT_EQ(a.ReadBack2, b.ReadBack2);
    EXPECT_EQ(a.Positions, b.Positions);
    EXPECT_EQ(a.TimeStamps, b.TimeStamps);
    EXPECT_EQ(a.Samples, b.Samples);
}

TEST(RawFormatTest, RecordingRoundTripPerScanMode) {
    struct Case { uint8_t mode; uint16_t points; uint16_t lines; uint16_t w; uint16_t s; };
    // The mode 3 case announces 99 waveforms for 8 points, so it passes only if writer and reader
    // both use one waveform per point.
    const Case cases[] = {
        {0, 12, 5, 12, 40}, {1, 9, 3, 4, 16}, {2, 10, 4, 6, 32}, {3, 8, 3, 99, 24}, {4, 3, 2, 5, 20},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        const RawFileHeader header = MakeHeader(c.mode, c.points, c.lines, c.w, c.s);
        const auto path = dir.Path() / ("mode" + std::to_string(c.mode) + ".raw");
        const RawLineLayout layout = RawLineLayout::FromHeader(header);
        std::vector<RawLineRecord> records;
        RawFileWriter writer;
        ASSERT_TRUE(writer.Open(path, header));
        for (uint16_t i = 0; i < c.lines; ++i) {
            // Each mode and line has its own seed, so a record returned for the wrong index is
            // caught.
            records.push_back(MakeRecord(layout, 1000u * c.mode + i));
            ASSERT_TRUE(writer.WriteRecord(records.back()));
        }
        RawTrailer trailer;
        trailer.StartTemperature = 30.0f;
        trailer.EndTemperature = 33.0f;
        ASSERT_TRUE(writer.WriteTrailer(trailer));
        ASSERT_TRUE(writer.Close());

        const Bytes file = ReadFile(path);
        // The length is the 542-byte header, the records and the 10-byte trailer. In mode 0 a
        // record is 22 + 48 + 144 + 960 = 1174 bytes, so five lines make 542 + 5870 + 10 = 6422.
        ASSERT_EQ(file.size(), RawFileLength(c.lines, layout.RecordSize()));
        EXPECT_EQ(file[542], 0xEC);  // first record's markers
        EXPECT_EQ(file[543], 0x1C);
        EXPECT_EQ(file[544], 0xFE);
        EXPECT_EQ(file[545], 0x0F);
        EXPECT_EQ(file[file.size() - 2], 0x0F);
        EXPECT_EQ(file[file.size() - 1], 0x0F);

        RawFileReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.Error();
        EXPECT_EQ(std::memcmp(&reader.Header(), &header, sizeof(header)), 0);
        EXPECT_TRUE(reader.HasTrailer());
        EXPECT_EQ(Val(reader.Trailer().EndTemperature), 33.0f);
        ASSERT_EQ(reader.RecordCount(), c.lines);
        for (uint16_t i = 0; i < c.lines; ++i) {
            // A new, unsized record for every read: ReadRecord has to size the arrays itself, and
            // nothing can be left over from the previous line.
            RawLineRecord back;
            ASSERT_TRUE(reader.ReadRecord(i, back));
            ExpectSameRecord(back, records[i]);
        }
        RawLineRecord none;
        // Indices start at 0, so the record count is the first index past the end.
        EXPECT_FALSE(reader.ReadRecord(c.lines, none));
    }
}

TEST(RawFormatTest, GeneralRecordBytePositions) {
    RawLineLayout layout;
    layout.ScanMode = 0;
    layout.Points = 2;
    layout.Waveforms = 1;
    layout.Samples = 2;
    RawLineRecord r;
    r.Resize(layout);
    r.Time.SetDate(2016, 3, 7);
    r.Time.SetTime(0, 0, 0, 0, 0);
    r.LineAngle = 1.0f;
    r.PerPoint = {2.0f, -2.0f};
    r.Positions = {1.0};
    // Four different bytes make the byte order visible: the low byte, 4, must come first in the
    // file.
    r.TimeStamps = {0x01020304};
    r.Samples = {-1, 1023};
    Bytes out;
    ASSERT_TRUE(r.Serialize(layout, out));
    ASSERT_EQ(out.size(), layout.RecordSize());
    // The parts in order: 22 fixed bytes, two floats at 22, one double at 30, one time stamp at 38
    // and two samples at 42, 46 bytes in all.
    ASSERT_EQ(out.size(), 22u + 8 + 12 + 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xEC, 0x1C, 0xFE, 0x0F}));
    EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 22), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(Bytes(out.begin() + 22, out.begin() + 30), (Bytes{0, 0, 0, 0x40, 0, 0, 0, 0xC0}));
    EXPECT_EQ(out[30 + 7], 0x3F);
    EXPECT_EQ(Bytes(out.begin() + 38, out.begin() + 42), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(Bytes(out.begin() + 42, out.end()), (Bytes{0xFF, 0xFF, 0xFF, 0x03}));

    r.Samples.pop_back();  // arrays not matching the layout are refused
    Bytes refused;
    EXPECT_FALSE(r.Serialize(layout, refused));
    EXPECT_TRUE(refused.empty());
    RawLineRecord parsed;
    // Only the first marker byte is spoiled and the length stays right, so the next refusal can
    // come only from the marker.
    out[0] = 0x00;
    EXPECT_FALSE(parsed.Parse(layout, out));  // bad marker
    EXPECT_FALSE(parsed.Parse(layout, std::span<const uint8_t>(out).first(out.size() - 1)));
}

TEST(RawFormatTest, RecordsAreWrittenSequentiallySoAPipeTakesTheRecording) {
    // Nothing but the rewrites may seek: a pipe, which cannot seek, gets the same bytes as a file.
    TempDir dir;
    const RawFileHeader header = MakeHeader(SCAN_MODE_STABLE_RASTER, 6, 4, 6, 16);
    const RawLineLayout layout = RawLineLayout::FromHeader(header);
    // Used for both targets, with fixed seeds, so any difference in the bytes comes from the kind
    // of file. It returns a bool because gtest's ASSERT macros need a function returning void.
    auto write = [&](const std::filesystem::path& path) {
        RawFileWriter writer;
        if (!writer.Open(path, header)) return false;
        for (uint16_t i = 0; i < 4; ++i)
            if (!writer.WriteRecord(MakeRecord(layout, 10u + i))) return false;
        return writer.WriteTrailer(RawTrailer{}) && writer.Close();
    };
    const auto regular = dir.Path() / "file.raw";
    ASSERT_TRUE(write(regular));

    const auto fifo = dir.Path() / "pipe.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end first (not waiting for a writer); the recording fits the pipe's buffer.
    const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    ASSERT_TRUE(write(fifo));
    Bytes piped;
    uint8_t chunk[4096];
    // The writer has closed its end by now, so once the pipe is drained read returns 0 and the
    // loop ends.
    for (ssize_t n; (n = read(readEnd, chunk, sizeof chunk)) > 0;)
        piped.insert(piped.end(), chunk, chunk + n);
    close(readEnd);
    EXPECT_EQ(piped, ReadFile(regular));
}

TEST(RawFormatTest, PitchRollAndLineCountRewrites) {
    TempDir dir;
    const auto path = dir.Path() / "ct.raw";
    const RawFileHeader header = MakeHeader(SCAN_MODE_MOVING_1D, 4, 500, 2, 8);
    const RawLineLayout layout = RawLineLayout::FromHeader(header);
    RawFileWriter writer;
    ASSERT_TRUE(writer.Open(path, header));
    // Three records under a header that announces 500 lines, as when a scan ends early.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.WriteRecord(MakeRecord(layout, i)));
    PitchRollBlock average;
    average.Pitch = -0.5;
    average.Roll = 0.25;
    average.Third = 0.0;
    // The rewrites go back into the header after records were written. The trailer must still land
    // behind the last record, which the length check at the end confirms.
    ASSERT_TRUE(writer.RewritePitchRoll(average));
    ASSERT_TRUE(writer.RewriteLineCount(3));  // the file's own record count, before its trailer
    ASSERT_TRUE(writer.WriteTrailer(RawTrailer{}));
    EXPECT_FALSE(writer.WriteRecord(MakeRecord(layout, 9)));  // nothing after the trailer
    ASSERT_TRUE(writer.Close());

    RawFileReader reader;
    ASSERT_TRUE(reader.Open(path));
    EXPECT_EQ(Val(reader.Header().Scanner.Lines), 3);
    EXPECT_EQ(Val(reader.Header().PitchRoll.Pitch), -0.5);
    EXPECT_EQ(Val(reader.Header().PitchRoll.Roll), 0.25);
    EXPECT_EQ(reader.RecordCount(), 3u);
    const Bytes file = ReadFile(path);
    EXPECT_EQ(file.size(), RawFileLength(3, layout.RecordSize()));
}

TEST(RawFormatTest, ReaderCountsRecordsFromTheFileLength) {
    TempDir dir;
    // Odd line count in mode 0 (header says 3, four records) and a cancelled scan (no trailer,
    // partial last record).
    const RawFileHeader header = MakeHeader(SCAN_MODE_STABLE_RASTER, 4, 3, 4, 8);
    const RawLineLayout layout = RawLineLayout::FromHeader(header);
    {
        // Close is not called here; the writer's destruction at the end of the block must leave a
        // complete file for the reader.
        RawFileWriter writer;
        ASSERT_TRUE(writer.Open(dir.Path() / "odd.raw", header));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.WriteRecord(MakeRecord(layout, i)));
        ASSERT_TRUE(writer.WriteTrailer(RawTrailer{}));
    }
    RawFileReader odd;
    ASSERT_TRUE(odd.Open(dir.Path() / "odd.raw"));
    // A record is 22 + 16 + 48 + 64 = 150 bytes and the file 1152. Without header and trailer 600
    // bytes remain, so four records, whatever the header says.
    EXPECT_EQ(odd.RecordCount(), 4u);
    EXPECT_TRUE(odd.HasTrailer());
    {
        RawFileWriter writer;
        ASSERT_TRUE(writer.Open(dir.Path() / "cancelled.raw", header));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(writer.WriteRecord(MakeRecord(layout, i)));
        const Bytes partial(7, 0xEC);
        ASSERT_TRUE(writer.Close());
        // Appended after Close, so the seven bytes follow the last record. The temporary stream is
        // destroyed at the end of the statement, which flushes them before the reader opens the
        // file.
        std::ofstream(dir.Path() / "cancelled.raw", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(partial.data()), 7);
    }
    RawFileReader cancelled;
    ASSERT_TRUE(cancelled.Open(dir.Path() / "cancelled.raw"));
    EXPECT_FALSE(cancelled.HasTrailer());
    // Behind the header are 307 bytes; divided by 150 that is two whole records, and the seven
    // left over are not counted.
    EXPECT_EQ(cancelled.RecordCount(), 2u);
    RawLineRecord r;
    EXPECT_TRUE(cancelled.ReadRecord(1, r));
}

TEST(RawFormatTest, ReaderRefusesWhatIsNotARecording) {
    TempDir dir;
    const auto shortFile = dir.Path() / "short.raw";
    std::ofstream(shortFile, std::ios::binary).write("abc", 3);
    // One reader serves all the attempts below, so a failed Open must not keep a later one from
    // succeeding.
    RawFileReader reader;
    EXPECT_FALSE(reader.Open(shortFile));
    EXPECT_FALSE(reader.Error().empty());
    EXPECT_FALSE(reader.Open(dir.Path() / "missing.raw"));

    RawFileHeader header = MakeHeader(SCAN_MODE_STABLE_RASTER, 1, 1, 1, 1);
    header.MajorVersion = 2;
    const auto oldFile = dir.Path() / "old.raw";
    std::ofstream(oldFile, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof(header));
    EXPECT_FALSE(reader.Open(oldFile));
    // The message is checked too, so that the file is known to be refused for its version and not
    // for some other reason.
    EXPECT_NE(reader.Error().find("version"), std::string::npos);

    // A header announcing huge records over a small file: nothing is allocated for them.
    header = MakeHeader(SCAN_MODE_STABLE_RASTER, 65535, 65535, 65535, 65535);
    const auto hugeFile = dir.Path() / "huge.raw";
    std::ofstream(hugeFile, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof(header));
    // A header with nothing behind it is still accepted as a recording, with no records.
    ASSERT_TRUE(reader.Open(hugeFile));
    EXPECT_EQ(reader.RecordCount(), 0u);
    RawLineRecord r;
    EXPECT_FALSE(reader.ReadRecord(0, r));
}

TEST(RawFormatTest, WriterReportsAFileItCannotCreate) {
    TempDir dir;
    RawFileWriter writer;
    EXPECT_FALSE(writer.Open(dir.Path() / "no" / "such" / "folder.raw", MakeHeader(0, 1, 1, 1, 1)));
    // Writing without an open file must report failure through the return value.
    EXPECT_FALSE(writer.WriteRecord(RawLineRecord{}));
    EXPECT_FALSE(writer.WriteTrailer(RawTrailer{}));
}

}  // namespace
