#pragma once
#include "processing/DirectCorrelation.h"

#include <cstddef>
#include <cstdint>

// What the direct correlation kernels share: the lane-segment layout of the FMA kernels, their
// blocking, and the entry points the correlator calls. Private to the processing library.

namespace dsp {

// Direct kernels. Every one computes each output as the same chain of single-precision fused
// multiply-adds in template order, rounded once per step:
//   acc = 0;  acc = fma(t[j], x[m + j], acc) for j = 0, 1, ... taps - 1;  dst[m] = acc
// The vector width and the blocking only decide which outputs are computed side by side, never
// the order of one output's sum, so every kernel gives the same bits on every CPU.

constexpr std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// The FMA kernels work on "lane segments": the signal is cut into W segments of L outputs, one
// per vector lane, and row i of the work space holds sample i of every segment (segment l starts
// at x[l * L] and runs on into the next one by taps - 1 samples). Every tap then multiplies whole
// aligned rows, and each row loaded feeds every output row it overlaps (register blocking: R
// output rows at a time, J taps held broadcast in registers), so the loads stay well below one
// per fused multiply-add and the kernel runs at the speed of the FMA units.
struct LaneLayout {
    std::size_t lanes = 0;     // W, floats per vector
    std::size_t segment = 0;   // L = ceil(n / W) outputs per lane
    std::size_t rows = 0;      // output rows computed: L rounded up to a whole step of blocks
    std::size_t inRows = 0;    // input rows: rows + taps - 1, rounded up to whole W x W transposes
    std::size_t outRows = 0;   // output rows kept: rows rounded up to whole W x W transposes
    std::size_t WorkFloats() const { return (inRows + outRows) * lanes; }
};

inline LaneLayout MakeLayout(std::size_t lanes, std::size_t rowStep, std::size_t n, std::size_t taps) {
    LaneLayout layout;
    layout.lanes = lanes;
    // A whole number of sample pairs of a 4x interpolation per lane segment on the 512-bit unit,
    // so it can interpolate straight into the rows (SamplesBy4ToRowsAvx512). Any L gives the
    // same outputs: the segments only decide which outputs are computed side by side.
    layout.segment = (n + lanes - 1) / lanes;
    if (lanes == 16) layout.segment = RoundUp(layout.segment, 4);
    layout.rows = RoundUp(layout.segment, rowStep);
    layout.inRows = RoundUp(layout.rows + taps - 1, lanes);
    layout.outRows = RoundUp(layout.rows, lanes);
    return layout;
}

// Blocking of each unit: R accumulators + J broadcast taps + one row fit the register file
// (16 ymm, 32 zmm), and R >= 8 independent sums hide the FMA latency on two FMA pipes.
constexpr std::size_t kAvx2Rows = 8, kAvx2Taps = 6;
constexpr std::size_t kAvx512Rows = 12, kAvx512Taps = 8;
// The 512-bit unit ends a segment with a block of 8 rows where whole blocks of 12 would overrun
// it by 4 or 8 rows (L is a multiple of 4 there), so it computes only L rounded up to 4 rows.
constexpr std::size_t kAvx512RowStep = 4;

// The 512-bit kernels (DirectCorrelationAvx512.cpp): work holds
// MakeLayout(16, kAvx512RowStep, n, nt).WorkFloats() floats, 64-byte aligned.
void CorrelateAvx512(const float* x, std::size_t n, const float* t, std::size_t nt, float* dst, float* work);
void CorrelateBy4Avx512(const int16_t* s, std::size_t count, const float* t, std::size_t nt, float* raw, float* dst,
                        float* work);

// Floats of work space a direct kernel needs for n outputs (0: none).
std::size_t DirectWorkFloats(CorrelationKernel kernel, std::size_t n, std::size_t taps);

// n >= 1, 1 <= taps <= kMaxDirectTaps, work as DirectWorkFloats and 64-byte aligned.
void RunDirect(CorrelationKernel kernel, const float* x, std::size_t n, const float* t, std::size_t taps,
               float* dst, float* work);

}  // namespace dsp
