#pragma once
#include <cstdint>

namespace dsp {

// The vector widths the hot loops of the processing are written for, and which of them this CPU
// runs (asked once per process). The scans around the correlation (WaveformScans.h) take a unit;
// the direct correlation kernels (DirectCorrelation.h) are named for theirs.
enum class VectorUnit : uint8_t {
    Auto,    // the widest this CPU runs
    Sse,     // 128-bit, SSE2 only: every x86-64 machine
    Avx2,    // 256-bit
    Avx512,  // 512-bit (AVX-512F)
};

const char* VectorUnitName(VectorUnit unit);
// Avx2 stands for AVX2 with FMA: the 256-bit correlation kernel needs both.
bool VectorUnitAvailable(VectorUnit unit);
VectorUnit BestVectorUnit();

}  // namespace dsp
