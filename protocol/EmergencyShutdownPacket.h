#pragma once
#include "protocol/Packet.h"

// Which latched fault each of the nine payload bytes reports (1 latched, 0 not).
enum EmergencyFault : uint8_t {
    FAULT_LASER_HIGH_TEMP = 0,
    FAULT_PROCESSOR_HIGH_TEMP,
    FAULT_OPTICS_HIGH_TEMP,
    FAULT_OPTICS_LEAK,
    FAULT_OPTICS_HUMIDITY,
    FAULT_POWER_BOARD_HIGH_TEMP_1,
    FAULT_POWER_BOARD_HIGH_TEMP_2,
    FAULT_POWER_BOARD_LEAK,
    FAULT_POWER_BOARD_HUMIDITY,
    EMERGENCY_FAULT_COUNT
};

// The latched fault flags, controller to GUI (status/command link).
class EmergencyShutdownPacket : public FixedPacket<PACKET_EMERGENCY_SHUTDOWN, 9> {
public:
    EmergencyShutdownPacket() = default;  // the nine flags zeroed
    void SetFlag(EmergencyFault fault, uint8_t latched) {
        if (fault < EMERGENCY_FAULT_COUNT) wire_[PacketHdr::kSize + fault] = latched;
    }
    uint8_t GetFlag(EmergencyFault fault) const {
        return fault < EMERGENCY_FAULT_COUNT ? wire_[PacketHdr::kSize + fault] : 0;
    }
};
static_assert(EMERGENCY_FAULT_COUNT == EmergencyShutdownPacket::kPayloadSize);
