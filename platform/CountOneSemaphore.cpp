#include "platform/CountOneSemaphore.h"

#include "platform/Clock.h"

namespace platform {

bool CountOneSemaphore::Wait(uint32_t timeoutMs)
{
    std::unique_lock lock(mutex_);
    auto ready = [this] { return closed_ || count_ > 0; };
    if (timeoutMs == kInfinite) {
        changed_.wait(lock, ready);
    } else if (!ready()) {
        // The clock is asked only when the wait really has to wait: a manual test clock moves
        // its time here, so a wait that is satisfied at once costs no virtual time.
        const auto realWait = RealWaitFor(timeoutMs);
        changed_.wait_for(lock, realWait, ready);
    }
    if (closed_ || count_ == 0)
        return false;
    count_ = 0;
    return true;
}

bool CountOneSemaphore::Release()
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || count_ >= 1)
            return false;
        count_ = 1;
    }
    changed_.notify_one();
    return true;
}

void CountOneSemaphore::Close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool CountOneSemaphore::IsClosed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace platform
