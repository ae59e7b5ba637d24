#pragma once
// A raw line record whose every value tells its line and its place in the line, so a read that
// takes the wrong line, the wrong field or the wrong offset shows in the values it hands back.
// Header-only: the tests that use it link the processing library the record comes from.
#include "processing/RawLineRecord.h"

#include <cstddef>
#include <cstdint>

// Line `l` of a recording of `layout`: per-point values l x 100 + i, read-backs l x 100 + i + 0.25
// and -(l x 100 + i) - 0.5, positions (l x 1000 + i) ns, time stamps l x 10000 + i, samples
// (l x 7 + i) mod 2000 - 1000 counted over the whole line; dated 14 December 2026.
inline RawLineRecord MarkedLine(const RawLineLayout& layout, uint32_t l)
{
    RawLineRecord r;
    r.Resize(layout);
    r.Time.SetDate(2026, 12, 14);
    r.LineAngle = -3.0f + float(l);
    for (std::size_t i = 0; i < r.PerPoint.size(); ++i)
        r.PerPoint[i] = float(l) * 100.0f + float(i);
    for (std::size_t i = 0; i < r.ReadBack1.size(); ++i) {
        r.ReadBack1[i] = float(l) * 100.0f + float(i) + 0.25f;
        r.ReadBack2[i] = -float(l) * 100.0f - float(i) - 0.5f;
    }
    for (std::size_t i = 0; i < r.Positions.size(); ++i)
        r.Positions[i] = 1e-9 * double(l * 1000 + i);
    for (std::size_t i = 0; i < r.TimeStamps.size(); ++i)
        r.TimeStamps[i] = l * 10000u + uint32_t(i);
    for (std::size_t i = 0; i < r.Samples.size(); ++i)
        r.Samples[i] = int16_t((l * 7 + i) % 2000 - 1000);
    return r;
}
