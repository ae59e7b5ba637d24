#include "processing/DirectCorrelation.h"

#include "processing/AlignedFloats.h"
#include "processing/DirectKernels.h"
#include "processing/VectorUnit.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

// The direct correlation: the 256-bit and 128-bit kernels, the choice among all three, and
// the one-off correlation. The 512-bit kernel is in DirectCorrelationAvx512.cpp.

namespace dsp {

namespace {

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
    alignas(AlignedFloats::kAlignment) float in[2 * Block + 2 * kMaxDirectTaps];
    alignas(AlignedFloats::kAlignment) float out[2 * Block + kMaxDirectTaps];
    const std::size_t inCount = blocks * Block + nt - 1;
    std::memcpy(in, x + m, rest * sizeof(float));
    std::memset(in + rest, 0, (inCount - rest) * sizeof(float));
    for (std::size_t b = 0; b < blocks; ++b) BlockSse(in + b * Block, t, nt, out + b * Block);
    std::memcpy(dst + m, out, rest * sizeof(float));
}

}  // namespace

std::size_t DirectWorkFloats(CorrelationKernel kernel, std::size_t n, std::size_t taps) {
    switch (kernel) {
        case CorrelationKernel::Avx2: return MakeLayout(8, kAvx2Rows, n, taps).WorkFloats();
        case CorrelationKernel::Avx512: return MakeLayout(16, kAvx512RowStep, n, taps).WorkFloats();
        default: return 0;
    }
}

void RunDirect(CorrelationKernel kernel, const float* x, std::size_t n, const float* t, std::size_t taps,
               float* dst, float* work) {
    switch (kernel) {
        case CorrelationKernel::Avx512: CorrelateAvx512(x, n, t, taps, dst, work); break;
        case CorrelationKernel::Avx2: CorrelateAvx2(x, n, t, taps, dst, work); break;
        default: CorrelateSse(x, n, t, taps, dst); break;
    }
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
        case CorrelationKernel::Avx2: return VectorUnitAvailable(VectorUnit::Avx2);
        case CorrelationKernel::Avx512: return VectorUnitAvailable(VectorUnit::Avx512);
        default: return true;
    }
}

CorrelationKernel BestDirectKernel() {
    if (VectorUnitAvailable(VectorUnit::Avx512)) return CorrelationKernel::Avx512;
    if (VectorUnitAvailable(VectorUnit::Avx2)) return CorrelationKernel::Avx2;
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

}  // namespace dsp
