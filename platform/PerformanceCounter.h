#pragma once
// The Win32 performance counter: ticks since an arbitrary epoch and ticks per second. The
// ticks come from the current platform clock (platform/Clock.h), so a test clock moves them.
#include <cstdint>

namespace platform {

int64_t QueryPerformanceCounter();    // ticks; nanoseconds of the current clock's steady time
int64_t QueryPerformanceFrequency();  // ticks per second (1e9)

}  // namespace platform
