/*
 * Owns one point array per layer, beside that layer's stored settings, bounds and centroid.
 * AllocatePoints has to run before there are points to work on; lookups answer null for a layer
 * number out of range, while SelectLayer clamps it. Bounds are built by ResetBounds followed by
 * one AccumulatePoint per point, or in one go by RecomputeBounds, and GetCentroid copes with
 * either state. The stored settings go to and from a layer file as one complete set.
 */
#include "point_viewer/LayerStore.h"

#include <cmath>

#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace pollenar {

namespace {

// Start value for the bounds, meant to lie beyond real coordinates so that the first valid point
// replaces it.
constexpr float kFarAway = 9'000'000'000.0f;

bool InRange(int layer) { return layer >= 0 && layer < kLayerCount; }

}  // namespace

// Stops at the first array that cannot be built; layers before it keep theirs. It also sets the
// clutter defaults, so running it after ReadLayerFile would overwrite the clutter settings read
// from the file.
bool LayerStore::AllocatePoints()
{
    for (int layer = 0; layer < kLayerCount; ++layer) {
        auto points = std::make_unique<PtArray>();
        if (!points->Build(capacity_))
            return false;
        arrays_[layer] = std::move(points);
        LayerSettings& settings = layers_[layer];
        // A plain pointer for users of the settings; arrays_ keeps the ownership.
        settings.points = arrays_[layer].get();
        settings.stored.Enabled = 0;
        settings.loaded = false;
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

// Explains why a loaded layer draws nothing, and returns an empty text when there is nothing to
// explain: layer not loaded, no points, or at least one point drawn.
std::string LayerStore::HiddenPointsText(int layer) const
{
    const LayerSettings* settings = GetLayer(layer);
    if (!settings || !settings->loaded || !arrays_[layer])
        return {};
    const bool showSaturated = settings->stored.ShowSaturated != 0;
    uint64_t count = 0, filtered = 0, saturated = 0;
    {
        PtArray& points = *arrays_[layer];
        std::lock_guard lock(points.Mutex());
        for (const ProcessedPoint& p : points.Points()) {
            // Each point falls under one heading only, the filters first, so a filtered point that
            // is also saturated counts as filtered. Once the loop ends without returning, filtered
            // + saturated equals count.
            ++count;
            if (!p.valid)
                ++filtered;
            else if (p.saturated && !showSaturated)
                ++saturated;
            else
                return {};  // a point is drawn
        }
    }
    if (count == 0)
        return {};
    const std::string name = "Layer " + std::to_string(layer + 1);
    const std::string where = " in the Layers dialog (the Layers button, or File > Open layer file, ctrl-o)";
    const auto points = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " point" : " points"); };
    if (saturated == 0)
        return name + " shows none of its " + points(count) + ": its range window (" +
               numtext::Fixed(settings->stored.RangeMin, 2) + " to " + numtext::Fixed(settings->stored.RangeMax, 2) +
               " m) and filters leave all of them out;\nthe load's message said where they lie.";
    const auto are = [](uint64_t n) { return n == 1 ? std::string(" is") : std::string(" are"); };
    std::string text = name + " shows none of its " + points(count) + ": ";
    // With 10 points, 4 of them filtered, the text names the 4 and then "the other 6 are
    // saturated"; with none filtered it says "all 10 points are saturated".
    if (filtered == 0)
        text += "all " + points(saturated) + are(saturated) + " saturated and Saturated is unticked.";
    else
        text += points(filtered) + are(filtered) + " left out by its range window and filters, and the other " +
                std::to_string(saturated) + are(saturated) + " saturated and Saturated is unticked.";
    return text + "\nTick its Saturated box" + where + " and press Update.";
}

// The pointer leads into the layer's own array, so writes through it change the layer.
ProcessedPoint* LayerStore::GetPoint(int layer, uint32_t index)
{
    PtArray* points = Points(layer);
    return points && index < points->GetCount() ? &(*points)[index] : nullptr;
}

void LayerStore::SelectLayer(unsigned layer)
{
    // The parameter is unsigned, so a negative number passed in turns into a huge one and also
    // ends at the last layer.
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

// Leaves every minimum above its maximum, which marks a layer without accumulated points.
void LayerStore::ResetBounds(int layer)
{
    LayerSettings* s = GetLayer(layer);
    if (!s)
        return;
    s->xMax = s->yMax = s->zMax = -kFarAway;
    s->xMin = s->yMin = s->zMin = kFarAway;
    s->centroid[0] = s->centroid[1] = s->centroid[2] = 0.0;
    s->centroidIsMean = false;
    s->valueMax = -kFarAway;
    s->valueMin = kFarAway;
}

// Adds one valid point to the bounds. The centroid fields hold plain sums here, so start from
// ResetBounds: adding to a finished mean would spoil it.
void LayerStore::AccumulatePoint(int layer, float value, const ProcessedPoint& point)
{
    LayerSettings* s = GetLayer(layer);
    if (!s || !point.valid)
        return;
    // The running bound is the first argument on purpose: a NaN coordinate compares false and
    // leaves it as it was. The centroid sum does turn NaN, which GetCentroid then reports as
    // false.
    s->xMax = std::max(s->xMax, point.x);
    s->xMin = std::min(s->xMin, point.x);
    s->yMax = std::max(s->yMax, point.y);
    s->yMin = std::min(s->yMin, point.y);
    s->zMax = std::max(s->zMax, point.z);
    s->zMin = std::min(s->zMin, point.z);
    s->valueMax = std::max(s->valueMax, value);
    s->valueMin = std::min(s->valueMin, value);
    s->centroid[0] += point.x;
    s->centroid[1] += point.y;
    s->centroid[2] += point.z;
}

// Takes no lock on the array itself. The point's range serves as the value for valueMin and
// valueMax.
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
    if (valid > 0) {
        LayerSettings& s = layers_[layer];
        // Valid points at x = 2 and x = 4 sum to 6 and give 3; the flag below makes GetCentroid
        // return 3 and not 3 / 2 = 1.5.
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
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// Replaces the stored settings of all layers, with defaults when the file cannot be used; the
// return value tells which.
bool LayerStore::ReadLayerFile(MessageSink* messages, std::string_view name)
{
    std::array<::LayerSettings, kLayerCount> records{};
    const std::filesystem::path path = config_records::RecordPath(name, "lcfg");
    std::error_code ec;
    const auto bytes = path.empty() ? 0 : std::filesystem::file_size(path, ec);
    // The size must match exactly before anything is read, so a shorter or longer file is turned
    // down whole.
    bool ok = !path.empty() && !ec && bytes == kLayerFileBytes && ReadLayers(records, name);
    if (!ok) {
        // Drops whatever a failed read may have filled in, so file values and defaults never mix.
        records = {};
        Log(messages, kLevelWarning, "Layer file %s is missing or not a layer file: default layers used",
            path.empty() ? std::string(name).c_str() : path.string().c_str());
    }
    for (int layer = 0; layer < kLayerCount; ++layer) {
        layers_[layer].stored = records[layer];
        // Layers start switched off whatever the file says; SelectLayer switches one on.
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
