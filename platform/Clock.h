#pragma once
// Time as the programs see it: the steady clock for waits and stopwatches, local calendar time
// for stamps and file names, and sleeps. Everything goes through one replaceable clock so tests
// can run the long waits (60 s, 90 s, 180 s) fast.
#include <chrono>
#include <cstdint>
#include <mutex>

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

    // How long a blocking wait of `milliseconds` of this clock's time lasts in real time.
    // Semaphore and condition waits with a time-out use it so a fast test clock also shortens
    // them. A clock whose time moves only by hand (ManualClock) answers 0 and moves its own
    // time by the full amount, so a timed wait there checks once and then counts as elapsed.
    virtual std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds)
    {
        return std::chrono::milliseconds(milliseconds);
    }
};

// A clock for tests whose time moves only when told: SleepMs and Advance move it forward at
// once, without waiting. Local time starts at the given calendar time and moves with it; it is
// computed without time zones, so the results do not depend on the machine's zone.
class ManualClock final : public Clock {
public:
    explicit ManualClock(const LocalTime& start = LocalTime{2020, 1, 3, 1, 0, 0, 0, 0});

    SteadyTime Now() override;
    LocalTime LocalNow() override;
    void SleepMs(uint32_t milliseconds) override;
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override;

    void Advance(std::chrono::nanoseconds step);
    void SetLocal(const LocalTime& local);
    uint64_t SleepCount() const;

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    int64_t localBaseMs_ = 0;  // milliseconds since 1970 of the local time at elapsed 0
    uint64_t sleeps_ = 0;
};

// Real time running `factor` times faster: a 180 s wait passes in 180 / factor real seconds.
// Sleeps and timed waits are shortened by the same factor, so code paced by several threads
// keeps its relative timing. Local calendar time is not scaled: file names, log lines and
// time stamps keep the wall clock's time.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor);

    SteadyTime Now() override;
    LocalTime LocalNow() override;
    void SleepMs(uint32_t milliseconds) override;
    std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) override;

private:
    double factor_;
    SteadyTime realStart_;
};

// Calendar conversions without time zones (the fields are taken as they stand).
int64_t LocalTimeToMilliseconds(const LocalTime& local);
LocalTime MillisecondsToLocalTime(int64_t millisecondsSince1970);

// The real clock.
Clock& SystemClock();

// The clock every caller uses; the system clock unless a test installed another one.
Clock& CurrentClock();
void SetClockForTesting(Clock* clock);  // nullptr restores the system clock

// Shorthands through CurrentClock().
inline SteadyTime Now() { return CurrentClock().Now(); }
inline LocalTime LocalNow() { return CurrentClock().LocalNow(); }
inline void Sleep(uint32_t milliseconds) { CurrentClock().SleepMs(milliseconds); }
inline std::chrono::nanoseconds RealWaitFor(uint32_t milliseconds) { return CurrentClock().RealWaitFor(milliseconds); }

// Restores the system clock when a test ends, also when it fails.
class ScopedTestClock {
public:
    explicit ScopedTestClock(Clock& clock) { SetClockForTesting(&clock); }
    ~ScopedTestClock() { SetClockForTesting(nullptr); }
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;
};

}  // namespace platform
