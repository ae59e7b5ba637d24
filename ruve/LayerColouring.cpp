/*
 * Paints a layer's points and decides which of them are shown, working from the layer's stored
 * settings. BuildColorTables turns the two end colours into the shared tables_, then picks a table
 * entry per point by amplitude rank or by range. UpdateLayerVisibility sets only the valid flags,
 * which the colouring does not read, so the two can run in either order.
 */
#include "ruve/LayerColouring.h"

#include <algorithm>
#include <cmath>

namespace ruve {

namespace {

float Channel(uint32_t colour, int channel) { return static_cast<float>((colour >> (8 * channel)) & 0xFF); }

void Paint(DisplayPoint& p, const ColourTables& t, int entry)
{
    p.red = t[0][entry];
    p.green = t[1][entry];
    p.blue = t[2][entry];
}

}  // namespace

ColourTables MakeColourTables(uint32_t startColour, uint32_t endColour)
{
    ColourTables t{};
    for (int channel = 0; channel < 3; ++channel) {
        const float start = Channel(startColour, channel);
        const float end = Channel(endColour, channel);
        // Start 200 and end 100 give 200 at entry 0, 180 at entry 51 and exactly 100 at entry 255.
        for (int i = 0; i < 256; ++i)
            t[channel][i] = static_cast<uint8_t>(std::lround(start + (end - start) * static_cast<float>(i) / 255.0f));
    }
    return t;
}

void LayerColouring::BuildColorTables(LayerStore& store, unsigned layer)
{
    const ::LayerSettings s = store.GetSettings(layer).stored;
    tables_ = MakeColourTables(s.StartColour, s.EndColour);
    auto points = store.Points(layer).Points();
    if (s.ColourMode == 3) {
        sort_.clear();
        for (uint32_t i = 0; i < points.size(); ++i) {
            DisplayPoint& p = points[i];
            if (p.saturated) {
                p.red = 255, p.green = 0, p.blue = 0;
                continue;
            }
            sort_.push_back({p.amplitude, i});
        }
        std::stable_sort(sort_.begin(), sort_.end(), [](const SortPair& a, const SortPair& b) { return a.value < b.value; });
        const std::size_t n = sort_.size();
        // The rank j stays below n, so the entry stays below 256: four points get entries 0, 64,
        // 128 and 192.
        for (std::size_t j = 0; j < n; ++j)
            Paint(points[sort_[j].index], tables_, static_cast<int>(j * 256 / n));
        return;
    }
    const float low = s.RangeMin, span = s.RangeMax - s.RangeMin;
    for (DisplayPoint& p : points) {
        if (p.saturated) {
            p.red = 255, p.green = 0, p.blue = 0;
            continue;
        }
        // A window without width gives entry 0 instead of a division by zero; a non-finite result
        // is also turned into 0 before the clamp and the cast.
        const double scaled = span > 0 ? (p.range - low) / span * 255.0 : 0.0;
        Paint(p, tables_, static_cast<int>(std::clamp(std::isfinite(scaled) ? scaled : 0.0, 0.0, 255.0)));
    }
}

bool LayerColouring::PointVisible(const ::LayerSettings& s, const DisplayPoint& p)
{
    const float rangeMin = s.RangeMin, rangeMax = s.RangeMax, snrLimit = s.SnrLimit;
    if (p.saturated && !s.ShowSaturated)
        return false;
    // Both window ends are inclusive, and a NaN range fails the comparisons, which hides the
    // point.
    return p.range >= rangeMin && p.range <= rangeMax && p.snr >= snrLimit;
}

void LayerColouring::UpdateLayerVisibility(LayerStore& store, unsigned layer)
{
    const ::LayerSettings s = store.GetSettings(layer).stored;
    // A disabled layer keeps the valid flags it already had.
    if (!s.Enabled)
        return;
    for (DisplayPoint& p : store.Points(layer).Points())
        p.valid = PointVisible(s, p) ? 1 : 0;
}

}  // namespace ruve
