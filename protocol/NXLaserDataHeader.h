#pragma once
// The 54-byte data header of a laser-data packet (ids 2819 and 2821): it follows the 10-byte NX
// header, and the packet's scan lines (ScanLineRecord's packed blocks, one after another)
// follow it. Little-endian, byte-packed:
//   0  uint16 points per scan line (lines of sight x points per line of sight)
//   2  uint16 scan lines in this packet      4  uint8 points per line of sight P
//   5  uint32 byte count of the scan lines   9  float fixed elevation angle (degrees)
//   13 float azimuth scale applied to raw azimuth values above 0
//   17 float azimuth scale applied to raw azimuth values of 0 and below
//   21 double refractive index              29 uint8 gain (laser power code)
//   30 float digitizer temperature (C)      34 float CTD temperature (C)
//   38 float CTD salinity (psu)             42 float CTD pressure (dbar)
//   46 float minimum range (m)              50 float maximum range (m)
// The values from 29 on are those of the last line packed.
//
// Offset 13 carries the positive-side scale and 17 the negative-side one because that is where
// the GUI reads them; the head takes them from its parameter record (offsets 154 and 150).
#include <cstdint>
#include <span>

struct NXLaserDataHeader {
    static constexpr uint32_t kSize = 54;
    // Scan-line bytes one packet may carry: a sender closes a packet below 400,000 bytes, and a
    // send buffer holds 800,000.
    static constexpr uint32_t kMaxLineBytes = 800000;

    uint16_t pointsPerScanLine = 0;
    uint16_t lines = 0;
    uint8_t pointsPerLos = 0;
    uint32_t byteCount = 0;
    float elevationFixedDeg = 0.0f;
    float azScalePositive = 1.0f;
    float azScaleNegative = 1.0f;
    double refractiveIndex = 1.0;
    uint8_t gain = 0;
    float digTempC = 0.0f;
    float ctdTemperatureC = 0.0f;
    float ctdSalinityPsu = 0.0f;
    float ctdPressureDbar = 0.0f;
    float minRange = 0.0f;
    float maxRange = 0.0f;

    void Write(std::span<uint8_t, kSize> bytes) const;
    static NXLaserDataHeader Read(std::span<const uint8_t, kSize> bytes);

    // Lines of sight per scan line (points per scan line / P); 0 when P is 0.
    uint32_t LinesOfSight() const { return pointsPerLos == 0 ? 0 : pointsPerScanLine / pointsPerLos; }
    // Whether a packet with this header and `dataLength` bytes of data fits a ScanLineRecord and
    // holds exactly its lines: P 1 to 5, 1 to 2500 lines of sight, points per scan line a whole
    // multiple of P, byte count = lines x packed size <= kMaxLineBytes, data length = 54 + byte
    // count. A peer's packet is checked with it before anything is read past the header.
    bool Fits(uint32_t dataLength) const;
};
