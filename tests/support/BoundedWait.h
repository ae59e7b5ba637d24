#pragma once
// The one bounded wait of the tests: polls a condition until it holds or the time-out passes.
// Tests wait on state, never on a fixed time.
#include <chrono>
#include <thread>

template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}
