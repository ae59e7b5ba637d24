#pragma once
// The image viewer's point: one return of the direct peak search, 64 bytes, as the picture
// reads it. Offsets are fixed (the windows and any dump of an array rely on them); the bytes
// not named here stay zero, so a new record is all zeros.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "processing/PointArray.h"

namespace lumetta {

struct ProcessedPoint {
    float x = 0.0f;               // metres, across the scan
    float y = 0.0f;               // metres, along the viewing direction
    float z = 0.0f;               // metres, up
    float refractedAz = 0.0f;     // degrees
    float refractedEl = 0.0f;     // degrees
    float imageAz = 0.0f;         // degrees, negated
    float imageEl = 0.0f;         // degrees; the line index in moving-continuous scans
    float range = 0.0f;           // metres
    uint8_t saturated = 0;        // peak of 780 counts or more
    uint8_t valid = 0;
    int16_t intensity = 0;        // peak sample value
    float zero = 0.0f;            // always 0
    uint16_t line = 0;            // line index in the recording
    uint8_t reserved42[2] = {};
    float intensityF = 0.0f;      // the peak sample value as a float
    uint8_t reserved48[16] = {};
};
static_assert(std::is_trivially_copyable_v<ProcessedPoint>);
static_assert(sizeof(ProcessedPoint) == 64);
static_assert(offsetof(ProcessedPoint, range) == 28);
static_assert(offsetof(ProcessedPoint, saturated) == 32);
static_assert(offsetof(ProcessedPoint, valid) == 33);
static_assert(offsetof(ProcessedPoint, intensity) == 34);
static_assert(offsetof(ProcessedPoint, zero) == 36);
static_assert(offsetof(ProcessedPoint, line) == 40);
static_assert(offsetof(ProcessedPoint, intensityF) == 44);

class PtArray final : public PointArray<ProcessedPoint> {};

// The points an image window holds: a whole 1,500 x 1,500 scan. Its array is one record
// larger, as a point array always keeps one record free.
inline constexpr uint32_t kWindowPoints = 2250000;
inline constexpr uint32_t kWindowArrayCapacity = kWindowPoints + 1;

}  // namespace lumetta
