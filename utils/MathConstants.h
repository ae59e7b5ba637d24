#pragma once
// Angle constants shared by every source file. They are computed from atan(1.0) at start-up
// rather than written as decimal literals, so every program gets bit-identical values; the
// factors 2, 4, 6 and 8 are exact in binary floating point.
#include <cmath>

inline const double PI = 4.0 * std::atan(1.0);
inline const double PI_2 = 2.0 * std::atan(1.0);
inline const double THREE_PI_2 = 6.0 * std::atan(1.0);
inline const double TWO_PI = 8.0 * std::atan(1.0);
inline const double DEG2RAD = PI / 180.0;
inline const double RAD2DEG = 180.0 / PI;
