#pragma once
#include <array>

#include "protocol/Packet.h"

#pragma pack(push, 1)
// The 26-byte command payload.
struct ECCmd {
    uint8_t CommandId = 0;
    uint8_t ByteArg = 0;
    float FloatArg = 0.0f;         // manual azimuth or elevation, degrees
    uint8_t OnOff = 0;
    float Pan = 0.0f;              // degrees
    float Tilt = 0.0f;             // degrees
    uint8_t Reserved15 = 0;        // written by the GUI, not read by the controller
    uint8_t SecondByteArg = 0;
    uint8_t MoveFlag = 0;
    uint8_t RawBlock[8] = {};      // handed on as it is
};
#pragma pack(pop)
static_assert(sizeof(ECCmd) == 26);

// A command, GUI to controller (status/command link).
class ECCmdPacket : public FixedPacket<PACKET_EC_CMD, 26> {
public:
    explicit ECCmdPacket(uint8_t commandId = 0);

    ECCmd GetCommand() const { return ReadAt<ECCmd>(0); }
    void SetCommand(const ECCmd& command) { WriteAt(0, command); }

    uint8_t GetCommandId() const { return GetCommand().CommandId; }
    uint8_t GetByteArg() const { return GetCommand().ByteArg; }
    float GetFloatArg() const { return GetCommand().FloatArg; }
    uint8_t GetOnOff() const { return GetCommand().OnOff; }
    void GetPanTiltMove(float& pan, float& tilt, uint8_t& move) const;
    uint8_t GetSecondByteArg() const { return GetCommand().SecondByteArg; }
    uint8_t GetMoveFlag() const { return GetCommand().MoveFlag; }
    std::array<uint8_t, 8> GetRawBlock() const;

    // The keep-alive (command 19) proves that the topside reads its status link: the first four
    // bytes of its raw block carry, little-endian, how many packets it has read there plus one.
    // 0 (what an older topside sends) means not counted. The count wraps past 0.
    static void SetStatusReadMark(ECCmd& command, uint32_t packetsRead);
    // The mark as sent; 0: not counted.
    uint32_t GetStatusReadMark() const;
};
