#pragma once
// The drawing order of the layers' points and the colour code that identifies each drawn point
// for picking. Points are drawn layer 0 to 4, enabled layers only, in storage order, visible
// (valid) points only; a point's running index is its place in that order. The pick colour is
// running index + 1, so that no point is drawn in the background's black.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

struct TargetCentre {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::vector<uint32_t> edgePoints;  // table entries on the two contrast edges the fit used
};

// The centre of a survey target plate around a picked point: a plate whose two contrast edges
// (between its bright and dark parts) cross at its centre. The search takes the drawn points
// at the pick's depth (within 5 cm of the plane through the pick across its ray) within 0.5 m
// of the pick, splits them into bright and dark by their SNR on a log scale (saturated points
// are bright), places an edge sample where two neighbouring points differ, fits the two
// straight edges through the samples and returns their crossing at the plate's depth. It reads
// neither scan lines nor angles, so it works whichever way the lines run and from a pick
// anywhere on the plate. `hiddenSaturated`: saturated points the layer hides, which still show
// where a bright part is. Nothing when the points show no such pair of edges.
std::optional<TargetCentre> FindTargetCentre(std::span<DisplayPoint* const> table, uint32_t n,
                                             std::span<DisplayPoint* const> hiddenSaturated = {});
// The saturated points of the enabled layers that their layers hide.
std::vector<DisplayPoint*> HiddenSaturatedPoints(LayerStore& store);

// The target search of the target pick modes, on the drawn points (BuildPointTable) with the
// picked running index n: when a target centre is found, the picked point moves there and is
// coloured as the centre marker (LayerRenderer draws it 8 pixels wide), the edge points the fit
// used are coloured (255, 1, 0), and the centre is returned; otherwise nothing changes. The
// caller holds the store's lock and has the display list rebuilt.
std::optional<TargetCentre> FindTarget(LayerStore& store, uint32_t n);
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
