#pragma once
// What the point view draws besides the points, and the switches the keys and commands flip:
// grids, axes and markers, the camera diagnostic and the text overlays. Plain state and the
// arithmetic of where things go, no drawing: the view draws from it, the tests read it.
#include "point_viewer/view/ViewCamera.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pollenar {

// Bits of a marker style.
constexpr int kMarkerAxes = 1;
constexpr int kMarkerSquare = 2;
constexpr int kMarkerCube = 4;

struct ViewDecorations {
    bool wcoGridShown = true;
    bool wcoGridRaised = false;
    Vec3d wcoGridOrigin{};  // x and y stay 0; z is the raised grid's height
    bool lapGridShown = false;
    int lapGridOrientation = 0;  // 0 XY, 1 YZ, 2 XZ
    bool wcoAxesShown = false;
    bool comMarkerShown = false;
    bool lapMarkerShown = true;
    int lapMarkerStyle = 0;
    bool poiMarkerShown = true;
    int poiMarkerStyle = 1;
    bool cameraDiagnosticShown = false;
    bool layersOverlayShown = true;
    bool diagnosticsOverlayShown = false;
    bool modeLinesForced = false;
    int overlayFont = 0;

    // 0 the world grid; 1 the next plane of the grid about the centre (while it is shown);
    // anything else that grid on or off.
    void ToggleGrid(int selector);
    // 0 world axes, 1 centre-of-mass marker, 2 LAP marker, 3 POI marker; anything else shows the
    // LAP and POI markers when all four are off, and otherwise clears them all.
    void ToggleMarker(int selector);
    // t and T: the next style of a shown marker (0..7).
    void StepPoiMarkerStyle();
    void StepLapMarkerStyle();
    // u: the world grid raised to the POI's height; U: raised or lowered.
    void WcoGridToHeight(double z);
    void ToggleWcoGridRaised();
    void StepOverlayFont() { overlayFont = (overlayFont + 1) % 3; }
    // The selection state's part: the markers' styles back to their defaults.
    void ResetMarkerStyles()
    {
        lapMarkerStyle = 0;
        poiMarkerStyle = 1;
    }
    // Back to the view's start (the reset of the view keeps the switches, not the grid height).
    void ResetGridOrigin();

    bool OverlaysDrawn() const { return layersOverlayShown || diagnosticsOverlayShown || modeLinesForced; }
    int ModeLinesRow() const { return layersOverlayShown ? 10 : 1; }
    int DiagnosticsRow() const { return layersOverlayShown ? 14 : 5; }
    // The height the markers' ground squares and the world grid lie at.
    double GroundHeight() const { return wcoGridRaised ? wcoGridOrigin[2] : 0.0; }
};

// Marker sizes from the distance of the eye: never so small that they vanish.
constexpr double kMarkerSizeFactor = 0.005;
constexpr double kMinMarkerSize = 0.005;
double MarkerHalfSize(double eyeDistance);
// Axis length and letter size of the axes markers.
inline double AxisLength(double distance)
{
    return distance / 19.0;
}
inline double LetterSize(double axisLength)
{
    return axisLength / 11.0;
}

// --- text overlays ---
// Overlay lines are cut at this many characters.
constexpr std::size_t kOverlayLineMax = 255;
std::string OverlayText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Window pixels (origin lower left) of a text cell: rows 15 pixels apart from the top, columns
// fifths of the width.
struct OverlayPixel {
    int x;
    int y;
};
inline OverlayPixel CellPixel(int width, int height, int column, int row)
{
    return {width / 5 * column + 10, height - (15 * row + 5)};
}
// The lower-left corner of layer i's legend swatches (start colour at x 10, end colour at 34).
inline int LegendSwatchY(int height, int layer)
{
    return height - 30 - 24 * layer;
}
inline int LegendNameY(int height, int layer)
{
    return height - 25 - 24 * layer;
}

// Where the camera diagnostic's inset is drawn: a panel of its own at the view's right, below
// the legend's five rows, right of the column of mode and diagnostics lines (at most 45
// characters of the largest font) and above the notice at the view's foot, so that it lies over
// none of them at any view size. Drawn over the whole view as the scene is, it lay over the
// legend's swatches and the mode lines on a 1,024 x 768 screen. Qt's view pixels, the origin at
// the top left; empty where the view has no room for it (the inset is then not drawn).
struct InsetPanel {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};
inline InsetPanel InsetPanelIn(int viewWidth, int viewHeight)
{
    constexpr int kTop = 140;          // below the legend's rows (their names end at 121)
    constexpr int kTextColumn = 400;   // right of the column-0 lines
    constexpr int kNoticeRoom = 145;   // the notice: at most 120 pixels, 16 from the foot, padded
    constexpr int kMargin = 10;
    constexpr int kLeast = 80;         // smaller, it would show nothing to read
    const int width = std::min(viewWidth / 3, viewWidth - kMargin - kTextColumn);
    const int height = std::min(viewHeight / 3, viewHeight - kNoticeRoom - kTop);
    if (width < kLeast || height < kLeast)
        return {};
    return {viewWidth - kMargin - width, kTop, width, height};
}

// "PAN: ...", "RTZ: ...", "SEL: ...".
std::array<std::string, 3> ModeLines(bool tabUp, bool lapCentric, int effectiveDblClickMode);

struct DiagnosticsInput {
    double elevation = 0;
    double azimuth = 0;
    double distance = 0;
    Vec3d lap{};
    Vec3d eye{};
    Vec3d poi{};
    Vec3d centreOfMass{};
    std::array<int32_t, 5> counts{};
    std::array<float, 6> extents{};  // x min, x max, y min, y max, z min, z max
    int lapGridOrientation = 0;
};
std::vector<std::string> DiagnosticsLines(const DiagnosticsInput& in);

}  // namespace pollenar
