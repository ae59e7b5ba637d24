#pragma once
// A steady clock that only moves when someone sleeps, so time-outs pass at once and the line
// history's time stamps are exact.
#include "platform/Clock.h"

#include <atomic>

class FakeClock final : public platform::Clock {
public:
    FakeClock() { platform::SetClockForTesting(this); }
    ~FakeClock() override { platform::SetClockForTesting(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    platform::SteadyTime Now() override { return platform::SteadyTime(std::chrono::milliseconds(ms_.load())); }
    platform::LocalTime LocalNow() override { return {}; }
    void SleepMs(uint32_t milliseconds) override { ms_ += milliseconds; }
    int64_t Milliseconds() const { return ms_.load(); }

private:
    std::atomic<int64_t> ms_{1000};
};
