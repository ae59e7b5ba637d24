// The SS250 MkII driver's unit constants, shared by its source files.
#pragma once

#include <cstdint>

namespace sidus250mkii {

constexpr float kDegPerCount = 0.0879f;  // degrees per motor count
constexpr int32_t kZeroCount = 5000;     // the count at 0 degrees
constexpr float kMoveDeadBand = 0.4f;    // degrees
constexpr float kPanSoftStop = 169.0f;   // degrees either side of 0
constexpr float kTiltSoftStop = 31.0f;   // degrees either side of 0

}  // namespace sidus250mkii
