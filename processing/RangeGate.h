#pragma once
// The range gate: keeps the points whose measured range lies within [min, max] metres, both
// bounds included.
#include "processing/PointFilter.h"

class RangeGate {
public:
    RangeGate(float minRange, float maxRange) : m_minRange(minRange), m_maxRange(maxRange) {}

    bool Keep(const ProcessedPoint& p) const { return !(p.range < m_minRange || p.range > m_maxRange); }
    uint32_t Apply(PtArray& points) const { return ApplyFilter(points, *this); }

private:
    float m_minRange;
    float m_maxRange;
};
