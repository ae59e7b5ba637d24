/*
 * Owns the point arrays and settings of the layers, and derives bounds, centroids and an
 * explanation of undrawn points from them. AllocatePoints has to succeed before a layer can hold
 * points; until then its count is 0 and its array null. SelectLayer empties the target of the next
 * load, and RecomputeBounds then rebuilds extents and centroid from the valid points, which
 * GetCentroid reads. The stored part of the settings travels to and from the layer file, while
 * loads and bounds live only in memory.
 */
#include "point_viewer/layers/LayerStore.h"

#include <cmath>

#include "point_viewer/engines/PointFilter.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

namespace pollenar {

namespace {

// Starting value for the bounds, meant to lie beyond any coordinate so that the first valid point
// replaces both ends.
constexpr float kFarAway = 9'000'000'000.0f;

bool InRange(int layer) { return layer >= 0 && layer < kLayerCount; }

}  // namespace

bool LayerStore::AllocatePoints()
{
    for (int layer = 0; layer < kLayerCount; ++layer) {
        auto points = std::make_unique<PtArray>();
        // On failure the new array is dropped and the layers already built stay usable; this
        // layer's settings are not touched.
        if (!points->Build(capacity_))
            return false;
        arrays_[layer] = std::move(points);
        LayerSettings& settings = layers_[layer];
        // A borrowed pointer: arrays_ keeps ownership, so it has to be renewed whenever the array
        // is replaced, as here.
        settings.points = arrays_[layer].get();
        settings.stored.Enabled = 0;
        settings.loaded = false;
        // ReadLayerFile overwrites the whole stored record, so these clutter values last only if
        // the file is read before this call.
        settings.stored.ClutterOn = 1;
        settings.stored.ClutterMinDistance = 0.05;
    }
    return true;
}

LayerSettings* LayerStore::GetLayer(int layer)
{
    return InRange(layer) ? &layers_[layer] : nullptr;
}

const LayerSettings* LayerStore::GetLayer(int layer) const
{
    return InRange(layer) ? &layers_[layer] : nullptr;
}

PtArray* LayerStore::Points(int layer)
{
    return InRange(layer) ? arrays_[layer].get() : nullptr;
}

uint32_t LayerStore::GetPointCount(int layer) const
{
    return InRange(layer) && arrays_[layer] ? arrays_[layer]->GetCount() : 0;
}

std::string LayerStore::HiddenPointsText(int layer) const
{
    const LayerSettings* settings = GetLayer(layer);
    if (!settings || !settings->loaded || !arrays_[layer])
        return {};
    const ::LayerSettings& stored = settings->stored;
    const bool showSaturated = stored.ShowSaturated != 0;
    const float low = stored.RangeMin, high = stored.RangeMax;
    // A point left out inside the window was left out by a filter, not by the window, and the
    // SNR limit and the clutter filter are mended in different fields: the SNR limit drops what
    // lies below its threshold, the clutter filter (which runs on what the others kept) the rest.
    const bool snrOn = stored.SnrLimit > 0.0f;
    // A negative limit, such as the -1 of an empty selection, is raised to 0 first; as an unsigned
    // number it would become a huge level.
    const float threshold = PointFilter::LowIntensityThreshold(static_cast<uint32_t>(std::max(static_cast<int>(stored.SnrLimit), 0)));
    uint64_t count = 0, outside = 0, belowSnr = 0, clutter = 0, saturated = 0, shown = 0;
    {
        PtArray& points = *arrays_[layer];
        // Held only while counting. The text below is built from the totals, so a thread refilling
        // the array is not kept waiting for it.
        std::lock_guard lock(points.Mutex());
        for (const ProcessedPoint& p : points.Points()) {
            ++count;
            if (!p.valid) {
                // A range that is not finite counts as outside the window, since comparing it with
                // the limits would say nothing useful.
                if (!std::isfinite(p.range) || PointFilter::OutsideGate(p, low, high))
                    ++outside;
                else if (snrOn && (p.snr < threshold || stored.ClutterOn == 0))
                    ++belowSnr;
                else
                    ++clutter;
            } else if (p.saturated && !showSaturated) {
                ++saturated;
            } else {
                ++shown;
            }
        }
    }
    if (count == 0 || shown == count)
        return {};
    const uint64_t hidden = count - shown;
    const std::string name = "Layer " + std::to_string(layer + 1);
    const std::string where = " in the Layers dialog (the Layers button, or File > Open layer file, ctrl-o)";
    const auto points = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " point" : " points"); };
    // The causes in the order they apply: the range window, the SNR limit, the clutter filter,
    // the Saturated box.
    std::vector<std::string> causes;
    // Points already explained by earlier causes. With 10 points, 4 shown, 5 outside the window
    // and 1 left out as clutter, the first cause reads "5 points" and the last "the other 1",
    // because 5 + 1 equals the 6 hidden.
    uint64_t told = 0;
    const auto add = [&](uint64_t n, const char* one, const char* many, const std::string& what) {
        if (n == 0)
            return;
        const std::string lead = n == count       ? (n == 1 ? "its only point" : "all " + points(n))
                                 : told + n == hidden && told > 0 ? "the other " + std::to_string(n)
                                                     : points(n);
        causes.push_back(lead + (n == 1 ? one : many) + what);
        told += n;
    };
    add(outside, " lies", " lie",
        " outside its range window (" + numtext::Fixed(low, 2) + " to " + numtext::Fixed(high, 2) + " m)");
    add(belowSnr, " is", " are", " left out by its SNR limit (SNR under " + numtext::Fixed(threshold, 0) + ")");
    add(clutter, " is", " are",
        " left out by its clutter filter (no close neighbour within " + numtext::Fixed(stored.ClutterMinDistance, 3) +
            " m)");
    add(saturated, " is", " are", " saturated and Saturated is unticked");
    std::string text = shown == 0 ? name + " shows none of its " + points(count) + ": "
                                  : name + " shows " + std::to_string(shown) + " of its " + points(count) + ": ";
    for (std::size_t i = 0; i < causes.size(); ++i)
        text += (i == 0 ? "" : i + 1 == causes.size() ? ", and " : ", ") + causes[i];
    text += ".";
    if (shown > 0)
        return text;  // the count is all there is to say: the layer shows its other points
    // Saturated points are valid and held back by the box alone, so ticking it is enough to make
    // the layer show something; that advice goes before the filters.
    if (saturated > 0)
        return text + "\nTick its Saturated box" + where + " and press Update.";
    if (belowSnr > 0 && clutter > 0)
        return text + "\nLower its SNR Limit, and raise its clutter distance or untick its clutter filter," + where +
               " and press Update.";
    if (belowSnr > 0)
        return text + "\nLower its SNR Limit" + where + " and press Update.";
    if (clutter > 0)
        return text + "\nRaise its clutter distance or untick its clutter filter" + where + " and press Update.";
    // Reached only when every point lies outside the range window, as each other cause has
    // returned above.
    return text + "\nThe load's message said where they lie.";
}

ProcessedPoint* LayerStore::GetPoint(int layer, uint32_t index)
{
    PtArray* points = Points(layer);
    // The pointer goes into the array itself, so it is good only as long as the array is neither
    // replaced nor refilled.
    return points && index < points->GetCount() ? &(*points)[index] : nullptr;
}

void LayerStore::SelectLayer(unsigned layer)
{
    // Clamped rather than refused, so 9 selects layer 4 and the indexing below stays in range.
    selected_ = layer < kLayerCount ? layer : kLayerCount - 1;
    if (PtArray* points = Points(static_cast<int>(selected_)))
        points->SetCount(0);
    layers_[selected_].stored.Enabled = 1;
}

void LayerStore::ClearLayer(int layer)
{
    if (PtArray* points = Points(layer))
        points->SetCount(0);
    ResetBounds(layer);
}

void LayerStore::ResetBounds(int layer)
{
    LayerSettings* s = GetLayer(layer);
    if (!s)
        return;
    // Maximum starts low and minimum high, so an empty layer keeps max below min, which tells it
    // from a layer with points.
    s->xMax = s->yMax = s->zMax = -kFarAway;
    s->xMin = s->yMin = s->zMin = kFarAway;
    s->centroid[0] = s->centroid[1] = s->centroid[2] = 0.0;
    s->centroidIsMean = false;
    s->valueMax = -kFarAway;
    s->valueMin = kFarAway;
}

void LayerStore::AccumulatePoint(int layer, float value, const ProcessedPoint& point)
{
    LayerSettings* s = GetLayer(layer);
    // Invalid points are skipped, which keeps the sums in step with the count of valid points that
    // GetCentroid divides by.
    if (!s || !point.valid)
        return;
    s->xMax = std::max(s->xMax, point.x);
    s->xMin = std::min(s->xMin, point.x);
    s->yMax = std::max(s->yMax, point.y);
    s->yMin = std::min(s->yMin, point.y);
    s->zMax = std::max(s->zMax, point.z);
    s->zMin = std::min(s->zMin, point.z);
    s->valueMax = std::max(s->valueMax, value);
    s->valueMin = std::min(s->valueMin, value);
    // These are sums, so ResetBounds has to come before the first point of a new pass: after
    // RecomputeBounds the fields hold means, and adding to them would give neither a sum nor a
    // mean.
    s->centroid[0] += point.x;
    s->centroid[1] += point.y;
    s->centroid[2] += point.z;
}

void LayerStore::RecomputeBounds(int layer)
{
    PtArray* points = Points(layer);
    if (!points)
        return;
    ResetBounds(layer);
    uint32_t valid = 0;
    for (const ProcessedPoint& point : points->Points())
        if (point.valid) {
            AccumulatePoint(layer, point.range, point);
            ++valid;
        }
    // Without valid points the reset values stay and nothing is divided by zero. Otherwise two
    // points at x 2 and 4 sum to 6 and leave 3, and the flag stops GetCentroid from dividing
    // again.
    if (valid > 0) {
        LayerSettings& s = layers_[layer];
        for (double& c : s.centroid)
            c /= valid;
        s.centroidIsMean = true;
    }
}

bool LayerStore::GetCentroid(int layer, double& x, double& y, double& z) const
{
    const LayerSettings* s = GetLayer(layer);
    if (!s || !arrays_[layer])
        return false;
    const uint32_t valid = arrays_[layer]->CountValid();
    if (valid == 0)
        return false;
    // After a recompute the fields already hold the mean: dividing again would pull the
    // centroid toward the origin.
    const double n = s->centroidIsMean ? 1.0 : static_cast<double>(valid);
    x = s->centroid[0] / n;
    y = s->centroid[1] / n;
    z = s->centroid[2] / n;
    // A coordinate that is NaN or infinite spoils the mean, so the result is refused and the
    // caller does not aim the camera at it.
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

bool LayerStore::ReadLayerFile(MessageSink* messages, std::string_view name)
{
    std::array<::LayerSettings, kLayerCount> records{};
    const std::filesystem::path path = config_records::RecordPath(name, "lcfg");
    std::error_code ec;
    const auto bytes = path.empty() ? 0 : std::filesystem::file_size(path, ec);
    // The order matters: the size means something only when ec is clear, and the records are read
    // only once the size fits exactly.
    bool ok = !path.empty() && !ec && bytes == kLayerFileBytes && ReadLayers(records, name);
    if (!ok) {
        // Clears whatever a failed read may have left, so that no layer gets half a record.
        records = {};
        Log(messages, kLevelWarning, "Layer file %s is missing or not a layer file: default layers used",
            path.empty() ? std::string(name).c_str() : path.string().c_str());
    }
    for (int layer = 0; layer < kLayerCount; ++layer) {
        layers_[layer].stored = records[layer];
        // The flag in the file is ignored: a layer has no points until something is loaded, so
        // each starts disabled.
        layers_[layer].stored.Enabled = 0;
    }
    return ok;
}

bool LayerStore::WriteLayerFile(std::string_view name) const
{
    std::array<::LayerSettings, kLayerCount> records{};
    for (int layer = 0; layer < kLayerCount; ++layer)
        records[layer] = layers_[layer].stored;
    return WriteLayers(records, name);
}

}  // namespace pollenar
