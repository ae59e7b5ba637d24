/*
 * Packs and unpacks the command payload, including the read count that travels in the raw block's
 * first four bytes.
 */
#include "protocol/ECCmdPacket.h"

ECCmdPacket::ECCmdPacket(uint8_t commandId) { WriteAt<uint8_t>(0, commandId); }

void ECCmdPacket::GetPanTiltMove(float& pan, float& tilt, uint8_t& move) const {
    const ECCmd command = GetCommand();
    pan = command.Pan;
    tilt = command.Tilt;
    move = command.MoveFlag;
}

std::array<uint8_t, 8> ECCmdPacket::GetRawBlock() const {
    std::array<uint8_t, 8> raw{};
    // RawBlock begins 18 bytes into the packed ECCmd, behind the packet header.
    std::memcpy(raw.data(), wire_.data() + PacketHdr::kSize + 18, raw.size());
    return raw;
}

void ECCmdPacket::SetStatusReadMark(ECCmd& command, uint32_t packetsRead) {
    // Never 0 once counted: the count goes round 1 .. 2^32 - 1.
    const uint32_t mark = packetsRead % 0xFFFF'FFFFu + 1u;
    // 299 packets read give mark 300, stored as 2C 01 00 00; the block's last four bytes stay
    // untouched.
    for (int i = 0; i < 4; ++i)
        command.RawBlock[i] = static_cast<uint8_t>(mark >> (8 * i));
}

uint32_t ECCmdPacket::GetStatusReadMark() const {
    const std::array<uint8_t, 8> raw = GetRawBlock();
    return static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 | static_cast<uint32_t>(raw[2]) << 16 |
           static_cast<uint32_t>(raw[3]) << 24;
}
