#pragma once
#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"

// Digitizer settings from the GUI (status/command link).
class DigitizerCFGPacket : public FixedPacket<PACKET_DIGITIZER_CFG, 39> {
public:
    DigitizerCFGPacket() = default;  // payload zeroed
    DigitizerCFG GetCFG() const { return ReadAt<DigitizerCFG>(0); }
    void SetCFG(const DigitizerCFG& block) { WriteAt(0, block); }
};
static_assert(sizeof(DigitizerCFG) == DigitizerCFGPacket::kPayloadSize);
