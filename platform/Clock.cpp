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
    Clock* clock = g_testClock.load(std::memory_order_acquire);
    return clock ? *clock : SystemClock();
}

void SetClockForTesting(Clock* clock)
{
    g_testClock.store(clock, std::memory_order_release);
}

}  // namespace platform
