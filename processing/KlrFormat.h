#pragma once
// The .KLR point file: the raw recording's header bytes 4-541 behind a two-word format tag, a
// 20-byte tail, then per scan line a 12-byte line block followed by its 6-byte points (range
// and scan angle packed, an 8-bit intensity). x, y and z are not stored. Packed, little-endian.
#include <cstdint>

#include "processing/ProcessedPoint.h"
#include "processing/RawFormat.h"

inline constexpr uint16_t kKlrFormatWord = 48;
inline constexpr uint16_t kKlrFormatVersion = 1;
inline constexpr uint16_t kKlrLineMarker = 0x33CC;
// Amplitude counts to the stored 8-bit intensity; 780 counts is the digitizer's full scale.
inline constexpr double kKlrIntensityScale = 0.3269230769230769;  // 255 / 780

#pragma pack(push, 1)
struct KlrHeaderTail {
    double IntensityScale = kKlrIntensityScale;
    double Reserved = 0.0;
    uint32_t PointCount = 0;
};

struct KlrFileHeader {
    uint16_t FormatWord = kKlrFormatWord;
    uint16_t FormatVersion = kKlrFormatVersion;
    // The raw header from its time tag to its pitch/roll block, byte for byte.
    uint8_t RawHeaderBytes[sizeof(RawFileHeader) - 4] = {};
    KlrHeaderTail Tail;
};

struct KlrLineHeader {
    uint16_t Marker = kKlrLineMarker;
    uint32_t Points = 0;
    uint16_t LineNumber = 0;
    float LineAngle = 0.0f;  // mirror elevation of the line's first record, degrees
};

struct KlrPoint {
    int8_t WholeMetres = 0;
    uint16_t Fraction = 0;   // fraction of a metre x 65535
    int16_t AngleCode = 0;   // mirror azimuth x 1489
    uint8_t Intensity = 0;
};
#pragma pack(pop)

static_assert(sizeof(KlrHeaderTail) == 20);
static_assert(sizeof(KlrFileHeader) == 562);
static_assert(sizeof(KlrLineHeader) == 12);
static_assert(sizeof(KlrPoint) == 6);

// The processing program's header and packing: full scale 780, ranges and angles as its files
// have always held them (processing/KlrWriter.h has the parameterised forms).
KlrFileHeader MakeKlrFileHeader(const RawFileHeader& header, uint32_t pointCount);
KlrPoint PackKlrPoint(const ProcessedPoint& point);
