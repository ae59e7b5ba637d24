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
    std::memcpy(raw.data(), wire_.data() + PacketHdr::kSize + 18, raw.size());
    return raw;
}
