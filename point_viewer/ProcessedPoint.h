#pragma once
// The viewer's point record: one accepted pulse, as the viewer processes, filters, draws, picks,
// measures and exports it. Angles in degrees (refracted into the water), lengths in metres,
// amplitudes in digitizer counts. Plain data, copied whole between arrays; it lives only in
// memory (the point files serialise the fields they need).
#include <cstdint>
#include <type_traits>

#include "point_viewer/Color.h"

namespace pollenar {

struct ProcessedPoint {
    float x = 0.0f;               // scanner frame, after the pan and tilt rotations
    float y = 0.0f;
    float z = 0.0f;
    Color colour;                 // black until the layer colouring sets it
    float scanAngle = 0.0f;       // along the line (azimuth)
    float lineAngle = 0.0f;       // the line's elevation
    float range = 0.0f;           // along the beam in the water, window path corrected
    float amplitude = 0.0f;       // peak amplitude: the intensity colouring and exports show
    float snr = 0.0f;             // 0 from the raw-peak pass
    float exitOffsetX = 0.0f;     // where the beam leaves the window
    float exitOffsetZ = 0.0f;
    uint8_t saturated = 0;        // 1 when the peak reached 780 counts
    uint8_t valid = 0;            // 1 for a kept point: only valid points are drawn, picked, exported
    uint16_t rawAmplitude = 0;    // the peak sample value
    uint8_t layerTag = 0;         // set only by the LAS reader
    uint32_t indexInLine = 0;     // 0-based within its line in this pass
    uint16_t line = 0;            // scan line number
    float waveformValue = 0.0f;   // the line record's per-waveform value of this pulse
    float peakPosition = 0.0f;    // read by the layer averages
};
static_assert(std::is_trivially_copyable_v<ProcessedPoint>);

}  // namespace pollenar
