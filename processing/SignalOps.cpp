/*
 * Correlates a signal x with a short list of taps t: output m is the sum over j of t[j] * x[m +
 * j], with x taken as zero past its end, and there are as many outputs as samples.
 * Correlator::Prepare settles on a kernel once and Run repeats it per signal. Direct kernels go
 * through CrossCorrelateDirect and DriveBlocks to a SIMD block function; the FFT kernel multiplies
 * spectra using plans and buffers held by FftCorrelator. Run writes into those buffers, so one
 * FftCorrelator must not run on two threads at once. FFTW's planner is shared by the process and
 * is guarded by a mutex.
 */
#include "processing/SignalOps.h"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace dsp {

namespace {

// 64 bytes is the width of one AVX-512 register.
constexpr std::size_t kAlignment = 64;

// FFTW's planner and plan destruction share global state; only execution is thread-safe.
std::mutex& FftwPlannerMutex() {
    // A local static is built on first use, and C++ makes that initialisation thread-safe.
    static std::mutex mutex;
    return mutex;
}

// ---------------------------------------------------------------------------------------------
// Direct kernels. Each block function computes Block consecutive outputs from x (which must
// hold Block + taps - 1 readable values); the driver feeds whole blocks straight from the
// signal and the last partial stretch from a zero-padded copy on the stack, so no kernel ever
// reads past the signal and no call allocates.

template <std::size_t Block, class BlockFn>
[[gnu::always_inline]] inline void DriveBlocks(const float* x, std::size_t n, const float* t,
                                               std::size_t nt, float* dst, BlockFn block) {
    std::size_t m = 0;
    // Written as a sum because the sizes are unsigned and n - Block - nt could wrap for a short
    // signal. With n = 100, Block = 32 and nt = 10, `last` is 59, so blocks start at 0 and 32 and
    // 36 outputs remain. nt must be at least 1, which CrossCorrelateDirect sees to.
    if (n + 1 >= Block + nt) {
        const std::size_t last = n + 1 - Block - nt;  // last start whose reads stay inside x
        for (; m <= last; m += Block) block(x + m, t, nt, dst + m);
    }
    const std::size_t rest = n - m;  // at most Block + nt - 2
    if (rest == 0) return;
    const std::size_t blocks = (rest + Block - 1) / Block;
    // `rest` is at most Block + nt - 2, and rounding it up adds less than one Block, so both
    // arrays are large enough as long as nt does not exceed kMaxDirectTaps.
    alignas(kAlignment) float in[2 * Block + 2 * kMaxDirectTaps];
    alignas(kAlignment) float out[2 * Block + kMaxDirectTaps];
    const std::size_t inCount = blocks * Block + nt - 1;
    std::memcpy(in, x + m, rest * sizeof(float));
    // The zeros stand for the samples past the end, so the last outputs sum only the taps that
    // still overlap the signal. In the example above, 36 samples are followed by 37 zeros for two
    // blocks.
    std::memset(in + rest, 0, (inCount - rest) * sizeof(float));
    for (std::size_t b = 0; b < blocks; ++b) block(in + b * Block, t, nt, out + b * Block);
    // The padded blocks yield more outputs than are wanted; only `rest` are copied, so dst is not
    // written past n.
    std::memcpy(dst + m, out, rest * sizeof(float));
}

// 128-bit: eight accumulators of four outputs.
inline void BlockSse(const float* x, const float* t, std::size_t nt, float* out) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    // The loop runs over taps, not outputs: each tap is spread over a register and multiplied with
    // 32 samples starting at its own offset, so every lane gathers one output. With taps 1, 2 and
    // samples 3, 4, 5, the first lane ends at 3 + 8 = 11 and the second at 4 + 10 = 14.
    for (std::size_t j = 0; j < nt; ++j) {
        const __m128 tj = _mm_set1_ps(t[j]);
        const float* p = x + j;
        // Unaligned loads are required because the start moves by one float with each tap.
        a0 = _mm_add_ps(a0, _mm_mul_ps(tj, _mm_loadu_ps(p + 0)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(tj, _mm_loadu_ps(p + 4)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(tj, _mm_loadu_ps(p + 8)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(tj, _mm_loadu_ps(p + 12)));
        a4 = _mm_add_ps(a4, _mm_mul_ps(tj, _mm_loadu_ps(p + 16)));
        a5 = _mm_add_ps(a5, _mm_mul_ps(tj, _mm_loadu_ps(p + 20)));
        a6 = _mm_add_ps(a6, _mm_mul_ps(tj, _mm_loadu_ps(p + 24)));
        a7 = _mm_add_ps(a7, _mm_mul_ps(tj, _mm_loadu_ps(p + 28)));
    }
    _mm_storeu_ps(out + 0, a0);
    _mm_storeu_ps(out + 4, a1);
    _mm_storeu_ps(out + 8, a2);
    _mm_storeu_ps(out + 12, a3);
    _mm_storeu_ps(out + 16, a4);
    _mm_storeu_ps(out + 20, a5);
    _mm_storeu_ps(out + 24, a6);
    _mm_storeu_ps(out + 28, a7);
}

void CorrelateSse(const float* x, std::size_t n, const float* t, std::size_t nt, float* dst) {
    DriveBlocks<32>(x, n, t, nt, dst, BlockSse);
}

// 256-bit FMA: eight accumulators keep both FMA pipes busy through the 4-cycle latency.
__attribute__((target("avx2,fma"))) inline void BlockAvx2(const float* x, const float* t,
                                                          std::size_t nt, float* out) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t j = 0; j < nt; ++j) {
        const __m256 tj = _mm256_broadcast_ss(t + j);
        const float* p = x + j;
        // A fused multiply-add rounds once where a separate multiply and add round twice, so the
        // last bits can differ between kernels.
        a0 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 0), a0);
        a1 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 8), a1);
        a2 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 16), a2);
        a3 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 24), a3);
        a4 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 32), a4);
        a5 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 40), a5);
        a6 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 48), a6);
        a7 = _mm256_fmadd_ps(tj, _mm256_loadu_ps(p + 56), a7);
    }
    _mm256_storeu_ps(out + 0, a0);
    _mm256_storeu_ps(out + 8, a1);
    _mm256_storeu_ps(out + 16, a2);
    _mm256_storeu_ps(out + 24, a3);
    _mm256_storeu_ps(out + 32, a4);
    _mm256_storeu_ps(out + 40, a5);
    _mm256_storeu_ps(out + 48, a6);
    _mm256_storeu_ps(out + 56, a7);
}

// The target attribute allows AVX2 and FMA instructions here whatever the rest of the file is
// built for. On a processor without them the call would fault, so callers must have asked HasAvx2
// first.
__attribute__((target("avx2,fma"))) void CorrelateAvx2(const float* x, std::size_t n,
                                                       const float* t, std::size_t nt, float* dst) {
    DriveBlocks<64>(x, n, t, nt, dst, BlockAvx2);
}

// 512-bit FMA: the same shape, sixteen lanes.
__attribute__((target("avx512f"))) inline void BlockAvx512(const float* x, const float* t,
                                                           std::size_t nt, float* out) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t j = 0; j < nt; ++j) {
        const __m512 tj = _mm512_set1_ps(t[j]);
        const float* p = x + j;
        a0 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 0), a0);
        a1 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 16), a1);
        a2 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 32), a2);
        a3 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 48), a3);
        a4 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 64), a4);
        a5 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 80), a5);
        a6 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 96), a6);
        a7 = _mm512_fmadd_ps(tj, _mm512_loadu_ps(p + 112), a7);
    }
    _mm512_storeu_ps(out + 0, a0);
    _mm512_storeu_ps(out + 16, a1);
    _mm512_storeu_ps(out + 32, a2);
    _mm512_storeu_ps(out + 48, a3);
    _mm512_storeu_ps(out + 64, a4);
    _mm512_storeu_ps(out + 80, a5);
    _mm512_storeu_ps(out + 96, a6);
    _mm512_storeu_ps(out + 112, a7);
}

__attribute__((target("avx512f"))) void CorrelateAvx512(const float* x, std::size_t n,
                                                        const float* t, std::size_t nt, float* dst) {
    // The main loop needs at least 128 + nt - 1 samples. With 100 taps, a signal under 227 samples
    // is handled entirely in the padded copy.
    DriveBlocks<128>(x, n, t, nt, dst, BlockAvx512);
}

bool HasAvx2() {
    // Both features are asked for because the kernel uses both and the processor reports them
    // separately.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// Smallest 2^a 3^b 5^c >= n: FFTW's fastest sizes.
std::size_t FftFriendlySize(std::size_t n) {
    // Starts from the next power of two as an upper bound and lets products with 3 and 5 lower it.
    // For n = 1999 the bound is 2048, then 25 * 81 = 2025, and finally 125 * 16 = 2000.
    std::size_t best = 1;
    while (best < n) best *= 2;
    for (std::size_t p5 = 1; p5 < best; p5 *= 5)
        for (std::size_t p35 = p5; p35 < best; p35 *= 3)
            for (std::size_t s = p35; s < best; s *= 2)
                if (s >= n) {
                    best = s;
                    // Further doubling only gives larger sizes, so the next odd factor is tried.
                    break;
                }
    return best;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void AlignedFloats::Free::operator()(float* p) const { std::free(p); }

bool AlignedFloats::Allocate(std::size_t count) {
    // The old block goes first, so a failed call leaves the object empty, not holding its former
    // contents.
    Release();
    // The upper limit keeps the rounding below from overflowing.
    if (count == 0 || count > (SIZE_MAX - kAlignment) / sizeof(float)) return false;
    // aligned_alloc expects a size that is a multiple of the alignment: 10 floats are 40 bytes and
    // become 64.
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
        // SSE belongs to the x86-64 baseline, the FFT needs no special instructions, and Auto is
        // resolved before a kernel is run.
        default: return true;
    }
}

CorrelationKernel BestDirectKernel() {
    // Widest first, since a processor with AVX-512 normally has AVX2 as well.
    if (HasAvx512()) return CorrelationKernel::Avx512;
    if (HasAvx2()) return CorrelationKernel::Avx2;
    return CorrelationKernel::Sse;
}

bool CrossCorrelateDirect(std::span<const float> x, std::span<const float> taps, std::span<float> dst,
                          CorrelationKernel kernel) {
    if (kernel == CorrelationKernel::Auto) kernel = BestDirectKernel();
    // A refusal leaves dst untouched. The tap limit protects the fixed stack arrays in
    // DriveBlocks.
    if (dst.size() < x.size() || taps.size() > kMaxDirectTaps || !KernelAvailable(kernel)) return false;
    if (x.empty()) return true;
    // A sum over no taps is zero. It is answered here because DriveBlocks computes nt - 1.
    if (taps.empty()) {
        std::fill(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(x.size()), 0.0f);
        return true;
    }
    switch (kernel) {
        case CorrelationKernel::Sse:
            CorrelateSse(x.data(), x.size(), taps.data(), taps.size(), dst.data());
            return true;
        case CorrelationKernel::Avx2:
            CorrelateAvx2(x.data(), x.size(), taps.data(), taps.size(), dst.data());
            return true;
        case CorrelationKernel::Avx512:
            CorrelateAvx512(x.data(), x.size(), taps.data(), taps.size(), dst.data());
            return true;
        // The FFT kernel passes the availability test but has no direct form.
        default: return false;
    }
}

// ---------------------------------------------------------------------------------------------

FftCorrelator::FftCorrelator() = default;

FftCorrelator::~FftCorrelator() { Reset(); }

void FftCorrelator::Reset() {
    if (forward_ || inverse_) {
        // Plan destruction needs the planner mutex. With no plans the lock is not taken, and since
        // the pointers are cleared below, a second Reset does nothing.
        std::lock_guard<std::mutex> lock(FftwPlannerMutex());
        if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
        if (inverse_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
    }
    forward_ = inverse_ = nullptr;
    n_ = fftSize_ = 0;
}

bool FftCorrelator::Prepare(std::span<const float> taps, std::size_t n) {
    // Old plans refer to the buffers about to be replaced, so they go first. It also sets n_ to 0,
    // which stays that way if a later step fails.
    Reset();
    if (n == 0 || taps.empty()) return false;
    // No circular wrap-around for the outputs we keep: m + j <= n - 1 + taps - 1 < size.
    const std::size_t size = FftFriendlySize(n + taps.size() - 1);
    // A real signal's spectrum is symmetric, so FFTW stores only size / 2 + 1 complex values: size
    // 2000 gives 1001 bins, or 2002 floats.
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
        // A plan left over from a half-failed pair is destroyed right here, because Reset would
        // try to take the mutex this block already holds.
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
    // The forward plan is reused on another output array, which FFTW permits only for arrays
    // aligned like the planned ones; AlignedFloats gives them the same alignment.
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), input_.data(),
                          reinterpret_cast<fftwf_complex*>(tapsSpectrum_.data()));
    const float scale = 1.0f / static_cast<float>(size);
    for (std::size_t b = 0; b < bins; ++b) {
        // Scaling the taps once here spares each Run a pass over its output.
        tapsSpectrum_[2 * b] *= scale;
        tapsSpectrum_[2 * b + 1] *= -scale;
    }
    // Clears the taps again: where there are more taps than n, Run would not overwrite them all
    // and its zero tail would be spoiled.
    std::fill(input_.data(), input_.data() + size, 0.0f);
    n_ = n;
    fftSize_ = size;
    return true;
}

// Needs a successful Prepare and n_ floats at both x and dst; it tests none of this itself.
// Correlation becomes a product of spectra: transform x, multiply by the prepared tap spectrum,
// transform back.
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
        // Complex product (xr + i xi)(tr + i ti), written over the signal's spectrum. The sign of
        // ti was already flipped in Prepare.
        spec[2 * b] = xr * tr - xi * ti;
        spec[2 * b + 1] = xr * ti + xi * tr;
    }
    // The inverse transform may destroy its input, which does no harm because the next Run
    // computes the spectrum afresh.
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(spec),
                          output_.data());
    // Values past n_ belong to the padding and to shifts before the signal's start, and are left
    // behind.
    std::memcpy(dst, output_.data(), n_ * sizeof(float));
}

// ---------------------------------------------------------------------------------------------

CorrelationKernel Correlator::Choose(std::size_t taps, std::size_t n) {
    // More taps than this do not fit the direct kernels' fixed arrays.
    if (taps > kMaxDirectTaps) return CorrelationKernel::Fft;
    return BestDirectKernel();
}

bool Correlator::Prepare(std::span<const float> taps, std::size_t n, CorrelationKernel kernel) {
    // Cleared first and set last, so after a failed Prepare Run does nothing instead of using a
    // half-changed set-up.
    n_ = 0;
    if (kernel == CorrelationKernel::Auto) kernel = Choose(taps.size(), n);
    if (!KernelAvailable(kernel)) return false;
    if (kernel == CorrelationKernel::Fft) {
        if (!fft_.Prepare(taps, n)) return false;
    } else {
        if (taps.size() > kMaxDirectTaps) return false;
        // The taps are copied, so the caller's array need not outlive this call.
        std::copy(taps.begin(), taps.end(), taps_);
    }
    tapCount_ = taps.size();
    kernel_ = kernel;
    n_ = n;
    return true;
}

void Correlator::Run(const float* x, float* dst) {
    if (n_ == 0) return;
    if (kernel_ == CorrelationKernel::Fft) {
        fft_.Run(x, dst);
        return;
    }
    // Prepare has already resolved Auto and checked the kernel and the tap count, and both spans
    // have n_ elements, so the call has no ground to refuse. x and dst must each hold n_ floats.
    CrossCorrelateDirect({x, n_}, {taps_, tapCount_}, {dst, n_}, kernel_);
}

}  // namespace dsp
