#pragma once
// A POSIX thread with a name, a stack size and a cooperative stop. Win32 code ended its
// workers with TerminateThread; here a thread is never killed: its owner asks it to stop and
// joins it, and the thread's loop polls StopRequested() (see utils/Thread.h for the contract).
#include <atomic>
#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>

namespace platform {

class NativeThread {
public:
    NativeThread() = default;
    ~NativeThread();  // requests stop and joins
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Starts `body` on a new thread with at least `stackSize` bytes of stack (a floor keeps
    // sanitizer builds and the platform minimum working). The OS shows the first 15
    // characters of `name`. False when the thread could not be created or already runs.
    bool Start(const std::string& name, size_t stackSize, std::function<void()> body);

    void RequestStop() { stop_.store(true, std::memory_order_release); }
    bool StopRequested() const { return stop_.load(std::memory_order_acquire); }

    // Waits for the thread to end; false when it was not started or already joined. Joining
    // from the thread itself is refused (it would deadlock).
    bool Join();
    bool Joinable() const { return started_; }
    bool IsCurrentThread() const;

    // Win32 priority value. Kept, not applied (see the .cpp).
    void SetPriority(int priority);
    int Priority() const { return priority_; }

private:
    static void* Trampoline(void* self);

    pthread_t handle_{};
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::function<void()> body_;
    std::string name_;
    int priority_ = 0;
};

// The smallest stack a thread gets whatever the caller asks.
size_t MinimumThreadStack();

}  // namespace platform
