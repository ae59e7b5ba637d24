/*
 * Starts the payload with its version word and a zero pan-tilt model.
 */
#include "protocol/StatusPacket.h"

StatusPacket::StatusPacket() {
    WriteAt<uint16_t>(0, StatusBlock::kVersionWord);
    WriteAt<uint8_t>(108, 0);
}

void StatusPacket::LoadHeader(const uint8_t* bytes14) { std::memcpy(wire_.data(), bytes14, PacketHdr::kSize); }
