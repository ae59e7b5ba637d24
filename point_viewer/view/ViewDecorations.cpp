/*
 * Flips the switches that say which grids, axes and markers are shown, and formats the text lines
 * of the overlays. The toggles change plain state that drawing code reads later, and some depend
 * on what is shown already: a hidden marker keeps its style and a hidden LAP grid its plane. The
 * text functions keep no state: ModeLines and DiagnosticsLines build their lines from their
 * arguments, passing variable text through OverlayText, which bounds its length.
 */
#include "point_viewer/view/ViewDecorations.h"

#include "point_viewer/view/PointPicking.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

namespace pollenar {

void ViewDecorations::ToggleGrid(int selector)
{
    if (selector == 0)
        wcoGridShown = !wcoGridShown;
    else if (selector == 1) {
        if (lapGridShown)
            lapGridOrientation = (lapGridOrientation + 1) % 3;
    } else
        lapGridShown = !lapGridShown;
}

void ViewDecorations::ToggleMarker(int selector)
{
    switch (selector) {
    case 0: wcoAxesShown = !wcoAxesShown; return;
    case 1: comMarkerShown = !comMarkerShown; return;
    case 2: lapMarkerShown = !lapMarkerShown; return;
    case 3: poiMarkerShown = !poiMarkerShown; return;
    default: break;
    }
    // All four equal means all on or all off. From all off, the LAP and POI markers come on; from
    // all on, the same two flips turn them off with the rest. A mixed state is cleared, so a
    // second call then brings the pair up.
    if (wcoAxesShown == comMarkerShown && comMarkerShown == lapMarkerShown && lapMarkerShown == poiMarkerShown) {
        wcoAxesShown = false;
        comMarkerShown = false;
        // A POI marker of style 0 would show nothing but its dot.
        if (!lapMarkerShown && !poiMarkerShown && poiMarkerStyle == 0)
            poiMarkerStyle = 1;
        lapMarkerShown = !lapMarkerShown;
        poiMarkerShown = !poiMarkerShown;
    } else {
        wcoAxesShown = comMarkerShown = lapMarkerShown = poiMarkerShown = false;
    }
}

void ViewDecorations::StepPoiMarkerStyle()
{
    if (poiMarkerShown)
        poiMarkerStyle = (poiMarkerStyle + 1) % 8;
}

void ViewDecorations::StepLapMarkerStyle()
{
    if (lapMarkerShown)
        lapMarkerStyle = (lapMarkerStyle + 1) % 8;
}

void ViewDecorations::WcoGridToHeight(double z)
{
    wcoGridRaised = true;
    wcoGridShown = true;
    wcoGridOrigin = {0.0, 0.0, z};
}

void ViewDecorations::ToggleWcoGridRaised()
{
    // A hidden grid comes up raised whatever its last state. Lowering leaves wcoGridOrigin alone,
    // so the next raise returns to the same height.
    if (!wcoGridShown) {
        wcoGridRaised = true;
        wcoGridShown = true;
    } else {
        wcoGridRaised = !wcoGridRaised;
    }
}

void ViewDecorations::ResetGridOrigin()
{
    wcoGridOrigin = {0.0, 0.0, 0.0};
    wcoGridRaised = false;
    wcoGridShown = true;
}

double MarkerHalfSize(double eyeDistance)
{
    // The floor takes over below 1 m; from 55 m the half size is 0.275.
    return std::max(kMinMarkerSize, kMarkerSizeFactor * eyeDistance);
}

std::string OverlayText(const char* format, ...)
{
    char buffer[kOverlayLineMax + 1];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // This check must precede the cast, which would make a negative result huge and have the
    // unfilled buffer read.
    if (n < 0)
        return {};
    // vsnprintf returns the length the full text would have had: for 300 characters n is 300, but
    // only 255 are in the buffer.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kOverlayLineMax));
}

std::array<std::string, 3> ModeLines(bool tabUp, bool lapCentric, int effectiveDblClickMode)
{
    // A mode whose name is the empty string shows as unknown.
    return {tabUp ? "PAN: scene" : "PAN: POI", lapCentric ? "RTZ: scene" : "RTZ: POI",
            OverlayText("SEL: %s", *DblClickModeName(effectiveDblClickMode) ? DblClickModeName(effectiveDblClickMode)
                                                                            : "<unknown>")};
}

std::vector<std::string> DiagnosticsLines(const DiagnosticsInput& in)
{
    constexpr double kDeg = 180.0 / std::numbers::pi;
    const auto distance = [](const Vec3d& a, const Vec3d& b) {
        return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    };
    std::vector<std::string> lines;
    lines.push_back(
        OverlayText("Elev/Rotation/Dist = %6.2f %6.2f %6.2f", in.elevation * kDeg, in.azimuth * kDeg, in.distance));
    lines.push_back(OverlayText("LookAt Point (COV) = %6.2f %6.2f %6.2f", in.lap[0], in.lap[1], in.lap[2]));
    lines.push_back(OverlayText("LookFrom Point     = %6.2f %6.2f %6.2f", in.eye[0], in.eye[1], in.eye[2]));
    lines.push_back(OverlayText("Point Of Interest  = %6.2f %6.2f %6.2f", in.poi[0], in.poi[1], in.poi[2]));
    lines.push_back(OverlayText("Center Of Mass     = %6.2f %6.2f %6.2f", in.centreOfMass[0], in.centreOfMass[1],
                                in.centreOfMass[2]));
    lines.push_back(OverlayText("LAP / POI distance = %6.2f", distance(in.lap, in.poi)));
    lines.push_back(OverlayText("LFP / POI distance = %6.2f", distance(in.eye, in.poi)));
    int64_t total = 0;
    for (int i = 0; i < 5; ++i) {
        // A negative count is shown as 0 and so cannot lower the total, which is 64 bits wide
        // because five large layers can exceed an int32_t.
        const int32_t count = std::max(0, in.counts[i]);
        total += count;
        lines.push_back(OverlayText("Layer %d Num Points = %8d", i + 1, count));
    }
    lines.push_back(OverlayText("Num Points Total   = %8lld", static_cast<long long>(total)));
    lines.push_back(OverlayText("Point Extents in X = %6.2f %6.2f", in.extents[0], in.extents[1]));
    lines.push_back(OverlayText("Point Extents in Y = %6.2f %6.2f", in.extents[2], in.extents[3]));
    lines.push_back(OverlayText("Point Extents in Z = %6.2f %6.2f", in.extents[4], in.extents[5]));
    static const char* const kPlanes[] = {"XY-plane", "YZ-plane", "XZ-plane"};
    // Clamped because the value indexes the table; the names follow the order in which ToggleGrid
    // steps the planes.
    lines.push_back(OverlayText("CoR Grid plane     = %s", kPlanes[std::clamp(in.lapGridOrientation, 0, 2)]));
    return lines;
}

}  // namespace pollenar
