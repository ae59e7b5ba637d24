/*
 * Converts between the current status block and the older payload by copying bytes 2 to 99 across.
 */
#include "protocol/StatusPacketV01.h"

void StatusPacketV01::LoadHeader(const uint8_t* bytes14) { std::memcpy(wire_.data(), bytes14, PacketHdr::kSize); }

StatusBlock StatusPacketV01::ToStatusBlock() const {
    // A default block supplies what the old payload lacks: the version word and bytes 100 to 108.
    StatusBlock block;
    uint8_t bytes[sizeof(StatusBlock)];
    std::memcpy(bytes, &block, sizeof(bytes));
    std::memcpy(bytes + 2, wire_.data() + PacketHdr::kSize, kPayloadSize);
    std::memcpy(&block, bytes, sizeof(bytes));
    return block;
}

void StatusPacketV01::FromStatusBlock(const StatusBlock& block) {
    uint8_t bytes[sizeof(StatusBlock)];
    std::memcpy(bytes, &block, sizeof(bytes));
    std::memcpy(wire_.data() + PacketHdr::kSize, bytes + 2, kPayloadSize);
}
