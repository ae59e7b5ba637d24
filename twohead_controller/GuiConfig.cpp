#include "twohead_controller/GuiConfig.h"

#include <charconv>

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
    return {};
}
