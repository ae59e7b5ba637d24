// Byte positions of the configuration blocks, pinned with the values the GUI sends.
#include "processing/ConfigBlocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the block's memory as it lies, so an index into the result is the byte offset in the
// block. T must be trivially copyable, and the multi-byte values expected below assume a
// little-endian machine.
template <typename T>
Bytes BytesOf(const T& block) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &block, sizeof(T));
    return b;
}

// Returns a copy of a packed field. EXPECT_EQ takes its arguments by reference, and a reference
// must not be bound to a word at an odd offset.
template <typename T>
T Val(T v) { return v; }

TEST(ConfigBlocksTest, DigitizerBlockGolden) {
    DigitizerCFG d;
    d.NumSamples = 600;          // 58 02
    d.NumWaveforms = 200;        // C8 00
    d.Ch1Bandwidth = 3;
    d.Ch1FullScale = 2.0f;       // 00 00 00 40
    d.TriggerLevel = -1.0f;      // 00 00 80 BF at 22
    d.ExtBandwidth = 0x0102;     // at 30
    d.Reserved32 = 0xEE;
    d.ExtTrigger = 1;
    d.Temperature = 25.0f;       // 00 00 C8 41 at 34
    d.GainCode = 9;
    const Bytes b = BytesOf(d);
    // An odd size shows that there is no padding at the end; GainCode is the last byte, at 38.
    ASSERT_EQ(b.size(), 39u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x58, 0x02, 0xC8, 0x00, 0x03, 0x00}));
    // The floats at 6, 22 and 34 are not on multiples of 4, so ordinary alignment would move them
    // and fail these checks.
    EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 10), (Bytes{0, 0, 0, 0x40}));
    EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 26), (Bytes{0, 0, 0x80, 0xBF}));
    // Different values in adjacent fields expose a swap: 0x0102 gives 02 01, then Reserved32 at 32
    // and ExtTrigger at 33.
    EXPECT_EQ(Bytes(b.begin() + 30, b.begin() + 34), (Bytes{0x02, 0x01, 0xEE, 0x01}));
    EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 38), (Bytes{0, 0, 0xC8, 0x41}));
    EXPECT_EQ(b[38], 9);
}

TEST(ConfigBlocksTest, ScannerBlockOddOffsetWord) {
    ScannerCFG s;
    s.PointsPerLine = 200;
    s.RecordMultiplier = 1;
    s.Lines = 150;
    s.AzStart = -15.0f;          // 00 00 70 C1
    s.ScanMode = SCAN_MODE_STABLE_RASTER;
    s.AzConstVelocityPercent = 0xABCD;
    const Bytes b = BytesOf(s);
    ASSERT_EQ(b.size(), 27u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{200, 0, 1, 0, 150, 0}));
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), (Bytes{0, 0, 0x70, 0xC1}));
    // ScanMode takes the single byte at 24, which is what pushes the following word to the odd
    // offset 25.
    EXPECT_EQ(b[24], 0);
    EXPECT_EQ(b[25], 0xCD);  // read from 25, not rounded to 24 or 26
    EXPECT_EQ(b[26], 0xAB);
    // And back from bytes written at the odd offset.
    Bytes raw(27, 0);
    raw[25] = 0x34;
    raw[26] = 0x12;
    ScannerCFG parsed;
    std::memcpy(&parsed, raw.data(), raw.size());
    EXPECT_EQ(Val(parsed.AzConstVelocityPercent), 0x1234);
}

// Each text is followed directly by the next field: 24 bytes of SubFolder, ScanNumber at 24,
// JobName from 25, FileTag from 49, ScanNote from 73 with 128 bytes, TransferFlag at 201 and
// SerialNumber from 202, giving 226.
TEST(ConfigBlocksTest, EnvBlockTextsAndFlags) {
    EnvCFG e;
    SetCfgText(e.SubFolder, "day1");
    e.ScanNumber = 7;
    SetCfgText(e.JobName, "Harbour");
    SetCfgText(e.FileTag, "reef");
    SetCfgText(e.ScanNote, "north wall");
    e.TransferFlag = 1;
    SetCfgText(e.SerialNumber, "QX-0042");
    const Bytes b = BytesOf(e);
    ASSERT_EQ(b.size(), 226u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0])), "day1");
    EXPECT_EQ(b[24], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[25])), "Harbour");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[49])), "reef");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[73])), "north wall");
    EXPECT_EQ(b[201], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[202])), "QX-0042");
}

TEST(ConfigBlocksTest, TextFieldsAreBoundedBothWays) {
    EnvCFG e;
    const Bytes hostile(sizeof(e), 'A');  // every text unterminated, as a hostile GUI could send
    std::memcpy(&e, hostile.data(), hostile.size());
    // With no terminator in the field, CfgText must stop at the field's size, 24 here, instead of
    // running on into FileTag.
    EXPECT_EQ(CfgText(e.JobName), std::string(24, 'A'));
    EXPECT_EQ(CfgText(e.ScanNote), std::string(128, 'A'));
    SetCfgText(e.FileTag, std::string(40, 'x'));
    // SetCfgText keeps the last byte for the terminator, so 40 characters are cut to 23 in a
    // 24-byte field.
    EXPECT_EQ(CfgText(e.FileTag), std::string(23, 'x'));
    EXPECT_EQ(e.FileTag[23], '\0');
    EXPECT_EQ(e.ScanNote[0], 'A');  // the neighbour is untouched
    SetCfgText(e.FileTag, "ab");
    EXPECT_EQ(CfgText(e.FileTag), "ab");
    // Index 5 held an 'x' from the longer text; writing only "ab" and one terminator would leave
    // it there.
    EXPECT_EQ(e.FileTag[5], '\0');  // rest cleared
}

TEST(ConfigBlocksTest, CalibrationBlockGolden) {
    CalibrationCFG c;
    c.T1 = 1.0f;
    c.FF = 2.0f;
    c.EL_AO_DEG_TO_VOLT = -2.0f;
    c.TEMP_COMP_POLY2 = 1.0;
    c.TEMP_COMP_POLY = -1.0;
    c.X_OFFSET_M = 0.5f;
    c.FRONT_GLASS_TO_FRONT_SENSOR_M = 4.0f;
    c.PITCH_OFFSET_CAL = -4.0f;
    const Bytes b = BytesOf(c);
    ASSERT_EQ(b.size(), 120u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}));
    EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 32), (Bytes{0, 0, 0, 0xC0}));
    // The top byte of a little-endian double comes last: 1.0 ends in 3F at 39, so TEMP_COMP_POLY2
    // starts at 32. Likewise -1.0 ends in BF at 55, so TEMP_COMP_POLY starts at 48.
    EXPECT_EQ(b[39], 0x3F);
    EXPECT_EQ(b[55], 0xBF);
    EXPECT_EQ(Bytes(b.begin() + 60, b.begin() + 64), (Bytes{0, 0, 0, 0x3F}));
    EXPECT_EQ(Bytes(b.begin() + 76, b.begin() + 80), (Bytes{0, 0, 0x80, 0x40}));
    EXPECT_EQ(Bytes(b.begin() + 100, b.begin() + 104), (Bytes{0, 0, 0x80, 0xC0}));
    // The test sets nothing in the last 16 bytes, so they are zero only if a new block starts out
    // cleared.
    EXPECT_EQ(Bytes(b.begin() + 104, b.end()), Bytes(16, 0));
}

// One marker per block pins where it starts. Digitizer fills 0 to 38, Processing starts at 39,
// Scanner at 111, Env at 138 and PanTilt at 364, so a size change in one block shifts all those
// after it.
TEST(ConfigBlocksTest, FullConfigurationPositionsAndPitchRoll) {
    FullCFG f;
    f.Digitizer.GainCode = 6;
    f.Processing.RefractiveIndex = 1.0;   // 00.. F0 3F
    f.Scanner.ScanMode = SCAN_MODE_MOVING_1D;
    f.Env.TransferFlag = 1;
    f.PanTilt.Pan = 2.0;
    const Bytes b = BytesOf(f);
    ASSERT_EQ(b.size(), 380u);
    EXPECT_EQ(b[38], 6);
    EXPECT_EQ(Bytes(b.begin() + 39, b.begin() + 47), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    // ScanMode is at 24 within the scanner block: 111 + 24 = 135.
    EXPECT_EQ(b[135], 2);
    // TransferFlag is at 201 within the Env block: 138 + 201 = 339.
    EXPECT_EQ(b[339], 1);
    // Pan is a double at 364, and the top byte of 2.0 is 0x40, at 364 + 7.
    EXPECT_EQ(b[371], 0x40);
    PitchRollBlock pr;
    pr.Pitch = 1.0;
    pr.Roll = -1.0;
    pr.Third = 0.0;
    const Bytes p = BytesOf(pr);
    ASSERT_EQ(p.size(), 24u);
    // Opposite signs tell Pitch from Roll by the top byte of each double, at 7 and 15.
    EXPECT_EQ(p[7], 0x3F);
    EXPECT_EQ(p[15], 0xBF);
    EXPECT_EQ(p[23], 0x00);
}

}  // namespace
