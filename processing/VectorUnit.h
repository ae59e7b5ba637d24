#pragma once
#include <cstdint>

namespace dsp {

// Vector widths of the scans around the correlation (below).
enum class VectorUnit : uint8_t {
    Auto,    // the widest this CPU runs
    Sse,     // 128-bit, SSE2 only: every x86-64 machine
    Avx2,    // 256-bit
    Avx512,  // 512-bit (AVX-512F)
};

const char* VectorUnitName(VectorUnit unit);
bool VectorUnitAvailable(VectorUnit unit);
VectorUnit BestVectorUnit();

// What this CPU runs, asked once.
bool HasAvx2();
bool HasAvx512();

}  // namespace dsp
