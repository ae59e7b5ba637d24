/*
 * Checks the 100-value laser pulse template and the file it is stored in. The first test fixes the
 * template's shape in memory; the others write it to a scratch folder and read the bytes back, and
 * cover the kept file, the default path and the failed write.
 */
#include "devices/LaserPulse.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Yields an empty vector for a file that cannot be opened, so a size check comes before any look
// at the bytes.
std::vector<char> ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LaserPulse, TemplatePeaksAtIndex48AndFallsToZeroAtItsEnds) {
    const auto values = devices::MatchedFilterPulse();
    const auto peak = std::max_element(values.begin(), values.end());
    EXPECT_EQ(peak - values.begin(), 48);
    EXPECT_DOUBLE_EQ(*peak, 1.0);
    EXPECT_LT(values.front(), 1e-4);
    EXPECT_LT(values.back(), 2e-3);
    // Faster rise than fall: a quarter nanosecond (4 template steps) before the peak is lower
    // than the same distance after it.
    EXPECT_LT(values[44], values[52]);
    // Index 40 lies 8 steps of 1/16 ns before the peak at 48, hence -0.5 ns.
    EXPECT_DOUBLE_EQ(values[40], devices::PulseShape(-0.5));
}

TEST(LaserPulse, FileHoldsTheTemplateAs800LittleEndianBytes) {
    TempDir dir;
    // The test does not create CFG itself, so the write has to make the folder.
    const auto file = dir.Path() / "CFG" / "mf_pulse.bin";
    std::string error;
    ASSERT_TRUE(devices::WriteMatchedFilterPulse(file, &error)) << error;
    const auto bytes = ReadAll(file);
    ASSERT_EQ(bytes.size(), 800u);
    const auto values = devices::MatchedFilterPulse();
    EXPECT_EQ(std::memcmp(bytes.data(), values.data(), 800), 0);
    // Index 48 is exactly 1.0: 00 00 00 00 00 00 F0 3F.
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(std::memcmp(bytes.data() + 48 * 8, one, 8), 0);
}

TEST(LaserPulse, EnsureKeepsAnExistingFileAndCreatesAMissingOne) {
    TempDir dir;
    const auto file = dir.Path() / "mf_pulse.bin";
    { std::ofstream(file, std::ios::binary) << "mine"; }
    EXPECT_TRUE(devices::EnsureMatchedFilterPulse(file));
    // Still the four bytes of "mine", not 800.
    EXPECT_EQ(ReadAll(file).size(), 4u);
    std::filesystem::remove(file);
    EXPECT_TRUE(devices::EnsureMatchedFilterPulse(file));
    EXPECT_EQ(ReadAll(file).size(), 800u);
}

TEST(LaserPulse, DefaultPathLiesInTheControllersConfigFolder) {
    ScopedKvdRoot root;
    EXPECT_EQ(devices::DefaultMatchedFilterPulsePath(), root.Path() / "D" / "KVD" / "CFG" / "mf_pulse.bin");
}

TEST(LaserPulse, WriteReportsAnUnwritablePlace) {
    TempDir dir;
    // A regular file stands where a folder is needed, so no path below it can be created.
    const auto blocker = dir.Path() / "file";
    { std::ofstream(blocker) << "x"; }
    std::string error;
    EXPECT_FALSE(devices::WriteMatchedFilterPulse(blocker / "mf_pulse.bin", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
