/*
 * Converts the data header between its fields and 54 packed bytes, and tests whether its counts
 * agree with each other and with the packet's length. Write and Read share one set of offsets, so
 * a change in one needs the same change in the other. Read takes the values as they come, so Fits
 * has to pass before they are used to walk the scan lines.
 */
#include "protocol/NXLaserDataHeader.h"

#include "protocol/ScanLineRecord.h"
#include "protocol/WireBytes.h"

using wire::Get;
using wire::Put;

void NXLaserDataHeader::Write(std::span<uint8_t, kSize> bytes) const
{
    uint8_t* b = bytes.data();
    Put(b + 0, pointsPerScanLine);
    Put(b + 2, lines);
    b[4] = pointsPerLos;
    Put(b + 5, byteCount);
    Put(b + 9, elevationFixedDeg);
    Put(b + 13, azScalePositive);
    Put(b + 17, azScaleNegative);
    Put(b + 21, refractiveIndex);
    b[29] = gain;
    Put(b + 30, digTempC);
    Put(b + 34, ctdTemperatureC);
    Put(b + 38, ctdSalinityPsu);
    Put(b + 42, ctdPressureDbar);
    Put(b + 46, minRange);
    Put(b + 50, maxRange);
}

NXLaserDataHeader NXLaserDataHeader::Read(std::span<const uint8_t, kSize> bytes)
{
    const uint8_t* b = bytes.data();
    NXLaserDataHeader h;
    h.pointsPerScanLine = Get<uint16_t>(b + 0);
    h.lines = Get<uint16_t>(b + 2);
    h.pointsPerLos = b[4];
    h.byteCount = Get<uint32_t>(b + 5);
    h.elevationFixedDeg = Get<float>(b + 9);
    h.azScalePositive = Get<float>(b + 13);
    h.azScaleNegative = Get<float>(b + 17);
    h.refractiveIndex = Get<double>(b + 21);
    h.gain = b[29];
    h.digTempC = Get<float>(b + 30);
    h.ctdTemperatureC = Get<float>(b + 34);
    h.ctdSalinityPsu = Get<float>(b + 38);
    h.ctdPressureDbar = Get<float>(b + 42);
    h.minRange = Get<float>(b + 46);
    h.maxRange = Get<float>(b + 50);
    return h;
}

bool NXLaserDataHeader::Fits(uint32_t dataLength) const
{
    // Comes first because a P of 0 would make the remainder below a division by zero.
    if (pointsPerLos < 1 || pointsPerLos > ScanLineRecord::kMaxPoints)
        return false;
    // The division in LinesOfSight drops a remainder: 7 points at P 2 would pass as 3 lines of
    // sight.
    if (pointsPerScanLine % pointsPerLos != 0)
        return false;
    const uint32_t los = LinesOfSight();
    if (los < 1 || los > ScanLineRecord::kMaxLinesOfSight)
        return false;
    // The product is 64-bit so that a large line count cannot wrap to a matching byte count. Zero
    // lines fit when byteCount is 0 and dataLength is 54.
    const uint64_t bytes = uint64_t{lines} * ScanLineLayout::PackedSize(los, pointsPerLos);
    return bytes == byteCount && bytes <= kMaxLineBytes && uint64_t{dataLength} == kSize + bytes;
}
