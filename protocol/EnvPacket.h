#pragma once
#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"

// The job description from the GUI (status/command link).
class EnvPacket : public FixedPacket<PACKET_ENV, 226> {
public:
    EnvPacket() = default;  // payload zeroed
    EnvCFG GetEnv() const { return ReadAt<EnvCFG>(0); }
    void SetEnv(const EnvCFG& block) { WriteAt(0, block); }
};
static_assert(sizeof(EnvCFG) == EnvPacket::kPayloadSize);
