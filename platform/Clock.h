#pragma once
// Time as the programs see it: the steady clock for waits and stopwatches, local calendar time
// for stamps and file names, and sleeps. Everything goes through one replaceable clock so tests
// can run the long waits (60 s, 90 s, 180 s) fast.
#include <chrono>
#include <cstdint>

namespace platform {

// Local calendar time with milliseconds; month 1..12, dayOfWeek 0 = Sunday.
struct LocalTime {
    int year = 1970;
    int month = 1;
    int dayOfWeek = 4;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime Now() = 0;
    virtual LocalTime LocalNow() = 0;
    virtual void SleepMs(uint32_t milliseconds) = 0;
};

// The real clock.
Clock& SystemClock();

// The clock every caller uses; the system clock unless a test installed another one.
Clock& CurrentClock();
void SetClockForTesting(Clock* clock);  // nullptr restores the system clock

// Shorthands through CurrentClock().
inline SteadyTime Now() { return CurrentClock().Now(); }
inline LocalTime LocalNow() { return CurrentClock().LocalNow(); }
inline void Sleep(uint32_t milliseconds) { CurrentClock().SleepMs(milliseconds); }

}  // namespace platform
