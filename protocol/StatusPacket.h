#pragma once
#include "protocol/Packet.h"
#include "protocol/StatusBlock.h"

// The status block, controller to GUI every 150 ms (status/command link).
class StatusPacket : public FixedPacket<PACKET_STATUS, 109> {
public:
    StatusPacket();
    void LoadHeader(const uint8_t* bytes14) override;
    StatusBlock GetStatus() const { return ReadAt<StatusBlock>(0); }
    void SetStatus(const StatusBlock& block) { WriteAt(0, block); }
};
static_assert(sizeof(StatusBlock) == StatusPacket::kPayloadSize);
