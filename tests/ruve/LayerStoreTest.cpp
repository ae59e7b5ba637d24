// The five layers: construction defaults, selection, reset and accumulation, the centroid, the
// capacity rule, and the layer file (round trip, enabled never restored, missing file).
#include "ruve/LayerStore.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ruve;

namespace {

// Exercises the storage beneath the dialog and the commands: the point arrays, the totals of each
// layer and the settings file. A point is written into the slot from NextSlot and counts once
// Commit has accepted it; AccumulatePoint feeds the limits, the measured range and the centroid
// separately. SelectLayer empties a layer and switches it on, and ResetLayer puts its limits back
// to their starting values, so both belong before the points.
DisplayPoint PointAt(float x, float y, float z, bool valid = true)
{
    DisplayPoint p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.valid = valid ? 1 : 0;
    return p;
}

// Does both halves of adding a point. Without AccumulatePoint the point would be stored but
// missing from the limits and the centroid.
void Add(LayerStore& store, unsigned layer, const DisplayPoint& p, float range)
{
    store.Points(layer).NextSlot() = p;
    store.AccumulatePoint(layer, p, range);
    store.Points(layer).Commit();
}

}  // namespace

TEST(RuveLayerStore, StartsDisabledWithClutterDefaults)
{
    LayerStore store(8);
    for (unsigned i = 0; i < kLayerCount; ++i) {
        const ruve::LayerSettings& l = store.GetSettings(i);
        EXPECT_EQ(+l.stored.Enabled, 0);
        EXPECT_EQ(+l.stored.ClutterOn, 1);
        EXPECT_DOUBLE_EQ(double{l.stored.ClutterMinDistance}, 0.05);
        EXPECT_EQ(l.points, &store.Points(i));
        EXPECT_EQ(store.GetPointCount(i), 0u);
    }
}

TEST(RuveLayerStore, SelectClampsEmptiesAndEnables)
{
    LayerStore store(8);
    Add(store, 4, PointAt(1, 2, 3), 1.0f);
    // Index 7 lies past the last layer and is taken as 4, so it is layer 4 that loses its point
    // and is switched on.
    store.SelectLayer(7);
    EXPECT_EQ(store.SelectedLayer(), 4u);
    EXPECT_EQ(store.GetPointCount(4), 0u);
    EXPECT_EQ(+store.GetSettings(4).stored.Enabled, 1);
}

TEST(RuveLayerStore, ResetAccumulateAndCentroid)
{
    LayerStore store(8);
    store.SelectLayer(1);
    store.ResetLayer(1);
    const ruve::LayerSettings& l = store.GetSettings(1);
    // Floats of this size are 1024 apart, and 8999999488 is the one that 9e9 rounds to. A maximum
    // starting far below and a minimum far above are both replaced by the first point.
    EXPECT_EQ(l.maxX, -8999999488.0f);
    EXPECT_EQ(l.minZ, 8999999488.0f);
    EXPECT_EQ(l.rangeMeasuredMin, 8999999488.0f);

    float x = 7, y = 8, z = 9;
    EXPECT_FALSE(store.GetCentroid(1, x, y, z));
    EXPECT_EQ(x, 7.0f);  // left as it was

    Add(store, 1, PointAt(1, 2, 3), 5.0f);
    Add(store, 1, PointAt(3, 4, -5), 6.0f);
    Add(store, 1, PointAt(100, 100, 100, false), 50.0f);  // invalid: not accumulated
    EXPECT_EQ(l.maxX, 3.0f);
    EXPECT_EQ(l.minZ, -5.0f);
    EXPECT_EQ(l.rangeMeasuredMin, 5.0f);
    EXPECT_EQ(l.rangeMeasuredMax, 6.0f);
    ASSERT_TRUE(store.GetCentroid(1, x, y, z));
    // The sums are divided by the two valid points, not by the three stored: (1 + 3) / 2 = 2, (2 +
    // 4) / 2 = 3 and (3 - 5) / 2 = -1.
    EXPECT_FLOAT_EQ(x, 2.0f);
    EXPECT_FLOAT_EQ(y, 3.0f);
    EXPECT_FLOAT_EQ(z, -1.0f);
}

TEST(RuveLayerStore, FullLayerCountsOneLessThanItsRoom)
{
    PtArray a(4);
    for (int i = 0; i < 3; ++i) {
        a.NextSlot() = PointAt(float(i), 0, 0);
        EXPECT_TRUE(a.Commit());
    }
    a.NextSlot() = PointAt(9, 0, 0);
    EXPECT_FALSE(a.Commit());  // the spare slot is overwritten by the next point
    EXPECT_EQ(a.GetCount(), 3u);
    // Slot 3 has been written but not counted, so it stays out of reach.
    EXPECT_EQ(a.GetAt(3), nullptr);
}

TEST(RuveLayerStore, LayerFileRoundTripStartsEveryLayerDisabled)
{
    ScopedKvdRoot root;
    std::filesystem::create_directories(config_records::RecordPath("layers", "lcfg").parent_path());
    LayerStore store(4);
    for (unsigned i = 0; i < kLayerCount; ++i) {
        ::LayerSettings& s = store.GetSettings(i).stored;
        // Values that differ from layer to layer would expose layers written or read in the wrong
        // order.
        s.StartColour = 0x102030u + i;
        s.EndColour = 0x405060u;
        s.ColourMode = i % 2 ? 1 : 3;
        s.Enabled = 1;
        s.ShowSaturated = 1;
        s.PointSize = static_cast<uint8_t>(2 + i);
        s.SnrLimit = 3.5f;
        s.ClutterMinDistance = 0.125;
        s.ClutterOn = i % 2;
        s.RangeMin = 1.25f;
        s.RangeMax = 20.5f + i;
    }
    ASSERT_TRUE(store.WriteLayerFile());
    // Adding or resizing a stored field would change this size, and files already written would no
    // longer fit.
    EXPECT_EQ(std::filesystem::file_size(config_records::RecordPath("layers", "lcfg")), 180u);

    LayerStore back(4);
    ASSERT_TRUE(back.ReadLayerFile());
    for (unsigned i = 0; i < kLayerCount; ++i) {
        ::LayerSettings want = store.GetSettings(i).stored;
        // The one field in which the layers read back may differ from those written.
        want.Enabled = 0;
        const ::LayerSettings got = back.GetSettings(i).stored;
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "layer " << i;
    }
}

TEST(RuveLayerStore, MissingLayerFileZeroesEverySetting)
{
    ScopedKvdRoot root;
    LayerStore store(4);
    store.SetFileName(2, "old.las");
    // A failed read still changes the store: the settings become zero, including constructed
    // defaults such as ClutterOn = 1, and the file names are emptied.
    EXPECT_FALSE(store.ReadLayerFile());
    const ::LayerSettings zero{};
    for (unsigned i = 0; i < kLayerCount; ++i) {
        const ::LayerSettings got = store.GetSettings(i).stored;
        EXPECT_EQ(std::memcmp(&zero, &got, sizeof zero), 0);
        EXPECT_TRUE(store.GetSettings(i).fileName.empty());
    }
}
