/*
 * Answers what time it is and how long a wait lasts through one process-wide clock pointer,
 * falling back to the real clock when none is installed. One replacement clock moves only when a
 * caller moves it, the other multiplies the real time elapsed since its creation. The manual clock
 * keeps its calendar as milliseconds since 1970 and depends on the two conversion functions here,
 * which ignore time zones. Its state sits behind one mutex, while the installed pointer is an
 * atomic that does not own its clock.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {
namespace {

class RealClock final : public Clock {
public:
    SteadyTime Now() override { return std::chrono::steady_clock::now(); }

    LocalTime LocalNow() override
    {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&seconds, &tm);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        // LocalTime holds the weekday before the day of the month, so tm_wday has to precede
        // tm_mday.
        return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
    }

    void SleepMs(uint32_t milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

std::atomic<Clock*> g_testClock{nullptr};

}  // namespace

Clock& SystemClock()
{
    static RealClock clock;
    return clock;
}

Clock& CurrentClock()
{
    // Pairs with the release store in SetClockForTesting: a thread that sees the pointer also sees
    // the clock constructed. The clock must outlive every use of the returned reference.
    Clock* clock = g_testClock.load(std::memory_order_acquire);
    return clock ? *clock : SystemClock();
}

void SetClockForTesting(Clock* clock)
{
    g_testClock.store(clock, std::memory_order_release);
}

}  // namespace platform

namespace platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    // Years run from March here, which puts the leap day last; January and February belong to the
    // year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // For 2020-01-03 this is (153 * 10 + 2) / 5 + 2 = 308, and the function returns 18264.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b)
{
    // Built-in division rounds toward zero, but -1 ms must land on day -1, leaving 86399999 ms:
    // 23:59:59.999 on 1969-12-31.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

int64_t LocalTimeToMilliseconds(const LocalTime& t)
{
    const int64_t days = DaysFromCivil(t.year, t.month, t.day);
    return ((days * 24 + t.hour) * 60 + t.minute) * 60000LL + t.second * 1000LL + t.millisecond;
}

LocalTime MillisecondsToLocalTime(int64_t ms)
{
    const int64_t days = FloorDiv(ms, 86400000LL);
    int64_t rest = ms - days * 86400000LL;
    LocalTime t;
    // Inverse of DaysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing; the last day of an era, 146096, gives 145999 / 365
    // = 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    // The remainder can be as low as -6; adding 4 + 7 keeps the sum positive.
    t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    t.hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    t.minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    t.second = static_cast<int>(rest / 1000);
    t.millisecond = static_cast<int>(rest % 1000);
    return t;
}

ManualClock::ManualClock(const LocalTime& start) : localBaseMs_(LocalTimeToMilliseconds(start)) {}

SteadyTime ManualClock::Now()
{
    std::lock_guard lock(mutex_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

LocalTime ManualClock::LocalNow()
{
    std::lock_guard lock(mutex_);
    return MillisecondsToLocalTime(localBaseMs_ +
                                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
}

void ManualClock::SleepMs(uint32_t milliseconds)
{
    std::lock_guard lock(mutex_);
    elapsed_ += std::chrono::milliseconds(milliseconds);
    ++sleeps_;
}

std::chrono::nanoseconds ManualClock::RealWaitFor(uint32_t milliseconds)
{
    // Advance takes the mutex itself, so it must not be held here. SleepCount stays unchanged.
    Advance(std::chrono::milliseconds(milliseconds));
    return std::chrono::nanoseconds(0);
}

void ManualClock::Advance(std::chrono::nanoseconds step)
{
    std::lock_guard lock(mutex_);
    elapsed_ += step;
}

void ManualClock::SetLocal(const LocalTime& local)
{
    std::lock_guard lock(mutex_);
    // Elapsed time is subtracted because LocalNow adds it back: with 5 s elapsed, setting 10:00:00
    // stores 09:59:55.
    localBaseMs_ = LocalTimeToMilliseconds(local) - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
}

uint64_t ManualClock::SleepCount() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

// A zero, negative or NaN factor fails the comparison and becomes 1.0, so RealWaitFor never
// divides by zero.
ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0.0 ? factor : 1.0),
      realStart_(std::chrono::steady_clock::now())
{
}

SteadyTime ScaledClock::Now()
{
    const auto real = std::chrono::steady_clock::now() - realStart_;
    return realStart_ + std::chrono::duration_cast<SteadyTime::duration>(real * factor_);
}

LocalTime ScaledClock::LocalNow()
{
    // The calendar stays real: recordings, logs and time packets name the time they were made.
    const auto wall = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

void ScaledClock::SleepMs(uint32_t milliseconds)
{
    std::this_thread::sleep_for(RealWaitFor(milliseconds));
}

std::chrono::nanoseconds ScaledClock::RealWaitFor(uint32_t milliseconds)
{
    // The product is computed in double, so large waits do not overflow 32 bits; 180000 ms at
    // factor 60 gives 3 s.
    return std::chrono::nanoseconds(static_cast<int64_t>(milliseconds * 1e6 / factor_));
}

}  // namespace platform
