#pragma once
// Numbers as they stand in files and packets: always '.' as the decimal point, whatever locale
// the program runs in. Qt's application object sets the C library's locale from the user's
// environment, after which strtod, atof and printf's %f read and write decimal commas under a
// German or French locale; every number that goes to or comes from a file or a packet goes
// through these instead. Screen readouts may follow the user's locale; files never do.
#include <cstddef>
#include <string>
#include <string_view>

namespace numtext {

// Reads a decimal number at the start of `text` as strtod reads it in the C locale: leading
// blanks, an optional sign, digits with an optional '.' fraction and an optional exponent, or
// inf/nan. Returns how many characters were read, 0 when no number starts there (value left
// alone). Out of range gives +-infinity or a signed zero, as strtod does.
std::size_t ReadDouble(std::string_view text, double& value);
std::size_t ReadFloat(std::string_view text, float& value);

// True when the whole of `text` is one number (no blanks, nothing after it).
bool ParseDouble(std::string_view text, double& value);
bool ParseFloat(std::string_view text, float& value);

// The number at the start of `text`, 0 when none (atof's contract, locale-free).
double ToDouble(std::string_view text);

// printf's "%.<decimals>f" in the C locale, byte for byte.
std::string Fixed(double value, int decimals);
// printf's "%.<precision>g" in the C locale ("%g" is precision 6), byte for byte.
std::string General(double value, int precision = 6);

}  // namespace numtext
