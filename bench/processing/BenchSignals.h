#pragma once
// What the waveform benchmarks correlate: a transmit pulse shaped like the sensor's (100 taps,
// peak at index 48) and raw samples interpolated 4x linearly by the processor's own step before
// its matched filter. Each benchmark makes its own raw waveform.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "processing/SignalOps.h"

namespace benchsignals {

inline constexpr int kFactor = 4;
inline constexpr int kTaps = 100;

inline std::vector<float> Pulse()
{
    std::vector<float> pulse(kTaps);
    for (int i = 0; i < kTaps; ++i)
        pulse[i] = static_cast<float>(std::exp(-0.5 * std::pow((i - 48) / 9.0, 2)));
    return pulse;
}

inline std::vector<float> Interpolate(const std::vector<int16_t>& raw)
{
    std::vector<float> widened(raw.size()), x(raw.size() * kFactor);
    if (!raw.empty())
        dsp::WidenAndInterpolateBy4(raw.data(), raw.size(), widened.data(), x.data());
    return x;
}

}  // namespace benchsignals
