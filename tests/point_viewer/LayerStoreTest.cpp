// The viewer's five layers: allocation and its clutter defaults, layer selection, bounds and
// centroid, and the layer file (a round trip and the files that give the default layers).
#include "point_viewer/layers/LayerStore.h"

#include "platform/PathMap.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace pollenar;
namespace fs = std::filesystem;

namespace {

// Points each test layer can hold, well above the handful any test here appends.
constexpr uint32_t kRoom = 64;

// The range is given separately and not worked out from x, y and z, so tests can place a point
// inside or outside a range window at will, and a mix-up of range and coordinates shows.
ProcessedPoint RangedPoint(float x, float y, float z, float range, bool valid = true)
{
    ProcessedPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.range = range;
    p.valid = valid ? 1 : 0;
    return p;
}

::LayerSettings Sample(uint8_t k)
{
    ::LayerSettings l;
    // Colour, point size, SNR limit and range end change with k, so a layer read into the wrong
    // slot is noticed. The clutter values, off and 0.25, differ on purpose from the on and 0.05
    // that allocation sets. For k = 1 the window is 0.5 to 11 m and the SNR limit 2, which the
    // message tests below rely on.
    l.StartColour = 0x00102030u + k;
    l.EndColour = 0x00405060u;
    l.ColourMode = 3;
    l.Enabled = 1;
    l.ShowSaturated = 1;
    l.PointSize = static_cast<uint8_t>(2 + k);
    l.SnrLimit = 1.0f + k;
    l.ClutterMinDistance = 0.25;
    l.ClutterOn = 0;
    l.RangeMin = 0.5f;
    l.RangeMax = 10.0f + k;
    return l;
}

}  // namespace

TEST(LayerStore, AllocationGivesFiveEmptyDisabledLayersWithTheClutterFilterOn)
{
    LayerStore store(kRoom);
    // Filled in before the allocation, to show that enabling and the clutter settings are
    // overwritten by it and not merely left at their initial values.
    store.GetLayer(2)->stored = Sample(2);  // what a layer file may have said
    ASSERT_TRUE(store.AllocatePoints());
    for (int layer = 0; layer < kLayerCount; ++layer) {
        SCOPED_TRACE(layer);
        const pollenar::LayerSettings& s = *store.GetLayer(layer);
        EXPECT_EQ(+s.stored.Enabled, 0);
        EXPECT_FALSE(s.loaded);
        EXPECT_EQ(+s.stored.ClutterOn, 1);
        EXPECT_EQ(+s.stored.ClutterMinDistance, 0.05);
        ASSERT_NE(s.points, nullptr);
        EXPECT_EQ(s.points->Capacity(), kRoom);
        EXPECT_EQ(store.GetPointCount(layer), 0u);
    }
    // Layer numbers outside 0 to 4 give null, and so does a point index at or past the layer's
    // count, here index 0 of an empty layer.
    EXPECT_EQ(store.GetLayer(5), nullptr);
    EXPECT_EQ(store.GetLayer(-1), nullptr);
    EXPECT_EQ(store.GetPoint(0, 0), nullptr);
}

TEST(LayerStore, SelectingALayerEmptiesAndShowsIt)
{
    LayerStore store(kRoom);
    ASSERT_TRUE(store.AllocatePoints());
    // 1 is an ordinary choice; 7 lies past the end and is held to the last layer, 4.
    for (const unsigned asked : {1u, 7u}) {
        const ProcessedPoint p = RangedPoint(1, 2, 3, 4);
        const unsigned expected = asked < 5 ? asked : 4;
        // The layer gets a point before it is selected, so that the count of 0 afterwards shows
        // the selection emptied it.
        ASSERT_TRUE(store.Points(static_cast<int>(expected))->Append(&p, 1));
        store.SelectLayer(asked);
        EXPECT_EQ(store.SelectedLayer(), expected);
        EXPECT_EQ(store.GetPointCount(static_cast<int>(expected)), 0u);
        EXPECT_EQ(store.GetLayer(static_cast<int>(expected))->stored.Enabled, 1);
    }
}

TEST(LayerStore, BoundsAndCentroidComeFromTheValidPointsOnly)
{
    LayerStore store(kRoom);
    ASSERT_TRUE(store.AllocatePoints());
    // The third point is invalid and far away: if it were counted, each maximum would be 100. The
    // two valid ones give the means (1 + 3) / 2 = 2, (2 + 6) / 2 = 4 and (3 - 1) / 2 = 1.
    const ProcessedPoint points[] = {RangedPoint(1, 2, 3, 5), RangedPoint(3, 6, -1, 9),
                                     RangedPoint(100, 100, 100, 100, false)};
    ASSERT_TRUE(store.Points(0)->Append(points, 3));
    store.RecomputeBounds(0);
    // A reference, not a copy: the check after the bounds are reset and accumulated again reads
    // the new values through it.
    const pollenar::LayerSettings& s = *store.GetLayer(0);
    EXPECT_EQ(s.xMin, 1.0f);
    EXPECT_EQ(s.xMax, 3.0f);
    EXPECT_EQ(s.zMin, -1.0f);
    EXPECT_EQ(s.zMax, 3.0f);
    EXPECT_EQ(s.valueMin, 5.0f);
    EXPECT_EQ(s.valueMax, 9.0f);
    EXPECT_DOUBLE_EQ(s.centroid[0], 2.0);
    EXPECT_DOUBLE_EQ(s.centroid[1], 4.0);
    EXPECT_DOUBLE_EQ(s.centroid[2], 1.0);
    // Asked after the recompute the centroid is the same mean, not the mean over the count again.
    double x = 0, y = 0, z = 0;
    ASSERT_TRUE(store.GetCentroid(0, x, y, z));
    EXPECT_DOUBLE_EQ(x, 2.0);
    EXPECT_DOUBLE_EQ(y, 4.0);
    EXPECT_DOUBLE_EQ(z, 1.0);

    // Accumulated point by point, the sums are divided by the valid count.
    store.ResetBounds(0);
    // The value for the value bounds is passed apart from the point. Doubling the range gives 9 *
    // 2 = 18 as the maximum; the invalid point's 200 must not get in, although it is passed like
    // the others.
    for (const ProcessedPoint& p : points)
        store.AccumulatePoint(0, p.range * 2, p);
    EXPECT_EQ(s.valueMax, 18.0f);
    ASSERT_TRUE(store.GetCentroid(0, x, y, z));
    EXPECT_DOUBLE_EQ(x, 2.0);
    EXPECT_DOUBLE_EQ(z, 1.0);

    // No valid point: the outputs stay as they were.
    store.ClearLayer(1);
    // -7 is none of the results above, so finding it unchanged proves that a failed call writes
    // nothing.
    x = y = z = -7.0;
    EXPECT_FALSE(store.GetCentroid(1, x, y, z));
    EXPECT_EQ(x, -7.0);
    // An empty layer's bounds are inverted, the minimum far above the maximum, so that the first
    // valid point replaces both.
    EXPECT_EQ(store.GetLayer(1)->xMin, 9'000'000'000.0f);
    EXPECT_EQ(store.GetLayer(1)->xMax, -9'000'000'000.0f);
}

TEST(LayerStore, LayerFileRoundTripReadsEveryLayerDisabled)
{
    ScopedKvdRoot root;
    fs::create_directories(platform::MapPath(config_records::kFolder));
    LayerStore written(kRoom);
    for (int layer = 0; layer < kLayerCount; ++layer)
        written.GetLayer(layer)->stored = Sample(static_cast<uint8_t>(layer));
    ASSERT_TRUE(written.WriteLayerFile());
    // Five layers of 36 bytes each and nothing around them: three 4-byte fields, four single
    // bytes, three floats and a double, without padding. A change to the stored record changes
    // this size, and files of another size are turned down on reading.
    EXPECT_EQ(fs::file_size(config_records::RecordPath("layers", "lcfg")), 180u);

    // A second store, so that everything compared below must have come from the file.
    LayerStore read(kRoom);
    RecordingSink sink;
    ASSERT_TRUE(read.ReadLayerFile(&sink));
    EXPECT_TRUE(sink.Texts().empty());
    for (int layer = 0; layer < kLayerCount; ++layer) {
        SCOPED_TRACE(layer);
        const ::LayerSettings got = read.GetLayer(layer)->stored;
        const ::LayerSettings want = Sample(static_cast<uint8_t>(layer));
        EXPECT_EQ(+got.StartColour, +want.StartColour);
        EXPECT_EQ(+got.ColourMode, +want.ColourMode);
        // Written as 1 but read as 0: the file carries settings and no points, so a layer starts
        // disabled until something is loaded into it.
        EXPECT_EQ(+got.Enabled, 0);
        EXPECT_EQ(+got.PointSize, +want.PointSize);
        EXPECT_EQ(+got.SnrLimit, +want.SnrLimit);
        EXPECT_EQ(+got.ClutterOn, 0);
        EXPECT_EQ(+got.RangeMax, +want.RangeMax);
    }
    // Start-up then puts the clutter filter on at 0.05 m whatever the file held.
    ASSERT_TRUE(read.AllocatePoints());
    EXPECT_EQ(+read.GetLayer(0)->stored.ClutterOn, 1);
    EXPECT_EQ(+read.GetLayer(0)->stored.ClutterMinDistance, 0.05);
}

TEST(LayerStore, MissingShortOrForeignLayerFileGivesTheDefaultLayersAndOneMessage)
{
    struct Case {
        const char* name;
        int bytes;  // -1: no file
    };
    // The right size is 180 bytes, so 179 is one too few and 200 is 20 too many; the content is
    // the same filler in both, which leaves the size to decide.
    for (const Case c : {Case{"missing", -1}, Case{"short", 179}, Case{"foreign", 200}, Case{"empty", 0}}) {
        SCOPED_TRACE(c.name);
        ScopedKvdRoot root;
        fs::create_directories(platform::MapPath(config_records::kFolder));
        const fs::path path = config_records::RecordPath("layers", "lcfg");
        // A size of -1 creates nothing, while 0 creates an empty file; both must end in the same
        // defaults.
        if (c.bytes >= 0) {
            std::ofstream out(path, std::ios::binary);
            out << std::string(static_cast<std::size_t>(c.bytes), '\x07');
        }
        LayerStore store(kRoom);
        // Layer 0 holds settings beforehand, so the zeros checked below show that a failed read
        // resets the layers and does not leave the old values.
        store.GetLayer(0)->stored = Sample(0);
        RecordingSink sink;
        EXPECT_FALSE(store.ReadLayerFile(&sink));
        // One message for each failed read, and it must contain the full path of the layer file.
        ASSERT_EQ(sink.Texts().size(), 1u);
        EXPECT_NE(sink.Texts()[0].find(path.string()), std::string::npos) << sink.Texts()[0];
        for (int layer = 0; layer < kLayerCount; ++layer) {
            const ::LayerSettings got = store.GetLayer(layer)->stored;
            EXPECT_EQ(+got.StartColour, 0u);
            EXPECT_EQ(+got.ColourMode, 0u);
            EXPECT_EQ(+got.RangeMax, 0.0f);
        }
    }
}

// A loaded layer that draws fewer than all of its points counts what each cause left out in the
// order they apply: its range window (points left out outside it), its SNR limit (those inside it
// under the limit's SNR), its clutter filter (the others inside it), then the Saturated box; in
// the singular where one point is meant. One that draws none says which field to mend.
TEST(LayerStore, ALayerThatDrawsNothingSaysWhyAndCountsWhatWasLeftOut)
{
    struct Case {
        const char* what;
        // How many points of each kind the case puts in: invalid ones beyond the range window,
        // valid saturated ones, and valid unsaturated ones that are drawn.
        int filtered, saturated, drawn;
        bool showSaturated, loaded;
        std::string said;  // empty: nothing to say
        // The last three fields have default values, so that cases without points filtered inside
        // the window can leave them off.
        int inside = 0;    // left out inside the range window: by a filter
        float insideSnr = 0.0f;  // theirs: under the SNR limit's 120, or not (then the clutter filter's)
        bool clutterOn = false;
    };
    // Each text is the start of the expected message, and some stop in mid-sentence. The figures
    // follow from Sample(1): a window of 0.50 to 11.00 m, a clutter distance of 0.250 m, and an
    // SNR limit of 2 that the text gives as 120. In "each cause once" the three points are lost
    // one to the window, one to the SNR limit and one to saturation, and the last cause takes the
    // words "the other".
    const Case cases[] = {
        {"all saturated, Saturated unticked", 0, 3, 0, false, true,
         "Layer 2 shows none of its 3 points: all 3 points are saturated and Saturated is unticked.\n"
         "Tick its Saturated box in the Layers dialog"},
        {"some outside the window, the rest saturated", 2, 1, 0, false, true,
         "Layer 2 shows none of its 3 points: 2 points lie outside its range window (0.50 to 11.00 m), and the "
         "other 1 is saturated and Saturated is unticked.\nTick its Saturated box"},
        {"all outside the window", 4, 0, 0, false, true,
         "Layer 2 shows none of its 4 points: all 4 points lie outside its range window (0.50 to 11.00 m).\n"
         "The load's message said where they lie."},
        {"the only point outside the window", 1, 0, 0, false, true,
         "Layer 2 shows none of its 1 point: its only point lies outside its range window (0.50 to 11.00 m)."},
        {"the SNR limit leaves none", 0, 0, 0, false, true,
         "Layer 2 shows none of its 3 points: all 3 points are left out by its SNR limit (SNR under 120).\nLower its "
         "SNR Limit in the Layers dialog",
         3},
        {"the SNR limit leaves none, the clutter filter on", 0, 0, 0, false, true,
         "Layer 2 shows none of its 3 points: all 3 points are left out by its SNR limit (SNR under 120).\nLower its "
         "SNR Limit in the Layers dialog (the Layers button, or File > Open layer file, ctrl-o) and press Update.",
         3, 0.0f, true},
        {"the clutter filter leaves none", 0, 0, 0, false, true,
         "Layer 2 shows none of its 3 points: all 3 points are left out by its clutter filter (no close neighbour "
         "within 0.250 m).\nRaise its clutter distance or untick its clutter filter in the Layers dialog",
         3, 500.0f, true},
        {"the clutter filter drops some", 0, 0, 2, false, true,
         "Layer 2 shows 2 of its 5 points: 3 points are left out by its clutter filter (no close neighbour within "
         "0.250 m).",
         3, 500.0f, true},
        {"one outside, the others filtered", 1, 0, 0, false, true,
         "Layer 2 shows none of its 3 points: 1 point lies outside its range window (0.50 to 11.00 m), and the "
         "other 2 are left out by its SNR limit (SNR under 120).",
         2},
        {"each cause once", 1, 1, 0, false, true,
         "Layer 2 shows none of its 3 points: 1 point lies outside its range window (0.50 to 11.00 m), 1 point is "
         "left out by its SNR limit (SNR under 120), and the other 1 is saturated and Saturated is unticked.",
         1},
        {"saturated shown", 0, 3, 0, true, true, ""},
        {"one point drawn", 2, 3, 1, false, true,
         "Layer 2 shows 1 of its 6 points: 2 points lie outside its range window (0.50 to 11.00 m), and the other 3 "
         "are saturated and Saturated is unticked."},
        {"every point drawn", 0, 0, 3, false, true, ""},
        {"not loaded", 0, 3, 0, false, false, ""},
        {"no points", 0, 0, 0, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerStore store(kRoom);
        ASSERT_TRUE(store.AllocatePoints());
        pollenar::LayerSettings& layer = *store.GetLayer(1);
        // Set after the allocation, which would otherwise put the clutter filter on at 0.05 m and
        // so change both the cause and the distance in the text.
        layer.stored = Sample(1);
        layer.stored.ShowSaturated = c.showSaturated ? 1 : 0;
        layer.stored.ClutterOn = c.clutterOn ? 1 : 0;
        layer.loaded = c.loaded;
        std::vector<ProcessedPoint> points;
        for (int i = 0; i < c.filtered; ++i)
            points.push_back(RangedPoint(1, 2, 3, 20.0f, false));
        for (int i = 0; i < c.inside; ++i) {
            // 4 m is inside the window, so the reason must come from the SNR: 0 is under 120 and
            // counts for the SNR limit, while 500 is above it and leaves the clutter filter as the
            // cause.
            points.push_back(RangedPoint(1, 2, 3, 4.0f, false));
            points.back().snr = c.insideSnr;
        }
        for (int i = 0; i < c.saturated; ++i) {
            // Saturated points stay valid; only the unticked Saturated box keeps them from being
            // drawn.
            points.push_back(RangedPoint(1, 2, 3, 4.0f));
            points.back().saturated = 1;
        }
        for (int i = 0; i < c.drawn; ++i)
            points.push_back(RangedPoint(1, 2, 3, 4.0f));
        if (!points.empty()) {
            ASSERT_TRUE(store.Points(1)->Append(points.data(), static_cast<uint32_t>(points.size())));
        }
        // Index 1 is called "Layer 2" in the text, as users count layers from one.
        const std::string text = store.HiddenPointsText(1);
        // Silence needs its own check, because an empty string is the start of any text and the
        // prefix test would then pass whatever was said.
        if (c.said.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_EQ(text.rfind(c.said, 0), 0u) << text;
    }
}
