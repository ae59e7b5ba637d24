#pragma once
// A survey target plate scanned into a layer of display points as the builder lays them out: each
// scan line is a column of one azimuth (from -2.5 to 2.5 degrees every 0.1), its points running
// up in elevation (every 0.1 degree about the plate). The plate, 0.3 m square at (0, 5, 0.5) in
// the plane y = 5, is bright in its upper-right and lower-left quarters and dark in the others;
// the rays that miss it end on a wall at y = 8.
#include "devices/SimWorld.h"
#include "devices/SyntheticRecording.h"
#include "ruve/LayerStore.h"

#include <cmath>
#include <cstdint>

namespace ruvetest {

// A recording of the simulated tank aimed at one of its survey targets: 51 x 51 lines of sight
// 0.1 degree apart, centred on the target as seen through the tank's water.
inline devices::SyntheticRecordingOptions AimedAt(const devices::SurveyTarget& target, double waterIndex)
{
    double az = 0, el = 0;
    devices::SimWorld::AnglesToward(target.centre, waterIndex, az, el);
    devices::SyntheticRecordingOptions o;
    o.points = 51;
    o.lines = 51;
    o.azStartDeg = az - 2.5;
    o.azStopDeg = az + 2.5;
    o.elStartDeg = el - 2.5;
    o.elStopDeg = el + 2.5;
    return o;
}

inline constexpr float kTargetDark = 10.0f, kTargetBright = 100.0f;
inline constexpr float kTargetX = 0.0f, kTargetY = 5.0f, kTargetZ = 0.5f;

struct SurveyTargetPicks {
    uint32_t centre = 0;     // index in the layer of the point nearest the plate's centre
    uint32_t corner = 0;     // a point in the plate's upper-left (dark) quarter, near its corner
    uint32_t offTarget = 0;  // a point on the wall
};

// Adds the target's points to `layer` (enabled).
inline SurveyTargetPicks AddSurveyTarget(ruve::LayerStore& store, unsigned layer, bool contrast = true)
{
    constexpr double kDegree = 3.14159265358979323846 / 180.0;
    constexpr double kHalf = 0.15;
    SurveyTargetPicks picks;
    double bestCentre = 1e9, bestCorner = 1e9;
    ruve::PtArray& points = store.Points(layer);
    const double elCentre = std::atan2(kTargetZ, kTargetY) / kDegree;
    for (int line = 0; line <= 50; ++line) {
        const double az = -2.5 + 0.1 * line;
        for (int k = 0; k <= 50; ++k) {
            const double el = elCentre - 2.5 + 0.1 * k;
            const double dx = std::cos(el * kDegree) * std::sin(az * kDegree);
            const double dy = std::cos(el * kDegree) * std::cos(az * kDegree);
            const double dz = std::sin(el * kDegree);
            double range = kTargetY / dy;
            const double x = dx * range, z = dz * range;
            const bool onPlate = std::fabs(x - kTargetX) <= kHalf && std::fabs(z - kTargetZ) <= kHalf;
            if (!onPlate)
                range = 8.0 / dy;
            const bool bright = (x - kTargetX) * (z - kTargetZ) > 0.0;
            ruve::DisplayPoint& p = points.NextSlot();
            p = ruve::DisplayPoint{};
            p.x = static_cast<float>(dx * range);
            p.y = static_cast<float>(dy * range);
            p.z = static_cast<float>(dz * range);
            p.azimuth = static_cast<float>(az);
            p.elevation = static_cast<float>(el);
            p.range = static_cast<float>(range);
            p.snr = !onPlate ? 40.0f : (!contrast || bright ? kTargetBright : kTargetDark);
            p.scanLine = static_cast<uint16_t>(line);
            p.red = p.green = p.blue = 200;
            p.valid = 1;
            const uint32_t index = points.GetCount();
            points.Commit();
            const double toCentre = std::hypot(x - kTargetX, z - kTargetZ);
            if (onPlate && toCentre < bestCentre)
                bestCentre = toCentre, picks.centre = index;
            const double toCorner = std::hypot(x - (kTargetX - 0.13), z - (kTargetZ + 0.13));
            if (onPlate && toCorner < bestCorner)
                bestCorner = toCorner, picks.corner = index;
            if (line == 2 && k == 2)
                picks.offTarget = index;
        }
    }
    store.GetSettings(layer).stored.Enabled = 1;
    return picks;
}

}  // namespace ruvetest
