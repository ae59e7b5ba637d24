// The colour ramp: the grey ramp by default, the seven-node colour ramp, the interpolation
// between nodes and the trace of the whole table.
#include "point_viewer/view/ColorRamp.h"

#include <gtest/gtest.h>

#include <array>

using pollenar::ColorRamp;

namespace {

std::array<int, 3> Entry(const ColorRamp& ramp, int i)
{
    return {ramp.GetRed(i), ramp.GetGreen(i), ramp.GetBlue(i)};
}

}  // namespace

TEST(ColorRamp, GreyRampByDefault)
{
    ColorRamp ramp;
    EXPECT_EQ(ramp.NodeCount(), 2);
    for (int i = 0; i < ColorRamp::kSize; ++i)
        EXPECT_EQ(Entry(ramp, i), (std::array<int, 3>{i, i, i})) << i;
}

TEST(ColorRamp, ColorRampNodesAndEntriesBetween)
{
    ColorRamp ramp;
    ramp.SetColorRamp();
    EXPECT_EQ(ramp.NodeCount(), 7);
    struct Case {
        int entry;
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        {0, {0, 0, 255}},     {48, {0, 254, 255}},  {96, {0, 254, 0}},    {144, {255, 255, 0}},
        {192, {255, 126, 0}}, {240, {255, 0, 0}},   {255, {255, 255, 255}},
        // Between nodes, k * slope + offset cut toward zero in single precision.
        {24, {0, 127, 255}},  {72, {0, 254, 127}},  {120, {127, 254, 0}}, {168, {255, 190, 0}},
        {216, {255, 63, 0}},  {1, {0, 5, 255}},     {247, {255, 119, 119}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Entry(ramp, c.entry), c.rgb) << c.entry;
}

TEST(ColorRamp, ResetNodesKeepsOnlyTheEnds)
{
    ColorRamp ramp;
    ramp.SetColorRamp();
    ramp.ResetNodes();
    EXPECT_EQ(ramp.NodeCount(), 2);
    ramp.FillRamp();
    // From blue at 0 to white at 255, in a straight line.
    EXPECT_EQ(Entry(ramp, 0), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(Entry(ramp, 128), (std::array<int, 3>{128, 128, 255}));
    EXPECT_EQ(Entry(ramp, 255), (std::array<int, 3>{255, 255, 255}));
}

TEST(ColorRamp, DumpListsEveryEntryRightAligned)
{
    ColorRamp ramp;
    ramp.SetColorRamp();
    const std::string dump = ramp.DumpRamp();
    EXPECT_EQ(dump.rfind("Ramp (256 elts)\n    0   0 255\n    0   5 255\n", 0), 0u);
    EXPECT_TRUE(dump.ends_with("  255 255 255\n"));
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 257);
}
