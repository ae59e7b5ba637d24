#pragma once
// The rules of the layer dialog without its window: what each layer's controls show when the
// dialog opens, which changes mark a layer for rebuilding, what "Perform Updates" copies into
// the layers and what "Cancel" and "Load File" do. The window binds its controls to Controls()
// and calls the handlers; tests drive the same handlers.
//
// The builder's thread changes the layers' settings (a build moves a layer's range window to
// its measured ranges) while the dialog is open: every handler that reads or writes the store
// holds its lock for that moment only, never while the dialog waits for the user. The controls
// are the dialog's own copy.
#include <array>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruve/LayerStore.h"

namespace ruve {

// What one layer's controls hold while the dialog is open.
struct LayerControls {
    uint32_t startColour = 0;
    uint32_t endColour = 0;
    bool enabled = false;
    bool range = false;      // colour by range (mode 1)
    bool intensity = false;  // colour by intensity (mode 3)
    bool saturated = false;
    bool clutterOn = false;
    double pointSize = 0.0;  // as typed
    double rangeMin = 0.0;
    double rangeMax = 0.0;
    double snrLimit = 0.0;
    double clutterMinDistance = 0.0;
    std::string fileName;
};

// The controls a change can come from; each belongs to one layer.
enum class LayerControl : uint8_t {
    Enabled, Range, Intensity, Saturated, ClutterOn,
    StartColour, EndColour, PointSize, RangeMin, RangeMax, SnrLimit, ClutterMinDistance,
};

struct ChosenFile {
    unsigned layer = 0;
    std::string path;  // whole: a cut path could name another file
};

class LayerDialogModel {
public:
    explicit LayerDialogModel(LayerStore& store) : store_(store) {}

    // Fills the controls from the layers and clears every rebuild flag and the chosen file.
    void Open();
    LayerControls& Controls(unsigned layer) { return controls_[LayerStore::Clamp(layer)]; }

    // A check box clicked: `checked` is its state after the click.
    void Check(unsigned layer, LayerControl box, bool checked);
    // A numeric edit or a colour button changed.
    void SetValue(unsigned layer, LayerControl control, double value);

    // "Perform Updates": the controls' values into the layers.
    void PerformUpdates();
    // "Cancel" (and Escape): every rebuild flag cleared, the layers left as they were.
    void Cancel();
    // "Load File" of a layer with the path the file dialog gave, or none when it was cancelled:
    // true when the dialog closes (a file was chosen; the updates are performed).
    bool LoadFile(unsigned layer, std::optional<std::string_view> browsed);
    std::optional<ChosenFile> GetChosenFile() const { return chosen_; }

    // The file dialog's filter.
    static constexpr const char* kFileFilter = "KVD Files (*.las;*.KLR;*.raw)|*.las;*.KLR;*.raw|";

private:
    void Mark(unsigned layer);

    LayerStore& store_;
    std::array<LayerControls, kLayerCount> controls_{};
    std::optional<ChosenFile> chosen_;
};

}  // namespace ruve
