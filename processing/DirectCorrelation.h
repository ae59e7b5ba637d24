#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace dsp {

enum class CorrelationKernel : uint8_t {
    Auto,     // the fastest for the sizes and the CPU, measured (see Correlator::Plan)
    Sse,      // direct, 128-bit vectors: every x86-64-v2 machine (fused steps done in double)
    Avx2,     // direct, 256-bit FMA
    Avx512,   // direct, 512-bit FMA
    Fft,      // FFTW single precision, one real transform each way
};

const char* KernelName(CorrelationKernel kernel);
// Whether this CPU can run the kernel (Auto, Sse and Fft always can).
bool KernelAvailable(CorrelationKernel kernel);
// The fastest direct kernel this CPU runs.
CorrelationKernel BestDirectKernel();

// Templates longer than this go to the FFT path: the direct kernels keep their tail on the stack.
inline constexpr std::size_t kMaxDirectTaps = 256;

// Direct cross-correlation of a signal with a short template:
//   dst[m] = sum_{j < taps.size()} taps[j] * x[m + j],  m = 0 .. x.size() - 1,
// values of x beyond its end counting as 0. Every direct kernel sums each output in the same
// order, one fused multiply-add per tap in template order (acc = fma(taps[j], x[m + j], acc)
// from acc = 0, rounded to f32 at each step), so all of them give the same bits on any CPU.
// dst must hold x.size() values. The kernel must be a direct one that KernelAvailable() accepts
// (Auto picks the best); taps.size() <= kMaxDirectTaps. Returns false (dst untouched) when the
// arguments do not fit or the work space cannot be allocated; a Correlator correlates many
// signals without allocating.
bool CrossCorrelateDirect(std::span<const float> x, std::span<const float> taps, std::span<float> dst,
                          CorrelationKernel kernel = CorrelationKernel::Auto);

}  // namespace dsp
