/*
 * Pins the byte layout of the 460-byte head parameter record. One test writes a full file, reads
 * it through NXParams and compares the bytes at each offset; the other does the same for a record
 * no file has filled.
 */
#include "twohead_controller/HeadParameters.h"

#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "twohead_controller/NXParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace {

using Value = std::variant<int32_t, uint32_t, int16_t, uint8_t, float, double, std::string>;

// The type held in `value` decides how many bytes are compared and how they are read, so it must
// be the type of the record's field: 1.5 checks eight bytes, 1.5f four.
struct Field {
    size_t offset;
    Value value;
};

void ExpectAt(const std::array<uint8_t, 460>& bytes, const Field& field)
{
    SCOPED_TRACE("offset " + std::to_string(field.offset));
    std::visit(
        [&](const auto& expected) {
            using T = std::decay_t<decltype(expected)>;
            // Text is compared up to its terminating zero; bytes after that are not looked at.
            if constexpr (std::is_same_v<T, std::string>) {
                EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + field.offset), expected.c_str());
            } else {
                T actual;
                // Copied rather than read through a pointer, as fields lie unaligned, such as the
                // double at 283.
                std::memcpy(&actual, bytes.data() + field.offset, sizeof actual);
                EXPECT_EQ(actual, expected);
            }
        },
        field.value);
}

}  // namespace

TEST(HeadParameters, RecordOffsetsFromAFullFile)
{
    ScopedKvdRoot root;
    WriteHeadFile(root.Path(), HeadFileText(2));
    NXParams params;
    HeadParameters record = DefaultHeadParameters();
    ASSERT_TRUE(params.ReadRecord(record, false));
    const auto bytes = HeadParametersBytes(record);

    // Some entries differ from the file's order or form. The temperature polynomial is stored from
    // POLY2 (214) down to POLY (230), SCANNER_SHIFT_CTS becomes a float, and each scanner
    // polynomial has a sixth coefficient, 0.0, that no key sets.
    const std::vector<Field> fields = {
        {0, std::string("D:\\KVD\\CFG")},
        {64, uint32_t{2}},
        {68, int32_t{0}},
        {72, uint8_t{1}},
        {73, uint8_t{1}},
        {74, 61.0f}, {78, 56.0f}, {82, 62.0f}, {86, 63.0f}, {90, 57.0f}, {94, 51.5f},
        {98, std::string("COM8:")},
        {122, std::string("57600,N,8,1,1000")},
        {146, 2.75f},
        {150, 1.0f}, {154, 1.0f},  // whatever the file says
        {158, 3.5f}, {162, 0.99f},
        {166, 4.25f}, {170, 0.91f}, {174, 4.5f}, {178, 0.92f}, {182, 4.75f}, {186, 0.93f},
        {190, 5.25f}, {194, 0.94f}, {198, 5.5f}, {202, 0.95f}, {206, 5.75f}, {210, 0.96f},
        {214, 0.001}, {222, -0.0625}, {230, 0.125},
        {238, 2.5f}, {242, 12.0f},
        {246, 0.0f}, {250, 0.0f}, {254, 0.0f},
        {258, int32_t{0}},
        {262, -3.5f},
        {266, int32_t{240}}, {270, int32_t{2017}}, {274, uint8_t{0}}, {275, int32_t{3}}, {279, int32_t{2019}},
        {283, 1.75},
        {291, int32_t{210}}, {295, int32_t{310}}, {299, int32_t{70001}}, {303, int32_t{0}}, {307, int32_t{160}},
        {311, 1.5}, {319, 0.25}, {327, 0.125}, {335, 0.0625}, {343, 0.03125}, {351, 0.0},
        {359, 2.5}, {367, -0.25}, {375, -0.125}, {383, -0.0625}, {391, -0.03125}, {399, 0.0},
        {407, int16_t{3}},
        {409, 1.5f},
        {413, int32_t{20}},
    };
    for (const Field& field : fields)
        ExpectAt(bytes, field);
    // The last field checked starts at 413 and takes four bytes, so the rest begins at 417.
    for (size_t i = 417; i < 460; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // What the GUI reads of the block: the low 16 bits of DIG_REF_POS_T0_CNTS at 299..300.
    EXPECT_EQ(bytes[299] | (bytes[300] << 8), 70001 & 0xFFFF);

    // The calibration block must equal the start of the record, byte for byte.
    const auto block = CalibrationBlock(record);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin()));
}

TEST(HeadParameters, UnfilledRecordIsHeadOneWithUnitScales)
{
    const auto bytes = HeadParametersBytes(DefaultHeadParameters());
    ExpectAt(bytes, {64, uint32_t{1}});
    ExpectAt(bytes, {150, 1.0f});
    ExpectAt(bytes, {154, 1.0f});
    // The five other bytes are the low byte of head number 1 and two in each 1.0f, so this also
    // shows that every remaining field, limits included, is zero.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 460 - 5);  // 1.0f is 00 00 80 3F
}
