#pragma once
#include "protocol/TimePacket.h"

// System time in 100-ns units since 1601-01-01 UTC, then the local calendar time. The GUI
// accepts it; the controller never sends it.
class TimePacketHiPrec : public FixedPacket<PACKET_TIME_HI_PREC, 24> {
public:
    TimePacketHiPrec() = default;
    void SetSystemTime(uint64_t hundredNsSince1601) { WriteAt(0, hundredNsSince1601); }
    void SetCalendarTime(const SystemTimeRecord& time) { WriteAt(8, time); }
    uint64_t GetSystemTime() const { return ReadAt<uint64_t>(0); }
    SystemTimeRecord GetCalendarTime() const { return ReadAt<SystemTimeRecord>(8); }
};
