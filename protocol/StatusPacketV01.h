#pragma once
#include "protocol/Packet.h"
#include "protocol/StatusBlock.h"

// The older status packet only the topside GUI still reads: its 98 payload bytes are bytes
// 2-99 of the current status block.
class StatusPacketV01 : public FixedPacket<PACKET_STATUS_V01, 98> {
public:
    StatusPacketV01() = default;
    void LoadHeader(const uint8_t* bytes14) override;
    // The current block with the fields the old packet carries; the rest as a new block has them.
    StatusBlock ToStatusBlock() const;
    void FromStatusBlock(const StatusBlock& block);
};
