#pragma once
// The builder viewer's five layers: per layer the settings the layer file keeps, what a load
// leaves (file name, bounds, sums for the centroid, measured ranges), a rebuild flag, and the
// layer's points in room reserved once. Which layer the next load goes to.
//
// The builder fills a layer on its own thread while the window thread draws, exports and
// averages: both sides hold Lock() around every use of a layer's points and settings.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "processing/LayerFile.h"
#include "ruve/DisplayPoint.h"

namespace ruve {

inline constexpr int kLayerCount = 5;
inline constexpr uint32_t kLayerCapacity = 2'250'000;
inline constexpr const char* kLayerFileName = "layers";
// Bounds of a layer with nothing accumulated: 9e9 as single precision.
inline constexpr float kNoBound = 8999999488.0f;

// One layer's points: storage reserved at construction, a count that never reaches it.
class PtArray {
public:
    explicit PtArray(uint32_t capacity = kLayerCapacity) : points_(capacity) {}
    void Clear() { count_ = 0; }
    uint32_t GetCount() const { return count_; }
    uint32_t Capacity() const { return static_cast<uint32_t>(points_.size()); }
    DisplayPoint* GetAt(uint32_t index) { return index < count_ ? &points_[index] : nullptr; }
    const DisplayPoint* GetAt(uint32_t index) const { return index < count_ ? &points_[index] : nullptr; }
    uint32_t CountValid() const;
    std::span<const DisplayPoint> Points() const { return {points_.data(), count_}; }
    std::span<DisplayPoint> Points() { return {points_.data(), count_}; }
    // The slot after the last point, to fill before Commit. Once the layer holds capacity - 1
    // points this is the one spare slot, which the next point overwrites.
    DisplayPoint& NextSlot() { return points_[count_]; }
    // Counts the filled slot unless the layer is full.
    bool Commit();

private:
    std::vector<DisplayPoint> points_;
    uint32_t count_ = 0;
};

struct LayerSettings {
    ::LayerSettings stored;  // colours, mode, flags, window, clutter: what the layer file keeps
    double sumX = 0.0, sumY = 0.0, sumZ = 0.0;
    float maxX = 0, minX = 0, maxY = 0, minY = 0, maxZ = 0, minZ = 0;
    float rangeMeasuredMin = 0, rangeMeasuredMax = 0;
    std::string fileName;  // the whole path
    // What the last load left for the view to say when the layer holds no point: the range
    // window a recording was built under (a window set since needs the file loaded again), and
    // why the load gave nothing (empty when it gave points or nobody knows).
    bool builtFromRecording = false;
    float builtRangeMin = 0, builtRangeMax = 0;
    std::string emptyWhy;
    uint8_t rebuild = 0;
    PtArray* points = nullptr;
};

class LayerStore {
public:
    explicit LayerStore(uint32_t capacity = kLayerCapacity);
    LayerStore(const LayerStore&) = delete;
    LayerStore& operator=(const LayerStore&) = delete;

    std::mutex& Lock() const { return lock_; }

    std::span<LayerSettings, kLayerCount> GetLayerSettings() { return layers_; }
    // Layers outside 0..4 give the last one.
    LayerSettings& GetSettings(unsigned layer) { return layers_[Clamp(layer)]; }
    const LayerSettings& GetSettings(unsigned layer) const { return layers_[Clamp(layer)]; }
    PtArray& Points(unsigned layer) { return *arrays_[Clamp(layer)]; }
    const PtArray& Points(unsigned layer) const { return *arrays_[Clamp(layer)]; }
    DisplayPoint* GetPoint(unsigned layer, uint32_t index) { return Points(layer).GetAt(index); }
    uint32_t GetPointCount(unsigned layer) const { return Points(layer).GetCount(); }

    unsigned SelectedLayer() const { return selected_; }
    // The next load goes to this layer (5 and above: the last one): emptied and enabled.
    void SelectLayer(unsigned layer);
    // Empties the selected layer's points and resets the given layer's bounds and sums.
    void ResetLayer(unsigned layer);
    // Widens the bounds and measured ranges with `range` and adds to the sums, for a valid point.
    void AccumulatePoint(unsigned layer, const DisplayPoint& point, float range);
    // The sums over the valid points' count; false (outputs untouched) with no valid point.
    bool GetCentroid(unsigned layer, float& x, float& y, float& z) const;
    void SetFileName(unsigned layer, std::string_view path);

    // The layer file "name.lcfg" in the configuration folder. Every layer reads back disabled; a
    // missing file zeroes every stored setting and gives false. Both take the lock themselves
    // (the file is read and written outside it): call them without holding it.
    bool ReadLayerFile(std::string_view name = kLayerFileName);
    bool WriteLayerFile(std::string_view name = kLayerFileName) const;

    static unsigned Clamp(unsigned layer) { return layer < kLayerCount ? layer : kLayerCount - 1; }

private:
    unsigned selected_ = 0;
    std::array<std::unique_ptr<PtArray>, kLayerCount> arrays_;
    std::array<LayerSettings, kLayerCount> layers_{};
    mutable std::mutex lock_;
};

}  // namespace ruve
