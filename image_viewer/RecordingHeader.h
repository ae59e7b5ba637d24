#pragma once
// What the image viewer reads from a raw recording's header, and the scan parameter lines it
// shows for it. The header is read on its own (the windows show the parameters before any
// engine opens the file); the engines read the line records through the shared reader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "processing/ConfigBlocks.h"

namespace lumetta {

// The header blocks in file order after the major and minor version and the time stamp.
struct RecordingHeader {
    uint16_t major = 0;
    uint16_t minor = 0;
    ScannerCFG scanner{};
    DigitizerCFG digitizer{};
    ProcessingCFG processing{};
    EnvCFG job{};
    CalibrationCFG calibration{};
    PanTiltCFG panTilt{};
    PitchRollBlock pitchRoll{};
};

// Where a recording's line records begin.
inline constexpr uint64_t kLineRecordsOffset = 542;

enum class HeaderRead { Ok, CannotOpen, WrongVersion, Short };

// Reads the header of `path`. A major version other than 3 is WrongVersion (the versions are
// filled in), a file that ends inside the header is Short.
HeaderRead ReadRecordingHeader(const std::filesystem::path& path, RecordingHeader& header);

// The message the operator gets for a header that cannot be used (empty for Ok); a file of
// another version gets kVersionMessage and a line naming it and what it is not.
std::string HeaderMessage(HeaderRead result, const std::filesystem::path& path);

inline constexpr const char* kVersionMessage = "ERROR: Loading file - convert to version 3.0 before use";
inline constexpr const char* kInvalidScanTypeMessage = "Invalid Scan type!";

// Scan types the engines process.
bool IsSupportedScanType(uint8_t type);
// "Scan type: Stable Raster" (0), "Scan type: Moving Continuous" (2), "Scan type: Moving
// Raster" (3), and for anything else "UNSUPPORTED SCAN TYPE <type>".
std::string ScanTypeLine(uint8_t type);

// The laser power line's names, indexed by the digitizer block's byte 38; codes above 13 show
// entry 13.
inline constexpr std::array<const char*, 14> kLaserPowerNames = {
    "INT_ERROR_LOW_GAIN",    "Laser Pwr 1 (EyeSafe)", "Laser Pwr 2 (EyeSafe)", "Laser Pwr 3 (EyeSafe)",
    "Laser Pwr 4 (EyeSafe)", "Laser Pwr 100",         "Laser Pwr 200",         "Laser Pwr 300",
    "Laser Pwr 400",         "Laser Pwr 1000",        "Laser Pwr 2000",        "Laser Pwr 3000",
    "Laser Pwr 4000",        "Laser Pwr: Error"};
const char* LaserPowerName(unsigned code);

// The scan type line and the nine parameter lines under it: width, height, laser power, pan,
// tilt, pitch, roll and the two position lines (left empty here: the read-out fills them).
struct ParameterLines {
    std::string scanType;
    std::array<std::string, 9> lines;  // width, height, laser, pan, tilt, pitch, roll, az, el
};
// The lines for a header; for an unsupported scan type only the scan type line, the others
// empty.
ParameterLines MakeParameterLines(const RecordingHeader& header);

// Whether the engines and an image window of `windowPoints` points can take the recording
// whole: W x S samples at most 2,685,000, W and the points per line at most 1,500, lines x W at
// most the window's points. Empty when it fits; otherwise the refusal, which starts with the
// engines' message.
std::string CheckRecordingFits(const RecordingHeader& header, uint64_t windowPoints);

// Whole line records the file holds after its header (0 when it cannot be measured). A scan
// that was interrupted keeps its whole header, so this may be fewer than the header's lines.
uint64_t WholeLinesInFile(const std::filesystem::path& path, const RecordingHeader& header);
// The same for a file of `size` bytes.
uint64_t WholeLinesInSize(uint64_t size, const RecordingHeader& header);
// Takes the header's line count down to the whole lines the file holds; the one message that
// says so, or empty when the file holds every line its header announces.
std::string TakeLinesTheFileHolds(const std::filesystem::path& path, RecordingHeader& header);
// The same for the file `path` as it was when it measured `size` bytes.
std::string TakeLinesTheFileHolds(const std::filesystem::path& path, uint64_t size, RecordingHeader& header);

inline constexpr const char* kTooLargeMessage = "ERROR: Max samples too large for Processing!";
inline constexpr uint32_t kMaxLineSamples = 2685000;
inline constexpr uint32_t kMaxPulsesPerLine = 1500;

}  // namespace lumetta
