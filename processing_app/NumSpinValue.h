#pragma once
// The arithmetic of the numeric spin control, without a window: the range and step, the spin
// button's own integer positions, the arrow step with its clamp or wrap, and how a value is
// written into the buddy edit box.
#include <cstdint>
#include <string>

class NumSpinValue {
public:
    static constexpr int kMaxIntRange = 32767;

    NumSpinValue();

    // Stores them and recomputes the integer range (only when the step is not 0).
    void SetRangeAndStep(double minimum, double maximum, double step);
    void SetDecimals(int decimals) { decimals_ = decimals; }  // -1: the shortest form
    void SetTrimTrailingZeros(bool trim) { trim_ = trim; }
    void SetFormatString(std::string format) { format_ = std::move(format); }
    void SetWrap(bool wrap) { wrap_ = wrap; }

    double Minimum() const { return minimum_; }
    double Maximum() const { return maximum_; }
    double Step() const { return step_; }
    int IntRange() const { return intRange_; }
    int Decimals() const { return decimals_; }

    // The spin button's position for a value (its low 16 bits are what the button keeps);
    // -1 when minimum equals maximum (the position is then left alone).
    int IntPosFor(double value) const;
    // The value after an arrow click of `delta` positions from `current`: beyond a bound by
    // more than a tiny tolerance it is clamped, or wrapped round with the wrap style.
    double Stepped(double current, int delta) const;
    // The text shown for a value: the format string when one is set, else the shortest form
    // (decimals -1) or that many decimals, fixed or exponent as %g would choose, with trailing
    // zeros of the decimals trimmed when asked.
    std::string Format(double value) const;
    // The edit box's text read as a number, as atof reads it: no number reads 0.
    static double Parse(const std::string& text);

private:
    std::string format_;
    double minimum_ = 0.0;
    double maximum_ = 100.0;
    double step_ = 1.0;
    int intRange_ = 100;
    int decimals_ = -1;
    bool trim_ = true;
    bool wrap_ = false;
    char decimalPoint_ = '.';
};
