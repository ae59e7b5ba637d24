/*
 * Keeps a numeric range and maps it three ways: to the integer positions of a spin button, to the
 * value after an arrow click, and to the text shown. SetRangeAndStep derives the integer range
 * that IntPosFor scales by, so it has to run before positions are asked for a new range.
 */
#include "processing_app/NumSpinValue.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// The decimal point is read once, here; a locale set later does not change which character the
// trimming looks for.
NumSpinValue::NumSpinValue()
{
    const std::lconv* conventions = std::localeconv();
    if (conventions && conventions->decimal_point && conventions->decimal_point[0])
        decimalPoint_ = conventions->decimal_point[0];
}

void NumSpinValue::SetRangeAndStep(double minimum, double maximum, double step)
{
    minimum_ = minimum;
    maximum_ = maximum;
    step_ = step;
    if (step_ == 0.0)
        return;
    // The number of steps, cut to a whole number: 0 to 100 by 0.5 gives 200. 0 to 1 by 0.00001
    // would give 100,000 and is capped at 32,767, as is a result that is not finite.
    const double range = std::fabs((maximum_ - minimum_) / step_);
    intRange_ = range >= kMaxIntRange || !std::isfinite(range) ? kMaxIntRange : static_cast<int>(range);
}

int NumSpinValue::IntPosFor(double value) const
{
    if (maximum_ == minimum_)
        return -1;
    if (value < minimum_)
        return 0;
    if (value > maximum_)
        return intRange_;
    // Scaled and rounded to the nearest position: in 0 to 100 with 200 positions, 25.2 gives 50.4
    // + 0.5, so 50.
    const double position = (value - minimum_) / (maximum_ - minimum_) * intRange_ + 0.5;
    return static_cast<int>(position) & 0xFFFF;
}

// Only the bound in the direction of travel is tested; a delta of 0 counts as upward. The
// tolerance lets rounding pass: stepping from 0.3 down by three steps of 0.1 may land a hair below
// 0 and is not taken for a crossing.
double NumSpinValue::Stepped(double current, int delta) const
{
    double value = current + delta * step_;
    if (delta < 0) {
        const double tolerance = std::max(1e-9 * std::fabs(std::max(value, minimum_)), 1e-9);
        if (minimum_ - value > tolerance)
            value = wrap_ ? maximum_ : minimum_;
    } else {
        const double tolerance = std::max(1e-9 * std::fabs(std::max(value, maximum_)), 1e-9);
        if (value - maximum_ > tolerance)
            value = wrap_ ? minimum_ : maximum_;
    }
    return value;
}

namespace {

std::string Printf(const char* format, double value)
{
    char text[512];
    const int n = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length the whole text would have, so it is cut to what the buffer
    // holds.
    return n < 0 ? std::string() : std::string(text, std::min<size_t>(size_t(n), sizeof text - 1));
}

// For text with a decimal point only: "2.500" becomes "2.5" and "3.000" becomes "3", but "100"
// would become "1". Format checks for the point first.
void TrimZeros(std::string& text, char decimalPoint)
{
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == decimalPoint)
        text.pop_back();
}

} // namespace

std::string NumSpinValue::Format(double value) const
{
    if (!format_.empty()) {
        // A format string is the owner's own, set in code, and takes exactly one double.
        return Printf(format_.c_str(), value);
    }
    if (decimals_ < 0)
        return Printf("%g", value);
    const bool exponent = Printf("%g", value).find('e') != std::string::npos;
    char format[32];
    std::snprintf(format, sizeof format, exponent ? "%%.%de" : "%%.%df", std::min(decimals_, 64));
    std::string text = Printf(format, value);
    if (trim_ && text.find(decimalPoint_) != std::string::npos) {
        if (!exponent) {
            TrimZeros(text, decimalPoint_);
        } else {
            // The zeros to trim stand before the exponent: with three decimals 1500000 is
            // "1.500e+06", which becomes "1.5e+06".
            const size_t e = text.find('e');
            std::string mantissa = text.substr(0, e);
            TrimZeros(mantissa, decimalPoint_);
            text = mantissa + text.substr(e);
        }
    }
    return text;
}

double NumSpinValue::Parse(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr);
}
