#pragma once
#include <span>

namespace dsp {

// Arithmetic mean; 0 for an empty range.
float Mean(std::span<const float> values);

// Sample standard deviation (divisor n - 1), summed in double precision; 0 for fewer than two
// values, where the divisor would be zero.
float StdDev(std::span<const float> values);

}  // namespace dsp
