/*
 * Reads a recording's header block by block, turns it into the lines the dialog shows, and decides
 * how many of its scan lines can be used. One RecordingHeader, owned by the caller, carries the
 * data through: ReadRecordingHeader fills it, TakeLinesTheFileHolds may lower its line count, and
 * the parameter lines and CheckRecordingFits then work from that count. Call them in that order,
 * or a recording cut short is shown and measured by lines it lacks. Failures come back as a result
 * code or as text, where empty means nothing to report.
 */
#include "image_viewer/RecordingHeader.h"

#include "processing/PlaybackFile.h"
#include "processing/RawFormat.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace lumetta {

namespace {

// Copies raw bytes, so Block must be trivially copyable and laid out in memory exactly as in the
// file. On a short read the block keeps its earlier value.
template <typename Block>
bool ReadBlock(std::istream& in, Block& block)
{
    char bytes[sizeof(Block)];
    if (!in.read(bytes, sizeof bytes))
        return false;
    std::memcpy(&block, bytes, sizeof bytes);
    return true;
}

// The format must take two doubles and an int, in that order; text beyond 95 characters is cut.
std::string Format(const char* format, double a, double b, int n)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, n);
    return text;
}

std::string Format(const char* format, double a)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

}  // namespace

HeaderRead ReadRecordingHeader(const std::filesystem::path& path, RecordingHeader& header)
{
    // Blocks that a failed read never reaches hold defaults, not values of an earlier recording.
    header = RecordingHeader{};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return HeaderRead::CannotOpen;
    if (!ReadBlock(in, header.major))
        return HeaderRead::Short;
    if (header.major != 3) {
        // The result is ignored: a file ending after its major version is still WrongVersion, with
        // minor 0.
        ReadBlock(in, header.minor);
        return HeaderRead::WrongVersion;
    }
    // The time stamp is read only to move past its 14 bytes. The blocks carry no tags, so the
    // order of these reads alone decides which bytes land where.
    char stamp[14];
    if (!ReadBlock(in, header.minor) || !in.read(stamp, sizeof stamp) || !ReadBlock(in, header.scanner) ||
        !ReadBlock(in, header.digitizer) || !ReadBlock(in, header.processing) || !ReadBlock(in, header.job) ||
        !ReadBlock(in, header.calibration) || !ReadBlock(in, header.panTilt) || !ReadBlock(in, header.pitchRoll))
        return HeaderRead::Short;
    return HeaderRead::Ok;
}

std::string HeaderMessage(HeaderRead result, const std::filesystem::path& path)
{
    switch (result) {
        case HeaderRead::Ok: return {};
        case HeaderRead::CannotOpen: return "ERROR opening playback file: " + path.string();
        // The reader's own words, and beside them the file and what it is not: a file that is no
        // recording at all cannot be helped by a conversion.
        case HeaderRead::WrongVersion: return std::string(kVersionMessage) + "\n" + NotARecordingLine(path, path);
        case HeaderRead::Short: return "ERROR: Loading file - the header of " + path.string() + " is incomplete";
    }
    return {};
}

// Must agree with the cases of ScanTypeLine: MakeParameterLines asks here whether to fill the
// lines below the scan type.
bool IsSupportedScanType(uint8_t type)
{
    return type == 0 || type == 2 || type == 3;
}

std::string ScanTypeLine(uint8_t type)
{
    switch (type) {
        case 0: return "Scan type: Stable Raster";
        case 2: return "Scan type: Moving Continuous";
        case 3: return "Scan type: Moving Raster";
        default: return "UNSUPPORTED SCAN TYPE " + std::to_string(type);
    }
}

const char* LaserPowerName(unsigned code)
{
    return kLaserPowerNames[code < kLaserPowerNames.size() ? code : kLaserPowerNames.size() - 1];
}

ParameterLines MakeParameterLines(const RecordingHeader& header)
{
    ParameterLines out;
    const ScannerCFG& s = header.scanner;
    out.scanType = ScanTypeLine(s.ScanMode);
    if (!IsSupportedScanType(s.ScanMode))
        return out;
    // Both azimuths change sign for display: a scan from -30 to 30 reads "30.0 to -30.0".
    out.lines[0] = Format("Width  %5.1f to %5.1f deg, %4d pts", -double{s.AzStart}, -double{s.AzStop},
                          int{s.PointsPerLine});
    out.lines[1] = Format("Height %5.1f to %5.1f deg, %4d pts", double{s.ElStart}, double{s.ElStop}, int{s.Lines});
    out.lines[2] = LaserPowerName(header.digitizer.GainCode);
    out.lines[3] = Format("Pan   %7.3f deg", double{header.panTilt.Pan});
    out.lines[4] = Format("Tilt  %7.3f deg", double{header.panTilt.Tilt});
    out.lines[5] = Format("Pitch %7.3f deg", double{header.pitchRoll.Pitch});
    out.lines[6] = Format("Roll  %7.3f deg", double{header.pitchRoll.Roll});
    return out;
}

std::string CheckRecordingFits(const RecordingHeader& header, uint64_t windowPoints)
{
    // Widened to 64 bits before multiplying, so a large product cannot wrap and slip under a
    // limit.
    const uint64_t w = header.digitizer.NumWaveforms;
    const uint64_t s = header.digitizer.NumSamples;
    const uint64_t p = header.scanner.PointsPerLine;
    const uint64_t lines = header.scanner.Lines;
    char text[200];
    // The limits themselves are allowed: 1,500 pulses of 1,790 samples make exactly 2,685,000 and
    // pass, 1,791 samples do not.
    if (w * s > kMaxLineSamples || w > kMaxPulsesPerLine || p > kMaxPulsesPerLine) {
        std::snprintf(text, sizeof text, "%s (%llu pulses of %llu samples, %llu points per line)", kTooLargeMessage,
                      static_cast<unsigned long long>(w), static_cast<unsigned long long>(s),
                      static_cast<unsigned long long>(p));
        return text;
    }
    if (lines * w > windowPoints) {
        std::snprintf(text, sizeof text, "%s (%llu lines of %llu pulses, the window holds %llu points)",
                      kTooLargeMessage, static_cast<unsigned long long>(lines), static_cast<unsigned long long>(w),
                      static_cast<unsigned long long>(windowPoints));
        return text;
    }
    return {};
}

uint64_t WholeLinesInSize(uint64_t size, const RecordingHeader& header)
{
    const uint64_t record = RawLineLayout::FromBlocks(header.scanner, header.digitizer).RecordSize();
    // Guards the division by zero and the unsigned subtraction, which would wrap for a file
    // shorter than its header.
    if (record == 0 || size <= kLineRecordsOffset)
        return 0;
    // Integer division drops a partial last record: with 1,000-byte records, 3,042 bytes hold 2
    // lines.
    return (size - kLineRecordsOffset) / record;
}

uint64_t WholeLinesInFile(const std::filesystem::path& path, const RecordingHeader& header)
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    return error ? 0 : WholeLinesInSize(size, header);
}

std::string TakeLinesTheFileHolds(const std::filesystem::path& path, RecordingHeader& header)
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    // A file that cannot be measured counts as 0 bytes, so the header's line count drops to 0.
    return TakeLinesTheFileHolds(path, error ? 0 : size, header);
}

std::string TakeLinesTheFileHolds(const std::filesystem::path& path, uint64_t size, RecordingHeader& header)
{
    const uint64_t held = WholeLinesInSize(size, header);
    const uint64_t announced = header.scanner.Lines;
    if (held >= announced)
        return {};
    // Fits the field, being below the count it replaces. A second call with the same size finds
    // nothing to lower and returns empty.
    header.scanner.Lines = static_cast<uint16_t>(held);
    return "WARNING: the recording " + path.string() + " holds " + std::to_string(held) +
           " whole scan lines of the " + std::to_string(announced) +
           " its header announces (the file was cut short); the picture shows the lines it holds.";
}

}  // namespace lumetta
