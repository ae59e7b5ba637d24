#include "processing/KlrFormat.h"

#include <cmath>
#include <cstring>

namespace {

// Truncation toward zero that stays defined for NaN and for values no 64-bit integer holds
// (a corrupt range read back from a foreign file): such values pack as 0.
int64_t TruncateTowardZero(double value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18)
        return 0;
    return static_cast<int64_t>(value);
}

} // namespace

KlrFileHeader MakeKlrFileHeader(const RawFileHeader& header, uint32_t pointCount)
{
    KlrFileHeader klr;
    std::memcpy(klr.RawHeaderBytes, reinterpret_cast<const uint8_t*>(&header) + 4, sizeof(klr.RawHeaderBytes));
    klr.Tail.PointCount = pointCount;
    return klr;
}

KlrPoint PackKlrPoint(const ProcessedPoint& point)
{
    KlrPoint packed;
    const float r = point.range;
    int whole = 0;
    if (std::isnan(r))
        whole = 0;
    else if (r < -127.0f)
        whole = -127;
    else if (r > 127.0f)
        whole = 127;
    else
        whole = static_cast<int>(r);  // toward zero
    packed.WholeMetres = static_cast<int8_t>(whole);

    // Single precision as the stored files were made; only the low 16 bits are kept, so a range
    // beyond the clamp wraps (130.5 m stores 229372 & 0xFFFF) exactly as readers expect.
    const float fraction = (r - static_cast<float>(whole)) * 65535.0f;
    packed.Fraction = static_cast<uint16_t>(TruncateTowardZero(fraction) & 0xFFFF);

    const float angle = point.mirrorAz * 1489.0f;
    const double rounded = static_cast<double>(angle) + 0.5;
    packed.AngleCode = static_cast<int16_t>(static_cast<uint16_t>(TruncateTowardZero(rounded) & 0xFFFF));

    if (point.saturated) {
        packed.Intensity = 255;
    } else {
        const auto counts = static_cast<int16_t>(point.amplitude);
        if (counts < 0)
            packed.Intensity = 0;
        else if (counts >= 780)
            packed.Intensity = 255;
        else
            packed.Intensity = static_cast<uint8_t>(static_cast<double>(counts) * kKlrIntensityScale);
    }
    return packed;
}
