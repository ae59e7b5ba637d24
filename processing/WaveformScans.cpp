#include "processing/WaveformScans.h"

#include "processing/Avx512Masks.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace dsp {

namespace {

VectorUnit Resolve(VectorUnit unit) {
    // Asked once per scan, several times per waveform: the answer for Auto is kept.
    static const VectorUnit best = BestVectorUnit();
    if (unit == VectorUnit::Auto || !VectorUnitAvailable(unit)) return best;
    return unit;
}

void WidenScalar(const int16_t* samples, std::size_t from, std::size_t count, float* raw) {
    for (std::size_t i = from; i < count; ++i) raw[i] = static_cast<float>(samples[i]);
}

void WidenSse(const int16_t* samples, std::size_t count, float* raw) {
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        const __m128i sign = _mm_cmpgt_epi16(zero, v);  // SSE2 sign extension
        _mm_storeu_ps(raw + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, sign)));
        _mm_storeu_ps(raw + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, sign)));
    }
    WidenScalar(samples, i, count, raw);
}

__attribute__((target("avx2"))) void WidenAvx2(const int16_t* samples, std::size_t count, float* raw) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        _mm256_storeu_ps(raw + i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)));
    }
    WidenScalar(samples, i, count, raw);
}

// Sample pairs from `from` on, one at a time; then the last sample four times.
void InterpolateBy4Tail(const float* x, std::size_t from, std::size_t count, float* out) {
    for (std::size_t i = from; i + 1 < count; ++i) {
        const float xi = x[i];
        const float d = (x[i + 1] - xi) * 0.25f;
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = xi + static_cast<float>(j) * d;
    }
    for (int j = 0; j < 4; ++j) out[(count - 1) * 4 + j] = x[count - 1];
}

void InterpolateBy4Sse(const float* x, std::size_t count, float* out) {
    // Four sample pairs at a time, laid out with a 4x4 transpose; the same operations as the
    // tail loop (x0 + 0 * d is x0), so the same values.
    const __m128 quarter = _mm_set1_ps(0.25f), two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f);
    std::size_t i = 0;
    for (; i + 4 < count; i += 4) {
        const __m128 x0 = _mm_loadu_ps(x + i);
        const __m128 d = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(x + i + 1), x0), quarter);
        __m128 r0 = x0;
        __m128 r1 = _mm_add_ps(x0, d);
        __m128 r2 = _mm_add_ps(x0, _mm_mul_ps(two, d));
        __m128 r3 = _mm_add_ps(x0, _mm_mul_ps(three, d));
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(out + 4 * i, r0);
        _mm_storeu_ps(out + 4 * i + 4, r1);
        _mm_storeu_ps(out + 4 * i + 8, r2);
        _mm_storeu_ps(out + 4 * i + 12, r3);
    }
    InterpolateBy4Tail(x, i, count, out);
}

// AVX2 without FMA on purpose: a fused x0 + j * d would round once instead of twice and give
// other values than the plain loop.
__attribute__((target("avx2"))) void WidenAndInterpolateBy4Avx2(const int16_t* samples, std::size_t count,
                                                                float* raw, float* out) {
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 steps = _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3);
    const __m256i pair0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i two = _mm256_set1_epi32(2);
    std::size_t i = 0;
    // Eight pairs a time: samples i .. i + 8 must exist.
    for (; i + 9 <= count; i += 8) {
        const __m256 x0 = _mm256_cvtepi32_ps(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i))));
        const __m256 x1 = _mm256_cvtepi32_ps(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + 1))));
        _mm256_storeu_ps(raw + i, x0);
        const __m256 d = _mm256_mul_ps(_mm256_sub_ps(x1, x0), quarter);
        __m256i lane = pair0;
        for (int q = 0; q < 4; ++q) {
            // Outputs 8q .. 8q + 7: samples i + 2q and i + 2q + 1, four steps each.
            const __m256 xs = _mm256_permutevar8x32_ps(x0, lane);
            const __m256 ds = _mm256_permutevar8x32_ps(d, lane);
            _mm256_storeu_ps(out + 4 * i + 8 * q, _mm256_add_ps(xs, _mm256_mul_ps(steps, ds)));
            lane = _mm256_add_epi32(lane, two);
        }
    }
    WidenScalar(samples, i, count, raw);
    // Upper halves cleared before the tail goes to code without VEX encoding: the compiler
    // leaves this out before a tail call, and left dirty they slow every later SSE instruction.
    _mm256_zeroupper();
    InterpolateBy4Tail(raw, i, count, out);
}

inline void TakeBetter(float& best, int32_t& bestIndex, float value, int32_t index) {
    // Lowest index of the greatest value (lanes hold increasing indices).
    if (index < 0) return;
    if (value > best || (value == best && (bestIndex < 0 || index < bestIndex))) {
        best = value;
        bestIndex = index;
    }
}

// The plain loop (the oracle), also the tail of the vector versions.
void SeparatedPeakScalar(const float* w, const uint8_t* mask, int32_t from, int32_t to, int32_t sp,
                         float& best, int32_t& bestIndex) {
    for (int32_t i = from; i < to; ++i) {
        if (mask && !(mask[i] && mask[i - sp] && mask[i + sp])) continue;
        if (w[i - sp] < w[i] && w[i + sp] < w[i]) TakeBetter(best, bestIndex, w[i], i);
    }
}

// Flags of three mask bytes each, as one 32-bit word of four bytes: non-zero where all three are.
inline uint32_t MaskWord4(const uint8_t* mask, int32_t i, int32_t sp) {
    uint32_t m0, m1, m2;
    std::memcpy(&m0, mask + i, 4);
    std::memcpy(&m1, mask + i - sp, 4);
    std::memcpy(&m2, mask + i + sp, 4);
    // Flags are 0 or 1, so a bytewise AND is the lanewise "all three".
    return m0 & m1 & m2;
}

void SeparatedPeakSse(const float* w, const uint8_t* mask, int32_t from, int32_t to, int32_t sp, float& best,
                      int32_t& bestIndex) {
    const __m128 none = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    const __m128i zero = _mm_setzero_si128();
    __m128 bestV = none;
    __m128i bestI = _mm_set1_epi32(-1);
    __m128i index = _mm_setr_epi32(from, from + 1, from + 2, from + 3);
    const __m128i four = _mm_set1_epi32(4);
    int32_t i = from;
    for (; i + 4 <= to; i += 4) {
        const __m128 v = _mm_loadu_ps(w + i);
        __m128 take = _mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(w + i - sp), v), _mm_cmplt_ps(_mm_loadu_ps(w + i + sp), v));
        if (mask) {
            const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(MaskWord4(mask, i, sp)));
            const __m128i flags = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
            take = _mm_and_ps(take, _mm_castsi128_ps(_mm_cmpgt_epi32(flags, zero)));
        }
        // Strictly greater only: a lane keeps the first index of its greatest value.
        const __m128 better = _mm_and_ps(take, _mm_cmpgt_ps(v, bestV));
        bestV = _mm_or_ps(_mm_and_ps(better, v), _mm_andnot_ps(better, bestV));
        const __m128i b = _mm_castps_si128(better);
        bestI = _mm_or_si128(_mm_and_si128(b, index), _mm_andnot_si128(b, bestI));
        index = _mm_add_epi32(index, four);
    }
    alignas(16) float values[4];
    alignas(16) int32_t indices[4];
    _mm_store_ps(values, bestV);
    _mm_store_si128(reinterpret_cast<__m128i*>(indices), bestI);
    for (int l = 0; l < 4; ++l) TakeBetter(best, bestIndex, values[l], indices[l]);
    SeparatedPeakScalar(w, mask, i, to, sp, best, bestIndex);
}

__attribute__((target("avx2"))) void SeparatedPeakAvx2(const float* w, const uint8_t* mask, int32_t from,
                                                       int32_t to, int32_t sp, float& best, int32_t& bestIndex) {
    __m256 bestV = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256i bestI = _mm256_set1_epi32(-1);
    __m256i index = _mm256_add_epi32(_mm256_set1_epi32(from), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i eight = _mm256_set1_epi32(8);
    int32_t i = from;
    for (; i + 8 <= to; i += 8) {
        const __m256 v = _mm256_loadu_ps(w + i);
        __m256 take = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(w + i - sp), v, _CMP_LT_OQ),
                                    _mm256_cmp_ps(_mm256_loadu_ps(w + i + sp), v, _CMP_LT_OQ));
        if (mask) {
            const uint64_t m = static_cast<uint64_t>(MaskWord4(mask, i, sp)) |
                               static_cast<uint64_t>(MaskWord4(mask, i + 4, sp)) << 32;
            const __m256i flags = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(m)));
            take = _mm256_and_ps(take, _mm256_castsi256_ps(_mm256_cmpgt_epi32(flags, _mm256_setzero_si256())));
        }
        const __m256 better = _mm256_and_ps(take, _mm256_cmp_ps(v, bestV, _CMP_GT_OQ));
        bestV = _mm256_blendv_ps(bestV, v, better);
        bestI = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(bestI), _mm256_castsi256_ps(index), better));
        index = _mm256_add_epi32(index, eight);
    }
    alignas(32) float values[8];
    alignas(32) int32_t indices[8];
    _mm256_store_ps(values, bestV);
    _mm256_store_si256(reinterpret_cast<__m256i*>(indices), bestI);
    for (int l = 0; l < 8; ++l) TakeBetter(best, bestIndex, values[l], indices[l]);
    // Upper halves cleared before the tail goes to code without VEX encoding: the compiler
    // leaves this out before a tail call, and left dirty they slow every later SSE instruction.
    _mm256_zeroupper();
    SeparatedPeakScalar(w, mask, i, to, sp, best, bestIndex);
}

__attribute__((target("avx512f"))) void SeparatedPeakAvx512(const float* w, const uint8_t* mask, int32_t from,
                                                            int32_t to, int32_t sp, float& best,
                                                            int32_t& bestIndex) {
    __m512 bestV = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512i bestI = _mm512_set1_epi32(-1);
    __m512i index = _mm512_add_epi32(_mm512_set1_epi32(from),
                                     _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512i sixteen = _mm512_set1_epi32(16);
    int32_t i = from;
    for (; i + 16 <= to; i += 16) {
        const __m512 v = _mm512_loadu_ps(w + i);
        __mmask16 take = _mm512_cmp_ps_mask(_mm512_loadu_ps(w + i - sp), v, _CMP_LT_OQ) &
                         _mm512_cmp_ps_mask(_mm512_loadu_ps(w + i + sp), v, _CMP_LT_OQ);
        if (mask) {
            const __m128i m = _mm_and_si128(
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i - sp))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i + sp)));
            // The zero-masking form: the plain one trips a false "uninitialised" warning of GCC 12.
            const __m512i flags = _mm512_maskz_cvtepu8_epi32(static_cast<__mmask16>(0xFFFF), m);
            take &= _mm512_test_epi32_mask(flags, flags);
        }
        const __mmask16 better = take & _mm512_cmp_ps_mask(v, bestV, _CMP_GT_OQ);
        bestV = _mm512_mask_mov_ps(bestV, better, v);
        bestI = _mm512_mask_mov_epi32(bestI, better, index);
        index = _mm512_add_epi32(index, sixteen);
    }
    alignas(64) float values[16];
    alignas(64) int32_t indices[16];
    _mm512_store_ps(values, bestV);
    _mm512_store_si512(indices, bestI);
    for (int l = 0; l < 16; ++l) TakeBetter(best, bestIndex, values[l], indices[l]);
    // Upper halves cleared before the tail goes to code without VEX encoding: the compiler
    // leaves this out before a tail call, and left dirty they slow every later SSE instruction.
    _mm256_zeroupper();
    SeparatedPeakScalar(w, mask, i, to, sp, best, bestIndex);
}

void StepBitsScalar(const float* c, std::size_t from, std::size_t n, uint64_t* rise, uint64_t* fall) {
    for (std::size_t j = from; j + 1 < n; ++j) {
        const uint64_t bit = uint64_t{1} << (j % 64);
        if (c[j + 1] > c[j]) rise[j / 64] |= bit;
        if (c[j + 1] < c[j]) fall[j / 64] |= bit;
    }
}

// Whole 64-bit words (j .. j + 63 with c[j + 64] readable) from the vector loops; the rest by
// the scalar loop.
void StepBitsSse(const float* c, std::size_t n, uint64_t* rise, uint64_t* fall) {
    std::size_t j = 0;
    for (; j + 65 <= n; j += 64) {
        uint64_t r = 0, f = 0;
        for (int q = 0; q < 64; q += 4) {
            const __m128 here = _mm_loadu_ps(c + j + q);
            const __m128 next = _mm_loadu_ps(c + j + q + 1);
            r |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(next, here))) << q;
            f |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(next, here))) << q;
        }
        rise[j / 64] = r;
        fall[j / 64] = f;
    }
    StepBitsScalar(c, j, n, rise, fall);
}

__attribute__((target("avx2"))) void StepBitsAvx2(const float* c, std::size_t n, uint64_t* rise, uint64_t* fall) {
    std::size_t j = 0;
    for (; j + 65 <= n; j += 64) {
        uint64_t r = 0, f = 0;
        for (int q = 0; q < 64; q += 8) {
            const __m256 here = _mm256_loadu_ps(c + j + q);
            const __m256 next = _mm256_loadu_ps(c + j + q + 1);
            r |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(next, here, _CMP_GT_OQ)))) << q;
            f |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(next, here, _CMP_LT_OQ)))) << q;
        }
        rise[j / 64] = r;
        fall[j / 64] = f;
    }
    // Upper halves cleared before the tail goes to code without VEX encoding: the compiler
    // leaves this out before a tail call, and left dirty they slow every later SSE instruction.
    _mm256_zeroupper();
    StepBitsScalar(c, j, n, rise, fall);
}

// Writes every one of the StepWords(n) words: the last one through masked loads and compares,
// which touch nothing past c[n - 1].
__attribute__((target("avx512f"))) void StepBitsAvx512(const float* c, std::size_t n, uint64_t* rise,
                                                       uint64_t* fall) {
    std::size_t j = 0;
    for (; j + 65 <= n; j += 64) {
        // Each value is loaded once: the shifted neighbours come from the next vector by a lane
        // shift (the last one from one unaligned load, so nothing past c[j + 64] is read).
        __m512 v[5];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) v[q] = _mm512_loadu_ps(c + j + 16 * q);
        v[4] = _mm512_loadu_ps(c + j + 49);
        uint64_t r = 0, f = 0;
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const __m512 here = v[q];
            const __m512 next = q < 3 ? _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(
                                            kAll16, _mm512_castps_si512(v[q + 1]), _mm512_castps_si512(here), 1))
                                      : v[4];
            r |= static_cast<uint64_t>(_mm512_cmp_ps_mask(next, here, _CMP_GT_OQ)) << (16 * q);
            f |= static_cast<uint64_t>(_mm512_cmp_ps_mask(next, here, _CMP_LT_OQ)) << (16 * q);
        }
        rise[j / 64] = r;
        fall[j / 64] = f;
    }
    for (; j < n; j += 64) {
        uint64_t r = 0, f = 0;
        for (std::size_t q = 0; q < 64 && j + q + 1 < n; q += 16) {
            const std::size_t count = std::min<std::size_t>(16, n - 1 - (j + q));  // pairs with c[i + 1]
            const __mmask16 live = static_cast<__mmask16>((1u << count) - 1u);
            const __m512 here = _mm512_maskz_loadu_ps(live, c + j + q);
            const __m512 next = _mm512_maskz_loadu_ps(live, c + j + q + 1);
            r |= static_cast<uint64_t>(_mm512_mask_cmp_ps_mask(live, next, here, _CMP_GT_OQ)) << q;
            f |= static_cast<uint64_t>(_mm512_mask_cmp_ps_mask(live, next, here, _CMP_LT_OQ)) << q;
        }
        rise[j / 64] = r;
        fall[j / 64] = f;
    }
}

template <bool AtMost>
std::size_t LeadingScalar(const float* c, std::size_t i, std::size_t count, float level) {
    for (; i < count; ++i)
        if (!(AtMost ? c[i] <= level : c[i] >= level)) return i;
    return count;
}

template <bool AtMost>
std::size_t LeadingSse(const float* c, std::size_t count, float level) {
    const __m128 l = _mm_set1_ps(level);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(c + i);
        const int ok = _mm_movemask_ps(AtMost ? _mm_cmple_ps(v, l) : _mm_cmpge_ps(v, l));
        if (ok != 0xF) return i + static_cast<std::size_t>(__builtin_ctz(~static_cast<unsigned>(ok)));
    }
    return LeadingScalar<AtMost>(c, i, count, level);
}

template <bool AtMost>
__attribute__((target("avx2"))) std::size_t LeadingAvx2(const float* c, std::size_t count, float level) {
    const __m256 l = _mm256_set1_ps(level);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(c + i);
        const int ok = _mm256_movemask_ps(_mm256_cmp_ps(v, l, AtMost ? _CMP_LE_OQ : _CMP_GE_OQ));
        if (ok != 0xFF) return i + static_cast<std::size_t>(__builtin_ctz(~static_cast<unsigned>(ok)));
    }
    return LeadingScalar<AtMost>(c, i, count, level);
}

template <bool AtMost>
__attribute__((target("avx512f"))) std::size_t LeadingAvx512(const float* c, std::size_t count, float level) {
    const __m512 l = _mm512_set1_ps(level);
    for (std::size_t i = 0; i < count; i += 16) {
        // Masked loads for the last stretch: nothing past c[count - 1] is touched.
        const std::size_t left = count - i;
        const __mmask16 live = left >= 16 ? static_cast<__mmask16>(0xFFFF)
                                          : static_cast<__mmask16>((1u << left) - 1u);
        const __m512 v = _mm512_maskz_loadu_ps(live, c + i);
        const __mmask16 ok = _mm512_mask_cmp_ps_mask(live, v, l, AtMost ? _CMP_LE_OQ : _CMP_GE_OQ);
        if (ok != live)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(static_cast<__mmask16>(~ok & live))));
    }
    return count;
}

// Both counts of a width in one call (the five-return walk asks for one per candidate).
__attribute__((target("avx512f"))) std::size_t WidthAtLevelAvx512(const float* left, std::size_t leftCount,
                                                                  const float* right, std::size_t rightCount,
                                                                  std::size_t widest, float level) {
    const std::size_t a = LeadingAvx512<true>(left, std::min(leftCount, widest), level);
    return a + LeadingAvx512<false>(right, std::min(rightCount, widest - a), level);
}

}  // namespace

std::size_t WidthAtLevel(const float* left, std::size_t leftCount, const float* right, std::size_t rightCount,
                         std::size_t widest, float level, VectorUnit unit) {
    if (Resolve(unit) == VectorUnit::Avx512) return WidthAtLevelAvx512(left, leftCount, right, rightCount, widest, level);
    const std::size_t a = CountLeadingWithin(left, std::min(leftCount, widest), level, true, unit);
    return a + CountLeadingWithin(right, std::min(rightCount, widest - a), level, false, unit);
}

std::size_t CountLeadingWithin(const float* c, std::size_t count, float level, bool atMost, VectorUnit unit) {
    switch (Resolve(unit)) {
        case VectorUnit::Avx512:
            return atMost ? LeadingAvx512<true>(c, count, level) : LeadingAvx512<false>(c, count, level);
        case VectorUnit::Avx2:
            return atMost ? LeadingAvx2<true>(c, count, level) : LeadingAvx2<false>(c, count, level);
        default: return atMost ? LeadingSse<true>(c, count, level) : LeadingSse<false>(c, count, level);
    }
}

void WidenSamples(const int16_t* samples, std::size_t count, float* raw, VectorUnit unit) {
    if (Resolve(unit) == VectorUnit::Sse)
        WidenSse(samples, count, raw);
    else
        WidenAvx2(samples, count, raw);
}

void WidenAndInterpolateBy4(const int16_t* samples, std::size_t count, float* raw, float* out, VectorUnit unit) {
    if (count == 0) return;
    // The 512-bit unit gains nothing here over 256 bits (the work is the permutes and stores).
    if (Resolve(unit) == VectorUnit::Sse) {
        WidenSse(samples, count, raw);
        InterpolateBy4Sse(raw, count, out);
    } else {
        WidenAndInterpolateBy4Avx2(samples, count, raw, out);
    }
}

bool FindGreatestSeparatedPeak(const float* w, const uint8_t* mask, int32_t from, int32_t to, int32_t spacing,
                               int32_t& index, float& value, VectorUnit unit) {
    if (to <= from || spacing < 0) return false;
    float best = -std::numeric_limits<float>::infinity();
    int32_t bestIndex = -1;
    switch (Resolve(unit)) {
        case VectorUnit::Avx512: SeparatedPeakAvx512(w, mask, from, to, spacing, best, bestIndex); break;
        case VectorUnit::Avx2: SeparatedPeakAvx2(w, mask, from, to, spacing, best, bestIndex); break;
        default: SeparatedPeakSse(w, mask, from, to, spacing, best, bestIndex); break;
    }
    if (bestIndex < 0) return false;
    index = bestIndex;
    value = best;
    return true;
}

void StepBits(const float* c, std::size_t n, uint64_t* rise, uint64_t* fall, VectorUnit unit) {
    const VectorUnit resolved = Resolve(unit);
    if (resolved == VectorUnit::Avx512) {
        StepBitsAvx512(c, n, rise, fall);
        return;
    }
    // The narrower units leave the bits of their scalar tail to be set one by one.
    const std::size_t words = StepWords(n);
    std::memset(rise, 0, words * sizeof(uint64_t));
    std::memset(fall, 0, words * sizeof(uint64_t));
    if (resolved == VectorUnit::Avx2)
        StepBitsAvx2(c, n, rise, fall);
    else
        StepBitsSse(c, n, rise, fall);
}

}  // namespace dsp
