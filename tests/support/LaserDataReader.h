#pragma once
// The GUI's side of a head's data link for tests and benchmarks: reads one laser-data packet
// whole (NX header, 54-byte data header, the scan lines) and answers it. Every wait is bounded
// by the socket's receive time-out.
#include "platform/Socket.h"
#include "protocol/NXLaserDataHeader.h"
#include "protocol/NXPacket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct LaserDataPacket {
    NXPacketHeader nx;
    NXLaserDataHeader header;
    std::vector<uint8_t> lines;  // header.byteCount bytes
    // NX header + data header + lines, as they arrived.
    uint32_t TotalSize() const { return static_cast<uint32_t>(NXPacketHeader::kSize + NXLaserDataHeader::kSize + lines.size()); }
};

// One packet; empty on a time-out, a closed link, an id other than 2819/2821 or a packet whose
// data header does not fit its length (NXLaserDataHeader::Fits).
std::optional<LaserDataPacket> ReadLaserData(platform::Socket& socket, std::chrono::milliseconds timeout);
// The same into a packet that is reused (its buffer only grows), for benchmarks.
bool ReadLaserData(platform::Socket& socket, std::chrono::milliseconds timeout, LaserDataPacket& packet);
// A 10-byte acknowledgement with the given id (2563 is the right one).
bool SendLaserDataAck(platform::Socket& socket, uint16_t id = NX_ACK);
// True once the head has closed the link.
bool ClosedByHead(platform::Socket& socket, std::chrono::milliseconds timeout);
