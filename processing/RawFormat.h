#pragma once
// The raw recording (.raw): one RawFileHeader, the line records of the scan back to back (all
// of one size), then one RawTrailer. Packed, little-endian; record i starts at
// 542 + i x record size. The controller writes it to its disk or streams the same bytes to the
// GUI; the processing program and the viewers read it.
#include <cstddef>
#include <cstdint>

#include "processing/ConfigBlocks.h"
#include "utils/TimeTag.h"

#pragma pack(push, 1)
struct RawFileHeader {
    static constexpr uint16_t kMajorVersion = 3;
    static constexpr uint16_t kMinorVersion = 0;

    uint16_t MajorVersion = kMajorVersion;
    uint16_t MinorVersion = kMinorVersion;
    TimeTag Time;                       // local time; by mode: header made / first file / frame start
    ScannerCFG Scanner;
    DigitizerCFG Digitizer;
    ProcessingCFG Processing;           // CTD values current when the header was made
    EnvCFG Env;
    CalibrationCFG Calibration;
    PanTiltCFG PanTiltPosition;         // as the pan-tilt unit last reported it
    PitchRollBlock PitchRoll;           // rewritten in place with the scan average in mode 0
};

struct RawTrailer {
    static constexpr uint16_t kEndMarker = 0x0F0F;

    float StartTemperature = 0.0f;      // digitizer °C
    float EndTemperature = 0.0f;        // digitizer °C
    uint16_t EndMarker = kEndMarker;
};
#pragma pack(pop)

static_assert(sizeof(RawFileHeader) == 542);
static_assert(offsetof(RawFileHeader, Time) == 4);
static_assert(offsetof(RawFileHeader, Scanner) == 18);
static_assert(offsetof(RawFileHeader, Digitizer) == 45);
static_assert(offsetof(RawFileHeader, Processing) == 84);
static_assert(offsetof(RawFileHeader, Env) == 156);
static_assert(offsetof(RawFileHeader, Calibration) == 382);
static_assert(offsetof(RawFileHeader, PanTiltPosition) == 502);
static_assert(offsetof(RawFileHeader, PitchRoll) == 518);
// Mode 2 rewrites the lines field of each file's header with the file's own record count.
constexpr std::size_t kRawHeaderLinesOffset = offsetof(RawFileHeader, Scanner) + offsetof(ScannerCFG, Lines);
static_assert(kRawHeaderLinesOffset == 22);
static_assert(sizeof(RawTrailer) == 10);

// The largest recording the sensor makes: lines of a scan and waveforms of a line. Readers size
// their buffers for these and refuse what goes beyond.
inline constexpr uint32_t kMaxRecordingLines = 1500;
inline constexpr uint32_t kMaxLineWaveforms = 1500;

constexpr uint16_t kRawRecordMarker1 = 0x1CEC;  // bytes EC 1C
constexpr uint16_t kRawRecordMarker2 = 0x0FFE;  // bytes FE 0F

// Sizes of one line record, from the header's scan mode, points per line n, waveforms W and
// samples S. Modes 0, 2 and any unknown mode: n values, W waveforms; mode 1: one value, W
// waveforms; mode 3: one waveform per point (W = n whatever the digitizer block says);
// mode 4 (bow-tie): m = 4n waveforms, two read-back values each, no line angle.
struct RawLineLayout {
    uint8_t ScanMode = 0;
    uint32_t Points = 0;       // per-point values (general layout)
    uint32_t Waveforms = 0;    // W, or m in the bow-tie layout
    uint32_t Samples = 0;      // S

    static RawLineLayout FromHeader(const RawFileHeader& header);
    static RawLineLayout FromBlocks(const ScannerCFG& scanner, const DigitizerCFG& digitizer);
    bool IsBowTie() const { return ScanMode == SCAN_MODE_BOW_TIE; }
    // 22 + 4n + 12W + 2WS, or 18 + 20m + 2mS for the bow-tie; 64-bit, as W x S can pass 2^32.
    uint64_t RecordSize() const;
};

// A digitizer reading stored as a sample: divided by 32, rounded toward zero (-1024..1023).
constexpr int16_t RawSampleFromDigitizer(int16_t reading) { return static_cast<int16_t>(reading / 32); }

// A 64-bit picosecond trigger time stamp stored as microseconds: the low 32 bits of the quotient.
constexpr uint32_t RawTimeStampFromPicoseconds(uint32_t high, uint32_t low) {
    return static_cast<uint32_t>(((static_cast<uint64_t>(high) << 32) | low) / 1000000u);
}

// File length of a complete recording of `records` records: 542 + records x size + 10.
constexpr uint64_t RawFileLength(uint64_t records, uint64_t recordSize) {
    return sizeof(RawFileHeader) + records * recordSize + sizeof(RawTrailer);
}
