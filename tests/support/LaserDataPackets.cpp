/*
 * Builds laser-data packets in memory from scan lines whose values are computed from their
 * indices. LaserDataPacket packs one line per time tag, derives the data header from the same los
 * and points, and hands both to RawLaserDataPacket, which puts the NX header in front. That last
 * step compares nothing, so a test can pass it a length or header that contradicts the lines.
 */
#include "tests/support/LaserDataPackets.h"

#include "protocol/NXPacket.h"
#include "protocol/ScanLineRecord.h"

#include <span>

TimeTag WireTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                 uint16_t millisecond)
{
    TimeTag t;
    t.SetDate(year, month, day);
    t.SetTime(hour, minute, second, millisecond, 0);
    return t;
}

std::vector<uint8_t> PackedLine(uint16_t los, uint8_t points, const TimeTag& time)
{
    const ScanLineLayout layout = ScanLineLayout::For(los, points);
    // Azimuth and time offset have one value per line of sight; range, intensity and width have
    // one per return, hence los * points.
    std::vector<float> rawAz(los), rawRange(size_t{los} * points), timeOffset(los);
    std::vector<uint16_t> intensity(size_t{los} * points);
    std::vector<uint8_t> fwhm(size_t{los} * points);
    for (uint32_t i = 0; i < los; ++i) {
        // With los = 5 the azimuths are -5, -2.5, 0, 2.5 and 5. A single line of sight gets 0, as
        // the formula would divide 0 by 0.
        rawAz[i] = los > 1 ? -5.0f + 10.0f * static_cast<float>(i) / static_cast<float>(los - 1) : 0.0f;
        timeOffset[i] = static_cast<float>(i) / 5000.0f;
        for (uint32_t p = 0; p < points; ++p) {
            // The returns of one line of sight lie side by side: with 3 points, i = 2 and p = 1
            // give k = 7, range 3.02 and intensity 1102.
            const size_t k = size_t{i} * points + p;
            rawRange[k] = 2.0f + static_cast<float>(i) / 100.0f + static_cast<float>(p);
            intensity[k] = static_cast<uint16_t>(100 + i + 1000 * p);
            // Wraps at 256: i = 255 with p = 1 is stored as 0.
            fwhm[k] = static_cast<uint8_t>(i + p);
        }
    }
    std::vector<uint8_t> bytes(layout.size);
    layout.Pack(bytes, time, rawAz, rawRange, intensity, timeOffset, fwhm);
    return bytes;
}

NXLaserDataHeader DataHeaderFor(uint16_t los, uint8_t points, uint16_t lines)
{
    NXLaserDataHeader h;
    h.pointsPerScanLine = static_cast<uint16_t>(los * points);
    h.lines = lines;
    h.pointsPerLos = points;
    // Counts the scan lines alone; the NX data length set in LaserDataPacket adds the data header
    // to it.
    h.byteCount = lines * ScanLineLayout::PackedSize(los, points);
    h.elevationFixedDeg = 0.0f;
    h.azScalePositive = 1.0f;
    h.azScaleNegative = 1.0f;
    h.refractiveIndex = 1.34;
    h.gain = 5;
    h.digTempC = 35.5f;
    h.ctdTemperatureC = 11.0f;
    h.ctdSalinityPsu = 31.0f;
    h.ctdPressureDbar = 501.0f;
    h.minRange = 1.5f;
    h.maxRange = 10.0f;
    return h;
}

std::vector<uint8_t> RawLaserDataPacket(uint16_t id, const NXLaserDataHeader& header, uint32_t dataLength,
                                        const std::vector<uint8_t>& lines)
{
    // Holds just the two headers, written in place; the lines are appended behind them.
    std::vector<uint8_t> packet(NXPacketHeader::kSize + NXLaserDataHeader::kSize);
    NXPacketHeader nx;
    nx.id = id;
    nx.dataLength = dataLength;
    nx.Write(std::span<uint8_t, NXPacketHeader::kSize>(packet.data(), NXPacketHeader::kSize));
    header.Write(std::span<uint8_t, NXLaserDataHeader::kSize>(packet.data() + NXPacketHeader::kSize,
                                                               NXLaserDataHeader::kSize));
    packet.insert(packet.end(), lines.begin(), lines.end());
    return packet;
}

std::vector<uint8_t> LaserDataPacket(int head, uint16_t los, uint8_t points, const std::vector<TimeTag>& times)
{
    std::vector<uint8_t> lines;
    for (const TimeTag& t : times) {
        const auto line = PackedLine(los, points, t);
        lines.insert(lines.end(), line.begin(), line.end());
    }
    const auto header = DataHeaderFor(los, points, static_cast<uint16_t>(times.size()));
    // A head other than 1 gets the id of head 2. An empty list of times gives a packet of headers
    // only.
    return RawLaserDataPacket(head == 1 ? NX_LASER_DATA_HEAD1 : NX_LASER_DATA_HEAD2, header,
                              static_cast<uint32_t>(NXLaserDataHeader::kSize + lines.size()), lines);
}
