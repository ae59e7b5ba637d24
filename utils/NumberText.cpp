/*
 * Converts between numbers and text with std::from_chars and std::to_chars, which take no notice
 * of the locale. Read does the parsing for both float and double: it handles blanks and the sign
 * itself and turns to MagnitudeOf when a value is out of range. ParseWhole adds the demand that
 * nothing is left over, and Written serves both output styles.
 */
#include "utils/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace numtext {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The decimal exponent of the first significant digit of the number in `text` (a digit run, an
// optional fraction, an optional exponent), used to tell an overflow from an underflow when
// from_chars reports the value out of range.
long MagnitudeOf(std::string_view text)
{
    long digitsBefore = 0;
    long leadingZerosAfter = 0;
    bool seenNonZero = false;
    bool fraction = false;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (!IsDigit(c))
            break;
        if (!fraction) {
            // Leading zeros do not count, but zeros after the first other digit do: 007 has one
            // digit here, 700 three.
            if (c != '0' || seenNonZero) {
                seenNonZero = true;
                ++digitsBefore;
            }
        } else if (!seenNonZero) {
            if (c == '0')
                ++leadingZerosAfter;
            else
                seenNonZero = true;
        }
    }
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        long e = 0;
        const char* first = text.data() + i + 1;
        const char* last = text.data() + text.size();
        // from_chars refuses a plus sign, so 1e+400 needs it skipped.
        if (first < last && *first == '+')
            ++first;
        const auto [p, ec] = std::from_chars(first, last, e);
        // The exponent does not even fit a long. Half the limit keeps its sign and leaves room to
        // add the digit count below without overflow.
        if (ec == std::errc::result_out_of_range)
            e = (first < last && *first == '-') ? std::numeric_limits<long>::min() / 2 : std::numeric_limits<long>::max() / 2;
        exponent = e;
    }
    // 12e400 gives 2 + 400 = 402, and 0.001e-400 gives -2 - 400 = -402. Read looks only at whether
    // the result is above zero, so it need not be exact.
    return (digitsBefore > 0 ? digitsBefore : -leadingZerosAfter) + exponent;
}

template <typename T>
std::size_t Read(std::string_view text, T& value)
{
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    bool negative = false;
    size_t body = pos;
    if (body < text.size() && (text[body] == '+' || text[body] == '-')) {
        negative = text[body] == '-';
        ++body;
    }
    // from_chars takes '-' itself but not '+', and never two signs.
    if (body < text.size() && (text[body] == '+' || text[body] == '-'))
        return 0;
    const char* first = text.data() + body;
    const char* last = text.data() + text.size();
    T parsed{};
    const auto [end, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
    // No number starts here; value has not been touched.
    if (end == first)
        return 0;
    // from_chars leaves parsed unchanged in this case but still sets end past the number, so the
    // result is chosen here: 1e999 becomes infinity and 1e-999 zero, and both count as read.
    if (ec == std::errc::result_out_of_range) {
        const bool overflow = MagnitudeOf(std::string_view(first, static_cast<size_t>(end - first))) > 0;
        parsed = overflow ? std::numeric_limits<T>::infinity() : T(0);
    } else if (ec != std::errc()) {
        return 0;
    }
    // The sign goes on last, so that -0 and -1e-999 come out as negative zero.
    value = negative ? -parsed : parsed;
    // Counted from the start of text, blanks and sign included: two blanks followed by -1.5x give
    // 6.
    return static_cast<std::size_t>(end - text.data());
}

template <typename T>
bool ParseWhole(std::string_view text, T& value)
{
    // Both cases would pass the length test below: Read returns 0 for an empty text, which equals
    // its size, and it skips leading blanks. Trailing blanks fail that test by themselves.
    if (text.empty() || IsBlank(text.front()))
        return false;
    T parsed{};
    if (Read(text, parsed) != text.size())
        return false;
    // Assigned only after the whole text has matched, so a refused text such as 12abc leaves the
    // caller's value alone.
    value = parsed;
    return true;
}

std::string Written(double value, std::chars_format format, int precision)
{
    // Large enough for any double in fixed notation with the decimals asked.
    std::string text(400 + static_cast<size_t>(std::max(precision, 0)), '\0');
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, format, std::max(precision, 0));
    if (ec != std::errc())
        return {};
    // to_chars writes no terminator; end alone tells where the number stops, and the unused rest
    // of the buffer is cut off.
    text.resize(static_cast<size_t>(end - text.data()));
    return text;
}

}  // namespace

std::size_t ReadDouble(std::string_view text, double& value)
{
    return Read(text, value);
}

std::size_t ReadFloat(std::string_view text, float& value)
{
    return Read(text, value);
}

bool ParseDouble(std::string_view text, double& value)
{
    return ParseWhole(text, value);
}

bool ParseFloat(std::string_view text, float& value)
{
    return ParseWhole(text, value);
}

double ToDouble(std::string_view text)
{
    double value = 0.0;
    return Read(text, value) ? value : 0.0;
}

std::string Fixed(double value, int decimals)
{
    return Written(value, std::chars_format::fixed, decimals);
}

std::string General(double value, int precision)
{
    // printf's %g treats precision 0 as 1.
    return Written(value, std::chars_format::general, precision == 0 ? 1 : precision);
}

}  // namespace numtext
