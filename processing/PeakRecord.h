#pragma once
// One return of the multi-return path: packed, 50 bytes, as the waveform processing program
// hands it on. Copy records whole; never bind a reference to a member.
#include <cstdint>

#pragma pack(push, 1)
struct PeakRecord {
    float strength = 0.0f;     // ranking value: the smaller of the two drops below the peak
    float range = 0.0f;        // metres; filled by the caller after conversion
    float leftDrop = 0.0f;     // correlation at the peak minus at the start valley
    float rightDrop = 0.0f;    // correlation at the peak minus at the end valley
    uint32_t peakIndex = 0;    // interpolated samples
    uint32_t rawIndex = 0;     // raw samples
    uint32_t startValley = 0;  // interpolated samples
    uint32_t endValley = 0;    // interpolated samples
    uint32_t rawHeight = 0;    // counts; left 0 by the controller's path
    int32_t amplitude = 0;     // raw sample at rawIndex, counts
    uint8_t valid = 0;         // 1 = the record holds a return
    uint8_t saturated = 0;     // 1 = raw sample at rawIndex >= 780
    double position = 0.0;     // refined peak, interpolated samples, template offset included
};
#pragma pack(pop)
static_assert(sizeof(PeakRecord) == 50);

inline constexpr int kMaxReturns = 5;
