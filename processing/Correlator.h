#pragma once
#include "processing/AlignedFloats.h"
#include "processing/DirectCorrelation.h"
#include "processing/FftCorrelator.h"
#include "processing/VectorUnit.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace dsp {

// A path for the correlation: a kernel and, for the FFT, its transform size.
struct CorrelationPlan {
    CorrelationKernel kernel = CorrelationKernel::Auto;
    std::size_t fftSize = 0;  // Fft only; 0 = the smallest 2^a 3^b 5^c that fits
};

// The correlation of a fixed template with signals of one length: picks the path once (Prepare
// allocates and plans; Run allocates nothing).
class Correlator {
public:
    bool Prepare(std::span<const float> taps, std::size_t n,
                 CorrelationKernel kernel = CorrelationKernel::Auto);
    // A given path (not Auto).
    bool Prepare(std::span<const float> taps, std::size_t n, CorrelationPlan plan);
    // x and dst hold Length() values.
    void Run(const float* x, float* dst);
    // The correlation of WidenAndInterpolateBy4(samples, count): raw receives the count widened
    // samples and dst the same values Run gives on the interpolated signal. When
    // InterpolatesInRows(), the kernel interpolates straight into its own layout and leaves
    // `interpolated` untouched; otherwise it fills it (4 x count values) first. False, with
    // nothing written, unless Length() is 4 x count.
    bool RunInterpolatedBy4(const int16_t* samples, std::size_t count, float* raw, float* interpolated, float* dst,
                            VectorUnit unit = VectorUnit::Auto);
    bool InterpolatesInRows() const;
    // The kernel that runs (with Auto, chosen by the first call that needs it: see Plan).
    CorrelationKernel Kernel() const;
    std::size_t Length() const { return n_; }
    std::size_t FftSize() const { return kernel_ == CorrelationKernel::Fft ? fft_.FftSize() : 0; }

    // The path Auto takes for a template length and signal length on this CPU, measured the
    // first time a pair of lengths is asked for in the process (a few milliseconds, more while
    // FFTW plans a new size) and then kept, so every Correlator of the process takes the same
    // path. Only paths with the same results compete: for a template the direct kernels can run,
    // the fastest of them (all give the same bits); for a longer one, the FFT at the power of two
    // or at the smallest 2^a 3^b 5^c size. The FFT is never chosen in place of a direct kernel:
    // its rounding noise also lies over flat stretches, where it makes false rises and falls.
    static CorrelationPlan Plan(std::size_t taps, std::size_t n);
    static CorrelationKernel Choose(std::size_t taps, std::size_t n);

private:
    // Auto prepared for the direct kernels: takes Plan's choice (the work space already fits
    // every direct kernel). One Correlator is used by one thread at a time, const calls included.
    void Settle() const;

    mutable CorrelationKernel kernel_ = CorrelationKernel::Auto;  // Auto while the choice waits
    std::size_t n_ = 0;
    std::size_t tapCount_ = 0;
    float taps_[kMaxDirectTaps] = {};
    AlignedFloats work_;  // the direct kernel's work space for signals of n_
    FftCorrelator fft_;
};

}  // namespace dsp
