/*
 * Keeps an editable copy of the layers' settings for a dialog and writes it back on request. Open
 * fills the copy, Check and SetValue change it, and PerformUpdates or LoadFile copies it to the
 * store. Rebuild flags are the exception: they are set in the store at once, which is why Cancel
 * has to clear them.
 */
#include "ruve/LayerDialogModel.h"

#include <cmath>

namespace ruve {

void LayerDialogModel::Open()
{
    std::lock_guard hold(store_.Lock());
    for (unsigned i = 0; i < kLayerCount; ++i) {
        LayerSettings& l = store_.GetSettings(i);
        const ::LayerSettings& s = l.stored;
        LayerControls& c = controls_[i];
        c.startColour = s.StartColour;
        c.endColour = s.EndColour;
        c.enabled = s.Enabled != 0;
        // A stored mode other than 1 or 3 leaves both boxes clear, and PerformUpdates then keeps
        // that mode.
        c.range = s.ColourMode == 1;
        c.intensity = s.ColourMode == 3;
        c.saturated = s.ShowSaturated != 0;
        c.clutterOn = s.ClutterOn != 0;
        c.pointSize = s.PointSize;
        c.rangeMin = s.RangeMin;
        c.rangeMax = s.RangeMax;
        c.snrLimit = s.SnrLimit;
        c.clutterMinDistance = s.ClutterMinDistance;
        c.fileName = l.fileName;
        l.rebuild = 0;
    }
    chosen_.reset();
}

// Range and Intensity exclude each other: ticking one clears the other and marks the layer.
// Clearing one only empties its box, with no mark, because that alone selects no new mode.
void LayerDialogModel::Check(unsigned layer, LayerControl box, bool checked)
{
    layer = LayerStore::Clamp(layer);
    LayerControls& c = controls_[layer];
    switch (box) {
    case LayerControl::Range:
        c.range = checked;
        if (checked) {
            c.intensity = false;
            Mark(layer);
        }
        break;
    case LayerControl::Intensity:
        c.intensity = checked;
        if (checked) {
            c.range = false;
            Mark(layer);
        }
        break;
    case LayerControl::Enabled:
        c.enabled = checked;
        Mark(layer);
        break;
    case LayerControl::Saturated:
        c.saturated = checked;
        Mark(layer);
        break;
    case LayerControl::ClutterOn:
        c.clutterOn = checked;
        Mark(layer);
        break;
    default:
        break;
    }
}

// Colours and point size change the copy without marking the layer, while the window, SNR and
// clutter values ask for a rebuild. A double holds every 32-bit colour exactly, so colours can
// share this path.
void LayerDialogModel::SetValue(unsigned layer, LayerControl control, double value)
{
    layer = LayerStore::Clamp(layer);
    LayerControls& c = controls_[layer];
    switch (control) {
    case LayerControl::StartColour:
        c.startColour = static_cast<uint32_t>(value);
        break;
    case LayerControl::EndColour:
        c.endColour = static_cast<uint32_t>(value);
        break;
    case LayerControl::PointSize:
        c.pointSize = value;
        break;
    case LayerControl::RangeMin:
        c.rangeMin = value;
        Mark(layer);
        break;
    case LayerControl::RangeMax:
        c.rangeMax = value;
        Mark(layer);
        break;
    case LayerControl::SnrLimit:
        c.snrLimit = value;
        Mark(layer);
        break;
    case LayerControl::ClutterMinDistance:
        c.clutterMinDistance = value;
        Mark(layer);
        break;
    default:
        break;
    }
}

namespace {

// The edit's value truncated toward zero, low 8 bits; what is no number or beyond any size
// gives 0.
uint8_t PointSizeByte(double typed)
{
    const double t = std::trunc(typed);
    // Negated so that NaN fails the test too; the limit also keeps the cast to int32_t in range.
    // Within it, 3.9 gives 3, 300 gives 44 and -1 gives 255.
    if (!(std::fabs(t) < 2147483648.0))
        return 0;
    return static_cast<uint8_t>(static_cast<int32_t>(t) & 0xFF);
}

}  // namespace

// Writes all layers under one lock, so no other holder of it sees a half-applied set. Rebuild
// flags are left as they stand, and the file name is not written back.
void LayerDialogModel::PerformUpdates()
{
    std::lock_guard hold(store_.Lock());
    for (unsigned i = 0; i < kLayerCount; ++i) {
        const LayerControls& c = controls_[i];
        ::LayerSettings& s = store_.GetSettings(i).stored;
        s.StartColour = c.startColour;
        s.EndColour = c.endColour;
        s.Enabled = c.enabled ? 1 : 0;
        // With neither box ticked, the layer keeps the colour mode it had.
        if (c.range)
            s.ColourMode = 1;
        else if (c.intensity)
            s.ColourMode = 3;
        s.ShowSaturated = c.saturated ? 1 : 0;
        s.PointSize = PointSizeByte(c.pointSize);
        s.RangeMin = static_cast<float>(c.rangeMin);
        s.RangeMax = static_cast<float>(c.rangeMax);
        s.SnrLimit = static_cast<float>(c.snrLimit);
        s.ClutterOn = c.clutterOn ? 1 : 0;
        s.ClutterMinDistance = c.clutterMinDistance;
    }
}

// Clearing the flags is enough to undo the dialog, since the edits themselves exist only in the
// controls until PerformUpdates.
void LayerDialogModel::Cancel()
{
    std::lock_guard hold(store_.Lock());
    for (unsigned i = 0; i < kLayerCount; ++i)
        store_.GetSettings(i).rebuild = 0;
}

bool LayerDialogModel::LoadFile(unsigned layer, std::optional<std::string_view> browsed)
{
    // An earlier choice is dropped first, so a cancelled file dialog leaves no file chosen.
    chosen_.reset();
    if (!browsed)
        return false;
    layer = LayerStore::Clamp(layer);
    chosen_ = ChosenFile{layer, std::string(*browsed)};
    // Mark and PerformUpdates each take the store's lock in turn, so it is not held here. The file
    // is not opened; the caller fetches the choice through GetChosenFile.
    Mark(layer);
    PerformUpdates();
    return true;
}

// Expects a layer number its caller has already clamped.
void LayerDialogModel::Mark(unsigned layer)
{
    std::lock_guard hold(store_.Lock());
    store_.GetSettings(layer).rebuild = 1;
}

}  // namespace ruve
