#pragma once
// Samples per waveform for a maximum range: the round trip through seawater (its group index)
// at the digitizer's 4 GS/s, truncated, and made even as the digitizer needs.
// 10 m gives 358, 20 m gives 716.
#include <cstdint>

#include "processing/LidarPhysics.h"

constexpr uint16_t SamplesForRange(double maxRangeMetres)
{
    const double samples = physics::SamplesFromRange(maxRangeMetres, physics::kSeawaterGroupIndex);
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
