#pragma once
// Fenwel's check of a scanner head's angle calibration: four survey targets (106, 108, 102,
// 100) read as azimuth, elevation and range, turned into points with the head's two-mirror and
// window geometry, and the six distances between them compared with the surveyed ones.
#include <array>
#include <string>
#include <string_view>

namespace fenwel {

struct TargetPoint {
    double x = 0.0, y = 0.0, z = 0.0;  // metres; Y out of the window, X with azimuth, Z with elevation
};

// The point the head measured at azimuth and elevation (degrees) and range (metres): the ray
// through both steering mirrors and the flat exit window (index 1.7717632554) into a medium of
// index 1. Each coordinate is kept at single precision, as the head reports it.
TargetPoint ComputeTargetPoint(double azimuthDeg, double elevationDeg, double rangeM);

// The targets in the order of the readings and the points.
enum Target { T106, T108, T102, T100, kTargets };
inline constexpr std::array<int, kTargets> kTargetNumbers = {106, 108, 102, 100};

// The six pairs in the order of the distances: top, left, bottom, right and the two diagonals.
struct TargetPair {
    Target from, to;
    double referenceM;  // surveyed distance
};
inline constexpr std::array<TargetPair, 6> kPairs = {{
    {T106, T108, 3.6},
    {T108, T102, 3.602},
    {T102, T100, 3.5991},
    {T100, T106, 3.6},
    {T106, T102, 5.0933},
    {T108, T100, 5.0898},
}};

// The thirteen readings: azimuth, elevation and range of each target in target order, then the
// range offset added to every range.
struct TargetReadings {
    std::array<double, 13> values{};
    double Azimuth(Target t) const { return values[3 * t]; }
    double Elevation(Target t) const { return values[3 * t + 1]; }
    double Range(Target t) const { return values[3 * t + 2]; }
    double RangeOffset() const { return values[12]; }
};

struct TargetCheckResult {
    std::array<TargetPoint, kTargets> points{};
    std::array<double, 6> distances{};
    std::array<double, 6> differences{};  // distance - reference
};

TargetCheckResult Calculate(const TargetReadings& readings);

// The number a field shows at the start of its text ("12.3456 deg" gives 12.3456); 0 when the
// text does not begin with one. Read the same in every locale.
double LeadingNumber(std::string_view text);

// A result as its static field shows it: single precision, "%7.4f".
std::string FormatResult(double value);

// Fixed notation with `decimals` decimals, right-aligned in `width` characters (never cut);
// locale-free.
std::string FixedWidth(double value, int decimals, int width);

}  // namespace fenwel
