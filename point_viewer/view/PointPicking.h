#pragma once
// What a double click in the viewer does, without the window: the double-click modes and the
// names the mode line shows, the search for the picked colour around the cursor, and the texts
// the measurements and the point information show.
#include "point_viewer/ProcessedPoint.h"
#include "point_viewer/view/ViewControls.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pollenar {

enum DblClickMode : int32_t {
    kRuler1 = 4,
    kRuler2 = 5,
    kLeicaRuler1 = 6,
    kLeicaRuler2 = 7,
    kPointInfo = 8,
    kSetCov = 9,
    kSetPoi = 10,
};

// "RULER 1", ..., "SET POI"; empty for a value that is no mode.
const char* DblClickModeName(int mode);
// Held keys override the stored mode for one double click: Space sets the LAP, Tab the POI,
// Shift shows the point's information.
int EffectiveDblClickMode(int storedMode, const ModifierKeys& keys);

// The squares searched around the cursor: rings 0 to 9, at most 19 x 19 pixels.
inline constexpr int kPickRings = 10;
inline constexpr int kPickBlock = 2 * kPickRings - 1;

// A block of the identification frame read back at once: RGB bytes, rows from the bottom.
struct PixelBlock {
    int x0 = 0, y0 = 0;  // buffer column and row of the first pixel
    int width = 0, height = 0;
    const uint8_t* rgb = nullptr;

    // The colour value R*65536 + G*256 + B at buffer (c, r); 0 (black, no point) outside.
    uint32_t At(int c, int r) const;
};

// The colour that names the picked point around buffer column c0 and row r0: rings 0, 1, ...,
// 9, in each the columns from the left and in each column the rows from the bottom; the first
// pixel that is not black wins (not the nearest). Nothing when the square holds only background.
std::optional<uint32_t> FindPickedColour(const PixelBlock& block, int c0, int r0);

// The measurement texts (whatever the coordinates, the text is complete).
std::string FirstPointText(float x, float y, float z);
std::string SecondPointText(float x, float y, float z, float distance);
// The distance between two ruler ends, formed in single precision.
float RulerDistance(const Vec3d& first, const Vec3d& second);

// The point information texts: "x, y, z", "az, el El", "range, SNR, Y|N", "peak".
struct PointInfoTexts {
    std::string coordinates;
    std::string angles;
    std::string range;
    std::string peak;
};
PointInfoTexts PointInfoOf(const ProcessedPoint& point);

}  // namespace pollenar
