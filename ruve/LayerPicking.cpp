#include "ruve/LayerPicking.h"

namespace ruve {

std::array<uint8_t, 3> PickColour(uint32_t runningIndex)
{
    const uint32_t code = runningIndex + 1;
    return {static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

std::optional<uint32_t> PickedIndex(uint8_t red, uint8_t green, uint8_t blue)
{
    const uint32_t code = (uint32_t{red} << 16) | (uint32_t{green} << 8) | blue;
    if (code == 0)
        return std::nullopt;
    return code - 1;
}

DisplayPoint* FindPointByRunningIndex(LayerStore& store, uint32_t n)
{
    uint32_t k = 0;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid && k++ == n)
                return &p;
    }
    return nullptr;
}

std::vector<DisplayPoint*> BuildPointTable(LayerStore& store)
{
    std::vector<DisplayPoint*> table;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        if (!store.GetSettings(layer).stored.Enabled)
            continue;
        for (DisplayPoint& p : store.Points(layer).Points())
            if (p.valid)
                table.push_back(&p);
    }
    return table;
}

std::optional<pollenar::TargetCentre> FindTarget(LayerStore& store, uint32_t n)
{
    const std::vector<DisplayPoint*> table = BuildPointTable(store);
    std::optional<pollenar::TargetCentre> centre = pollenar::BasicTargetFinder<DisplayPoint>(table, n).Find();
    if (centre) {
        DisplayPoint& p = *table[n];
        p.x = centre->x;
        p.y = centre->y;
        p.z = centre->z;
        p.red = kTargetMarker[0];
        p.green = kTargetMarker[1];
        p.blue = kTargetMarker[2];
    }
    return centre;
}

}  // namespace ruve

template class pollenar::BasicTargetFinder<ruve::DisplayPoint>;

#include <cmath>

#include "utils/NumberText.h"

namespace ruve {

namespace {
std::string F(double v, int decimals) { return numtext::Fixed(v, decimals); }
}  // namespace

std::array<std::string, 4> PointInfoLines(const DisplayPoint& p)
{
    return {F(p.x, 4) + ", " + F(p.y, 4) + ", " + F(p.z, 4), F(p.azimuth, 4) + ", " + F(p.elevation, 4) + " El",
            F(p.range, 3) + ", " + F(p.snr, 0) + ", " + (p.saturated ? "Y" : "N"), F(p.peakPosition, 4)};
}

std::string FirstPointText(const DisplayPoint& p)
{
    return "First Pt (XYZ): " + F(p.x, 3) + ", " + F(p.y, 3) + ", " + F(p.z, 3);
}

std::string SecondPointText(const DisplayPoint& p, const DisplayPoint& first)
{
    const double dx = double{p.x} - first.x, dy = double{p.y} - first.y, dz = double{p.z} - first.z;
    return "Second Pt (XYZ): " + F(p.x, 3) + ", " + F(p.y, 3) + ", " + F(p.z, 3) +
           "    Dist(m): " + F(std::sqrt(dx * dx + dy * dy + dz * dz), 3);
}

}  // namespace ruve
