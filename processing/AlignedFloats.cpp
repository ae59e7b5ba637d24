/*
 * Allocates zeroed, aligned float memory and frees it.
 */
#include "processing/AlignedFloats.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dsp {

void AlignedFloats::Free::operator()(float* p) const { std::free(p); }

bool AlignedFloats::Allocate(std::size_t count) {
    Release();
    if (count == 0 || count > (SIZE_MAX - kAlignment) / sizeof(float)) return false;
    // aligned_alloc wants a multiple of the alignment: 20 floats are 80 bytes, rounded up to 128.
    // The limit above keeps this sum from overflowing.
    const std::size_t bytes = (count * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, bytes);
    if (!p) return false;
    std::memset(p, 0, bytes);
    data_.reset(static_cast<float*>(p));
    size_ = count;
    return true;
}

void AlignedFloats::Release() {
    data_.reset();
    size_ = 0;
}

}  // namespace dsp
