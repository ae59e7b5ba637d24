#include "processing/SignalOps.h"

#include "platform/Clock.h"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace dsp {

namespace {

constexpr std::size_t kAlignment = 64;

// FFTW's planner and plan destruction share global state; only execution is thread-safe.
std::mutex& FftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// ---------------------------------------------------------------------------------------------
// Direct kernels. Every one computes each output as the same chain of single-precision fused
// multiply-adds in template order, rounded once per step:
//   acc = 0;  acc = fma(t[j], x[m + j], acc) for j = 0, 1, ... taps - 1;  dst[m] = acc
// The vector width and the blocking only decide which outputs are computed side by side, never
// the order of one output's sum, so every kernel gives the same bits on every CPU.

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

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

LaneLayout MakeLayout(std::size_t lanes, std::size_t rowStep, std::size_t n, std::size_t taps) {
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

// ---- 512-bit ----

// The all-lanes zero-masking forms of the shuffles: the plain ones trip a false "uninitialised"
// warning of GCC 12 (their merge source is an undefined vector); the code is the same.
constexpr __mmask16 kAll16 = 0xFFFF;
constexpr __mmask8 kAll8 = 0xFF;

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

void CorrelateAvx512(const float* x, std::size_t n, const float* t, std::size_t nt, float* dst, float* work) {
    const LaneLayout layout = MakeLayout(16, kAvx512RowStep, n, nt);
    float* in = work;
    float* out = work + layout.inRows * 16;
    SegmentsToRowsAvx512(x, n, layout, in);
    BlockedRowsAvx512(in, t, nt, layout.rows, out);
    RowsToSegmentsAvx512(out, layout, n, dst);
}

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

// ---- 256-bit ----

__attribute__((target("avx2,fma"), always_inline)) inline void Transpose8(__m256 r[8]) {
    __m256 t[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 s[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i += 4) {
        s[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        s[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        s[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        s[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x20);
        r[i + 4] = _mm256_permute2f128_ps(s[i], s[i + 4], 0x31);
    }
}

// Lane masks for the masked loads and stores of the last partial vector: the first `count`
// lanes set.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i FirstLanes8(std::size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 LoadClipped8(const float* x, std::size_t n,
                                                                             std::size_t from) {
    if (from + 8 <= n) return _mm256_loadu_ps(x + from);
    if (from >= n) return _mm256_setzero_ps();
    return _mm256_maskload_ps(x + from, FirstLanes8(n - from));
}

template <std::size_t R, std::size_t J>
__attribute__((target("avx2,fma"), always_inline)) inline void RowsAvx2(const float* in, const float* t,
                                                                        std::size_t nt, float* out) {
    __m256 acc[R];
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    std::size_t j0 = 0;
    for (; j0 + J <= nt; j0 += J) {
        __m256 tap[J];
#pragma GCC unroll 32
        for (std::size_t q = 0; q < J; ++q) tap[q] = _mm256_broadcast_ss(t + j0 + q);
        const float* base = in + j0 * 8;
#pragma GCC unroll 64
        for (std::size_t s = 0; s < R + J - 1; ++s) {
            const __m256 row = _mm256_load_ps(base + s * 8);
#pragma GCC unroll 32
            for (std::size_t q = 0; q < J; ++q)
                if (s >= q && s - q < R) acc[s - q] = _mm256_fmadd_ps(tap[q], row, acc[s - q]);
        }
    }
    for (; j0 < nt; ++j0) {
        const __m256 tap = _mm256_broadcast_ss(t + j0);
#pragma GCC unroll 32
        for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(tap, _mm256_load_ps(in + (j0 + r) * 8), acc[r]);
    }
#pragma GCC unroll 32
    for (std::size_t r = 0; r < R; ++r) _mm256_store_ps(out + r * 8, acc[r]);
}

__attribute__((target("avx2,fma"))) void CorrelateAvx2(const float* x, std::size_t n, const float* t,
                                                       std::size_t nt, float* dst, float* work) {
    const LaneLayout layout = MakeLayout(8, kAvx2Rows, n, nt);
    const std::size_t L = layout.segment;
    float* in = work;
    float* out = work + layout.inRows * 8;
    const std::size_t transposed = std::min(layout.inRows, RoundUp(L, 8));
    // As on the 512-bit unit: whole blocks with plain loads and every loop over v unrolled, so
    // v stays in registers; the step hidden from the compiler keeps one pointer, not eight.
    std::size_t step = L;
    __asm__("" : "+r"(step));
    std::size_t r0 = 0;
    for (; r0 < transposed && 7 * L + r0 + 8 <= n; r0 += 8) {
        __m256 v[8];
        const float* p = x + r0;
#pragma GCC unroll 8
        for (std::size_t l = 0; l < 8; ++l, p += step) v[l] = _mm256_loadu_ps(p);
        Transpose8(v);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < 8; ++q) _mm256_store_ps(in + (r0 + q) * 8, v[q]);
    }
    for (; r0 < transposed; r0 += 8) {
        __m256 v[8];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < 8; ++l) v[l] = LoadClipped8(x, n, l * L + r0);
        Transpose8(v);
#pragma GCC unroll 8
        for (std::size_t q = 0; q < 8; ++q) _mm256_store_ps(in + (r0 + q) * 8, v[q]);
    }
    // Rows past L: row r - L moved down one lane, the last lane past the signal (see AVX-512).
    const __m256i down = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
    for (std::size_t r = transposed; r < layout.inRows; ++r) {
        const __m256 moved = _mm256_permutevar8x32_ps(_mm256_load_ps(in + (r - L) * 8), down);
        _mm256_store_ps(in + r * 8, _mm256_blend_ps(moved, _mm256_setzero_ps(), 0x80));
    }
    for (std::size_t i = 0; i < layout.rows; i += kAvx2Rows)
        RowsAvx2<kAvx2Rows, kAvx2Taps>(in + i * 8, t, nt, out + i * 8);
    for (std::size_t i0 = 0; i0 < L; i0 += 8) {
        __m256 v[8];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < 8; ++q) v[q] = _mm256_load_ps(out + (i0 + q) * 8);
        Transpose8(v);
        if (i0 + 8 <= L && 7 * L + i0 + 8 <= n) {
            float* p = dst + i0;
#pragma GCC unroll 8
            for (std::size_t l = 0; l < 8; ++l, p += step) _mm256_storeu_ps(p, v[l]);
            continue;
        }
#pragma GCC unroll 8
        for (std::size_t l = 0; l < 8; ++l) {
            const std::size_t start = l * L + i0;
            const std::size_t count = start >= n ? 0 : std::min({std::size_t{8}, L - i0, n - start});
            if (count == 8)
                _mm256_storeu_ps(dst + start, v[l]);
            else if (count != 0)
                _mm256_maskstore_ps(dst + start, FirstLanes8(count), v[l]);
        }
    }
}

// ---- 128-bit, without FMA ----
// x86-64-v2 has no fused multiply-add, so the SSE kernel rounds each step exactly as one would:
// in double precision the product t * x of two floats is exact, the sum with the f32 accumulator
// is rounded to odd (TwoSum gives the exact error, which decides the last bit), and rounding
// that to f32 gives the correctly rounded fused result (53 >= 24 + 2 bits). Slower than a
// mul-add, but the same bits as every FMA unit.

// The exact step for two outputs: s = acc + p rounded to double, p = t * x exact. TwoSum gives
// the rounding error e; where it is not zero (and s finite), s moves to the neighbour on e's
// side if its last bit is even: round to odd, which then rounds to f32 as the exact sum would.
inline __m128d ExactStepSse(__m128d acc, __m128d p, __m128d s) {
    const __m128d b = _mm_sub_pd(s, acc);
    const __m128d e = _mm_add_pd(_mm_sub_pd(acc, _mm_sub_pd(s, b)), _mm_sub_pd(p, b));
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
    const __m128d inexact = _mm_and_pd(_mm_cmpneq_pd(e, _mm_setzero_pd()),
                                       _mm_cmplt_pd(magnitude, _mm_set1_pd(std::numeric_limits<double>::infinity())));
    const __m128i bits = _mm_castpd_si128(s);
    const __m128i step = _mm_and_si128(_mm_andnot_si128(bits, _mm_set1_epi64x(1)), _mm_castpd_si128(inexact));
    // All ones where e points towards zero from s (opposite signs): the step is then -1.
    const __m128i towardZero =
        _mm_srai_epi32(_mm_shuffle_epi32(_mm_castpd_si128(_mm_xor_pd(e, s)), _MM_SHUFFLE(3, 3, 1, 1)), 31);
    const __m128i delta = _mm_sub_epi64(_mm_xor_si128(step, towardZero), towardZero);
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_castsi128_pd(_mm_add_epi64(bits, delta))));
}

// One fused step for two outputs: acc (f32 values held as doubles) + t * x, rounded once to
// f32. Rounding the double sum to f32 is already that, unless the double sum lies exactly
// halfway between two floats (the low 29 bits of its mantissa 1 then zeros: the double's own
// rounding may have made the tie) or below the normal floats, whose halfway points lie
// elsewhere. Both are rare; they take the exact step.
inline __m128d FusedStepSse(__m128d acc, __m128d t, __m128d x) {
    const __m128d p = _mm_mul_pd(t, x);
    const __m128d s = _mm_add_pd(acc, p);
    const __m128i low = _mm_and_si128(_mm_castpd_si128(s), _mm_set1_epi64x(0x1FFFFFFF));
    // Compared as 32-bit halves: the low half of each lane decides (the high halves are 0 == 0).
    const int halfway = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, _mm_set1_epi64x(0x10000000)))) & 0x5;
    const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
    const int tiny = _mm_movemask_pd(_mm_and_pd(
        _mm_cmplt_pd(magnitude, _mm_set1_pd(static_cast<double>(std::numeric_limits<float>::min()))),
        _mm_cmpneq_pd(s, _mm_setzero_pd())));
    if (__builtin_expect((halfway | tiny) != 0, 0)) return ExactStepSse(acc, p, s);
    return _mm_cvtps_pd(_mm_cvtpd_ps(s));
}

// Two floats from any address, widened.
inline __m128d LoadTwo(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Sixteen outputs from x (which must hold 16 + taps - 1 readable values): eight chains of
// fused steps in flight hide the latency of each step's add and two conversions.
inline void BlockSse(const float* x, const float* t, std::size_t nt, float* out) {
    __m128d a[8];
    for (auto& v : a) v = _mm_setzero_pd();
    for (std::size_t j = 0; j < nt; ++j) {
        const __m128d tj = _mm_set1_pd(static_cast<double>(t[j]));
        const float* p = x + j;
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) a[q] = FusedStepSse(a[q], tj, LoadTwo(p + 2 * q));
    }
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) _mm_storeu_ps(out + 2 * q, _mm_movelh_ps(_mm_cvtpd_ps(a[q]), _mm_cvtpd_ps(a[q + 1])));
}

// Whole blocks straight from the signal, the last partial stretch from a zero-padded copy on
// the stack, so the kernel never reads past the signal.
void CorrelateSse(const float* x, std::size_t n, const float* t, std::size_t nt, float* dst) {
    constexpr std::size_t Block = 16;
    std::size_t m = 0;
    if (n + 1 >= Block + nt) {
        const std::size_t last = n + 1 - Block - nt;  // last start whose reads stay inside x
        for (; m <= last; m += Block) BlockSse(x + m, t, nt, dst + m);
    }
    const std::size_t rest = n - m;  // at most Block + nt - 2
    if (rest == 0) return;
    const std::size_t blocks = (rest + Block - 1) / Block;
    alignas(kAlignment) float in[2 * Block + 2 * kMaxDirectTaps];
    alignas(kAlignment) float out[2 * Block + kMaxDirectTaps];
    const std::size_t inCount = blocks * Block + nt - 1;
    std::memcpy(in, x + m, rest * sizeof(float));
    std::memset(in + rest, 0, (inCount - rest) * sizeof(float));
    for (std::size_t b = 0; b < blocks; ++b) BlockSse(in + b * Block, t, nt, out + b * Block);
    std::memcpy(dst + m, out, rest * sizeof(float));
}

// Floats of work space a direct kernel needs for n outputs (0: none).
std::size_t DirectWorkFloats(CorrelationKernel kernel, std::size_t n, std::size_t taps) {
    switch (kernel) {
        case CorrelationKernel::Avx2: return MakeLayout(8, kAvx2Rows, n, taps).WorkFloats();
        case CorrelationKernel::Avx512: return MakeLayout(16, kAvx512RowStep, n, taps).WorkFloats();
        default: return 0;
    }
}

// n >= 1, 1 <= taps <= kMaxDirectTaps, work as DirectWorkFloats and 64-byte aligned.
void RunDirect(CorrelationKernel kernel, const float* x, std::size_t n, const float* t, std::size_t taps,
               float* dst, float* work) {
    switch (kernel) {
        case CorrelationKernel::Avx512: CorrelateAvx512(x, n, t, taps, dst, work); break;
        case CorrelationKernel::Avx2: CorrelateAvx2(x, n, t, taps, dst, work); break;
        default: CorrelateSse(x, n, t, taps, dst); break;
    }
}

// Smallest 2^a 3^b 5^c >= n: FFTW's fastest sizes.
std::size_t FftFriendlySize(std::size_t n) {
    std::size_t best = 1;
    while (best < n) best *= 2;
    for (std::size_t p5 = 1; p5 < best; p5 *= 5)
        for (std::size_t p35 = p5; p35 < best; p35 *= 3)
            for (std::size_t s = p35; s < best; s *= 2)
                if (s >= n) {
                    best = s;
                    break;
                }
    return best;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void AlignedFloats::Free::operator()(float* p) const { std::free(p); }

bool AlignedFloats::Allocate(std::size_t count) {
    Release();
    if (count == 0 || count > (SIZE_MAX - kAlignment) / sizeof(float)) return false;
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

float Mean(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : values) sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

float StdDev(std::span<const float> values) {
    if (values.size() < 2) return 0.0f;
    double sum = 0.0;
    for (float v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0.0;
    for (float v : values) squares += (v - mean) * (v - mean);
    return static_cast<float>(std::sqrt(squares / static_cast<double>(values.size() - 1)));
}

const char* KernelName(CorrelationKernel kernel) {
    switch (kernel) {
        case CorrelationKernel::Auto: return "auto";
        case CorrelationKernel::Sse: return "sse";
        case CorrelationKernel::Avx2: return "avx2";
        case CorrelationKernel::Avx512: return "avx512";
        case CorrelationKernel::Fft: return "fft";
    }
    return "?";
}

bool KernelAvailable(CorrelationKernel kernel) {
    switch (kernel) {
        case CorrelationKernel::Avx2: return HasAvx2();
        case CorrelationKernel::Avx512: return HasAvx512();
        default: return true;
    }
}

CorrelationKernel BestDirectKernel() {
    if (HasAvx512()) return CorrelationKernel::Avx512;
    if (HasAvx2()) return CorrelationKernel::Avx2;
    return CorrelationKernel::Sse;
}

bool CrossCorrelateDirect(std::span<const float> x, std::span<const float> taps, std::span<float> dst,
                          CorrelationKernel kernel) {
    if (kernel == CorrelationKernel::Auto) kernel = BestDirectKernel();
    if (kernel == CorrelationKernel::Fft || dst.size() < x.size() || taps.size() > kMaxDirectTaps ||
        !KernelAvailable(kernel))
        return false;
    if (x.empty()) return true;
    if (taps.empty()) {
        std::fill(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(x.size()), 0.0f);
        return true;
    }
    AlignedFloats work;
    const std::size_t workFloats = DirectWorkFloats(kernel, x.size(), taps.size());
    if (workFloats != 0 && !work.Allocate(workFloats)) return false;
    RunDirect(kernel, x.data(), x.size(), taps.data(), taps.size(), dst.data(), work.data());
    return true;
}

// ---------------------------------------------------------------------------------------------

FftCorrelator::FftCorrelator() = default;

FftCorrelator::~FftCorrelator() { Reset(); }

void FftCorrelator::Reset() {
    if (forward_ || inverse_) {
        std::lock_guard<std::mutex> lock(FftwPlannerMutex());
        if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
        if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
    }
    forward_ = inverse_ = nullptr;
    n_ = fftSize_ = 0;
}

bool FftCorrelator::Prepare(std::span<const float> taps, std::size_t n, std::size_t fftSize) {
    Reset();
    if (n == 0 || taps.empty() || n > std::numeric_limits<std::size_t>::max() - taps.size()) return false;
    // No circular wrap-around for the outputs we keep: m + j <= n - 1 + taps - 1 < size.
    const std::size_t span = n + taps.size() - 1;
    const std::size_t size = fftSize == 0 ? FftFriendlySize(span) : fftSize;
    // FFTW counts in int.
    if (size < span || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    const std::size_t bins = size / 2 + 1;
    if (!input_.Allocate(size) || !output_.Allocate(size) || !spectrum_.Allocate(2 * bins) ||
        !tapsSpectrum_.Allocate(2 * bins))
        return false;

    {
        std::lock_guard<std::mutex> lock(FftwPlannerMutex());
        auto* spec = reinterpret_cast<fftwf_complex*>(spectrum_.data());
        // FFTW_MEASURE overwrites the arrays while it times candidates: plan before filling them.
        // Wisdom makes planning a size seen before in this process cheap.
        forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), input_.data(), spec, FFTW_MEASURE);
        inverse_ = fftwf_plan_dft_c2r_1d(static_cast<int>(size), spec, output_.data(), FFTW_MEASURE);
        if (!forward_ || !inverse_) {
            if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
            if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
            forward_ = inverse_ = nullptr;
            return false;
        }
    }

    // Template spectrum, conjugated (correlation, not convolution) and scaled by 1/size because
    // FFTW's inverse transform is unnormalised.
    std::fill(input_.data(), input_.data() + size, 0.0f);
    std::copy(taps.begin(), taps.end(), input_.data());
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), input_.data(),
                          reinterpret_cast<fftwf_complex*>(tapsSpectrum_.data()));
    const float scale = 1.0f / static_cast<float>(size);
    for (std::size_t b = 0; b < bins; ++b) {
        tapsSpectrum_[2 * b] *= scale;
        tapsSpectrum_[2 * b + 1] *= -scale;
    }
    std::fill(input_.data(), input_.data() + size, 0.0f);
    n_ = n;
    fftSize_ = size;
    return true;
}

void FftCorrelator::Run(const float* x, float* dst) {
    // input_ beyond n_ stays zero: only the first n_ values are ever written.
    std::memcpy(input_.data(), x, n_ * sizeof(float));
    float* spec = spectrum_.data();
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), input_.data(),
                          reinterpret_cast<fftwf_complex*>(spec));
    const float* tap = tapsSpectrum_.data();
    const std::size_t bins = fftSize_ / 2 + 1;
    for (std::size_t b = 0; b < bins; ++b) {
        const float xr = spec[2 * b], xi = spec[2 * b + 1];
        const float tr = tap[2 * b], ti = tap[2 * b + 1];
        spec[2 * b] = xr * tr - xi * ti;
        spec[2 * b + 1] = xr * ti + xi * tr;
    }
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(spec),
                          output_.data());
    std::memcpy(dst, output_.data(), n_ * sizeof(float));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Smallest power of two >= n.
std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

// Seconds per call of run() over `calls` calls. Real time on purpose, not the platform clock
// that tests may speed up or stop: this measures the machine, it does not wait.
template <class Run>
double SecondsPerCall(Run&& run, std::size_t calls) {
    const auto start = platform::SystemClock().Now();
    for (std::size_t c = 0; c < calls; ++c) run();
    return std::chrono::duration<double>(platform::SystemClock().Now() - start).count() / static_cast<double>(calls);
}

CorrelationPlan MeasurePlan(std::size_t taps, std::size_t n) {
    // Stand-ins for the real data: only the sizes matter to the speed (no subnormal values).
    std::vector<float> x(n), t(taps);
    uint32_t state = 12345u;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(state >> 20) - 2048);
    }
    for (std::size_t j = 0; j < taps; ++j) t[j] = 1.0f / static_cast<float>(1 + (j % 37));
    std::vector<float> dst(n);

    struct Candidate {
        CorrelationPlan plan;
        std::unique_ptr<Correlator> correlator;
        double seconds = std::numeric_limits<double>::infinity();
    };
    std::vector<Candidate> candidates;
    auto add = [&](CorrelationKernel kernel, std::size_t fftSize) {
        for (const Candidate& c : candidates)
            if (c.plan.kernel == kernel && c.plan.fftSize == fftSize) return;
        auto correlator = std::make_unique<Correlator>();
        if (correlator->Prepare(t, n, CorrelationPlan{kernel, fftSize}))
            candidates.push_back({CorrelationPlan{kernel, fftSize}, std::move(correlator)});
    };
    // Only paths with the same results compete. Every direct kernel gives the same bits, so for
    // a template they can run the fastest of them wins (a wide unit runs at a lower clock on
    // some CPUs). An FFT's rounding noise is spread over every output, also over flat stretches
    // where the direct sums are exact, and there it makes rises and falls the return search
    // reads as echoes: it is measured only for templates too long for the direct kernels, at
    // the power of two and at the smallest 2^a 3^b 5^c size (their rounding differs little).
    if (taps <= kMaxDirectTaps) {
        for (auto kernel : {CorrelationKernel::Avx512, CorrelationKernel::Avx2})
            if (KernelAvailable(kernel)) add(kernel, 0);
        if (candidates.empty()) add(CorrelationKernel::Sse, 0);
    } else {
        const std::size_t span = n + taps - 1;
        add(CorrelationKernel::Fft, PowerOfTwoAtLeast(span));
        add(CorrelationKernel::Fft, FftFriendlySize(span));
    }
    if (candidates.empty()) return {taps <= kMaxDirectTaps ? BestDirectKernel() : CorrelationKernel::Fft, 0};
    if (candidates.size() == 1) return candidates.front().plan;

    // Calls per timing: about 100 us of work, at least one. Five rounds over the candidates in
    // turn, each keeping its best timing: the least disturbed by other work on the machine.
    std::vector<std::size_t> calls;
    for (Candidate& c : candidates) {
        c.correlator->Run(x.data(), dst.data());  // warm caches and the FFT's buffers
        const double once = SecondsPerCall([&] { c.correlator->Run(x.data(), dst.data()); }, 1);
        calls.push_back(once > 0.0 ? static_cast<std::size_t>(std::clamp(1e-4 / once, 1.0, 200.0)) : 200);
    }
    for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Correlator& correlator = *candidates[i].correlator;
            candidates[i].seconds = std::min(
                candidates[i].seconds, SecondsPerCall([&] { correlator.Run(x.data(), dst.data()); }, calls[i]));
        }

    const Candidate* best = &candidates.front();
    for (const Candidate& c : candidates)
        if (c.seconds < best->seconds) best = &c;
    return best->plan;
}

std::mutex& PlanMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

CorrelationPlan Correlator::Plan(std::size_t taps, std::size_t n) {
    if (n == 0 || taps == 0) return {BestDirectKernel(), 0};
    // One measurement per pair of lengths for the whole process: every processor (and every
    // thread) then runs the same path, and the first one measures while the others wait.
    static std::map<std::pair<std::size_t, std::size_t>, CorrelationPlan> plans;
    std::lock_guard<std::mutex> lock(PlanMutex());
    const auto key = std::make_pair(taps, n);
    const auto found = plans.find(key);
    if (found != plans.end()) return found->second;
    CorrelationPlan plan{taps <= kMaxDirectTaps ? BestDirectKernel() : CorrelationKernel::Fft, 0};
    try {
        plan = MeasurePlan(taps, n);
        plans.emplace(key, plan);
    } catch (const std::bad_alloc&) {
        // No memory for the trial signals: the default path, and no memo (it may fit later).
    }
    return plan;
}

CorrelationKernel Correlator::Choose(std::size_t taps, std::size_t n) { return Plan(taps, n).kernel; }

bool Correlator::Prepare(std::span<const float> taps, std::size_t n, CorrelationKernel kernel) {
    if (kernel != CorrelationKernel::Auto) return Prepare(taps, n, CorrelationPlan{kernel, 0});
    if (n == 0 || taps.empty() || taps.size() > kMaxDirectTaps) return Prepare(taps, n, Plan(taps.size(), n));
    // A template the direct kernels run: every one of them gives the same bits, so which one
    // runs is left to the first correlation. A processor set up for sizes it never correlates
    // (the defaults, before a recording's own) then measures nothing. The work space is sized
    // for the widest candidate now, so that choice allocates nothing and cannot fail.
    std::size_t workFloats = 0;
    for (auto candidate : {CorrelationKernel::Avx2, CorrelationKernel::Avx512})
        if (KernelAvailable(candidate)) workFloats = std::max(workFloats, DirectWorkFloats(candidate, n, taps.size()));
    n_ = 0;
    if (workFloats == 0)
        work_.Release();
    else if (work_.size() < workFloats && !work_.Allocate(workFloats))
        return false;
    std::copy(taps.begin(), taps.end(), taps_);
    tapCount_ = taps.size();
    kernel_ = CorrelationKernel::Auto;
    n_ = n;
    return true;
}

void Correlator::Settle() const {
    if (kernel_ == CorrelationKernel::Auto && n_ != 0) kernel_ = Plan(tapCount_, n_).kernel;
}

CorrelationKernel Correlator::Kernel() const {
    Settle();
    return kernel_;
}

bool Correlator::InterpolatesInRows() const { return Kernel() == CorrelationKernel::Avx512 && tapCount_ != 0; }

bool Correlator::Prepare(std::span<const float> taps, std::size_t n, CorrelationPlan plan) {
    n_ = 0;
    if (plan.kernel == CorrelationKernel::Auto || !KernelAvailable(plan.kernel)) return false;
    if (plan.kernel == CorrelationKernel::Fft) {
        if (!fft_.Prepare(taps, n, plan.fftSize)) return false;
        work_.Release();
    } else {
        if (taps.size() > kMaxDirectTaps) return false;
        const std::size_t workFloats = n == 0 ? 0 : DirectWorkFloats(plan.kernel, n, taps.size());
        if (workFloats == 0)
            work_.Release();
        else if (work_.size() != workFloats && !work_.Allocate(workFloats))
            return false;
        std::copy(taps.begin(), taps.end(), taps_);
    }
    tapCount_ = taps.size();
    kernel_ = plan.kernel;
    n_ = n;
    return true;
}

bool Correlator::RunInterpolatedBy4(const int16_t* samples, std::size_t count, float* raw, float* interpolated,
                                    float* dst, VectorUnit unit) {
    if (n_ == 0 || count == 0 || n_ != 4 * count) return false;
    Settle();
    if (InterpolatesInRows()) {
        CorrelateBy4Avx512(samples, count, taps_, tapCount_, raw, dst, work_.data());
    } else {
        WidenAndInterpolateBy4(samples, count, raw, interpolated, unit);
        Run(interpolated, dst);
    }
    return true;
}

void Correlator::Run(const float* x, float* dst) {
    if (n_ == 0) return;
    Settle();
    if (kernel_ == CorrelationKernel::Fft) {
        fft_.Run(x, dst);
    } else if (tapCount_ == 0) {
        std::fill(dst, dst + n_, 0.0f);
    } else {
        RunDirect(kernel_, x, n_, taps_, tapCount_, dst, work_.data());
    }
}

// ---------------------------------------------------------------------------------------------
// Scans around the correlation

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

const char* VectorUnitName(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::Auto: return "auto";
        case VectorUnit::Sse: return "sse";
        case VectorUnit::Avx2: return "avx2";
        case VectorUnit::Avx512: return "avx512";
    }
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
    if (HasAvx512()) return VectorUnit::Avx512;
    if (HasAvx2()) return VectorUnit::Avx2;
    return VectorUnit::Sse;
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
