#pragma once
#include "processing/VectorUnit.h"

#include <cstddef>
#include <cstdint>

namespace dsp {

// The scans of the waveform processor around the correlation. They run once or more per waveform
// over all N interpolated samples, so they get the same runtime choice of vector width as the
// correlation. Every unit gives the same values as the plain loop it replaces.

// raw[i] = samples[i] for i < count.
void WidenSamples(const int16_t* samples, std::size_t count, float* raw, VectorUnit unit = VectorUnit::Auto);

// Widening as above, then linear interpolation by 4 into out (4 * count values):
//   out[4i + j] = raw[i] + j * d,  d = (raw[i + 1] - raw[i]) * 0.25f,  j = 0..3, i < count - 1,
// the product and the sum each rounded to f32 (no fused multiply-add), then raw[count - 1] four
// times. count >= 1.
void WidenAndInterpolateBy4(const int16_t* samples, std::size_t count, float* raw, float* out,
                            VectorUnit unit = VectorUnit::Auto);

// The greatest w[i] over from <= i < to with w[i - spacing] < w[i] and w[i + spacing] < w[i]
// and, when mask is given, mask[i], mask[i - spacing] and mask[i + spacing] all non-zero; of
// equal values the lowest i. False when no index qualifies. Reads w and mask over
// [from - spacing, to + spacing); from >= spacing, spacing >= 0.
bool FindGreatestSeparatedPeak(const float* w, const uint8_t* mask, int32_t from, int32_t to, int32_t spacing,
                               int32_t& index, float& value, VectorUnit unit = VectorUnit::Auto);

// How many of c[0], c[1], ... c[count - 1] in a row are <= level (atMost) or >= level (not
// atMost), from the first on.
std::size_t CountLeadingWithin(const float* c, std::size_t count, float level, bool atMost,
                               VectorUnit unit = VectorUnit::Auto);

// A width at a level around a top: a = CountLeadingWithin(left, min(leftCount, widest), level,
// true), then a + CountLeadingWithin(right, min(rightCount, widest - a), level, false). Counting
// stops at widest. widest >= 0.
std::size_t WidthAtLevel(const float* left, std::size_t leftCount, const float* right, std::size_t rightCount,
                         std::size_t widest, float level, VectorUnit unit = VectorUnit::Auto);

// Words of one step bit set over n values.
inline constexpr std::size_t StepWords(std::size_t n) { return (n + 63) / 64; }
// Bit j (word j / 64, bit j % 64) of rise is set when c[j + 1] > c[j], of fall when
// c[j + 1] < c[j], for j < n - 1; every other bit of the StepWords(n) words is clear.
void StepBits(const float* c, std::size_t n, uint64_t* rise, uint64_t* fall, VectorUnit unit = VectorUnit::Auto);
// The first set bit at or after j and at or before last; last + 1 when none. bits must cover
// last + 1 bits. Inline: the five-return walk calls it once per step of the correlation.
inline uint32_t NextSetBit(const uint64_t* bits, uint32_t j, uint32_t last) {
    if (j > last) return last + 1;
    std::size_t word = j / 64;
    uint64_t w = bits[word] & (~uint64_t{0} << (j % 64));
    const std::size_t lastWord = last / 64;
    for (;;) {
        if (w) {
            const uint32_t found = static_cast<uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(w)));
            return found <= last ? found : last + 1;
        }
        if (++word > lastWord) return last + 1;
        w = bits[word];
    }
}

}  // namespace dsp
