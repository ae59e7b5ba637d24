/*
 * Translates between a layer's stored settings and the values a dialog row shows, and keeps the
 * pending load request. Init fills the rows from the store, the click handlers keep Range and
 * Intensity opposite, and loading or updating writes a row back through ApplyRow. The changed
 * flags mark the layer a step touched, and GetLoadRequest afterwards hands out the row and path.
 */
#include "point_viewer/layers/LayerRows.h"

#include <cmath>

namespace pollenar {

uint8_t LayerRows::PointSizeOf(double value)
{
    // Negated so that NaN gives 0 too: casting NaN to a byte is undefined.
    if (!(value >= 0.0))
        return 0;
    return value >= 255.0 ? uint8_t{255} : static_cast<uint8_t>(value);
}

LayerRow LayerRows::RowFrom(const LayerSettings& layer)
{
    const ::LayerSettings s = layer.stored;
    LayerRow row;
    row.startColour = s.StartColour;
    row.endColour = s.EndColour;
    row.enabled = s.Enabled != 0;
    row.range = s.ColourMode == 1;
    row.intensity = s.ColourMode == 3;
    row.saturated = s.ShowSaturated != 0;
    row.fileNameText = "Filename: " + layer.fileName;
    row.pointSize = s.PointSize;
    row.rangeMin = s.RangeMin;
    row.rangeMax = s.RangeMax;
    // The stored limit is the list index as a float; a fraction is cut off, anything off the
    // list selects nothing.
    const float snr = s.SnrLimit;
    // With three names, 2.9 selects entry 2, while 3.0, -1 and NaN fail the test and give -1.
    row.snrIndex = snr >= 0.0f && snr < static_cast<float>(kSnrLimitNames.size()) ? static_cast<int>(snr) : -1;
    row.clutterOn = s.ClutterOn != 0;
    row.clutterMinDistance = s.ClutterMinDistance;
    return row;
}

void LayerRows::Init()
{
    ClearChangedFlags();
    for (int r = 0; r < kLayerCount; ++r)
        rows_[r] = RowFrom(*store_.GetLayer(r));
    loadRequested_ = false;
    loadRow_ = 0;
    loadPath_.clear();
}

void LayerRows::ClearChangedFlags()
{
    for (int r = 0; r < kLayerCount; ++r)
        store_.GetLayer(r)->changed = false;
}

void LayerRows::OnRangeClicked(int row)
{
    LayerRow& r = Row(row);
    // Range must already hold its new state here: unticking it turns Intensity on.
    r.intensity = !r.range;
}

void LayerRows::OnIntensityClicked(int row)
{
    LayerRow& r = Row(row);
    r.range = !r.intensity;
}

void LayerRows::ApplyRow(int row)
{
    const LayerRow& r = Row(row);
    ::LayerSettings& s = store_.GetLayer(row)->stored;
    s.StartColour = r.startColour;
    s.EndColour = r.endColour;
    s.Enabled = r.enabled ? 1 : 0;
    // With neither flag set, a stored mode other than 1 or 3 is kept.
    if (r.range)
        s.ColourMode = 1;
    else if (r.intensity)
        s.ColourMode = 3;
    s.ShowSaturated = r.saturated ? 1 : 0;
    s.PointSize = PointSizeOf(r.pointSize);
    s.RangeMin = static_cast<float>(r.rangeMin);
    s.RangeMax = static_cast<float>(r.rangeMax);
    // No selection is stored as -1, which RowFrom reads back as no selection.
    s.SnrLimit = static_cast<float>(r.snrIndex);
    s.ClutterOn = r.clutterOn ? 1 : 0;
    s.ClutterMinDistance = r.clutterMinDistance;
}

LayerRows::Close LayerRows::OnLoadFile(int row, const std::string& path)
{
    // Dropped before the path is looked at, so a cancelled chooser also withdraws an earlier
    // request.
    loadRequested_ = false;
    if (path.empty())
        return Close::Stay;
    loadPath_ = path;
    loadRequested_ = true;
    loadRow_ = row;
    LayerRow& r = Row(row);
    r.enabled = true;
    r.fileNameText = "Filename: " + path;
    LayerSettings& layer = *store_.GetLayer(row);
    layer.stored.Enabled = 1;
    layer.fileName = path;
    layer.loaded = true;
    layer.changed = true;
    // Comes after the row was enabled, because ApplyRow copies the row's flag over the stored one.
    ApplyRow(row);
    return Close::Ok;
}

LayerRows::Close LayerRows::OnUpdate(int row)
{
    ClearChangedFlags();
    LayerSettings& layer = *store_.GetLayer(row);
    if (!Row(row).enabled || !layer.loaded) {
        layer.stored.Enabled = 0;
        return Close::Cancel;
    }
    layer.changed = true;
    loadRow_ = row;
    ApplyRow(row);
    return Close::Ok;
}

bool LayerRows::GetLoadRequest(int& row, std::string& path) const
{
    // Set even when the result is false, so the caller still learns which row OnUpdate applied.
    row = loadRow_;
    if (!loadRequested_)
        return false;
    path = loadPath_;
    return true;
}

}  // namespace pollenar
