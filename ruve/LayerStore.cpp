/*
 * Keeps the layers' points and running statistics, and moves their stored settings to and from the
 * layer file. For a load the order is SelectLayer, then ResetLayer, then for each point a filled
 * slot, Commit and AccumulatePoint; GetCentroid divides what that left behind. The point methods
 * take no lock, so their caller holds it, while the two file methods lock the non-recursive mutex
 * themselves.
 */
#include "ruve/LayerStore.h"

#include <algorithm>

namespace ruve {

uint32_t PtArray::CountValid() const
{
    uint32_t n = 0;
    for (const DisplayPoint& p : Points())
        n += p.valid ? 1u : 0u;
    return n;
}

bool PtArray::Commit()
{
    // The count stops one short of the storage so that NextSlot has a slot to return even in a
    // full layer: with capacity 5 the count rises to 4, and the next Commit finds 4 + 1 >= 5 and
    // refuses.
    if (count_ + 1 >= points_.size())
        return false;
    ++count_;
    return true;
}

LayerStore::LayerStore(uint32_t capacity)
{
    for (int i = 0; i < kLayerCount; ++i) {
        arrays_[i] = std::make_unique<PtArray>(std::max(capacity, 1u));  // the spare slot at least
        layers_[i].points = arrays_[i].get();
        layers_[i].stored.Enabled = 0;
        layers_[i].stored.ClutterOn = 1;
        layers_[i].stored.ClutterMinDistance = 0.05;
    }
}

void LayerStore::SelectLayer(unsigned layer)
{
    selected_ = Clamp(layer);
    arrays_[selected_]->Clear();
    layers_[selected_].stored.Enabled = 1;
    layers_[selected_].builtFromRecording = false;
    layers_[selected_].emptyWhy.clear();
}

void LayerStore::ResetLayer(unsigned layer)
{
    arrays_[selected_]->Clear();
    LayerSettings& l = layers_[Clamp(layer)];
    // Maxima start at the lowest bound and minima at the highest, so the first accumulated point
    // replaces both. Without this the initial zeros would count as a point.
    l.maxX = l.maxY = l.maxZ = -kNoBound;
    l.minX = l.minY = l.minZ = kNoBound;
    l.sumX = l.sumY = l.sumZ = 0.0;
    l.rangeMeasuredMin = kNoBound;
    l.rangeMeasuredMax = -kNoBound;
}

void LayerStore::AccumulatePoint(unsigned layer, const DisplayPoint& p, float range)
{
    if (!p.valid)
        return;
    LayerSettings& l = layers_[Clamp(layer)];
    l.maxX = std::max(l.maxX, p.x);
    l.minX = std::min(l.minX, p.x);
    l.maxY = std::max(l.maxY, p.y);
    l.minY = std::min(l.minY, p.y);
    l.maxZ = std::max(l.maxZ, p.z);
    l.minZ = std::min(l.minZ, p.z);
    l.rangeMeasuredMin = std::min(l.rangeMeasuredMin, range);
    l.rangeMeasuredMax = std::max(l.rangeMeasuredMax, range);
    l.sumX += p.x;
    l.sumY += p.y;
    l.sumZ += p.z;
}

bool LayerStore::GetCentroid(unsigned layer, float& x, float& y, float& z) const
{
    const uint32_t n = Points(layer).CountValid();
    if (n == 0)
        return false;
    const LayerSettings& l = layers_[Clamp(layer)];
    // The divisor is the number of points valid now, so the mean holds only if each of them was
    // accumulated exactly once since the reset. The division is done in double and narrowed
    // afterwards.
    x = static_cast<float>(l.sumX / n);
    y = static_cast<float>(l.sumY / n);
    z = static_cast<float>(l.sumZ / n);
    return true;
}

void LayerStore::SetFileName(unsigned layer, std::string_view path)
{
    layers_[Clamp(layer)].fileName = std::string(path);
}

bool LayerStore::ReadLayerFile(std::string_view name)
{
    std::array<::LayerSettings, kLayerCount> records;
    {
        std::lock_guard hold(lock_);
        for (int i = 0; i < kLayerCount; ++i)
            records[i] = layers_[i].stored;
    }
    const bool ok = ReadLayers(records, name);
    std::lock_guard hold(lock_);
    for (int i = 0; i < kLayerCount; ++i) {
        layers_[i].stored = records[i];
        layers_[i].stored.Enabled = 0;
        if (!ok)
            layers_[i].fileName.clear();
    }
    return ok;
}

bool LayerStore::WriteLayerFile(std::string_view name) const
{
    // A copy taken under the lock (the builder may move a layer's range window meanwhile),
    // written without it.
    std::array<::LayerSettings, kLayerCount> records;
    {
        std::lock_guard hold(lock_);
        for (int i = 0; i < kLayerCount; ++i)
            records[i] = layers_[i].stored;
    }
    return WriteLayers(records, name);
}

}  // namespace ruve
