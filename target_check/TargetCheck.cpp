#include "target_check/TargetCheck.h"

#include <charconv>
#include <cmath>

namespace fenwel {

namespace {

constexpr double kPi = 3.14159265358979323846;  // 4 atan 1
constexpr double kDeg = kPi / 180.0;

// The head's optical path: first mirror to second, second to the window, through the window.
constexpr double kC1 = 0.01934;
constexpr double kC2 = 0.026;
constexpr double kC3 = 0.016;
constexpr double kWindowIndex = 1.7717632554;
constexpr double kZeroAnglePath = kC1 + kC2 + kC3;

// The coordinates are kept at single precision, as the head's own software keeps them. The
// rounding goes through a volatile float: GCC 12 at -O2 packs two neighbouring double -> float
// -> double round trips into one vector conversion pair and then folds that pair away as if it
// changed nothing, so a plain cast kept the rounding only in unoptimised builds. A volatile
// object must hold the float value itself, which no optimiser may skip.
double Single(double v)
{
    volatile float rounded = static_cast<float>(v);
    return static_cast<double>(rounded);
}

}  // namespace

TargetPoint ComputeTargetPoint(double azimuthDeg, double elevationDeg, double rangeM)
{
    const double a = azimuthDeg * kDeg;
    const double x1 = kC1 * std::tan(a);
    const double l1 = kC1 / std::cos(a);

    const double alpha = (45.0 + azimuthDeg / 2.0) * kDeg;
    const double ca = 1.0 / std::sqrt(1.0 + std::tan(alpha) * std::tan(alpha));
    const double sa = ca * std::tan(alpha);
    const double p = 1.0 - 2.0 * ca * ca;
    const double q = -2.0 * ca * sa;

    const double beta = (45.0 + elevationDeg / 2.0) * kDeg;
    const double cb = 1.0 / std::sqrt(1.0 + std::tan(beta) * std::tan(beta));
    const double u = -cb * std::tan(beta);
    const double g = (1.0 - 2.0 * u * u) * q;
    const double w = 2.0 * u * cb * q;

    const double l2 = kC2 / w;
    const double x2 = l2 * p;
    const double z2 = l2 * g;

    const double k1 = g / kWindowIndex;
    const double k2 = p / kWindowIndex;
    const double k3 = std::sqrt(1.0 - k1 * k1 - k2 * k2);
    const double l3 = kC3 / k3;
    const double x3 = l3 * k2;
    const double z3 = l3 * k1;

    const double f1 = kWindowIndex * k1;
    const double f2 = kWindowIndex * k2;
    const double f3 = std::sqrt(1.0 - f1 * f1 - f2 * f2);

    const double r = rangeM - (l1 + l2 + l3 - kZeroAnglePath);
    return {Single(r * f2 + x1 + x2 + x3), Single(r * f3), Single(r * f1 + z2 + z3)};
}

TargetCheckResult Calculate(const TargetReadings& readings)
{
    TargetCheckResult result;
    for (int t = 0; t < kTargets; ++t) {
        const auto target = static_cast<Target>(t);
        result.points[t] = ComputeTargetPoint(readings.Azimuth(target), readings.Elevation(target),
                                              readings.Range(target) + readings.RangeOffset());
    }
    for (size_t i = 0; i < kPairs.size(); ++i) {
        const TargetPoint& a = result.points[kPairs[i].from];
        const TargetPoint& b = result.points[kPairs[i].to];
        result.distances[i] = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
        result.differences[i] = result.distances[i] - kPairs[i].referenceM;
    }
    return result;
}

double LeadingNumber(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && std::isfinite(value) ? value : 0.0;
}

std::string FixedWidth(double value, int decimals, int width)
{
    char text[64];
    const auto [ptr, ec] = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    std::string out = ec == std::errc() ? std::string(text, ptr) : std::string("?");
    if (static_cast<int>(out.size()) < width)
        out.insert(0, static_cast<size_t>(width) - out.size(), ' ');
    return out;
}

std::string FormatResult(double value) { return FixedWidth(static_cast<float>(value), 4, 7); }

}  // namespace fenwel
