#pragma once
// Powering the machine off and setting its clock. Both are guarded: they act only when the
// environment says so (KVD_ALLOW_POWER_CONTROL=1, KVD_ALLOW_CLOCK_SET=1), which only a
// deployment on the sensor's own PC sets. Otherwise they print what they would have done.
// Every call is recorded either way, so tests can check that it was asked for.
#include "platform/Clock.h"

#include <cstdint>
#include <optional>

namespace platform {

// Powers the PC off (the controller's end after a shutdown command). True when the request
// was handed to the system; false when it was only logged or could not be made.
bool PowerOff();

// Sets the local clock. The fields are checked (a date the calendar has, year 1970..2099)
// before anything happens; an invalid time is refused and logged. True when the clock was set.
bool SetLocalTime(const LocalTime& local);

struct PowerControlRecord {
    uint32_t powerOffCalls = 0;
    uint32_t setLocalTimeCalls = 0;
    std::optional<LocalTime> lastLocalTime;  // the last time asked for, valid or not
};

PowerControlRecord PowerControlCalls();
void ResetPowerControlCallsForTesting();

bool PowerControlAllowed();  // KVD_ALLOW_POWER_CONTROL=1
bool ClockSetAllowed();      // KVD_ALLOW_CLOCK_SET=1
bool IsValidLocalTime(const LocalTime& local);

}  // namespace platform
