#include "processing/Avx512Masks.h"
#include "processing/DirectKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// The 512-bit direct kernel (AVX-512F), reached through runtime dispatch: the lane-segment
// layout of DirectKernels.h with sixteen lanes, and its form that interpolates a waveform by 4
// straight into the rows.

namespace dsp {

namespace {

// 16 x 16 transpose in registers: four rounds of two-source shuffles.
__attribute__((target("avx512f"), always_inline)) inline void Transpose16(__m512 r[16]) {
    __m512 t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(kAll16, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(kAll16, r[i], r[i + 1]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 4) {
        const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
        const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
        r[i] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, a, c));
        r[i + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, a, c));
        r[i + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAll8, b, d));
        r[i + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAll8, b, d));
    }
    // Both loops unrolled: a loop left over the arrays would keep them in memory.
#pragma GCC unroll 16
    for (int h = 0; h < 16; h += 8)
#pragma GCC unroll 16
        for (int i = 0; i < 4; ++i) {
            t[h + i] = _mm512_maskz_shuffle_f32x4(kAll16, r[h + i], r[h + i + 4], 0x88);
            t[h + i + 4] = _mm512_maskz_shuffle_f32x4(kAll16, r[h + i], r[h + i + 4], 0xDD);
        }
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
        r[i] = _mm512_maskz_shuffle_f32x4(kAll16, t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_maskz_shuffle_f32x4(kAll16, t[i], t[i + 8], 0xDD);
    }
}

// Up to 16 values from x[from], zeros past x[n - 1] (masked loads touch nothing outside).
__attribute__((target("avx512f"), always_inline)) inline __m512 LoadClipped16(const float* x, std::size_t n,
                                                                             std::size_t from) {
    if (from + 16 <= n) return _mm512_loadu_ps(x + from);
    if (from >= n) return _mm512_setzero_ps();
    return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (n - from)) - 1u), x + from);
}

template <std::size_t R, std::size_t J>
__attribute__((target("avx512f"), always_inline)) inline void RowsAvx512(const float* in, const float* t,
                                                                         std::size_t nt, float* out) {
    __m512 acc[R];
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    std::size_t j0 = 0;
    for (; j0 + J <= nt; j0 += J) {
        __m512 tap[J];
#pragma GCC unroll 32
        for (std::size_t q = 0; q < J; ++q) tap[q] = _mm512_set1_ps(t[j0 + q]);
        const float* base = in + j0 * 16;
        // Row s of this stretch serves output row r with tap j0 + s - r: for each output row
        // the taps still come in ascending order.
#pragma GCC unroll 64
        for (std::size_t s = 0; s < R + J - 1; ++s) {
            const __m512 row = _mm512_load_ps(base + s * 16);
#pragma GCC unroll 32
            for (std::size_t q = 0; q < J; ++q)
                if (s >= q && s - q < R) acc[s - q] = _mm512_fmadd_ps(tap[q], row, acc[s - q]);
        }
    }
    for (; j0 < nt; ++j0) {
        const __m512 tap = _mm512_set1_ps(t[j0]);
#pragma GCC unroll 32
        for (std::size_t r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(tap, _mm512_load_ps(in + (j0 + r) * 16), acc[r]);
    }
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r) _mm512_store_ps(out + r * 16, acc[r]);
}

// The three passes are separate functions so each gets the whole register file: the transposes
// need 32 vectors live, the blocked rows 21.
__attribute__((target("avx512f"), noinline)) void SegmentsToRowsAvx512(const float* x, std::size_t n,
                                                                       const LaneLayout& layout, float* in) {
    // The sizes in locals: the stores below could alias `layout` as far as the compiler knows.
    const std::size_t L = layout.segment;
    const std::size_t inRows = layout.inRows;
    const std::size_t transposed = std::min(inRows, RoundUp(L, 16));
    std::size_t r0 = 0;
    // Blocks whose sixteen loads all lie inside the signal (the last lane's is the highest)
    // take plain loads; only the last one or two need clipping.
    for (; r0 < transposed && 15 * L + r0 + 16 <= n; r0 += 16) {
        __m512 v[16];
        // One pointer stepped lane by lane (see RowsToSegmentsAvx512).
        std::size_t step = L;
        __asm__("" : "+r"(step));
        const float* p = x + r0;
#pragma GCC unroll 16
        for (std::size_t l = 0; l < 16; ++l, p += step) v[l] = _mm512_loadu_ps(p);
        Transpose16(v);
#pragma GCC unroll 16
        for (std::size_t q = 0; q < 16; ++q) _mm512_store_ps(in + (r0 + q) * 16, v[q]);
    }
    for (; r0 < transposed; r0 += 16) {
        __m512 v[16];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < 16; ++l) v[l] = LoadClipped16(x, n, l * L + r0);
        Transpose16(v);
#pragma GCC unroll 16
        for (std::size_t q = 0; q < 16; ++q) _mm512_store_ps(in + (r0 + q) * 16, v[q]);
    }
    // Past its own L samples a lane runs on into the next segment: row r is row r - L moved
    // down one lane, and the last lane is past the signal (16 L >= n), so zero.
    const __m512i zero = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (std::size_t r = transposed; r < inRows; ++r) {
        const __m512i below = _mm512_load_si512(in + (r - L) * 16);
        _mm512_store_si512(in + r * 16, _mm512_maskz_alignr_epi32(kAll16, zero, below, 1));
    }
}

// rows is a multiple of kAvx512RowStep. A remainder of 8 rows is one block of 8; one of 4 turns
// the last block of 12 into two of 8 (4 sums alone would wait on the FMA latency, 8 keep both
// FMA pipes busy). A lone 4 (L = 4) takes a block of 4.
__attribute__((target("avx512f"), noinline)) void BlockedRowsAvx512(const float* in, const float* t, std::size_t nt,
                                                                    std::size_t rows, float* out) {
    std::size_t twelves = rows / kAvx512Rows;
    std::size_t eights = 0;
    switch (rows % kAvx512Rows) {
        case 8: eights = 1; break;
        case 4:
            if (twelves > 0) {
                --twelves;
                eights = 2;
            }
            break;
        default: break;
    }
    std::size_t i = 0;
    for (std::size_t b = 0; b < twelves; ++b, i += kAvx512Rows)
        RowsAvx512<kAvx512Rows, kAvx512Taps>(in + i * 16, t, nt, out + i * 16);
    for (std::size_t b = 0; b < eights; ++b, i += 8) RowsAvx512<8, kAvx512Taps>(in + i * 16, t, nt, out + i * 16);
    if (i < rows) RowsAvx512<4, kAvx512Taps>(in + i * 16, t, nt, out + i * 16);
}

__attribute__((target("avx512f"), noinline)) void RowsToSegmentsAvx512(const float* out, const LaneLayout& layout,
                                                                       std::size_t n, float* dst) {
    const std::size_t L = layout.segment;
    for (std::size_t i0 = 0; i0 < L; i0 += 16) {
        __m512 v[16];
#pragma GCC unroll 16
        for (std::size_t q = 0; q < 16; ++q) v[q] = _mm512_load_ps(out + (i0 + q) * 16);
        Transpose16(v);
        if (i0 + 16 <= L && 15 * L + i0 + 16 <= n) {
            // Sixteen whole stores (the last lane's ends highest).
            // One pointer stepped lane by lane: sixteen pointers of their own would not fit the
            // integer registers and go to the stack. The empty asm hides that the step is the
            // same in every block, so the compiler does not turn it back into sixteen.
            std::size_t step = L;
            __asm__("" : "+r"(step));
            float* p = dst + i0;
#pragma GCC unroll 16
            for (std::size_t l = 0; l < 16; ++l, p += step) _mm512_storeu_ps(p, v[l]);
            continue;
        }
        // Unrolled with a mask per lane (none past the signal), so v stays in registers.
#pragma GCC unroll 16
        for (std::size_t l = 0; l < 16; ++l) {
            const std::size_t start = l * L + i0;
            const std::size_t count = start >= n ? 0 : std::min({std::size_t{16}, L - i0, n - start});
            if (count != 0)
                _mm512_mask_storeu_ps(dst + start, static_cast<__mmask16>((1u << count) - 1u), v[l]);
        }
    }
}

}  // namespace

void CorrelateAvx512(const float* x, std::size_t n, const float* t, std::size_t nt, float* dst, float* work) {
    const LaneLayout layout = MakeLayout(16, kAvx512RowStep, n, nt);
    float* in = work;
    float* out = work + layout.inRows * 16;
    SegmentsToRowsAvx512(x, n, layout, in);
    BlockedRowsAvx512(in, t, nt, layout.rows, out);
    RowsToSegmentsAvx512(out, layout, n, dst);
}

namespace {

// Sixteen samples from s[from] widened to floats, zeros at and past s[count - 1].
__attribute__((target("avx512f"), always_inline)) inline __m512 LoadSamples16(const int16_t* s, std::size_t count,
                                                                             std::size_t from) {
    if (from + 16 <= count)
        return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepi16_epi32(kAll16, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + from))));
    if (from >= count) return _mm512_setzero_ps();
    alignas(32) int16_t part[16] = {};
    std::memcpy(part, s + from, (count - from) * sizeof(int16_t));
    return _mm512_maskz_cvtepi32_ps(kAll16, _mm512_maskz_cvtepi16_epi32(kAll16, _mm256_load_si256(reinterpret_cast<const __m256i*>(part))));
}

// The rows of the interpolation by 4 of count samples (n = 4 count), made from the samples
// themselves. With L a multiple of 4, lane l of row 4q + j is x[4 (l L/4 + q) + j] = s_i + j d_i,
// i = l L/4 + q: the samples are transposed once into sample rows (in `scratch`), and each
// sample row with the next gives four rows, with the operations of WidenAndInterpolateBy4
// (d = (s_{i+1} - s_i) * 0.25f; s_i + j * d, each rounded to f32), d = 0 for the last sample
// (repeated four times) and past it (zeros). The widened samples also go to raw[0 .. count).
// scratch holds outRows >= RoundUp(L, 16) rows.
__attribute__((target("avx512f"), noinline)) void SamplesBy4ToRowsAvx512(const int16_t* s, std::size_t count,
                                                                         const LaneLayout& layout, float* raw,
                                                                         float* scratch, float* in) {
    const std::size_t L = layout.segment;
    const std::size_t Lr = L / 4;  // samples per lane segment; 16 Lr >= count
    for (std::size_t q0 = 0; q0 < Lr; q0 += 16) {
        __m512 v[16];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < 16; ++l) {
            const std::size_t from = l * Lr + q0;
            v[l] = LoadSamples16(s, count, from);
            if (from < count) {
                const std::size_t kept = std::min<std::size_t>(16, count - from);
                _mm512_mask_storeu_ps(raw + from, static_cast<__mmask16>((1u << kept) - 1u), v[l]);
            }
        }
        Transpose16(v);
        // All sixteen rows, also past Lr (the scratch holds L >= RoundUp(Lr, 16) rows): whole
        // stores instead of a copy of a variable count; row Lr is set right after.
#pragma GCC unroll 16
        for (std::size_t q = 0; q < 16; ++q) _mm512_store_ps(scratch + (q0 + q) * 16, v[q]);
    }
    // Sample row Lr is the next segment's first: row 0 moved down one lane (zero past the end).
    const __m512i zeroInts = _mm512_setzero_si512();
    _mm512_store_si512(scratch + Lr * 16, _mm512_maskz_alignr_epi32(kAll16, zeroInts, _mm512_load_si512(scratch), 1));

    const __m512 quarter = _mm512_set1_ps(0.25f);
    const __m512 two = _mm512_set1_ps(2.0f), three = _mm512_set1_ps(3.0f);
    // Sample index of each lane's row q, and the last index with a step.
    __m512i index = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm512_set1_epi32(static_cast<int>(Lr)));
    const __m512i lastStep = _mm512_set1_epi32(static_cast<int>(count) - 1);
    const __m512i oneInt = _mm512_set1_epi32(1);
    for (std::size_t q = 0; q < Lr; ++q) {
        const __m512 x0 = _mm512_load_ps(scratch + q * 16);
        const __m512 x1 = _mm512_load_ps(scratch + (q + 1) * 16);
        const __mmask16 live = _mm512_cmplt_epi32_mask(index, lastStep);
        const __m512 d = _mm512_maskz_mul_ps(live, _mm512_sub_ps(x1, x0), quarter);
        float* row = in + 4 * q * 16;
        // s_i + 0 d is s_i and 1 d is d, exactly (s_i is never -0: a widened integer, or +0 past
        // the end; d is finite).
        _mm512_store_ps(row, x0);
        _mm512_store_ps(row + 16, _mm512_add_ps(x0, d));
        _mm512_store_ps(row + 32, _mm512_add_ps(x0, _mm512_mul_ps(two, d)));
        _mm512_store_ps(row + 48, _mm512_add_ps(x0, _mm512_mul_ps(three, d)));
        index = _mm512_add_epi32(index, oneInt);
    }
    // Rows past L: row r - L moved down one lane, the last lane past the signal (see above).
    for (std::size_t r = L; r < layout.inRows; ++r) {
        const __m512i below = _mm512_load_si512(in + (r - L) * 16);
        _mm512_store_si512(in + r * 16, _mm512_maskz_alignr_epi32(kAll16, zeroInts, below, 1));
    }
}

}  // namespace

void CorrelateBy4Avx512(const int16_t* s, std::size_t count, const float* t, std::size_t nt, float* raw, float* dst,
                        float* work) {
    const std::size_t n = 4 * count;
    const LaneLayout layout = MakeLayout(16, kAvx512RowStep, n, nt);
    float* in = work;
    float* out = work + layout.inRows * 16;
    // The output rows are written only after the sample rows are used up.
    SamplesBy4ToRowsAvx512(s, count, layout, raw, out, in);
    BlockedRowsAvx512(in, t, nt, layout.rows, out);
    RowsToSegmentsAvx512(out, layout, n, dst);
}

}  // namespace dsp
