#pragma once
// A stopwatch on the performance counter. The counter runs on the platform clock, so tests
// with a fast or manual clock pass the long waits (60 s, 180 s) quickly.
#include <cstdint>

class HiResTimer {
public:
    HiResTimer();
    ~HiResTimer() = default;

    void Start();
    // Seconds since Start (since the counter's epoch when Start was never called). Ignores
    // the stop count; may be called any number of times.
    double GetElapsedSeconds() const;
    void Stop();

    int64_t GetFrequency() const { return frequency_; }
    int64_t GetStartCount() const { return start_; }
    int64_t GetStopCount() const { return stop_; }

private:
    int64_t frequency_ = 0;  // ticks per second
    int64_t start_ = 0;
    int64_t stop_ = 0;
};
