/*
 * Moves packet headers, the GUI configuration and text messages between fields and wire bytes, and
 * works out how long a packet is. Fixed packets take their data length from the id, while a laser
 * packet takes its size from the byte count inside its own data header. That count must therefore
 * be written before the packet's size is asked for.
 */
#include "protocol/NXPacket.h"

#include <algorithm>

#include "protocol/WireBytes.h"

using wire::Get;
using wire::Put;

void NXPacketHeader::Write(std::span<uint8_t, kSize> bytes) const
{
    Put(bytes.data() + 0, id);
    Put(bytes.data() + 2, version);
    Put(bytes.data() + 4, headerSize);
    Put(bytes.data() + 6, dataLength);
}

NXPacketHeader NXPacketHeader::Read(std::span<const uint8_t, kSize> bytes)
{
    NXPacketHeader header;
    header.id = Get<uint16_t>(bytes.data() + 0);
    header.version = Get<uint16_t>(bytes.data() + 2);
    header.headerSize = Get<uint16_t>(bytes.data() + 4);
    header.dataLength = Get<uint32_t>(bytes.data() + 6);
    return header;
}

// A result of 0 means the header stands alone, while nullopt means the id gives no length, so a
// caller must keep the two apart.
std::optional<uint32_t> NXFixedDataLength(uint16_t id)
{
    switch (id) {
    case NX_ACK:
    case NX_GUI_CFG_ACK:
    case NX_STATUS_REQ:
    case NX_CAL_REQ:
    case NX_TEXT_ACK:
    case NX_GAIN_ACK: return 0;
    case NX_GUI_CFG: return NXGuiConfig::kSize;
    case NX_STATUS_ACK: return NXSensorStatusACKPacket::kDataSize;
    case NX_CAL_ACK: return NXSensorCalACKPacket::kDataSize;
    case NX_TEXT: return NXTextPacket::kDataSize;
    case NX_GAIN: return NXGainPacket::kDataSize;
    default: return std::nullopt;
    }
}

NXPacketHeader NXPacket::Header()
{
    return NXPacketHeader::Read(std::span<const uint8_t, NXPacketHeader::kSize>(GetPacket(), NXPacketHeader::kSize));
}

void NXPacket::SetId(uint16_t id)
{
    // Overwrites the first two bytes only, so a laser packet built with head 1's id can be
    // relabelled for head 2 with its lengths and data intact.
    Put(GetPacket(), id);
}

void NXGuiConfig::Write(std::span<uint8_t, kSize> bytes) const
{
    uint8_t* b = bytes.data();
    b[0] = emergencyStop;
    b[1] = start;
    b[2] = laserPowerCode;
    Put(b + 3, recordLength);
    Put(b + 7, linesOfSight);
    Put(b + 11, pointsPerLineOfSight);
    Put(b + 15, scanWidthDeg);
    std::copy(indexSlot.begin(), indexSlot.end(), b + 19);
    Put(b + 23, minRange);
    Put(b + 27, maxRange);
    std::copy(reserved.begin(), reserved.end(), b + 31);
}

NXGuiConfig NXGuiConfig::Read(std::span<const uint8_t, kSize> bytes)
{
    const uint8_t* b = bytes.data();
    NXGuiConfig c;
    c.emergencyStop = b[0];
    c.start = b[1];
    c.laserPowerCode = b[2];
    c.recordLength = Get<uint32_t>(b + 3);
    c.linesOfSight = Get<uint32_t>(b + 7);
    c.pointsPerLineOfSight = Get<uint32_t>(b + 11);
    c.scanWidthDeg = Get<float>(b + 15);
    std::copy(b + 19, b + 23, c.indexSlot.begin());
    c.minRange = Get<float>(b + 23);
    c.maxRange = Get<float>(b + 27);
    std::copy(b + 31, b + 36, c.reserved.begin());
    return c;
}

void NXTextPacket::SetMessage(uint8_t level, std::string_view text)
{
    auto data = Data();
    // Packets are reused, so without this a shorter text would be followed by the tail of the
    // previous one.
    std::fill(data.begin() + kTextOffset, data.end(), uint8_t{0});
    data[0] = 0;
    data[1] = level;
    // A 300-character text is cut to 254, filling data bytes 2 to 255 and leaving byte 256 as the
    // terminator.
    const size_t length = std::min(text.size(), kMaxText);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (length > 0)
        std::memcpy(data.data() + kTextOffset, text.data(), length);
}

std::string_view NXTextPacket::Text() const
{
    const auto data = Data();
    const char* text = reinterpret_cast<const char*>(data.data() + kTextOffset);
    const size_t field = data.size() - kTextOffset;
    // The search is bounded because received bytes may hold no NUL. The view points into this
    // packet, so it must not outlive it or be kept across a refill.
    return std::string_view(text, strnlen(text, field));
}

// The zeroed buffer gives a byte count of 0, so a new packet is 64 bytes long, in line with the
// data length of 54 set here.
NXLaserDataPacket::NXLaserDataPacket(uint32_t lineCapacity) : wire_(kFixedSize + lineCapacity, 0)
{
    NXPacketHeader header;
    header.id = NX_LASER_DATA_HEAD1;
    header.dataLength = kDataHeaderSize;
    header.Write(std::span<uint8_t, NXPacketHeader::kSize>(wire_.data(), NXPacketHeader::kSize));
}

uint32_t NXLaserDataPacket::GetTotalSize() const
{
    const uint32_t lines = Get<uint32_t>(wire_.data() + NXPacketHeader::kSize + kByteCountOffset);
    // With room for 800 line bytes, a count of 1000 gives 864, not 1064.
    return kFixedSize + std::min(lines, LineCapacity());
}
