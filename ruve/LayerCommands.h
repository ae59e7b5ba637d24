#pragma once
// The menu commands' work on the layers, without the windows: which loader a file goes to, the
// open of a file into a layer through the point-cloud builder, the extent of what is shown, the
// LAS and XYZ exports of the visible points and the layer statistics. Callers hold the store's
// lock (LayerStore::Lock) around each call that reads points.
#include <cstdint>
#include <filesystem>
#include <string>

#include "ruve/LasFile.h"
#include "ruve/LayerStore.h"

namespace ruve {

enum class FileKind : uint8_t { Las, Klr, Raw, Unsupported };

// The kind from the file's extension (any case) and its first bytes: ".las" must begin "LASF",
// ".klr" with the KLR format word and version; ".raw" goes to the raw reader, which checks its
// own header. Anything else, or a file whose bytes do not match its name, is unsupported and
// `message` says why.
FileKind DetectFileKind(const std::filesystem::path& path, std::string* message = nullptr);

// What the open command needs of the point-cloud builder. Each Open reports its own failures.
class PointCloudBuilder {
public:
    virtual ~PointCloudBuilder() = default;
    virtual bool IsBusy() const { return false; }
    virtual void SetFilePath(const std::filesystem::path& path) = 0;
    virtual bool OpenLasFile() = 0;
    virtual bool OpenKlrFile() = 0;
    virtual bool OpenRawFile() = 0;
    virtual void StartBuild(unsigned layer) = 0;
    virtual void RequestRebuild() = 0;
};

enum class OpenResult : uint8_t { Started, Unsupported, OpenFailed };

// Hands `path` to the builder's loader for its kind; on success selects `layer` (emptied,
// enabled), keeps the path as its file name and starts the build. An unsupported file gets
// `message` and leaves the layers as they were. The caller has waited for the builder to idle.
OpenResult OpenFileIntoLayer(LayerStore& store, PointCloudBuilder& builder, unsigned layer,
                             const std::filesystem::path& path, std::string* message);

// The extent, intensity range and count of the visible points of the enabled layers.
LasExtent GetExtent(const LayerStore& store);

// The visible points of the enabled layers into a LAS file (amplitude as intensity, not marked
// saturated, scan angle and user value 1). False, with `error` set, when the file could not be
// written; nothing is then left under its name.
bool ExportLas(const LayerStore& store, const std::filesystem::path& path, std::string* error);
// The same points as "x y z" lines, six decimals, locale-free.
bool ExportXyz(const LayerStore& store, const std::filesystem::path& path, std::string* error);

// The proposed export name: the file path with its extension replaced by `extension`.
std::filesystem::path ProposedExportName(const std::filesystem::path& current, const char* extension);

// The statistics text of layer 1's visible points from point 80,000 (or from the middle of a
// smaller layer) to the end: the means of the elevation, the azimuth, the peak position and the
// range, and the range's standard deviation (sample, n - 1; 0 for one point). Empty when layer 1
// is not enabled; a plain sentence when it has no visible point there.
std::string LayerStatistics(const LayerStore& store);

// What the view tells the user when it would otherwise stay black: no layer is loaded (and
// where to load one), every layer holding points is switched off (and where to switch one on),
// or an enabled layer shows none of its points because its range window is empty or lets none
// of them through (and where to set the window; a layer that holds no point must be loaded
// again). While no enabled layer draws a point, the switched-off layers that hold points are
// named as well (the user may be looking for them). Empty when every enabled layer shows
// points, or a layer is still empty without a reason the settings give and no switched-off
// layer holds points.
std::string ViewHint(const LayerStore& store);
// Whether an enabled layer draws a point in a colour other than the view's black.
bool AnyLayerDrawn(const LayerStore& store);

}  // namespace ruve

namespace ruve {

// A LAS file's points into a layer as the builder takes them: the layer reset, each point with
// its range from the origin, valid, accumulated and committed. Takes the store's lock. False
// (with `error`) when the file cannot be read; a cut file keeps its whole records and says so.
bool LoadLasIntoLayer(LayerStore& store, unsigned layer, const std::filesystem::path& path, std::string* error);

}  // namespace ruve
