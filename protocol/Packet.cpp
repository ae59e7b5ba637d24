/*
 * Gives the payload size of each known packet type and loads received bytes into a packet object.
 * Parse runs its checks from the header inwards and copies only after the last one passes, so a
 * rejected packet leaves the object's earlier contents in place. Derived classes take part through
 * the length and content hooks.
 */
#include "protocol/Packet.h"

std::optional<uint32_t> PayloadBytesOnWire(uint16_t type) {
    switch (type) {
        case PACKET_STATUS_V01: return 98;
        case PACKET_TEXT: return 126;  // whatever the header's length field (the text length) says
        case PACKET_DIGITIZER_CFG: return 39;
        case PACKET_SCANNER_CFG: return 27;
        case PACKET_STATUS: return 109;
        case PACKET_FULL_CFG: return 380;
        case PACKET_EC_CMD: return 26;
        case PACKET_MAN_MODE_ACQ: return 28943;
        case PACKET_TIME: return 16;
        case PACKET_TIME_HI_PREC: return 24;
        case PACKET_ENV: return 226;
        case PACKET_SCAN_LOG: return 674;
        case PACKET_EMERGENCY_SHUTDOWN: return 9;
        default: return std::nullopt;
    }
}

std::span<const uint8_t> Packet::Bytes() const {
    // GetPacket is not const, hence the cast; the span is a view of the packet's own bytes, not a
    // copy.
    Packet* self = const_cast<Packet*>(this);
    return {self->GetPacket(), GetTotalLength()};
}

PacketHdr Packet::GetHeader() const {
    PacketHdr hdr;
    std::memcpy(&hdr, const_cast<Packet*>(this)->GetPacket(), PacketHdr::kSize);
    return hdr;
}

PacketResult Packet::Parse(std::span<const uint8_t> bytes) {
    PacketHdr hdr;
    const PacketResult headerResult = PacketHdr::Check(bytes, hdr);
    if (headerResult != PacketResult::Ok) return headerResult;
    if (hdr.GetType() != PacketTypeId()) return PacketResult::WrongType;
    if (!AcceptPayloadLength(hdr.GetPayloadLength())) return PacketResult::BadPayloadLength;
    const uint32_t payloadSize = PayloadBytesToRead();
    // The subtraction is unsigned, so it relies on the header check having refused input shorter
    // than a header. Extra bytes behind the payload are ignored.
    if (bytes.size() - PacketHdr::kSize < payloadSize) return PacketResult::Truncated;
    const std::span<const uint8_t> payload = bytes.subspan(PacketHdr::kSize, payloadSize);
    if (!CheckPayload(payload)) return PacketResult::BadContent;
    std::memcpy(GetPacket(), bytes.data(), PacketHdr::kSize);
    // Buffer bytes beyond payloadSize keep their old values.
    std::memcpy(GetPayload(), payload.data(), payloadSize);
    return PacketResult::Ok;
}
