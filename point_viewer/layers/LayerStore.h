#pragma once
// The viewer's five point layers: per layer its settings (what the layer file keeps, plus what a
// load leaves: file name, bounds, centroid) and its point array, and which layer the next load
// goes to. Lives on the GUI thread; the processing manager refills an array under that array's
// lock, and whoever reads a layer another thread may be filling takes the same lock.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "point_viewer/ProcessedPoint.h"
#include "point_viewer/PtArray.h"
#include "processing/LayerFile.h"

class MessageSink;

namespace pollenar {

constexpr int kLayerCount = 5;
// Points a layer holds unless a smaller room is set for tests and small machines.
constexpr uint32_t kLayerCapacity = 2'250'000;
// The layer file: five packed records, nothing else.
constexpr const char* kLayerFileName = "layers";
constexpr std::size_t kLayerFileBytes = kLayerCount * sizeof(::LayerSettings);

struct LayerSettings {
    ::LayerSettings stored;  // colours, mode, flags, window, clutter: what the layer file keeps
    bool loaded = false;
    bool changed = false;
    // Running sums of the valid points' coordinates, or their means once the bounds were
    // recomputed (centroidIsMean).
    double centroid[3] = {0.0, 0.0, 0.0};
    bool centroidIsMean = false;
    float xMax = 0, xMin = 0, yMax = 0, yMin = 0, zMax = 0, zMin = 0;
    float valueMin = 0, valueMax = 0;
    std::string fileName;  // whole, as the layer dialog shows it
    PtArray* points = nullptr;
};

class LayerStore {
public:
    static constexpr std::size_t kFileNameChars = 128;

    explicit LayerStore(uint32_t capacity = kLayerCapacity) : capacity_(capacity) {}

    // Room for every layer's points, zeroed; every layer disabled and not loaded, the clutter
    // filter on at 0.05 m whatever the layer file said. False when a layer's room cannot be had
    // (that layer and the ones after it stay without points).
    bool AllocatePoints();

    LayerSettings* GetLayerSettings() { return layers_.data(); }
    // Null for a layer outside 0..4.
    LayerSettings* GetLayer(int layer);
    const LayerSettings* GetLayer(int layer) const;
    uint32_t GetPointCount(int layer) const;
    // Null for a layer or index outside the layer's points.
    ProcessedPoint* GetPoint(int layer, uint32_t index);
    PtArray* Points(int layer);
    uint32_t Capacity() const { return capacity_; }

    unsigned SelectedLayer() const { return selected_; }
    // The next load goes to this layer (the last one for anything past it): emptied and shown.
    void SelectLayer(unsigned layer);
    void ClearLayer(int layer);

    void ResetBounds(int layer);
    // Bounds, value range and centroid (the mean) of the layer's valid points.
    void RecomputeBounds(int layer);
    // Widens the bounds and adds to the sums for one valid point, `value` in place of its range.
    void AccumulatePoint(int layer, float value, const ProcessedPoint& point);
    // The centroid of the valid points; false (outputs untouched) when none is valid.
    bool GetCentroid(int layer, double& x, double& y, double& z) const;

    // What a loaded layer leaves out of the points it holds, counting what each cause left out,
    // the first applied first: its range window (the points it left invalid outside the window),
    // its SNR limit (those left invalid inside it under the limit's SNR), its clutter filter (the
    // others left invalid inside it), then the Saturated box; when it draws none of them, also
    // which field to mend. Empty when the layer draws every point, holds none or is not loaded.
    std::string HiddenPointsText(int layer) const;

    // The layer file under the configuration folder. A missing, short or foreign file (not
    // exactly five records) leaves zeroed records and says so once, naming the file.
    bool ReadLayerFile(MessageSink* messages, std::string_view name = kLayerFileName);
    bool WriteLayerFile(std::string_view name = kLayerFileName) const;

private:
    uint32_t capacity_;
    unsigned selected_ = 0;
    std::array<LayerSettings, kLayerCount> layers_{};
    std::array<std::unique_ptr<PtArray>, kLayerCount> arrays_{};
};

}  // namespace pollenar
