/*
 * Checks Crc32c against the published check value, then against Crc32cPortable on pseudo-random
 * bytes from a fixed seed, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "e57/Crc32c.h"

TEST(Crc32c, MatchesTheCastagnoliCheckValue) {
    const char text[] = "123456789";
    EXPECT_EQ(e57::Crc32c(text, 9), 0xE3069283u);
    EXPECT_EQ(e57::Crc32cPortable(text, 9), 0xE3069283u);
    EXPECT_EQ(e57::Crc32c(text, 0), 0u);
}

TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<unsigned char> data(4200);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Starts 0 to 8 meet every alignment modulo 8. The furthest byte used is 8 + 4100 = 4108,
    // within the 4200 available.
    for (size_t start = 0; start < 9; ++start) {
        // Around the three-stripe blocks of 1008 bytes too: one, two and three blocks and tails.
        for (size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1007u, 1008u, 1009u, 1020u, 2016u, 2048u,
                           3024u, 3031u, 4100u}) {
            ASSERT_EQ(e57::Crc32c(data.data() + start, len), e57::Crc32cPortable(data.data() + start, len))
                << "start " << start << " len " << len;
        }
    }
}
