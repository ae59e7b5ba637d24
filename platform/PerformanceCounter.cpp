/*
 * Turns the platform clock's time since its epoch into Win32-style ticks of one nanosecond each.
 */
#include "platform/PerformanceCounter.h"

#include "platform/Clock.h"

namespace platform {

int64_t QueryPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

int64_t QueryPerformanceFrequency()
{
    return 1'000'000'000;
}

}  // namespace platform
