#pragma once
// The .raa archive: one 923-byte header, then one record per scan line of either head, in
// arrival order. Byte-packed, little-endian, no gaps.
//
// Header:  0 u16 file id 0x3D47   2 u16 packet id 0x3D08   4 u16 version 1   6 u16 subversion 3
//          8 f32 azimuth start (deg, minus the scan width)   12 f32 azimuth end (deg)
//          16 u16 LOS per scan line L   18 u8 points per LOS P
//          19 u16 head-1 line count   21 u16 head-2 line count (written when the file is closed)
//          23 450 bytes head-1 calibration block   473 450 bytes head-2 calibration block
// Record:  u16 id (0x3D53 head 1, 0x3D54 head 2) · 14-byte time tag with the FULL year and month
//          1..12 (the wire carries year - 1900 and month 0..11) · u8 gain · 7 f32 (digitizer
//          temperature, CTD temperature, salinity, pressure, refractive index, processing start,
//          end) · u32 L · per LOS: 5 f32 (azimuth, elevation, azimuth offset, elevation offset,
//          time offset), P f32 ranges, P u16 intensities, P u8 pulse widths.
//          49 + L(20 + 7P) bytes. P is the header's: every record of a file has it.
#include "utils/TimeTag.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace raa {

inline constexpr uint16_t kFileId = 0x3D47;
inline constexpr uint16_t kPacketId = 0x3D08;
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kSubversion = 3;
inline constexpr uint16_t kRecordIdHead1 = 0x3D53;
inline constexpr uint16_t kRecordIdHead2 = 0x3D54;

inline constexpr size_t kCalibrationSize = 450;
inline constexpr size_t kHeaderSize = 923;
inline constexpr size_t kHead1CountOffset = 19;
inline constexpr size_t kHead2CountOffset = 21;
inline constexpr size_t kRecordFixedSize = 49;
inline constexpr size_t kRecordLosCountOffset = 45;  // u32 L inside a record
inline constexpr size_t kLosFixedSize = 20;

// Limits of the scan-line record: a file or packet beyond them is refused.
inline constexpr uint32_t kMaxLinesOfSight = 2500;
inline constexpr uint32_t kMaxPointsPerLos = 5;

using CalibrationBlock = std::array<uint8_t, kCalibrationSize>;

constexpr size_t RecordSize(uint32_t linesOfSight, uint32_t pointsPerLos)
{
    return kRecordFixedSize + static_cast<size_t>(linesOfSight) * (kLosFixedSize + 7u * pointsPerLos);
}

struct Header {
    float azimuthStart = 0.0f;
    float azimuthEnd = 0.0f;
    uint16_t linesOfSight = 0;
    uint8_t pointsPerLos = 0;
    uint16_t head1Lines = 0;
    uint16_t head2Lines = 0;
    CalibrationBlock head1Calibration{};
    CalibrationBlock head2Calibration{};

    bool idsValid = true;  // set by Read: file and packet ids as expected

    void Write(std::span<uint8_t, kHeaderSize> bytes) const;
    static Header Read(std::span<const uint8_t, kHeaderSize> bytes);
    // Dimensions a reader can take: 1..2500 LOS, 1..5 points per LOS, the expected ids.
    bool Valid() const;
};

// The record id of a head (1 or 2), and the head of a record id (nothing for other values).
constexpr uint16_t RecordId(int head) { return head == 1 ? kRecordIdHead1 : kRecordIdHead2; }
std::optional<int> HeadOfRecordId(uint16_t id);

// Time tags: the wire's year - 1900 / month 0..11 to the file's full year / month 1..12, and
// back. The other fields are copied as they are.
TimeTag ToFileTime(const TimeTag& wire);
TimeTag ToWireTime(const TimeTag& file);

// Seconds since the start tag as the roll-over counts them: time of day, plus a day when the
// day of the month differs (a file spans midnight at most once). Negative when the clock went
// back.
int32_t SecondsSince(const TimeTag& start, const TimeTag& now);
// A file started at `start` is full at `now` when more than fileLength - 1 seconds passed.
bool FileLengthReached(const TimeTag& start, const TimeTag& now, uint32_t fileLengthSeconds);

// The name of a file opened by a line stamped `wire` (wire convention):
// "%04d%02d%02d_%02d%02d%02d_<tag>.raa", or without "_<tag>" when the tag is empty.
std::string FileName(const TimeTag& wire, const std::string& tag);

}  // namespace raa
