#pragma once
// The count-one lock (initial and maximum count 1). Used two ways:
// - as a mutex: Wait(INFINITE) before touching the guarded data, Release() after;
// - as a one-shot wake-up signal: the owner takes it once right after creation, then a waiter
//   blocks in Wait until a producer calls Release(). Releases while the count is already 1
//   are lost (Release returns false), so one wait is woken per release at most.
#include "platform/CountOneSemaphore.h"

#include <cstdint>

#ifndef INFINITE
inline constexpr uint32_t INFINITE = platform::kInfinite;
#endif

class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // True only when the semaphore was obtained within the time-out (ms of the platform clock;
    // INFINITE waits for ever, 0 only tries).
    bool Wait(uint32_t timeoutMs) { return impl_.Wait(timeoutMs); }
    // True when the count went from 0 to 1; false when it already was 1 or after Close.
    bool Release() { return impl_.Release(); }
    // Wakes every waiter with false; later waits fail at once. Owners close their gate
    // semaphores before joining the thread that waits on them.
    void Close() { impl_.Close(); }

private:
    platform::CountOneSemaphore impl_{true};
};
