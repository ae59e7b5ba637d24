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

#include "ruve/LayerStore.h"

namespace ruve {

// Red bits 16-23, green 8-15, blue 0-7 of index + 1.
std::array<uint8_t, 3> PickColour(uint32_t runningIndex);
// The running index a read pixel names; none for black.
std::optional<uint32_t> PickedIndex(uint8_t red, uint8_t green, uint8_t blue);

// The drawn point with running index n, or null when fewer are drawn.
DisplayPoint* FindPointByRunningIndex(LayerStore& store, uint32_t n);
// Every drawn point in drawing order.
std::vector<DisplayPoint*> BuildPointTable(LayerStore& store);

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
