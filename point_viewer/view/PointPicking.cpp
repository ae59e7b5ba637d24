/*
 * Settles which mode a double click runs in, finds the colour under the cursor and words the
 * results. The search reads a pixel block through its bounds-checked accessor, so a square
 * reaching past the block simply meets background there. All texts with numbers go through one
 * formatting helper, and nothing is kept between calls.
 */
#include "point_viewer/view/PointPicking.h"

#include <cmath>
#include <cstdio>

namespace pollenar {

namespace {

// printf-style into a string of the size the text needs.
template <typename... Args>
std::string Format(const char* format, Args... args)
{
    // The first call only measures; a negative result, an encoding error, leaves an empty text.
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

}  // namespace

const char* DblClickModeName(int mode)
{
    switch (mode) {
    case kRuler1: return "RULER 1";
    case kRuler2: return "RULER 2";
    case kLeicaRuler1: return "LEICA RULER 1";
    case kLeicaRuler2: return "LEICA RULER 2";
    case kPointInfo: return "POINT INFO";
    case kSetCov: return "SET COV";
    case kSetPoi: return "SET POI";
    default: return "";
    }
}

int EffectiveDblClickMode(int storedMode, const ModifierKeys& keys)
{
    // With several keys held, Space beats Tab and Tab beats Shift.
    if (keys.space)
        return kSetCov;
    if (keys.tab)
        return kSetPoi;
    if (keys.shift)
        return kPointInfo;
    return storedMode;
}

uint32_t PixelBlock::At(int c, int r) const
{
    const int dc = c - x0, dr = r - y0;
    if (dc < 0 || dr < 0 || dc >= width || dr >= height || !rgb)
        return 0;
    // Rows are packed without padding: at width 19, dc 2 and dr 1 start at byte 63.
    const uint8_t* p = rgb + 3 * (static_cast<size_t>(dr) * static_cast<size_t>(width) + static_cast<size_t>(dc));
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

std::optional<uint32_t> FindPickedColour(const PixelBlock& block, int c0, int r0)
{
    // Each pass rescans the whole square, but the inner pixels were already found black, so only
    // the new rim can hit. At d = 1, (c0 - 1, r0 + 1) beats (c0, r0 - 1).
    for (int d = 0; d < kPickRings; ++d)
        for (int c = c0 - d; c <= c0 + d; ++c)
            for (int r = r0 - d; r <= r0 + d; ++r)
                if (const uint32_t colour = block.At(c, r); colour != 0)
                    return colour;
    return std::nullopt;
}

std::string FirstPointText(float x, float y, float z)
{
    return Format("First Pt (XYZ): %.3f, %.3f, %.3f", double{x}, double{y}, double{z});
}

std::string SecondPointText(float x, float y, float z, float distance)
{
    return Format("Second Pt (XYZ): %.3f, %.3f, %.3f    Dist(m): %.3f", double{x}, double{y}, double{z},
                  double{distance});
}

float RulerDistance(const Vec3d& first, const Vec3d& second)
{
    // Each coordinate is narrowed before subtracting, so detail is lost far from the origin: near
    // 100000 a float steps by about 0.008.
    const float dx = static_cast<float>(second[0]) - static_cast<float>(first[0]);
    const float dy = static_cast<float>(second[1]) - static_cast<float>(first[1]);
    const float dz = static_cast<float>(second[2]) - static_cast<float>(first[2]);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

PointInfoTexts PointInfoOf(const ProcessedPoint& p)
{
    return {Format("%.3f, %.3f, %.3f", double{p.x}, double{p.y}, double{p.z}),
            Format("%.3f, %.3f El", double{p.scanAngle}, double{p.lineAngle}),
            Format("%.3f, %.0f, %s", double{p.range}, double{p.snr}, p.saturated ? "Y" : "N"),
            Format("%.2f", double{p.peakPosition})};
}

}  // namespace pollenar
