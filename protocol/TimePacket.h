#pragma once
#include "platform/Clock.h"
#include "protocol/Packet.h"

#pragma pack(push, 1)
// A calendar time as eight u16: year, month 1-12, day of week (0 = Sunday), day, hour, minute,
// second, milliseconds.
struct SystemTimeRecord {
    uint16_t Year = 0;
    uint16_t Month = 0;
    uint16_t DayOfWeek = 0;
    uint16_t Day = 0;
    uint16_t Hour = 0;
    uint16_t Minute = 0;
    uint16_t Second = 0;
    uint16_t Milliseconds = 0;

    static SystemTimeRecord FromLocalTime(const platform::LocalTime& t);
    platform::LocalTime ToLocalTime() const;
};
#pragma pack(pop)
static_assert(sizeof(SystemTimeRecord) == 16);

// Calendar time, both ways on the status/command link.
class TimePacket : public FixedPacket<PACKET_TIME, 16> {
public:
    TimePacket() = default;
    void SetTime(const SystemTimeRecord& time) { WriteAt(0, time); }
    SystemTimeRecord GetTime() const { return ReadAt<SystemTimeRecord>(0); }
};
