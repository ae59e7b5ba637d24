// The layer dialog's rules: colour-mode boxes, which control marks which layer, Perform
// Updates, Cancel, the point size's truncation, Load File.
#include "ruve/LayerDialogModel.h"

#include <gtest/gtest.h>

#include <cstring>

#include <functional>

using namespace ruve;

namespace {

// Drives the dialog's rules without a window. The fixture gives the five layers the same settings
// and opens the model; each test then acts on the controls and looks at the store they share, at
// the stored settings and at the rebuild flags. Open has to come before the actions, because it
// clears the flags and fills the controls from the settings. PerformUpdates and LoadFile carry the
// controls' values into the settings, while Cancel leaves the settings as they were at opening.
struct DialogFixture : ::testing::Test {
    LayerStore store{4};
    // The model is built from the store and so has to be declared after it: members are
    // initialised in the order of their declaration.
    LayerDialogModel dlg{store};
    void SetUp() override
    {
        for (unsigned i = 0; i < kLayerCount; ++i) {
            ::LayerSettings& s = store.GetSettings(i).stored;
            // Mode 1 shows as a ticked Range box; mode 3 belongs to Intensity.
            s.ColourMode = 1;
            s.PointSize = 2;
            s.RangeMin = 1.0f;
            s.RangeMax = 10.0f;
            s.SnrLimit = 4.0f;
            store.GetSettings(i).rebuild = 1;  // left over: opening clears it
        }
        dlg.Open();
    }
    // Returns the five flags together, so that one comparison covers the marked layer and the
    // unmarked ones.
    std::array<int, kLayerCount> Flags()
    {
        std::array<int, kLayerCount> f{};
        for (unsigned i = 0; i < kLayerCount; ++i)
            f[i] = store.GetSettings(i).rebuild;
        return f;
    }
};

}  // namespace

TEST_F(DialogFixture, OpeningClearsRebuildFlagsAndShowsSettings)
{
    EXPECT_EQ(Flags(), (std::array<int, 5>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(dlg.Controls(0).range);
    EXPECT_FALSE(dlg.Controls(0).intensity);
    EXPECT_DOUBLE_EQ(dlg.Controls(3).rangeMax, 10.0);
}

TEST_F(DialogFixture, IntensityUnchecksRangeAndGivesModeThree)
{
    // The two mode boxes exclude each other, so ticking this one has to clear Range in the same
    // layer.
    dlg.Check(2, LayerControl::Intensity, true);
    EXPECT_FALSE(dlg.Controls(2).range);
    dlg.PerformUpdates();
    EXPECT_EQ(store.GetSettings(2).stored.ColourMode, 3u);
    EXPECT_EQ(store.GetSettings(1).stored.ColourMode, 1u);
}

TEST_F(DialogFixture, BothModesUncheckedKeepsTheMode)
{
    dlg.Check(0, LayerControl::Range, false);
    EXPECT_EQ(Flags()[0], 0);  // unchecking marks nothing
    // With neither box ticked there is no mode to derive, so the stored 1 has to survive the
    // update.
    dlg.PerformUpdates();
    EXPECT_EQ(store.GetSettings(0).stored.ColourMode, 1u);
}

TEST_F(DialogFixture, EachControlMarksOnlyItsOwnLayer)
{
    struct Case {
        const char* name;
        std::function<void(LayerDialogModel&, unsigned)> act;
        // Whether using the control sets the rebuild flag; point size and the two colours do not.
        bool marks;
    };
    const Case cases[] = {
        {"Enabled", [](auto& d, unsigned l) { d.Check(l, LayerControl::Enabled, true); }, true},
        {"Range", [](auto& d, unsigned l) { d.Check(l, LayerControl::Range, true); }, true},
        {"Intensity", [](auto& d, unsigned l) { d.Check(l, LayerControl::Intensity, true); }, true},
        {"Saturated", [](auto& d, unsigned l) { d.Check(l, LayerControl::Saturated, true); }, true},
        {"Clutter Enable", [](auto& d, unsigned l) { d.Check(l, LayerControl::ClutterOn, false); }, true},
        {"Range min", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::RangeMin, 2.0); }, true},
        {"Range max", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::RangeMax, 20.0); }, true},
        {"SNR Limit", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::SnrLimit, 5.0); }, true},
        {"Min Dist", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::ClutterMinDistance, 0.2); }, true},
        {"Pt Size", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::PointSize, 4.0); }, false},
        {"Start Color", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::StartColour, 255.0); }, false},
        {"End Color", [](auto& d, unsigned l) { d.SetValue(l, LayerControl::EndColour, 255.0); }, false},
    };
    for (const Case& c : cases)
        for (unsigned layer = 0; layer < kLayerCount; ++layer) {
            // Opening again clears the flags of the previous step. Ticking Range marks the layer
            // although its box is already ticked, so it is the action that counts, not a change of
            // value.
            dlg.Open();
            c.act(dlg, layer);
            std::array<int, kLayerCount> want{};
            want[layer] = c.marks ? 1 : 0;
            EXPECT_EQ(Flags(), want) << c.name << " of layer " << layer + 1;
        }
}

// The fraction is dropped first and the low eight bits are kept: 300 gives 300 - 256 = 44, and 256
// gives 0. There is no lower limit, so 0.5 is stored as 0.
TEST_F(DialogFixture, PointSizeTruncatesAndKeepsTheLowByte)
{
    const struct {
        double typed;
        int stored;
    } cases[] = {{3.9, 3}, {300.0, 44}, {0.5, 0}, {255.0, 255}, {256.0, 0}};
    for (auto c : cases) {
        dlg.SetValue(1, LayerControl::PointSize, c.typed);
        dlg.PerformUpdates();
        EXPECT_EQ(+store.GetSettings(1).stored.PointSize, c.stored) << c.typed;
    }
}

TEST_F(DialogFixture, CancelRestoresEverySetting)
{
    ::LayerSettings before[kLayerCount];
    for (unsigned i = 0; i < kLayerCount; ++i)
        before[i] = store.GetSettings(i).stored;
    for (unsigned i = 0; i < kLayerCount; ++i) {
        dlg.Check(i, LayerControl::Intensity, true);
        dlg.Check(i, LayerControl::Enabled, true);
        dlg.SetValue(i, LayerControl::RangeMax, 99.0);
        dlg.SetValue(i, LayerControl::PointSize, 9.0);
    }
    dlg.Cancel();
    EXPECT_EQ(Flags(), (std::array<int, 5>{0, 0, 0, 0, 0}));
    dlg.Open();
    for (unsigned i = 0; i < kLayerCount; ++i) {
        const ::LayerSettings now = store.GetSettings(i).stored;
        // Comparing the whole record also catches a change in a setting that this test does not
        // edit.
        EXPECT_EQ(std::memcmp(&before[i], &now, sizeof now), 0) << "layer " << i;
        // Range is ticked again although ticking Intensity had cleared it.
        EXPECT_TRUE(dlg.Controls(i).range);
        EXPECT_DOUBLE_EQ(dlg.Controls(i).rangeMax, 10.0);
    }
}

TEST_F(DialogFixture, LoadFileChoosesMarksAndUpdates)
{
    EXPECT_FALSE(dlg.LoadFile(3, std::nullopt));  // browse cancelled: dialog stays open
    EXPECT_FALSE(dlg.GetChosenFile());
    dlg.SetValue(3, LayerControl::RangeMax, 33.0);
    dlg.Check(3, LayerControl::ClutterOn, false);
    // The two edits above have marked the layer; with the flag cleared, the 1 found below must
    // come from LoadFile itself.
    store.GetSettings(3).rebuild = 0;
    ASSERT_TRUE(dlg.LoadFile(3, std::string(200, 'a')));
    auto chosen = dlg.GetChosenFile();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->layer, 3u);
    EXPECT_EQ(chosen->path, std::string(200, 'a'));  // never cut: a cut path names another file
    EXPECT_EQ(store.GetSettings(3).rebuild, 1);
    // LoadFile takes over the pending edits too: 33 arrives without a call of PerformUpdates.
    EXPECT_EQ(store.GetSettings(3).stored.RangeMax, 33.0f);
    // Opening forgets the chosen file, so an earlier choice is not taken for a new one.
    dlg.Open();
    EXPECT_FALSE(dlg.GetChosenFile());
}
