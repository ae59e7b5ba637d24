#pragma once
// Samples per waveform for a maximum range: the round trip through seawater (group index
// 1.341006) at the digitizer's 4 GS/s, truncated, and made even as the digitizer needs.
// 10 m gives 358, 20 m gives 716.
#include <cstdint>

constexpr uint16_t SamplesForRange(double maxRangeMetres)
{
    constexpr double kGroupIndex = 1.341006;
    constexpr double kMetresPerSample = 299792458.0 * 2.5e-10;
    const double samples = 2.0 * maxRangeMetres * kGroupIndex / kMetresPerSample;
    if (!(samples > 0.0))
        return 0;
    if (samples >= 65534.0)
        return 65534;
    auto n = static_cast<uint32_t>(samples);
    n += n % 2;
    return static_cast<uint16_t>(n);
}

static_assert(SamplesForRange(10.0) == 358);
static_assert(SamplesForRange(20.0) == 716);
