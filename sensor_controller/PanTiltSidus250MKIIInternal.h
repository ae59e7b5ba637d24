/*
 * Scale, zero count, dead band and soft stop limits for converting and bounding pan-tilt
 * positions.
 */
#pragma once

#include <cstdint>

namespace sidus250mkii {

constexpr float kDegPerCount = 0.0879f;
constexpr int32_t kZeroCount = 5000;
constexpr float kMoveDeadBand = 0.4f;
constexpr float kPanSoftStop = 169.0f;
constexpr float kTiltSoftStop = 31.0f;

}  // namespace sidus250mkii
