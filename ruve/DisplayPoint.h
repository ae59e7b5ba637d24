#pragma once
// The builder viewer's display point: one return as this program colours, draws, picks, counts,
// averages and exports it. Lengths in metres, angles in degrees. It lives only in memory; the
// point files serialise the fields they need.
#include <cstdint>
#include <type_traits>

namespace ruve {

struct DisplayPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    uint8_t red = 0, green = 0, blue = 0;  // set when the layer is coloured
    float elevation = 0.0f;
    float azimuth = 0.0f;
    float range = 0.0f;
    float amplitude = 0.0f;  // 0 to 875 for points read from LAS files
    float snr = 0.0f;        // LAS points carry their raw 16-bit intensity here
    uint8_t saturated = 0;
    uint8_t valid = 0;       // passes the layer's filters: drawn, counted, averaged, exported
    uint8_t layer = 0;       // set by the LAS reader only
    uint32_t runningIndex = 0;
    uint16_t scanLine = 0;
    float peakPosition = 0.0f;  // digitizer samples
};
static_assert(std::is_trivially_copyable_v<DisplayPoint>);

}  // namespace ruve
