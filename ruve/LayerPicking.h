#pragma once
// The drawing order of the layers' points and the colour code that identifies each drawn point
// for picking. Points are drawn layer 0 to 4, enabled layers only, in storage order, visible
// (valid) points only; a point's running index is its place in that order. The pick colour is
// running index + 1, so that no point is drawn in the background's black.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "point_viewer/TargetFinder.h"
#include "ruve/LayerStore.h"

// The point viewer's target finder on this program's display point: a scan line is a run of
// equal elevations, the scan angle is the azimuth.
template <>
struct pollenar::TargetPointAccess<ruve::DisplayPoint> {
    static float LineAngle(const ruve::DisplayPoint& p) { return p.elevation; }
    static float ScanAngle(const ruve::DisplayPoint& p) { return p.azimuth; }
    static void Paint(ruve::DisplayPoint& p, pollenar::Color c)
    {
        p.red = c.Red();
        p.green = c.Green();
        p.blue = c.Blue();
    }
};
extern template class pollenar::BasicTargetFinder<ruve::DisplayPoint>;

namespace ruve {

// Red bits 16-23, green 8-15, blue 0-7 of index + 1.
std::array<uint8_t, 3> PickColour(uint32_t runningIndex);
// The running index a read pixel names; none for black.
std::optional<uint32_t> PickedIndex(uint8_t red, uint8_t green, uint8_t blue);

// The drawn point with running index n, or null when fewer are drawn.
DisplayPoint* FindPointByRunningIndex(LayerStore& store, uint32_t n);
// Every drawn point in drawing order.
std::vector<DisplayPoint*> BuildPointTable(LayerStore& store);

// The target search of the target pick modes, on the drawn points (BuildPointTable) with the
// picked running index n: when a target centre is found, the picked point moves there and is
// coloured as the centre marker (LayerRenderer draws it 8 pixels wide), the edge points the fit
// used are coloured (255, 1, 0), and the centre is returned; otherwise nothing changes. The
// caller holds the store's lock and has the display list rebuilt.
std::optional<pollenar::TargetCentre> FindTarget(LayerStore& store, uint32_t n);
inline constexpr std::array<uint8_t, 3> kTargetMarker{255, 0, 1};

// Where to read pixels around a double-click at window row `row` (rows counted from the bottom):
// squares of growing radius 0 to 9, each scanned column by column from its lower left corner.
template <class ReadPixel>
std::optional<uint32_t> SearchPick(int x, int row, ReadPixel read)
{
    for (int r = 0; r <= 9; ++r)
        for (int px = x - r; px <= x + r; ++px)
            for (int py = row - r; py <= row + r; ++py) {
                const std::array<uint8_t, 3> rgb = read(px, py);
                if (auto n = PickedIndex(rgb[0], rgb[1], rgb[2]))
                    return n;
            }
    return std::nullopt;
}

}  // namespace ruve

namespace ruve {

// The point-information lines: "x, y, z"; "azimuth, elevation El"; "range, SNR, Y|N" (saturated);
// the peak position. Locale-free.
std::array<std::string, 4> PointInfoLines(const DisplayPoint& p);
// "First Pt (XYZ): x, y, z" and "Second Pt (XYZ): x, y, z    Dist(m): d" (three decimals).
std::string FirstPointText(const DisplayPoint& p);
std::string SecondPointText(const DisplayPoint& p, const DisplayPoint& first);

}  // namespace ruve
