#pragma once
#include "processing/AlignedFloats.h"

#include <cstddef>
#include <span>

namespace dsp {

// The same correlation through FFTW: the template spectrum and both plans are made once by
// Prepare; Run then allocates nothing. FFTW's planner is not thread-safe, so planning and plan
// destruction are serialised on one process-wide mutex; executing with new arrays is safe, and
// each FftCorrelator owns its own arrays, so one per thread runs in parallel. Its results agree
// with the direct kernels to the rounding of single-precision transforms, not bit for bit.
class FftCorrelator {
public:
    FftCorrelator();
    ~FftCorrelator();
    FftCorrelator(const FftCorrelator&) = delete;
    FftCorrelator& operator=(const FftCorrelator&) = delete;

    // Plans for signals of length n with the given template, with a transform of fftSize points
    // (0: the smallest 2^a 3^b 5^c >= n + taps - 1; a given size must be at least that). False
    // on bad sizes, allocation or planning failure (the object is then unprepared).
    bool Prepare(std::span<const float> taps, std::size_t n, std::size_t fftSize = 0);
    bool Prepared() const { return n_ != 0; }
    std::size_t Length() const { return n_; }
    std::size_t FftSize() const { return fftSize_; }
    // x and dst hold Length() values.
    void Run(const float* x, float* dst);

private:
    void Reset();

    std::size_t n_ = 0;
    std::size_t fftSize_ = 0;
    AlignedFloats input_;     // fftSize_ reals; zero beyond n_ for good
    AlignedFloats output_;    // fftSize_ reals
    AlignedFloats spectrum_;  // fftSize_ / 2 + 1 complex values
    AlignedFloats tapsSpectrum_;  // conjugate template spectrum, already scaled by 1 / fftSize_
    void* forward_ = nullptr;     // fftwf_plan, kept opaque so fftw3.h stays out of our headers
    void* inverse_ = nullptr;
};

// Smallest 2^a 3^b 5^c >= n: FFTW's fastest sizes.
std::size_t FftFriendlySize(std::size_t n);

}  // namespace dsp
