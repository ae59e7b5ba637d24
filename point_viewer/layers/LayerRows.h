#pragma once
// The layer dialog's rows without their widgets: what each of the five rows shows, the Range /
// Intensity pair that always keeps one of the two checked, applying a row to its layer's
// settings, and the load request the dialog hands its caller. The dialog copies its controls
// into a row before each step and back after it, so every rule here is tested without a window.
#include <array>
#include <cstdint>
#include <string>

#include "point_viewer/engines/ViewerJob.h"
#include "point_viewer/layers/LayerStore.h"

namespace pollenar {

// The SNR limit list, in index order.
inline constexpr std::array<const char*, 3> kSnrLimitNames = {"very low", "medium low", "low"};

// One row's controls as values.
struct LayerRow {
    uint32_t startColour = 0;  // 0x00BBGGRR
    uint32_t endColour = 0;
    bool enabled = false;
    bool range = false;
    bool intensity = false;
    bool saturated = false;
    std::string fileNameText;  // "Filename: <path>"
    double pointSize = 0.0;
    double rangeMin = 0.0;
    double rangeMax = 0.0;
    int snrIndex = -1;  // selected list entry, -1 for none
    bool clutterOn = false;
    double clutterMinDistance = 0.0;
};

class LayerRows {
public:
    // How a step leaves the dialog.
    enum class Close { Stay, Ok, Cancel };

    explicit LayerRows(LayerStore& store) : store_(store) {}

    // The dialog opens: changed flags cleared, every row from its layer's settings, no load
    // request.
    void Init();
    LayerRow& Row(int row) { return rows_.at(static_cast<std::size_t>(row)); }

    void OnRangeClicked(int row);
    void OnIntensityClicked(int row);
    // The row's controls into its layer's settings.
    void ApplyRow(int row);
    // The file the operator chose for the row (empty: the chooser was cancelled, the dialog
    // stays). The path is kept whole whatever its length.
    Close OnLoadFile(int row, const std::string& path);
    // Re-applies a loaded, enabled layer; an empty or disabled one is disabled and the dialog
    // closes with Cancel.
    Close OnUpdate(int row);
    void ClearChangedFlags();

    // The load row in every case; the path and true when a file was chosen.
    bool GetLoadRequest(int& row, std::string& path) const;

    static LayerRow RowFrom(const LayerSettings& layer);
    // A point size typed as 3.9 is 3; the byte holds 0..255.
    static uint8_t PointSizeOf(double value);

private:
    LayerStore& store_;
    std::array<LayerRow, kLayerCount> rows_{};
    bool loadRequested_ = false;
    int loadRow_ = 0;
    std::string loadPath_;
};

}  // namespace pollenar
