// Parts of a line record read by position, scattered reads straight into the caller's buffers,
// and the line-size limits checked at open.
#include "processing/RawFileReader.h"

#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Three lines of 4 values, 4 waveforms of 8 samples (record 22 + 16 + 48 + 64 = 150 bytes),
// every byte of the records numbered.
std::filesystem::path Write(const TempDir& dir, Bytes& records)
{
    RawFileHeader h{};
    h.Scanner.PointsPerLine = 4;
    h.Scanner.Lines = 3;
    h.Digitizer.NumSamples = 8;
    h.Digitizer.NumWaveforms = 4;
    const auto path = dir.Path() / "parts.raw";
    RawFileWriter writer;
    EXPECT_TRUE(writer.Open(path, h));
    const uint64_t size = writer.Layout().RecordSize();
    records.resize(3 * size);
    // The numbers wrap after 255, so the 450 bytes repeat every 256. Records are 150 bytes apart,
    // so a read from the wrong line still gives different bytes.
    std::iota(records.begin(), records.end(), uint8_t{0});
    for (int l = 0; l < 3; ++l) {
        Bytes record(records.begin() + l * std::ptrdiff_t(size), records.begin() + (l + 1) * std::ptrdiff_t(size));
        record[0] = 0xEC, record[1] = 0x1C, record[2] = 0xFE, record[3] = 0x0F;
        // The four fixed bytes at the start of the record are copied back, so that `records` holds
        // exactly what goes to the file and the tests can compare against it.
        std::copy(record.begin(), record.begin() + 4, records.begin() + l * std::ptrdiff_t(size));
        EXPECT_TRUE(writer.WriteRecordBytes(record));
    }
    EXPECT_TRUE(writer.WriteTrailer(RawTrailer{}));
    EXPECT_TRUE(writer.Close());
    return path;
}

TEST(RawFileReaderPartsTest, PartsAndScatteredReadsTakeTheRecordsBytes)
{
    TempDir dir;
    Bytes records;
    RawFileReader reader;
    ASSERT_TRUE(reader.Open(Write(dir, records)));
    ASSERT_EQ(reader.Layout().RecordSize(), 150u);

    Bytes part(20);
    // Bytes 18 to 37 cross from the record's first 22 bytes into the next 16, so a part need not
    // begin at a section's edge.
    ASSERT_TRUE(reader.ReadRecordPart(1, 18, part));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), records.begin() + 150 + 18));
    Bytes tail(2);
    // 148 + 2 ends exactly at the record's 150 bytes and is allowed; one byte further on, 151 is
    // refused.
    EXPECT_TRUE(reader.ReadRecordPart(2, 148, tail));
    EXPECT_FALSE(reader.ReadRecordPart(2, 149, tail)) << "past the record's end";
    EXPECT_FALSE(reader.ReadRecordPart(3, 0, tail)) << "beyond the file's lines";

    Bytes a(3), b(0), c(100), d(47);
    const std::span<uint8_t> parts[] = {a, b, c, d};
    ASSERT_TRUE(reader.ReadRecordInto(2, parts));
    Bytes joined;
    for (const Bytes* x : {&a, &c, &d})
        joined.insert(joined.end(), x->begin(), x->end());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), records.begin() + 300));

    // One byte more than the record holds: the read is refused, and the message gives the size
    // asked for.
    Bytes over(151);
    const std::span<uint8_t> tooMuch[] = {over};
    EXPECT_FALSE(reader.ReadRecordInto(0, tooMuch));
    EXPECT_NE(reader.Error().find("151 bytes asked"), std::string::npos);
    EXPECT_FALSE(reader.ReadRecordInto(3, parts));
}

TEST(RawFileReaderPartsTest, LimitsRefuseLargerLinesAtOpen)
{
    TempDir dir;
    Bytes records;
    const auto path = Write(dir, records);
    // Limits are inclusive. The second row equals the file's own sizes: 4 and 4 for values and
    // waveforms, 4 * 8 = 32 samples and 150 bytes. Each later row lowers one limit by one, so each
    // is shown to refuse the file by itself.
    const struct {
        RawReadLimits limits;
        bool opens;
    } cases[] = {
        {RawReadLimits{}, true},
        {RawReadLimits{4, 4, 32, 150}, true},
        {RawReadLimits{3, 4, 32, 150}, false},
        {RawReadLimits{4, 3, 32, 150}, false},
        {RawReadLimits{4, 4, 31, 150}, false},
        {RawReadLimits{4, 4, 32, 149}, false},
    };
    for (const auto& c : cases) {
        RawFileReader reader;
        reader.SetLimits(c.limits);
        EXPECT_EQ(reader.Open(path), c.opens) << reader.Error();
        EXPECT_EQ(reader.IsOpen(), c.opens);
        EXPECT_EQ(reader.Error().empty(), c.opens);
    }
}

}  // namespace
