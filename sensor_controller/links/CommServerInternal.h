// Pacing, the wall clock and read-error messages shared by CommServer's source files.
#pragma once

#include "protocol/Packet.h"

#include <chrono>
#include <cstdint>

namespace comm_server_internal {

inline constexpr uint32_t kPollMs = 250;
// How often the guard looks at a status link held while the other two are awaited.
inline constexpr uint32_t kGuardPollMs = 50;

// Link time-outs are the topside's real time: KVD_TIME_SCALE speeds up the simulated head only.
inline int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct PacketNames {
    const char* console;
    const char* log;
};

// The messages of a payload that could not be read, by packet type.
inline const PacketNames* ReadErrorNames(uint16_t type)
{
    static const PacketNames digitizer{"EC Comm, Packet Data Read Error, PACKET_TYPE_DIGITIZER_CFG:",
                                       "Ethernet Comm Read Error, PACKET_TYPE_DIGITIZER_CFG: %s"};
    static const PacketNames scanner{"EC Comm, Packet Data Read Error, PACKET_TYPE_SCANNER_CFG:",
                                     "Ethernet Comm Read Error, PACKET_TYPE_SCANNER_CFG: %s"};
    static const PacketNames full{"EC Comm, Packet Data Read Error, PACKET_TYPE_FULL_CFG:",
                                  "Ethernet Comm Read Error, PACKET_TYPE_FULL_CFG: %s"};
    static const PacketNames command{"EC Comm, Packet Data Read Error, PACKET_TYPE_EC_COMMAND:",
                                     "Ethernet Comm Read Error, PACKET_TYPE_EC_COMMAND: %s"};
    static const PacketNames time{"EC Comm, Packet Data Read Error, PACKET_TYPE_TIME:",
                                  "Ethernet Comm Read Error, PACKET_TYPE_TIME: %s"};
    static const PacketNames env{"EC Comm, Packet Data Read Error, PACKET_TYPE_ENV:",
                                 "Ethernet Comm Read Error, PACKET_TYPE_ENV: %s"};
    switch (type) {
        case PACKET_DIGITIZER_CFG: return &digitizer;
        case PACKET_SCANNER_CFG: return &scanner;
        case PACKET_FULL_CFG: return &full;
        case PACKET_EC_CMD: return &command;
        case PACKET_TIME: return &time;
        case PACKET_ENV: return &env;
        default: return nullptr;
    }
}

}  // namespace comm_server_internal
