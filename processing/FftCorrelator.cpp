#include "processing/FftCorrelator.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace dsp {

namespace {

// FFTW's planner and plan destruction share global state; only execution is thread-safe.
std::mutex& FftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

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

}  // namespace dsp
