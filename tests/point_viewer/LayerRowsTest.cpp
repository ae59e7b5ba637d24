// The layer dialog's rows without widgets: what a row shows of its layer, the Range/Intensity
// pair, applying a row, Load File and Update with the load request they leave.
#include "point_viewer/layers/LayerRows.h"

#include <gtest/gtest.h>

using namespace pollenar;

namespace {

// Every test gets a fresh store with layer 2 filled in and the rows opened on it. The store is
// declared before the rows because they are built from it, and members are constructed in order of
// declaration. Init comes last in SetUp, since it copies the settings into the rows.
class Rows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::LayerSettings& s = store.GetLayer(2)->stored;
        s.StartColour = 0x00112233u;
        s.EndColour = 0x00445566u;
        s.ColourMode = 1;
        s.PointSize = 2;
        s.RangeMin = 0.5f;
        s.RangeMax = 15.0f;
        s.SnrLimit = 1.5f;
        s.ClutterOn = 1;
        s.ClutterMinDistance = 0.05;
        store.GetLayer(2)->fileName = "/data/tank.las";
        // All the flags are raised first, so that a flag found down afterwards was cleared by
        // Init.
        for (int r = 0; r < kLayerCount; ++r)
            store.GetLayer(r)->changed = true;
        rows.Init();
    }

    LayerStore store{4};
    LayerRows rows{store};
};

}  // namespace

TEST_F(Rows, ARowShowsItsLayerAndOpeningClearsTheChangedFlags)
{
    const LayerRow& r = rows.Row(2);
    EXPECT_EQ(r.startColour, 0x00112233u);
    EXPECT_EQ(r.endColour, 0x00445566u);
    EXPECT_TRUE(r.range);
    EXPECT_FALSE(r.intensity);
    EXPECT_EQ(r.fileNameText, "Filename: /data/tank.las");
    EXPECT_DOUBLE_EQ(r.pointSize, 2.0);
    EXPECT_EQ(r.snrIndex, 1);  // 1.5 shows "medium low"
    EXPECT_STREQ(kSnrLimitNames[static_cast<std::size_t>(r.snrIndex)], "medium low");
    EXPECT_TRUE(r.clutterOn);
    for (int i = 0; i < kLayerCount; ++i)
        EXPECT_FALSE(store.GetLayer(i)->changed) << i;
}

TEST_F(Rows, ColourModesAndSnrLimitsShowAsTheListAndBoxesHoldThem)
{
    // Mode 1 ticks Range, mode 3 ticks Intensity and other modes tick neither. The SNR limit is
    // cut to a list index, 2.9 giving 2; a limit outside the list, such as -1 or 3.0, gives -1 for
    // no selection.
    const struct {
        uint32_t mode;
        float snr;
        bool range, intensity;
        int index;
    } cases[] = {{1, 0.0f, true, false, 0},
                 {3, 2.9f, false, true, 2},
                 {2, -1.0f, false, false, -1},
                 {0, 3.0f, false, false, -1}};
    for (const auto& c : cases) {
        store.GetLayer(0)->stored.ColourMode = c.mode;
        store.GetLayer(0)->stored.SnrLimit = c.snr;
        const LayerRow r = LayerRows::RowFrom(*store.GetLayer(0));
        EXPECT_EQ(r.range, c.range) << c.mode;
        EXPECT_EQ(r.intensity, c.intensity) << c.mode;
        EXPECT_EQ(r.snrIndex, c.index) << c.snr;
    }
}

TEST_F(Rows, RangeAndIntensityKeepOneCheckedAndTheModeWaitsForTheRowToBeApplied)
{
    // The test plays the part of the dialog: a click first changes the box's field and then calls
    // the handler, which sets the other box to the opposite. The stored colour mode must still be
    // 1 after that, as only applying the row writes it.
    LayerRow& r = rows.Row(2);
    r.range = false;  // the click unchecked Range
    rows.OnRangeClicked(2);
    EXPECT_TRUE(r.intensity);
    EXPECT_EQ(store.GetLayer(2)->stored.ColourMode, 1u);
    r.intensity = false;
    rows.OnIntensityClicked(2);
    EXPECT_TRUE(r.range);
    r.range = true;
    r.intensity = true;  // checking Range again unchecks Intensity
    rows.OnRangeClicked(2);
    EXPECT_FALSE(r.intensity);
}

TEST_F(Rows, ApplyingARowTruncatesThePointSizeAndStoresTheListIndex)
{
    LayerRow& r = rows.Row(2);
    r.range = false;
    r.intensity = true;
    r.pointSize = 3.9;
    r.saturated = true;
    r.rangeMin = 1.25;
    r.rangeMax = 20.0;
    r.clutterOn = false;
    r.clutterMinDistance = 0.2;
    rows.ApplyRow(2);
    // A copy taken after the apply, so it has to be read again from the store after the next one.
    const ::LayerSettings s = store.GetLayer(2)->stored;
    // The unary plus turns the byte fields into int, so gtest prints numbers and not characters.
    EXPECT_EQ(+s.PointSize, 3);
    EXPECT_EQ(s.ColourMode, 3u);
    EXPECT_EQ(+s.ShowSaturated, 1);
    EXPECT_FLOAT_EQ(s.SnrLimit, 1.0f);  // 1.5 went in, the list index comes out
    EXPECT_FLOAT_EQ(s.RangeMin, 1.25f);
    EXPECT_FLOAT_EQ(s.RangeMax, 20.0f);
    EXPECT_EQ(+s.ClutterOn, 0);
    EXPECT_DOUBLE_EQ(double{s.ClutterMinDistance}, 0.2);
    // Neither box: the mode stays; nothing selected: -1.
    r.range = r.intensity = false;
    r.snrIndex = -1;
    rows.ApplyRow(2);
    EXPECT_EQ(store.GetLayer(2)->stored.ColourMode, 3u);
    EXPECT_FLOAT_EQ(store.GetLayer(2)->stored.SnrLimit, -1.0f);

    const struct {
        double typed;
        int stored;
    } sizes[] = {{3.9, 3}, {0.0, 0}, {255.7, 255}, {300.0, 255}, {-2.0, 0}};
    for (const auto& c : sizes)
        EXPECT_EQ(+LayerRows::PointSizeOf(c.typed), c.stored) << c.typed;
}

TEST_F(Rows, LoadFileRequestsTheRowWithItsWholePathAndCancelStays)
{
    int row = -1;
    std::string path;
    // An empty path stands for a cancelled file choice: the dialog stays open and no request is
    // left.
    EXPECT_EQ(rows.OnLoadFile(2, ""), LayerRows::Close::Stay);
    EXPECT_FALSE(rows.GetLoadRequest(row, path));

    const std::string chosen = "/data/" + std::string(300, 'd') + "/scan.las";  // longer than any old field
    // Changed in the row only, so finding it in the store later shows that loading a file applies
    // the row as well.
    rows.Row(2).pointSize = 5.0;
    EXPECT_EQ(rows.OnLoadFile(2, chosen), LayerRows::Close::Ok);
    ASSERT_TRUE(rows.GetLoadRequest(row, path));
    EXPECT_EQ(row, 2);
    EXPECT_EQ(path, chosen);
    // The namespace is spelled out because a second LayerSettings, the stored record, lives in the
    // global namespace, and the plain name would be ambiguous here.
    const pollenar::LayerSettings& layer = *store.GetLayer(2);
    EXPECT_EQ(+layer.stored.Enabled, 1);
    EXPECT_TRUE(layer.loaded);
    EXPECT_TRUE(layer.changed);
    EXPECT_EQ(layer.fileName, chosen);
    EXPECT_EQ(+layer.stored.PointSize, 5);  // the row's other controls were applied
    EXPECT_TRUE(rows.Row(2).enabled);
    // Opening again clears the request.
    rows.Init();
    EXPECT_FALSE(rows.GetLoadRequest(row, path));
}

TEST_F(Rows, UpdateReappliesALoadedLayerAndCancelsOnAnEmptyOrDisabledOne)
{
    // Update succeeds just when the layer is loaded and its box is ticked. In the other two cases
    // it cancels and also stores the layer as disabled, although it started enabled.
    const struct {
        bool loaded, enabledBox;
        LayerRows::Close close;
        uint8_t enabledAfter;
    } cases[] = {{true, true, LayerRows::Close::Ok, 1},
                 {false, true, LayerRows::Close::Cancel, 0},
                 {true, false, LayerRows::Close::Cancel, 0}};
    for (const auto& c : cases) {
        store.GetLayer(1)->loaded = c.loaded;
        store.GetLayer(1)->stored.Enabled = 1;
        store.GetLayer(1)->stored.PointSize = 1;
        // Raised on a layer that is not updated: Init clears it, and the update of layer 1 must
        // not raise it again.
        store.GetLayer(4)->changed = true;
        rows.Init();
        // The row is edited after Init, which would otherwise overwrite the edits with the stored
        // settings.
        rows.Row(1).enabled = c.enabledBox;
        rows.Row(1).pointSize = 6.0;
        EXPECT_EQ(rows.OnUpdate(1), c.close);
        EXPECT_EQ(+store.GetLayer(1)->stored.Enabled, c.enabledAfter);
        EXPECT_EQ(store.GetLayer(1)->changed, c.close == LayerRows::Close::Ok);
        EXPECT_FALSE(store.GetLayer(4)->changed);
        // A cancelled update keeps the stored size of 1; the 6 typed into the row is not applied.
        EXPECT_EQ(+store.GetLayer(1)->stored.PointSize, c.close == LayerRows::Close::Ok ? 6 : 1);
        int row = -1;
        std::string path;
        // Update leaves no file to load, so the request is refused, but the row number is still
        // handed out to tell the caller which layer to reapply.
        EXPECT_FALSE(rows.GetLoadRequest(row, path));
        if (c.close == LayerRows::Close::Ok) {
            EXPECT_EQ(row, 1);
        }
    }
}
