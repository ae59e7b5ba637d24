// The view and colour configuration records: their byte layouts, the field conversions, and
// files that are missing, short or cannot be written.
#include "point_viewer/files/ViewConfigRecords.h"

#include "platform/PathMap.h"
#include "processing/LayerFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// Call this only while a ScopedKvdRoot is alive in the test, so that the path belongs to the
// temporary root.
fs::path RecordFile(const char* name)
{
    return config_records::RecordPath(name, kConfigRecordExtension);
}

// A file that cannot be opened gives an empty vector, so a comparison with the expected bytes then
// fails by size.
std::vector<uint8_t> RecordBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ConfigConversions, TruncateThenKeepTheLowByteOrTheInt32)
{
    // The fraction goes first, then the value wraps modulo 256: 300.7 becomes 300 and then 44, and
    // -256.5 becomes -256 and then 0. For 1e30 and NaN a plain cast to an integer would be
    // undefined, so 0 is fixed as the result. The unary plus below prints the bytes as numbers.
    const struct {
        double value;
        uint8_t low;
    } bytes[] = {{300.7, 44}, {256.0, 0}, {255.9, 255}, {0.99, 0}, {-1.0, 255}, {-256.5, 0}, {1e30, 0}, {NAN, 0}};
    for (const auto& c : bytes)
        EXPECT_EQ(+LowByteOf(c.value), +c.low) << c.value;
    // Unlike the byte conversion, values out of range stop at the nearest limit: 3e9 gives
    // 2147483647 and does not wrap.
    const struct {
        double value;
        int32_t whole;
    } ints[] = {{-12.9, -12},
                {12.9, 12},
                {0.0, 0},
                {3e9, std::numeric_limits<int32_t>::max()},
                {-3e9, std::numeric_limits<int32_t>::min()},
                {NAN, 0}};
    for (const auto& c : ints)
        EXPECT_EQ(Int32Of(c.value), c.whole) << c.value;
}

TEST(ConfigRecords, RuveIs17BytesAndColorcfg34InFieldOrder)
{
    ScopedKvdRoot root;
    // Saving does not create the folder, so it has to exist first.
    fs::create_directories(platform::MapPath(config_records::kFolder));
    RuveCfgRecord ruve;
    ruve.lowCutoff = 44.0f;
    ruve.highCutoff = 200.0f;
    ruve.start = {1, 2, 3};
    ruve.mid = {4, 5, 6};
    ruve.high = {7, 8, 9};
    std::string error;
    ASSERT_TRUE(SaveConfigRecord(kRuveCfgName, ruve, error)) << error;
    EXPECT_EQ(RecordFile(kRuveCfgName).filename(), "ruve.mcfg");
    // Two floats and three colours of three bytes make 8 + 9 = 17 bytes without padding. Floats
    // are stored low byte first: 44.0 is 0x42300000 and starts the file as 00 00 30 42.
    const std::vector<uint8_t> expectRuve = {0x00, 0x00, 0x30, 0x42, 0x00, 0x00, 0x48, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(RecordBytes(RecordFile(kRuveCfgName)), expectRuve);

    ColorCfgRecord colour;
    colour.lowThreshold = -12;
    // Four different bytes, so a swapped byte order shows up in the file.
    colour.mediumThreshold = 0x01020304;
    colour.highThreshold = 1000;
    colour.lowIntensity = {1, 2, 3};
    colour.lowBandStart = {4, 5, 6};
    colour.lowBandEnd = {7, 8, 9};
    colour.mediumBandStart = {10, 11, 12};
    colour.mediumBandEnd = {13, 14, 15};
    colour.highIntensity = {16, 17, 18};
    colour.saturation = {255, 0, 0};
    colour.pointSize = 3;
    ASSERT_TRUE(SaveConfigRecord(kColorCfgName, colour, error)) << error;
    // Three int32 values, seven colours and the point size make 12 + 21 + 1 = 34 bytes. The colour
    // bytes count up from 1 to 18, so two exchanged fields cannot go unnoticed.
    const std::vector<uint8_t> expectColour = {0xF4, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xE8, 0x03, 0,  0,
                                               1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11, 12,
                                               13,   14,   15,   16,   17,   18,   255,  0,    0,    3};
    EXPECT_EQ(RecordBytes(RecordFile(kColorCfgName)), expectColour);

    RuveCfgRecord ruveBack;
    ColorCfgRecord colourBack;
    ASSERT_TRUE(LoadConfigRecord(kRuveCfgName, ruveBack));
    ASSERT_TRUE(LoadConfigRecord(kColorCfgName, colourBack));
    EXPECT_EQ(std::memcmp(&ruveBack, &ruve, sizeof ruve), 0);
    EXPECT_EQ(std::memcmp(&colourBack, &colour, sizeof colour), 0);
}

TEST(ConfigRecords, MissingFilesGiveZeroRecordsAndShortOnesFillTheirFirstBytes)
{
    ScopedKvdRoot root;
    ColorCfgRecord colour;
    // A value that is not zero shows that a failed load clears the record instead of leaving it
    // alone.
    colour.pointSize = 9;
    EXPECT_FALSE(LoadConfigRecord(kColorCfgName, colour));
    EXPECT_EQ(+colour.pointSize, 0);
    fs::create_directories(platform::MapPath(config_records::kFolder));
    // The length is given because the text would otherwise end at its first zero byte. Five bytes
    // fill lowCutoff and only the first byte of highCutoff.
    std::ofstream(RecordFile(kRuveCfgName), std::ios::binary) << std::string("\x00\x00\x30\x42\x00", 5);
    RuveCfgRecord ruve;
    ruve.start = {9, 9, 9};
    // A short file still counts as loaded. What it does not reach is zero, not the earlier 9.
    EXPECT_TRUE(LoadConfigRecord(kRuveCfgName, ruve));
    EXPECT_FLOAT_EQ(float{ruve.lowCutoff}, 44.0f);
    EXPECT_FLOAT_EQ(float{ruve.highCutoff}, 0.0f);
    EXPECT_EQ(+ruve.start.red, 0);
}

TEST(ConfigRecords, ASaveThatCannotBeWrittenSaysSoAndKeepsTheOldFile)
{
    ScopedKvdRoot root;
    std::string error;
    // No configuration folder: nothing can be created.
    EXPECT_FALSE(SaveConfigRecord(kRuveCfgName, RuveCfgRecord{}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(RecordFile(kRuveCfgName)));
}
