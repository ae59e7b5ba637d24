#pragma once
// What the viewer's File commands make of the layers as a whole: the shown points as one LAS
// file or one comma-separated XYZ text, and the per-layer averages report. A point goes out when
// its layer is enabled and the point is valid, layers 1 to 5 and points in array order, whether
// or not the layer is drawn yet. Each layer's array is read under its lock (the processing
// manager may refill it). Both files go through AtomicFileWriter: a failed export leaves nothing
// under the chosen name and says why.
#include <cstdint>
#include <filesystem>
#include <string>

#include "point_viewer/files/LasFile.h"
#include "point_viewer/layers/LayerStore.h"

namespace pollenar {

struct ExportResult {
    bool ok = false;
    uint32_t points = 0;  // written
    std::string error;    // why not, when !ok
};

// The bounds and count of the valid points of the enabled layers (the starting values when
// there is none).
LasExtent ComputeLayerBounds(LayerStore& store);
// Creates the LAS file at `path` with the header bounds of ComputeLayerBounds.
bool OpenWriteLayers(LasFile& file, const std::filesystem::path& path, LayerStore& store);

ExportResult ExportLas(LayerStore& store, const std::filesystem::path& path);
// One line per point, "%.6f,%.6f,%.6f,%.2f\n" of x, y, z and intensity, no header; '.' always.
ExportResult ExportXyz(LayerStore& store, const std::filesystem::path& path);
// The XYZ line of one point (what ExportXyz writes for it).
std::string XyzLine(double x, double y, double z, double intensity);

// The layer averages report: a header and one line per enabled layer with the means of azimuth,
// elevation, range and peak position over the valid points whose peak position lies in the
// layer's peak window narrowed by 10 % at each end. A layer without a point in its window says
// so instead of dividing by zero. Empty when no layer is enabled. A table for a fixed-pitch
// font: each value ends where its heading ends.
std::string LayerAverages(LayerStore& store);

}  // namespace pollenar
