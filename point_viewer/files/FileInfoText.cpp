/*
 * Turns a recording's header into the lines of the information list, without reading the recording
 * itself. FileInfoEntries copies the header blocks, turns codes into words or "unknown (n)" and
 * numbers into fixed decimals, and returns the lines in display order. The small helpers cut
 * header texts at their field's end, pad the scan number and name the gain. Nothing is kept
 * between calls.
 */
#include "point_viewer/files/FileInfoText.h"

#include "utils/NumberText.h"

#include <array>
#include <cstring>

namespace pollenar {

namespace {

// N comes from the array's type, so the limit follows the field. The text ends at the first zero
// byte or after N characters: a field of 8 filled with "ABCDEFGH" gives all 8 and nothing beyond.
template <std::size_t N>
std::string Bounded(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Pads but never cuts: 7 gives "07", 12 stays "12" and 123 stays "123".
std::string TwoDigits(unsigned value)
{
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

}  // namespace

std::string GainText(uint8_t code)
{
    static constexpr std::array<const char*, 6> kHigh = {"G300", "G400", "G1000", "G2000", "G3000", "G4000"};
    if (code >= 1 && code <= 6)
        return std::to_string(code);
    // Code 9 takes entry 2, "G1000". The test keeps the index within 0 to 5; code 0 and those from
    // 13 up fall through to "unknown".
    if (code >= 7 && code <= 12)
        return kHigh[code - 7u];
    return "unknown (" + std::to_string(code) + ")";
}

std::vector<std::string> FileInfoEntries(const std::string& path, const PlaybackHeader& header)
{
    // Copies: the header blocks are packed, their fields are read by value.
    const ScannerCFG scanner = header.Scanner;
    const DigitizerCFG digitizer = header.Digitizer;
    const ProcessingCFG processing = header.Processing;
    const PanTiltCFG panTilt = header.PanTilt;
    const PitchRollBlock pitchRoll = header.PitchRoll;
    // Indexed by the header's ScanMode value, so the order of the names is fixed by the file
    // format.
    static constexpr std::array<const char*, 5> kScanTypes = {"Stable Raster", "Stop and Stare", "Moving Continuous",
                                                              "Moving Raster", "Moving Bowtie"};
    const uint8_t mode = scanner.ScanMode;
    // The size test comes before the lookup: a mode of 5 reads "unknown (5)" and does not reach
    // past the table.
    const std::string scanType = mode < kScanTypes.size() ? kScanTypes[mode] : "unknown (" + std::to_string(mode) + ")";
    const unsigned points = scanner.PointsPerLine;
    // A bow tie scan shows four times its points per line: 500 becomes "2000 X" the number of
    // lines.
    const unsigned across = mode == SCAN_MODE_BOW_TIE ? points * 4u : points;
    const auto f = [](double value, int decimals) { return numtext::Fixed(value, decimals); };

    // Blank lines count as entries too: the list has kFileInfoEntries of them, 30, so adding or
    // removing a line means changing that constant with it.
    return {
        "\t File Configuration Parameters",
        "",
        path,
        "",
        "Scan Type: \t" + scanType,
        "Sensor: \t\t" + Bounded(header.Env.SerialNumber),
        "Job: \t\t" + Bounded(header.Env.JobName),
        "Scan Pos: \t" + Bounded(header.Env.SubFolder),
        "Scan Num: \t" + TwoDigits(header.Env.ScanNumber),
        "Note: \t\t" + Bounded(header.Env.ScanNote),
        "",
        "Scan Size\t\t\t" + std::to_string(across) + " X " + std::to_string(scanner.Lines),
        "Az Start Opt\t\t" + f(scanner.AzStart, 3) + " deg",
        "Az Stop Opt\t\t" + f(scanner.AzStop, 3) + " deg",
        "El Start Opt\t\t" + f(scanner.ElStart, 3) + " deg",
        "El Stop Opt\t\t" + f(scanner.ElStop, 3) + " deg",
        "Samples Per Pulse\t\t" + std::to_string(digitizer.NumSamples),
        "",
        "Gain\t\t\t" + GainText(digitizer.GainCode),
        "CTD Index\t\t" + f(processing.RefractiveIndex, 6),
        "CTD Temp C\t\t" + f(processing.CtdTemperature, 1),
        "CTD Salinity psu\t\t" + f(processing.CtdSalinity, 1),
        "CTD Pressure dbar\t\t" + f(processing.CtdPressure, 1),
        "",
        "Pan Angle\t\t" + f(panTilt.Pan, 3),
        "Tilt Angle\t\t\t" + f(panTilt.Tilt, 3),
        "",
        "Pitch Angle\t\t" + f(pitchRoll.Pitch, 3),
        "Roll Angle\t\t" + f(pitchRoll.Roll, 3),
        "",
    };
}

}  // namespace pollenar
