// The kept start distance and where new image windows go.
#include "image_viewer/OrvaneSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TempDir.h"

namespace lumetta {
namespace {

TEST(StartDistance, MissingShortOrUnusableFileGives2Point5)
{
    TempDir dir;
    const auto file = dir.Path() / "Orvane_Params.cfg";
    EXPECT_FLOAT_EQ(ReadStartDistance(file), 2.5f);
    std::ofstream(file, std::ios::binary).write("\x01\x02\x03", 3);
    EXPECT_FLOAT_EQ(ReadStartDistance(file), 2.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&nan), sizeof nan);
    EXPECT_FLOAT_EQ(ReadStartDistance(file), 2.5f);
}

TEST(StartDistance, KeptAcrossARestartUnderKvdRoot)
{
    ScopedKvdRoot root;
    EXPECT_FLOAT_EQ(ReadStartDistance(), 2.5f);
    ASSERT_EQ(WriteStartDistance(7.75f), "");
    EXPECT_FLOAT_EQ(ReadStartDistance(), 7.75f);
    // Exactly one 32-bit float.
    EXPECT_EQ(std::filesystem::file_size(OrvaneParamsPath()), 4u);
    EXPECT_NE(OrvaneParamsPath().string().find(root.Path().string()), std::string::npos);
    EXPECT_EQ(OrvaneParamsPath().filename(), "Orvane_Params.cfg");
}

TEST(StartDistance, UnwritableFileIsNotKept)
{
    TempDir dir;
    // A folder where the file should be cannot be replaced by a file.
    const auto file = dir.Path() / "Orvane_Params.cfg";
    std::filesystem::create_directories(file);
    const std::string said = WriteStartDistance(4.0f, file);
    EXPECT_NE(said.find(file.string() + " not saved"), std::string::npos) << said;
}

TEST(PlaceImageWindow, RightOfTheDialogOrLeftOfIt)
{
    // Room enough: the dialog's right edge, at the top of the screen.
    WindowPlace p = PlaceImageWindow(0, 0, 300, 1280, 800, 4, 23);
    EXPECT_EQ(p.x, 300);
    EXPECT_EQ(p.y, 0);
    // Not enough room right of the dialog: left of it, never left of the screen.
    p = PlaceImageWindow(1000, 50, 1200, 1280, 800, 4, 23);
    EXPECT_EQ(p.x, 1000 - 16 - 800);
    EXPECT_EQ(p.y, 73);
    p = PlaceImageWindow(100, 50, 400, 1000, 800, 4, 23);
    EXPECT_EQ(p.x, 0);
}

}  // namespace
}  // namespace lumetta
