#pragma once
// Hedwick's edit of one value in the 542-byte header of a version-3 raw recording. The command
// line is parsed into a HeaderEdit, then the header of the file the user named is edited in
// place (a symbolic link is followed to its file, hard links keep sharing it): the new header
// bytes are written and flushed only after every check passed, read back, and the original ones
// put back should a write fail. Bad input (an unknown option, a value that is not a number, a
// short, foreign or unwritable file) leaves the recording byte for byte as it was.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "processing/RawFormat.h"

enum class HeaderField { XOffset, YOffset, ZOffset, T1, FF, Index, PanDeg, TiltDeg, Ctd };

struct HeaderEdit {
    HeaderField field = HeaderField::Index;
    std::string option;              // the option's name in upper case, as printed
    std::array<double, 3> values{};  // one value, or -CTD's temperature, salinity and pressure
    std::filesystem::path file;
};

// The command line could not be taken (`error` says why, without the program's name), or
// `help`: the user asked for the usage text; nothing is wrong.
struct HeaderEditUsage {
    std::string error;
    bool help = false;
};

// The option whose whole name `option` is, in any case; none for anything else (two names run
// together are not an option).
const HeaderField* FindHeaderOption(std::string_view option);

// `args` without the program name: option, value [value2 value3], file. A value its field
// cannot hold sensibly is refused: not a finite number, beyond a float32's range or so close to
// 0 that a float32 holds 0 (the calibration values), a refractive index below 1, CTD values
// outside the range the seawater index formula holds for (0 to 30 degrees C, 0 to 40 PSU, 0 to
// 11000 dbar). So are words no form of the command line has room for.
std::variant<HeaderEdit, HeaderEditUsage> ParseHeaderEditArguments(std::span<const std::string> args);

// The header bytes with the edit made, from the 542 bytes read from the file. An empty string
// when the header may be edited, else the reason ("ERROR: Invalid file version: 2 ...").
std::string ApplyHeaderEdit(const HeaderEdit& edit, RawFileHeader& header);

// Reads the recording's header, makes the edit and writes the header back into the file.
// An empty string only when the file now holds the edited header, else the message that says
// why (and that the file was left unchanged).
std::string EditRawHeader(const HeaderEdit& edit);

// "     Updated -CTD to: 10 35 100": each value as a single-precision number, six significant
// digits in the shortest notation (a float64 field's value beyond a float's range as a double).
std::string UpdatedLine(const HeaderEdit& edit);

std::string HedwickBanner();
std::string HedwickUsage();
