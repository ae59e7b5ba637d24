/*
 * Two CPU feature checks, each cached on first use, feed both the availability test and the choice
 * of the widest unit, so the two agree.
 */
#include "processing/VectorUnit.h"

namespace dsp {

namespace {

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

}  // namespace

const char* VectorUnitName(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::Auto: return "auto";
        case VectorUnit::Sse: return "sse";
        case VectorUnit::Avx2: return "avx2";
        case VectorUnit::Avx512: return "avx512";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "?";
}

bool VectorUnitAvailable(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::Avx2: return HasAvx2();
        case VectorUnit::Avx512: return HasAvx512();
        default: return true;
    }
}

VectorUnit BestVectorUnit() {
    // Widest first: a CPU with both would otherwise stop at Avx2.
    if (HasAvx512()) return VectorUnit::Avx512;
    if (HasAvx2()) return VectorUnit::Avx2;
    return VectorUnit::Sse;
}

}  // namespace dsp
