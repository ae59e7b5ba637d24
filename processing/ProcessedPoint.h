#pragma once
// One measured point, carried from the processing engines through the filters to the point
// writers. Angles in degrees, lengths in metres, amplitudes in digitizer counts (a saturated
// sample reads 780 or more). Plain data, copied as a whole.
//
// Natural alignment, not packed: the record is 76 bytes in memory, which is what the memory
// budget of the point arrays (11,250,000 records = 855,000,000 bytes) is sized for. It never
// crosses a file or a socket as it is; each writer serialises the fields it needs.
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ProcessedPoint {
    float x = 0.0f;          // across the scan (azimuth direction)
    float y = 0.0f;          // along the sensor's viewing direction
    float z = 0.0f;          // elevation direction
    float scanAz = 0.0f;     // beam azimuth in the water from the mirror angle (Snell)
    float scanEl = 0.0f;     // beam elevation in the water from the mirror angle (Snell)
    float beamAz = 0.0f;     // minus the beam azimuth in the water after the window
    float beamEl = 0.0f;     // beam elevation after the window; the line number in mode-2 recordings
    float exitX = 0.0f;      // where the beam leaves the window, azimuth direction
    float exitZ = 0.0f;      // where the beam leaves the window, elevation direction
    float range = 0.0f;      // measured range, before the housing correction
    float intensity = 0.0f;  // peak amplitude (single return) or return height (multi-return)
    float strength = 0.0f;   // SNR (single return), correlation strength (multi-return), 0 (raw peak)
    uint8_t saturated = 0;   // 1 when the return's peak sample was saturated
    uint8_t valid = 0;       // 1 while the point is kept; filters only ever clear it
    uint16_t amplitude = 0;  // peak amplitude in counts
    uint16_t lineNum = 0;    // scan line in the recording, from 0
    float pulseValue = 0.0f; // the line record's per-waveform value, copied unchanged
    uint32_t index = 0;      // ordinal within the line; after the output step, among valid points
    uint8_t spare = 0;       // always 0
    float mirrorAz = 0.0f;   // azimuth mirror angle
    float mirrorEl = 0.0f;   // elevation mirror angle
};
static_assert(std::is_trivially_copyable_v<ProcessedPoint>);
static_assert(sizeof(ProcessedPoint) == 76);
static_assert(offsetof(ProcessedPoint, saturated) == 48);
static_assert(offsetof(ProcessedPoint, valid) == 49);
static_assert(offsetof(ProcessedPoint, pulseValue) == 56);
static_assert(offsetof(ProcessedPoint, mirrorEl) == 72);
