#pragma once
// What the waveform benchmarks correlate: a transmit pulse shaped like the sensor's (100 taps,
// peak at index 48) and raw samples interpolated 4x linearly, as the processor does before its
// matched filter. Each benchmark makes its own raw waveform.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    const std::size_t samples = raw.size();
    std::vector<float> x(samples * kFactor);
    for (std::size_t i = 0; i + 1 < samples; ++i) {
        const float d = (static_cast<float>(raw[i + 1]) - raw[i]) / kFactor;
        for (int j = 0; j < kFactor; ++j)
            x[i * kFactor + j] = raw[i] + static_cast<float>(j) * d;
    }
    if (samples > 0)
        for (int j = 0; j < kFactor; ++j)
            x[(samples - 1) * kFactor + j] = raw[samples - 1];
    return x;
}

}  // namespace benchsignals
