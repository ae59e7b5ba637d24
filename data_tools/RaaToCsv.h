#pragma once
// Mirrolet's conversion without windows: one .raa archive of the two-head lidar into one CSV
// text file. The archive's header values come first, then one block per scan line with the
// head, the time tag, the LOS count, a column line and one row per return: the LOS angles,
// offsets and time offset as stored, the return's range, intensity and pulse width, its point
// in the head's own frame (local) and in the common frame of both heads (global: the operator's
// rotation of that head, then the head's fixed offset).
//
// The archive is read with Ysolde's reader (RaaReplay), opened read-only: a header beyond the
// scan-line record's capacity (more than 5 returns per LOS or 2500 LOS) is refused before any
// CSV is made, and damaged stretches are skipped to the next whole record. Numbers are written
// with std::to_chars, so the file reads the same whatever the user's locale.
#include "protocol/ScanLineRecord.h"
#include "utils/TimeTag.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirrolet {

inline constexpr const char* kTextConverting = "Converting File...";
inline constexpr const char* kTextComplete = "File Convertion Complete!";
inline constexpr const char* kErrorCannotOpen = "ERROR - COULDN'T OPEN SELECTED FILE";
inline constexpr const char* kErrorCannotCreateCsv = "ERROR - COULDN'T CREATE CSV FILE";
inline constexpr const char* kErrorAccessDenied = "ERROR - Access denied, cannot create directory!";

// Degrees to radians with pi taken as 3.14159265359, as the scanner's software always did.
inline constexpr double kDegToRad = 3.14159265359 / 180.0;
// Head A's origin in the common frame; head B sits at the same place turned half about Y, so
// its offset is head A's with X and Z negated.
inline constexpr float kHeadOffsetX = 0.012224f;
inline constexpr float kHeadOffsetY = 0.062005f;
inline constexpr float kHeadOffsetZ = 0.120282f;

struct Rotation {
    float azimuthDeg = 0.0f;
    float elevationDeg = 0.0f;
};

// A rotation box's text as a number: at most its first 9 characters, leading white space and a
// sign allowed, the longest decimal number at the start (C's reading of a number, without the
// locale); 0 when the text does not start with a finite number.
float RotationFromText(std::string_view text);

// The four rotation boxes (head A azimuth, head A elevation, head B azimuth, head B elevation)
// as the dialog last saw them. The dialog writes, the conversion reads the head's pair anew for
// every record, so an edit during a conversion applies from the next record on.
class RotationBoxes {
public:
    static constexpr int kBoxes = 4;
    void SetText(int box, std::string text);
    // Head 1 (A) or 2 (B).
    Rotation ForHead(int head) const;

private:
    mutable std::mutex mutex_;
    std::array<std::string, kBoxes> texts_;
};

// <folder of the archive>/csv/<archive name with its extension replaced by ".csv">; a name
// without an extension gets ".csv" added.
std::filesystem::path CsvPathFor(const std::filesystem::path& raa);

// The header values the CSV prints.
struct HeadValues {
    uint16_t id = 0;
    uint16_t packetId = 0;
    uint16_t version = 0;
    uint16_t subversion = 0;
    float azimuthStart = 0.0f;
    float azimuthEnd = 0.0f;
    uint16_t linesOfSight = 0;
    uint8_t pointsPerLos = 0;
    uint16_t head1Lines = 0;
    uint16_t head2Lines = 0;
};

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// The point of a return at `range` along the LOS with the given angles (degrees) and offsets
// (metres), in the head's frame: Y along the LOS at zero angles, X grows with azimuth, Z with
// elevation.
Point LocalPoint(float azimuthDeg, float elevationDeg, float azimuthOffset, float elevationOffset, float range);

// A head's local points into the common frame: rotated about Z by the azimuth rotation, about X
// by the elevation rotation, then moved by the head's offset (head B mirrored in X and Z).
class HeadToGlobal {
public:
    HeadToGlobal(int head, Rotation rotation);
    Point operator()(Point local) const;

private:
    bool headB_;
    float cosAz_, sinAz_, cosEl_, sinEl_;
};

// The two groups of head lines.
void AppendHeadLines(std::string& out, const HeadValues& values);
// One record's block, blank line included. `fileTime` is the time tag as the archive stores it
// (full year, month 1..12); `losCount` the record's own LOS count: LOS beyond the record object's
// dimensions (the header's count) print zeros in every column.
void AppendRecordBlock(std::string& out, int head, const TimeTag& fileTime, uint32_t losCount,
                       const ScanLineRecord& record, Rotation rotation);

struct Progress {
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> inputSize{0};
    std::atomic<uint64_t> records{0};
};

struct ConversionResult {
    bool ok = false;        // the CSV holds the head lines and every block written, and is closed
    bool stopped = false;   // ended by a stop request before the archive's end
    std::string message;    // kTextComplete (with the count of skipped stretches), or what went wrong
    // One line per damaged stretch of the archive that was skipped to the next whole record
    // ("no record at byte 5120 of <archive>, went on at byte 7168"); its records are not in the CSV.
    std::vector<std::string> skipped;
};

// Converts `raa` into `csv` (its folder is made when missing). `stop` is asked before every
// record; a stop leaves the CSV ending after a whole block. Nothing is written when the folder,
// the archive or its header cannot be had.
ConversionResult ConvertRaa(const std::filesystem::path& raa, const std::filesystem::path& csv,
                            const RotationBoxes& rotations, const std::function<bool()>& stop,
                            Progress* progress = nullptr);

}  // namespace mirrolet
