#pragma once
#include <cstdint>

namespace pollenar {

// One row of the layers overlay.
struct LayerInfo {
    uint32_t startColour = 0;
    uint32_t endColour = 0;
    char fileName[260] = {};
    uint8_t enabled = 0;
    uint8_t built = 0;
};

}  // namespace pollenar
