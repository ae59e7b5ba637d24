#pragma once
#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"

// Scan pattern from the GUI (status/command link).
class ScannerCFGPacket : public FixedPacket<PACKET_SCANNER_CFG, 27> {
public:
    ScannerCFGPacket() = default;  // payload zeroed
    ScannerCFG GetCFG() const { return ReadAt<ScannerCFG>(0); }
    void SetCFG(const ScannerCFG& block) { WriteAt(0, block); }
};
static_assert(sizeof(ScannerCFG) == ScannerCFGPacket::kPayloadSize);
