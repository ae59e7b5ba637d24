#include "twohead_controller/GuiConfig.h"

#include <charconv>
#include <cmath>

namespace {

std::string Number(uint64_t value)
{
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string OutOfRange(const char* what, uint64_t value, uint64_t low, uint64_t high)
{
    return std::string(what) + " " + Number(value) + " outside " + Number(low) + " to " + Number(high);
}

// A float as the operator reads it, whatever the locale: "nan", "inf", "-inf" or the shortest
// text that reads back to the same value.
std::string Decimal(float value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0.0f ? "-inf" : "inf";
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

std::string CheckScanConfig(const GuiConfig& config)
{
    const uint32_t p = config.Points();
    const uint32_t n = config.LinesOfSight();
    const uint32_t s = config.Samples();
    const uint8_t gain = config.Gain();
    if (p < GuiConfig::kMinPoints || p > GuiConfig::kMaxPoints)
        return OutOfRange("returns per line of sight", p, GuiConfig::kMinPoints, GuiConfig::kMaxPoints);
    if (n < GuiConfig::kMinLinesOfSight || n > GuiConfig::kMaxLinesOfSight)
        return OutOfRange("lines of sight", n, GuiConfig::kMinLinesOfSight, GuiConfig::kMaxLinesOfSight);
    if (s < GuiConfig::kMinSamples || s > GuiConfig::kMaxSamples)
        return OutOfRange("samples per waveform", s, GuiConfig::kMinSamples, GuiConfig::kMaxSamples);
    if (uint64_t{n} * s > GuiConfig::kMaxSamplesPerLine)
        return "lines of sight x samples " + Number(uint64_t{n} * s) + " above " +
               Number(GuiConfig::kMaxSamplesPerLine);
    if (gain < GuiConfig::kMinGain || gain > GuiConfig::kMaxGain)
        return OutOfRange("gain code", gain, GuiConfig::kMinGain, GuiConfig::kMaxGain);
    // The mirror's sweep and the processing window are built from these; a NaN or an infinity
    // would only be noticed after the laser is on.
    const float width = config.ScanWidth();
    if (!(std::fabs(width) <= GuiConfig::kMaxScanWidthDeg))
        return "scan width " + Decimal(width) + " degrees outside -" + Decimal(GuiConfig::kMaxScanWidthDeg) + " to " +
               Decimal(GuiConfig::kMaxScanWidthDeg);
    const float minRange = config.MinRange();
    const float maxRange = config.MaxRange();
    if (!std::isfinite(minRange) || !std::isfinite(maxRange) || !(minRange >= 0.0f) || !(maxRange > minRange))
        return "range window " + Decimal(minRange) + " to " + Decimal(maxRange) +
               " m is not a window from 0 m up";
    return {};
}
