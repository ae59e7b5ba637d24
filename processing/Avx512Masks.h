#pragma once
#include <immintrin.h>

// Shared by the 512-bit kernels of the correlation and of the scans. Private to the processing
// library.

namespace dsp {

// The all-lanes zero-masking forms of the shuffles: the plain ones trip a false "uninitialised"
// warning of GCC 12 (their merge source is an undefined vector); the code is the same.
constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

}  // namespace dsp
