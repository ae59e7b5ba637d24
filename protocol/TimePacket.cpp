/*
 * Converts local time to a record of 16-bit fields and back, field by field, without range checks
 * or a time-zone shift.
 */
#include "protocol/TimePacket.h"

SystemTimeRecord SystemTimeRecord::FromLocalTime(const platform::LocalTime& t) {
    // Each cast keeps the low 16 bits, so a value outside 0 to 65535 wraps instead of failing.
    SystemTimeRecord r;
    r.Year = static_cast<uint16_t>(t.year);
    r.Month = static_cast<uint16_t>(t.month);
    r.DayOfWeek = static_cast<uint16_t>(t.dayOfWeek);
    r.Day = static_cast<uint16_t>(t.day);
    r.Hour = static_cast<uint16_t>(t.hour);
    r.Minute = static_cast<uint16_t>(t.minute);
    r.Second = static_cast<uint16_t>(t.second);
    r.Milliseconds = static_cast<uint16_t>(t.millisecond);
    return r;
}

platform::LocalTime SystemTimeRecord::ToLocalTime() const {
    platform::LocalTime t;
    t.year = Year;
    t.month = Month;
    t.dayOfWeek = DayOfWeek;
    t.day = Day;
    t.hour = Hour;
    t.minute = Minute;
    t.second = Second;
    t.millisecond = Milliseconds;
    return t;
}
