#pragma once
// A survey target scanned into a layer of display points: two contrast edges on z = 0.5 + 5x and
// z = 0.5 - 5x, dark between them on each scan line and bright outside, 25 lines stacked in z at
// 5 m, each from x = -1 to 1 every 0.01 m plus a point on each edge. A scan line is a run of
// equal elevations; the azimuth runs along the line. The centre is (0, 5, 0.5).
#include "ruve/LayerStore.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ruvetest {

inline constexpr float kTargetDark = 10.0f, kTargetBright = 100.0f;

// Adds the target's points to `layer` (enabled) and returns the index in the layer of the point
// at the centre of the middle line.
inline uint32_t AddXTarget(ruve::LayerStore& store, unsigned layer, bool contrast = true)
{
    uint32_t centre = 0;
    ruve::PtArray& points = store.Points(layer);
    for (int line = 0; line < 25; ++line) {
        const float z = 0.5f + 0.02f * static_cast<float>(line - 12);
        const float e = std::fabs(z - 0.5f) / 5.0f;
        std::vector<float> xs;
        for (int j = -100; j <= 100; ++j)
            xs.push_back(0.01f * static_cast<float>(j));
        if (e > 0.0f) {
            xs.push_back(e);
            xs.push_back(-e);
        }
        std::sort(xs.begin(), xs.end());
        xs.erase(std::unique(xs.begin(), xs.end(), [](float a, float b) { return std::fabs(a - b) < 1e-6f; }), xs.end());
        for (float x : xs) {
            if (line == 12 && std::fabs(x) < 1e-6f)
                centre = points.GetCount();
            ruve::DisplayPoint& p = points.NextSlot();
            p = ruve::DisplayPoint{};
            p.x = x;
            p.y = 5.0f;
            p.z = z;
            p.azimuth = x * 10.0f;
            p.elevation = -5.0f + 0.01f * static_cast<float>(line);
            p.snr = !contrast ? kTargetBright : (std::fabs(x) >= e - 1e-6f ? kTargetBright : kTargetDark);
            p.red = p.green = p.blue = 200;
            p.valid = 1;
            points.Commit();
        }
    }
    store.GetSettings(layer).stored.Enabled = 1;
    return centre;
}

}  // namespace ruvetest
