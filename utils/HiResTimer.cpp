/*
 * Turns differences of performance counter readings into seconds, using the frequency read once at
 * construction.
 */
#include "utils/HiResTimer.h"

#include "platform/PerformanceCounter.h"

HiResTimer::HiResTimer() : frequency_(platform::QueryPerformanceFrequency()) {}

void HiResTimer::Start()
{
    start_ = platform::QueryPerformanceCounter();
}

double HiResTimer::GetElapsedSeconds() const
{
    // Subtracted as integers first, since large counts could lose ticks when converted to double.
    return static_cast<double>(platform::QueryPerformanceCounter() - start_) / static_cast<double>(frequency_);
}

void HiResTimer::Stop()
{
    stop_ = platform::QueryPerformanceCounter();
}
