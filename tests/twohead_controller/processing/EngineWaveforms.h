#pragma once
// Synthetic waveforms for the processing engine's tests: a Gaussian transmit pulse, its template
// at the interpolated spacing (peak at index 48), and raw waveforms made of a flat baseline, the
// outgoing pulse and returns at given raw positions.
#include "twohead_controller/ProcessingEngine.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

namespace enginetest {

inline constexpr double kSigmaRaw = 1.5;  // raw samples

inline ProcessingEngine::Pulse Pulse(double sigmaRaw = kSigmaRaw)
{
    ProcessingEngine::Pulse pulse{};
    for (size_t i = 0; i < pulse.size(); ++i) {
        const double t = (double(i) - 48.0) / 4.0;  // raw samples
        pulse[i] = std::exp(-0.5 * t * t / (sigmaRaw * sigmaRaw));
    }
    return pulse;
}

struct Echo {
    double position;  // raw sample of the peak
    double amplitude; // counts
};

// Baseline plus a deterministic noise of +-noise counts (a fixed sequence, so every run sees the
// same waveform), plus the echoes.
inline std::vector<int16_t> Waveform(uint32_t samples, const std::vector<Echo>& echoes, double baseline = 20.0,
                                     int noise = 2, double sigmaRaw = kSigmaRaw)
{
    std::vector<int16_t> w(samples);
    uint32_t state = 12345u;
    for (uint32_t s = 0; s < samples; ++s) {
        state = state * 1664525u + 1013904223u;
        double v = baseline + (noise > 0 ? int((state >> 16) % uint32_t(2 * noise + 1)) - noise : 0);
        for (const Echo& e : echoes) {
            const double t = (double(s) - e.position) / sigmaRaw;
            v += e.amplitude * std::exp(-0.5 * t * t);
        }
        w[s] = static_cast<int16_t>(std::lround(std::fmin(std::fmax(v, -32768.0), 32767.0)));
    }
    return w;
}

// T0 at raw sample 62: its correlation peak lies at 4 x 62 - 48 = 200, the default position.
inline constexpr double kT0Raw = 62.0;

// Range of a return `delta` raw samples after T0 with the given calibration (metres).
inline double RangeFor(double delta, double ff, double t1Ns, double index)
{
    return (delta * ff * ProcessingEngine::kSamplePeriod - t1Ns * 1e-9) * ProcessingEngine::kSpeedOfLight /
           (2.0 * index);
}

// The water calibration pair of a row (0 G4000 .. 5 G300) of the packed parameter record,
// written by bytes: its floats sit at unaligned offsets.
inline void SetWaterGain(HeadParameters& p, int row, float t1, float ff)
{
    const float pair[2] = {t1, ff};
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + offsetof(HeadParameters, waterGain) + sizeof(pair) * size_t(row), pair,
                sizeof(pair));
}

inline EngineSettings Settings(uint32_t samples, uint32_t points = 5)
{
    EngineSettings s;
    s.samples = samples;
    s.points = points;
    s.index = 1.34f;
    s.minRange = 0.1f;
    s.maxRange = 100.0f;
    return s;
}

}  // namespace enginetest
