#pragma once
#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"

// One scan's whole configuration from the GUI (status/command link).
class FullCFGPacket : public FixedPacket<PACKET_FULL_CFG, 380> {
public:
    FullCFGPacket() = default;  // payload zeroed
    FullCFG GetCFG() const { return ReadAt<FullCFG>(0); }
    void SetCFG(const FullCFG& block) { WriteAt(0, block); }
};
static_assert(sizeof(FullCFG) == FullCFGPacket::kPayloadSize);
