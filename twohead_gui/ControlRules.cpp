/*
 * Turns typed settings and head status into bounded values for the scan, the graphs and a head's
 * start configuration. ApplySensorEntry and ApplyGraphEntry correct out-of-range input silently;
 * SensorParametersRefusal then reports what correction leaves standing, and BuildGuiPayload copies
 * the parameters into the configuration. CheckHeads separately reduces the two heads' states to
 * lamps and a lasers-off decision. No function keeps state between calls, so the caller carries
 * the previous check's result itself.
 */
#include "twohead_gui/ControlRules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ysolde {

// Tens share the codes of units, hundreds add 4 and thousands add 8: 40 gives 4, 300 gives 7, 4000
// gives 12. The start value 12 serves 10000 and up, which match no branch.
uint8_t LaserPowerCode(uint16_t power)
{
    int code = 12;
    if (power < 10) code = power;
    else if (power < 100) code = power / 10;
    else if (power < 1000) code = power / 100 + 4;
    else if (power < 10000) code = power / 1000 + 8;
    return static_cast<uint8_t>(std::min(code, 12));
}

std::optional<int> ActiveLaserPower(int code)
{
    static constexpr std::array<int, 12> kPowers{1, 2, 3, 4, 100, 200, 300, 400, 1000, 2000, 3000, 4000};
    if (code < 1) return 0;
    if (code > static_cast<int>(kPowers.size())) return std::nullopt;
    return kPowers[static_cast<size_t>(code - 1)];
}

std::optional<int32_t> T0CountsOf(const raa::CalibrationBlock& block)
{
    if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    constexpr size_t kT0Offset = 299;
    int32_t t0 = 0;
    // Offset 299 is not a multiple of four, so the value is copied out rather than read through an
    // int32_t pointer.
    std::memcpy(&t0, block.data() + kT0Offset, sizeof t0);
    return t0;
}

uint16_t RecordLength(float maxRange, int32_t t0Counts)
{
    // The two-way path in water of index 1.341006, 0.0599584916 m a sample at 5 GS/s.
    const int32_t offset = static_cast<int32_t>(static_cast<uint16_t>(t0Counts & 0xFFFF)) + 55;
    // For 10 m with t0 = 75, 447.3 samples of travel plus an offset of 130 make 577.3, truncated
    // to 577.
    const double samples = static_cast<double>(maxRange) * 2.0 * 1.341006 / 0.0599584916 + offset;
    return static_cast<uint16_t>(std::clamp(samples, 0.0, 65535.0));
}

double LeadingNumber(std::string_view text)
{
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    text.remove_prefix(start);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for a double reports an error, but "inf" and "nan" parse without one,
    // hence the finite test.
    if (error != std::errc{} || !std::isfinite(value)) return 0.0;
    return value;
}

uint16_t LaserPowerFromText(std::string_view text)
{
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        // Saturating at each digit bounds the sum by 65535 * 10 + 9, well inside uint32_t however
        // many digits follow.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 65535);
    }
    return static_cast<uint16_t>(value);
}

std::string LaserPowerText(uint16_t power)
{
    std::string text = std::to_string(power);
    if (power < 5) text += " (eye safe)";
    return text;
}

namespace {

// A typed number into an integer field: truncated toward zero, then kept inside the type.
template <typename T>
T Truncated(double value)
{
    const double t = std::trunc(value);
    // Clamped before the cast, because an out-of-range conversion is undefined. For uint16_t, -3.7
    // becomes 0 and 70000 becomes 65535.
    return static_cast<T>(std::clamp(t, static_cast<double>(std::numeric_limits<T>::min()),
                                     static_cast<double>(std::numeric_limits<T>::max())));
}

// The dialogs' window rule: a at least 1 below b, then both inside [lo, hi]. Clamping can undo
// the order (60 to 70 against a top of 50), so the window is made whole again at the limit.
void OrderWindow(double& a, double& b, double lo, double hi)
{
    if (a >= b) a = b - 1.0;
    a = std::max(a, lo);
    b = std::min(b, hi);
    if (a >= b) {
        // Within 0..50, a window of 60 to 70 arrives here as 60 to 50 and leaves as 49 to 50; -10
        // to -5 arrives as 0 to -5 and leaves as 0 to 1.
        b = std::clamp(a + 1.0, lo + 1.0, hi);
        a = b - 1.0;
    }
}

}  // namespace

SensorParameters ApplySensorEntry(const SensorParameterEntry& entry, double refractiveIndex, int32_t t0Counts)
{
    SensorParameters p;
    const double widthLimit = refractiveIndex > 1.1 ? 27.0 : 36.0;
    p.scanWidthDeg = static_cast<float>(std::min(entry.scanWidthDeg, widthLimit));
    const double minRange = std::clamp(entry.minRange, 0.0, 49.0);
    double maxRange = std::clamp(entry.maxRange, 1.0, 50.0);
    // The minimum wins here: 20 to 5 becomes 20 to 21. Its cap of 49 keeps the new maximum within
    // 50.
    if (minRange > maxRange) maxRange = minRange + 1.0;
    p.minRange = static_cast<float>(minRange);
    p.maxRange = static_cast<float>(maxRange);
    p.laserPowerA = entry.laserPowerA;
    p.laserPowerB = entry.laserPowerB;
    p.linesOfSight = std::min<uint16_t>(Truncated<uint16_t>(entry.linesOfSight), kMaxLinesOfSight);
    // Only the low byte counts: 258 is taken as 2, while 256 becomes 0 and then 1.
    uint8_t points = static_cast<uint8_t>(Truncated<int64_t>(entry.pointsPerLos) & 0xFF);
    p.pointsPerLos = points == 0 ? 1 : std::min<uint8_t>(points, 5);
    p.recordLength = RecordLength(p.maxRange, t0Counts);
    return p;
}

std::string SensorParametersRefusal(const SensorParameters& parameters)
{
    if (parameters.linesOfSight < kMinLinesOfSight)
        return "ERROR - At least " + std::to_string(kMinLinesOfSight) + " points per scan line are needed!";
    // Widened first, because two uint16_t values multiply as int and could overflow. The limit
    // itself passes: 2500 lines of 1500 samples.
    const uint64_t samples = uint64_t{parameters.linesOfSight} * parameters.recordLength;
    if (samples > kMaxSamplesPerLine)
        return "ERROR - " + std::to_string(parameters.linesOfSight) + " points per scan line of " +
               std::to_string(parameters.recordLength) +
               " samples exceed the digitizer's 3750000 samples a line: lower the maximum range or the points!";
    return {};
}

uint16_t ClampFileLength(double seconds)
{
    return std::clamp<uint16_t>(Truncated<uint16_t>(seconds), 10, 600);
}

int IntensityPercent(uint16_t counts)
{
    // Adding 0.49 rounds to about the nearest percent, with a half going down: 135 counts are 0.5
    // %, which makes 0.99 and shows 0.
    return static_cast<int>(counts * 100.0 / kIntensityFullScale + 0.49);
}

GraphParameters ApplyGraphEntry(const GraphParameterEntry& entry, uint8_t sensorPointsPerLos)
{
    GraphParameters g;
    g.head1FlipX = entry.head1FlipX ? 1 : 0;
    g.head2FlipX = entry.head2FlipX ? 1 : 0;

    const uint8_t pixel = static_cast<uint8_t>(Truncated<int64_t>(entry.pixelSize) & 0xFF);
    g.pixelSize = std::clamp<uint8_t>(pixel, 1, 10);

    double a = entry.rangeMin, b = entry.rangeMax;
    OrderWindow(a, b, 0.0, 50.0);
    g.rangeMin = static_cast<float>(a);
    g.rangeMax = static_cast<float>(b);

    // The percentages are whole numbers; a minimum not below the maximum becomes 10 % under it.
    const int p = Truncated<uint16_t>(entry.intensityMinPercent);
    const int q = Truncated<uint16_t>(entry.intensityMaxPercent);
    // An entry of 80 to 50 becomes 40 to 50 %, or 10800 to 13500 counts. Signed ints let q - 10 go
    // below zero and be clamped instead of wrapping.
    const int minPercent = std::clamp(p < q ? p : q - 10, 0, 100);
    const int maxPercent = std::min(q, 100);
    g.intensityMin = static_cast<uint16_t>(minPercent / 100.0 * kIntensityFullScale);
    g.intensityMax = static_cast<uint16_t>(maxPercent / 100.0 * kIntensityFullScale);

    a = entry.lidar1WidthMin, b = entry.lidar1WidthMax;
    OrderWindow(a, b, -50.0, 50.0);
    g.lidar1WidthMin = static_cast<float>(a);
    g.lidar1WidthMax = static_cast<float>(b);
    a = entry.lidar2WidthMin, b = entry.lidar2WidthMax;
    OrderWindow(a, b, -50.0, 50.0);
    g.lidar2WidthMin = static_cast<float>(a);
    g.lidar2WidthMax = static_cast<float>(b);

    g.intensityFilter = entry.intensityFilter ? 1 : 0;
    const uint16_t minimum = Truncated<uint16_t>(entry.filterMinIntensity);
    g.filterMinIntensity = minimum >= kIntensityFullScale ? kIntensityFullScale - 1 : minimum;
    const uint8_t points = static_cast<uint8_t>(Truncated<int64_t>(entry.filterPointsPerLos) & 0xFF);
    // Zero stays zero here, unlike in ApplySensorEntry, where it becomes 1.
    g.filterPointsPerLos = std::min(points, sensorPointsPerLos);
    return g;
}

HeadCheckResult CheckHeads(const std::array<HeadCheckInput, 2>& heads, bool systemWasOk)
{
    HeadCheckResult result;
    bool anyEnabled = false;
    bool allReady = true;
    bool droppedOut = false;
    for (size_t i = 0; i < heads.size(); ++i) {
        const HeadCheckInput& h = heads[i];
        result.commLamp[i] = h.enabled && h.connected;
        if (!h.enabled)
            continue;
        anyEnabled = true;
        allReady = allReady && h.connected && h.initialised;
        // A loss counts even when the link is up again, so lasersOff can be set while systemOk is
        // true. A connected head that is not initialised clears systemOk without causing
        // lasersOff.
        droppedOut = droppedOut || !h.connected || h.lostSinceLastCheck;
    }
    // No enabled head is no sensor: nothing to start.
    result.systemOk = anyEnabled && allReady;
    result.lasersOff = systemWasOk && droppedOut;
    return result;
}

NXGuiConfig BuildGuiPayload(const SensorParameters& parameters, int head)
{
    NXGuiConfig config;
    config.start = 1;
    // Any head number other than 1 gets head 2's power; the other fields do not depend on the
    // head.
    config.laserPowerCode = LaserPowerCode(head == 1 ? parameters.laserPowerA : parameters.laserPowerB);
    config.recordLength = parameters.recordLength;
    config.linesOfSight = parameters.linesOfSight;
    config.pointsPerLineOfSight = parameters.pointsPerLos;
    config.scanWidthDeg = parameters.scanWidthDeg;
    config.minRange = parameters.minRange;
    config.maxRange = parameters.maxRange;
    return config;
}

}  // namespace ysolde
