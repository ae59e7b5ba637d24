// The 798-byte processing settings record: its byte image with the defaults, and a record
// written by one build reading back in another (the settings file is these bytes).
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "processing/ProcessingSettings.h"

TEST(ProcessingSettings, DefaultRecordHasItsGoldenBytes) {
    const ProcessingSettings s;
    std::array<unsigned char, sizeof s> b{};
    std::memcpy(b.data(), &s, sizeof s);
    for (size_t i = 0; i < 768; ++i) ASSERT_EQ(b[i], 0) << "text byte " << i;
    const unsigned char tail[] = {
        0x00, 0x00, 0x00,                                // WriteLas, WriteKlr, WriteE57
        0x03, 0x00, 0x00, 0x00,                          // OutputVariants 3
        0x00, 0x00, 0x20, 0x40,                          // MinRange 2.5f
        0x00, 0x00, 0xF0, 0x41,                          // MaxRange 30.0f
        0x00,                                            // ClutterFilterOn
        0x00, 0x00, 0x00, 0xA0, 0x99, 0x99, 0xA9, 0x3F,  // ClutterMinDistance: (double)0.05f
        0x00,                                            // LowIntensityFilterOn
        0x19, 0x00, 0x00, 0x00,                          // LowIntensityLevel 25
        0x01,                                            // PointsPerPulse 1
    };
    static_assert(sizeof tail == 798 - 768);
    for (size_t i = 0; i < sizeof tail; ++i) EXPECT_EQ(b[768 + i], tail[i]) << "byte " << 768 + i;
}

TEST(ProcessingSettings, FieldsLandAtTheirOffsets) {
    std::array<unsigned char, 798> b{};
    std::strcpy(reinterpret_cast<char*>(&b[256]), "D:\\out");
    b[770] = 1;
    const float maxRange = 12.5f;
    std::memcpy(&b[779], &maxRange, 4);
    const int32_t level = -7;
    std::memcpy(&b[793], &level, 4);
    b[797] = 4;
    ProcessingSettings s;
    std::memcpy(&s, b.data(), sizeof s);
    EXPECT_STREQ(s.TargetFolder, "D:\\out");
    EXPECT_EQ(+s.WriteE57, 1);
    EXPECT_EQ(+s.MaxRange, 12.5f);
    EXPECT_EQ(+s.LowIntensityLevel, -7);
    EXPECT_EQ(+s.PointsPerPulse, 4);
}
