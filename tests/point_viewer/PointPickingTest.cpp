// The double click's rules without a window: mode overrides, the ring search over a read-back
// block, and the measurement and point information texts.
#include "point_viewer/view/PointPicking.h"

#include <gtest/gtest.h>

#include <vector>

using pollenar::DblClickModeName;
using pollenar::EffectiveDblClickMode;
using pollenar::FindPickedColour;
using pollenar::FirstPointText;
using pollenar::kLeicaRuler2;
using pollenar::kPointInfo;
using pollenar::kRuler1;
using pollenar::kSetCov;
using pollenar::kSetPoi;
using pollenar::ModifierKeys;
using pollenar::PixelBlock;
using pollenar::PointInfoOf;
using pollenar::PointInfoTexts;
using pollenar::RulerDistance;
using pollenar::SecondPointText;

namespace {

// A 19 x 19 block centred on (100, 200) with the given pixels lit.
struct Block {
    std::vector<uint8_t> rgb = std::vector<uint8_t>(19 * 19 * 3, 0);
    PixelBlock block{91, 191, 19, 19, nullptr};
    Block() { block.rgb = rgb.data(); }
    void Light(int c, int r, uint32_t colour)
    {
        uint8_t* p = rgb.data() + 3 * ((r - block.y0) * 19 + (c - block.x0));
        p[0] = static_cast<uint8_t>(colour >> 16);
        p[1] = static_cast<uint8_t>(colour >> 8);
        p[2] = static_cast<uint8_t>(colour);
    }
};

}  // namespace

TEST(DblClickModes, NamesAndHeldKeys)
{
    EXPECT_STREQ(DblClickModeName(kRuler1), "RULER 1");
    EXPECT_STREQ(DblClickModeName(kLeicaRuler2), "LEICA RULER 2");
    EXPECT_STREQ(DblClickModeName(kSetCov), "SET COV");
    EXPECT_STREQ(DblClickModeName(3), "");
    const struct {
        ModifierKeys keys;
        int mode;
    } cases[] = {{{}, kRuler1},
                 {{false, false, true, false}, kSetCov},
                 {{false, false, false, true}, kSetPoi},
                 {{false, true, false, false}, kPointInfo},
                 {{false, true, true, true}, kSetCov}};
    for (const auto& c : cases) EXPECT_EQ(EffectiveDblClickMode(kRuler1, c.keys), c.mode);
}

TEST(PickSearch, RingsInTheirOrder)
{
    {
        Block b;
        b.Light(100, 200, 1);  // the first point of the first layer: colour 1, not black
        EXPECT_EQ(FindPickedColour(b.block, 100, 200), 1u);
    }
    {
        Block b;
        b.Light(103, 200, 42);  // three pixels to the right: ring 3
        EXPECT_EQ(FindPickedColour(b.block, 100, 200), 42u);
    }
    {
        // Two points in ring 2: the left-below one wins although the right-above one is nearer.
        Block b;
        b.Light(98, 198, 7);
        b.Light(102, 201, 8);
        EXPECT_EQ(FindPickedColour(b.block, 100, 200), 7u);
    }
    {
        Block b;
        b.Light(109, 209, 5);  // ring 9, the square's corner
        EXPECT_EQ(FindPickedColour(b.block, 100, 200), 5u);
        Block nothing;
        EXPECT_EQ(FindPickedColour(nothing.block, 100, 200), std::nullopt);
    }
    {
        // Near the window's edge the block holds only what lies inside: the rest is background.
        Block b;
        b.block.x0 = 0;
        b.block.width = 10;
        b.Light(3, 200, 9);
        EXPECT_EQ(FindPickedColour(b.block, 0, 200), 9u);
        EXPECT_EQ(b.block.At(-1, 200), 0u);
    }
}

TEST(MeasurementTexts, RulerAndPointInformation)
{
    EXPECT_EQ(FirstPointText(0.0f, 0.0f, 0.0f), "First Pt (XYZ): 0.000, 0.000, 0.000");
    const float d = RulerDistance({0.0, 0.0, 0.0}, {3.0, 4.0, 0.0});
    EXPECT_EQ(SecondPointText(3.0f, 4.0f, 0.0f, d), "Second Pt (XYZ): 3.000, 4.000, 0.000    Dist(m): 5.000");
    // Georeferenced coordinates: the whole text, never cut.
    EXPECT_EQ(SecondPointText(-123456.5f, -7654321.0f, -123.456f, 10.0f),
              "Second Pt (XYZ): -123456.500, -7654321.000, -123.456    Dist(m): 10.000");

    pollenar::ProcessedPoint p;
    p.x = 1.0f;
    p.y = 2.5f;
    p.z = -0.25f;
    p.range = 12.3456f;
    p.snr = 87.6f;
    p.saturated = 1;
    p.scanAngle = 1.5f;
    p.lineAngle = -20.0f;
    p.peakPosition = 123.456f;
    const PointInfoTexts t = PointInfoOf(p);
    EXPECT_EQ(t.coordinates, "1.000, 2.500, -0.250");
    EXPECT_EQ(t.range, "12.346, 88, Y");
    EXPECT_EQ(t.angles, "1.500, -20.000 El");
    EXPECT_EQ(t.peak, "123.46");
    p.saturated = 0;
    EXPECT_EQ(PointInfoOf(p).range, "12.346, 88, N");
}
