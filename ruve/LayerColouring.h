#pragma once
// Colours and filters a layer's points from its settings: a 256-entry table from the start to
// the end colour; colour mode 1 places each point by its range inside the range window, mode 3
// by the rank of its amplitude (equalised: each entry gets an equal share of the points);
// saturated points are red. Visibility: range inside the window, SNR at or above the limit and,
// unless the layer shows saturated points, not saturated.
#include <array>
#include <cstdint>
#include <vector>

#include "ruve/LayerStore.h"

namespace ruve {

using ColourTables = std::array<std::array<uint8_t, 256>, 3>;

ColourTables MakeColourTables(uint32_t startColour, uint32_t endColour);

class LayerColouring {
public:
    // The caller holds the store's lock.
    void BuildColorTables(LayerStore& store, unsigned layer);
    void UpdateLayerVisibility(LayerStore& store, unsigned layer);
    static bool PointVisible(const ::LayerSettings& settings, const DisplayPoint& p);
    const ColourTables& Tables() const { return tables_; }

private:
    ColourTables tables_{};
    struct SortPair {
        float value;
        uint32_t index;
    };
    std::vector<SortPair> sort_;
};

}  // namespace ruve
