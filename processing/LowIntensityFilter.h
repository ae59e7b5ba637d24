#pragma once
// The low-intensity filter: drops weak returns. Levels 0, 1 and 2 are fixed thresholds on the
// return's strength (correlation strength, or SNR in single-return processing); levels of 3 and
// above are a threshold in counts on its intensity. A value equal to the threshold stays.
//
//   level   0      1      2 and any negative   3 and above
//   test    strength >= 10, 65, 120            intensity >= level
#include <cstdint>

#include "processing/PointFilter.h"

class LowIntensityFilter {
public:
    explicit LowIntensityFilter(int32_t level)
        : m_onIntensity(level >= 3),
          m_threshold(level >= 3 ? static_cast<float>(level) : level == 0 ? 10.0f : level == 1 ? 65.0f : 120.0f)
    {
    }

    bool Keep(const ProcessedPoint& p) const
    {
        return !((m_onIntensity ? p.intensity : p.strength) < m_threshold);
    }
    uint32_t Apply(PtArray& points) const { return ApplyFilter(points, *this); }

    bool OnIntensity() const { return m_onIntensity; }
    float Threshold() const { return m_threshold; }

private:
    bool m_onIntensity;
    float m_threshold;
};
