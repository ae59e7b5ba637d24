#pragma once
// The Win32 critical section: a plain non-timed lock (the raw archive's queue lock).
#include <mutex>

namespace platform {

class CriticalSection {
public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }

    // So std::lock_guard / std::scoped_lock work on it.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::mutex mutex_;
};

}  // namespace platform
