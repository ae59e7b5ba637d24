#pragma once
// The Win32 semaphore with initial and maximum count 1. C++20's binary_semaphore makes a
// release above the maximum undefined; the programs rely on that release being refused (the
// wake-up signal drops repeated releases), so the count is kept by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // the Win32 INFINITE time-out

class CountOneSemaphore {
public:
    explicit CountOneSemaphore(bool initiallyAvailable = true) : count_(initiallyAvailable ? 1 : 0) {}
    CountOneSemaphore(const CountOneSemaphore&) = delete;
    CountOneSemaphore& operator=(const CountOneSemaphore&) = delete;

    // True only when the count was taken. The time-out is in the current clock's milliseconds
    // (platform::RealWaitFor), kInfinite waits until a release or Close.
    bool Wait(uint32_t timeoutMs);
    // False when the count already was 1 (the release is lost) or the semaphore is closed.
    bool Release();
    // Wakes every waiter with false; later waits and releases fail.
    void Close();
    bool IsClosed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    bool closed_ = false;
};

}  // namespace platform
