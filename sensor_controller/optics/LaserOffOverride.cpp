/*
 * Lets a laser off defeat an earlier request that is still on its way. A ticket is the laser-off
 * count at the time of Take, and it holds until Overrule raises that count. A caller takes a
 * ticket, may wait in Settle, then sends through SendUnlessOverruled.
 */
#include "sensor_controller/optics/LaserOffOverride.h"

#include "platform/Clock.h"

#include <chrono>

LaserOffOverride::Ticket LaserOffOverride::Take() const
{
    std::lock_guard lock(lock_);
    return laserOffs_;
}

LaserOffOverride::Ticket LaserOffOverride::Overrule()
{
    Ticket next = 0;
    {
        std::lock_guard lock(lock_);
        next = ++laserOffs_;
    }
    wake_.notify_all();
    return next;
}

bool LaserOffOverride::Overruled(Ticket ticket) const
{
    std::lock_guard lock(lock_);
    return ticket != laserOffs_;
}

bool LaserOffOverride::Settle(Ticket ticket, uint32_t milliseconds)
{
    // Against the platform's deadline, not one real wait: a wait that wakes early (or a test
    // clock's short step) waits again for what is left.
    const platform::SteadyTime deadline = platform::Now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock lock(lock_);
    settling_.store(true);
    bool settled = false;
    // An overrule or a close is looked for before the deadline, so either one gives false even
    // when the time is also up.
    while (ticket == laserOffs_ && !closed_) {
        const platform::SteadyTime now = platform::Now();
        if (now >= deadline) {
            settled = true;
            break;
        }
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would ask for 0 and spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        wake_.wait_for(lock, platform::RealWaitFor(static_cast<uint32_t>(left.count())));
    }
    settling_.store(false);
    return settled;
}

std::optional<bool> LaserOffOverride::SendUnlessOverruled(Ticket ticket, const std::function<bool()>& send)
{
    // Held through the send, so Overrule cannot raise the count between check and send; send must
    // not call back into methods that take this lock. An empty result means overruled, false that
    // send itself returned false.
    std::lock_guard lock(lock_);
    if (ticket != laserOffs_)
        return std::nullopt;
    return send();
}

void LaserOffOverride::Close()
{
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    wake_.notify_all();
}
