#pragma once
// Laser-data packets as a head sends them, for the GUI's tests and benchmarks: scan lines with
// values that tell each line of sight and return apart, packed with the product's
// ScanLineLayout, behind the 54-byte data header and the 10-byte NX header.
#include "protocol/NXLaserDataHeader.h"
#include "utils/TimeTag.h"

#include <cstdint>
#include <vector>

// A time tag on the wire (year - 1900, month 0..11) from the calendar values.
TimeTag WireTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                 uint16_t millisecond = 0);

// One packed line of L lines of sight and P returns: raw azimuth sweeping -5..5, ranges
// 2 + i/100 + p, intensities 100 + i + 1000p (mod 65536), time offsets i/5000 s, widths i + p.
std::vector<uint8_t> PackedLine(uint16_t los, uint8_t points, const TimeTag& time);

// The data header the head would send for these lines (scales 1.0, index 1.34, gain 5, ...).
NXLaserDataHeader DataHeaderFor(uint16_t los, uint8_t points, uint16_t lines);

// A whole packet (id 2819 for head 1, 2821 for head 2) with one line per time tag.
std::vector<uint8_t> LaserDataPacket(int head, uint16_t los, uint8_t points, const std::vector<TimeTag>& times);
// The same with the header given as it stands and the NX data length set to `dataLength`
// (bad packets); the lines are those of `times` at the header's P and L when they fit.
std::vector<uint8_t> RawLaserDataPacket(uint16_t id, const NXLaserDataHeader& header, uint32_t dataLength,
                                        const std::vector<uint8_t>& lines);
