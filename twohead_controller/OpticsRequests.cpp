// The optics request queue, filled by the head's threads, and the waits those threads make on it.
#include "twohead_controller/OpticsElectronics.h"

#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace {

constexpr uint32_t kEyeSafeWaitMs = 8000;
constexpr uint32_t kIdlePollMs = 50;

}  // namespace

bool OpticsElectronics::Queue(const Entry& entry)
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
        return false;
    }
    bool queued = false;
    {
        std::lock_guard lock(queueLock_);
        if (queued_ >= kQueueEntries) {
            refused_.fetch_add(1);
        } else {
            queue_[(readIndex_ + queued_) % kQueueEntries] = entry;
            ++queued_;
            if (entry.command == kQueueEyeSafe)
                eyeSafeQueued_.fetch_add(1);
            queueSignal_.Release();
            queued = true;
        }
    }
    if (!queued) {
        Log(logger_, kLevelError, "Optics Electronics: command queue full, command %d refused", entry.command);
        return false;
    }
    if (entry.command == kQueueEyeSafe) {
        // A pause that only holds the board ends on it (taking the wait lock orders this with its check).
        {
            std::lock_guard lock(waitLock_);
        }
        waitWake_.notify_all();
    }
    return true;
}

bool OpticsElectronics::Take(Entry& entry)
{
    std::lock_guard lock(queueLock_);
    if (laserOffOwed_) {
        laserOffOwed_ = false;
        entry = Entry{kQueueLaser, 0};
        handling_ = true;
        handlingLaserOn_ = false;
        return true;
    }
    if (queued_ == 0)
        return false;
    entry = queue_[readIndex_];
    readIndex_ = (readIndex_ + 1) % kQueueEntries;
    --queued_;
    if (entry.command == kQueueEyeSafe)
        eyeSafeQueued_.fetch_sub(1);
    handling_ = true;
    handlingLaserOn_ = entry.command == kQueueLaser && entry.arg1 != 0;
    return true;
}

bool OpticsElectronics::LaserOnUnderWay()
{
    std::lock_guard lock(queueLock_);
    if (handling_ && handlingLaserOn_)
        return true;
    for (std::size_t i = 0; i < queued_; ++i) {
        const Entry& e = queue_[(readIndex_ + i) % kQueueEntries];
        if (e.command == kQueueLaser && e.arg1 != 0)
            return true;
    }
    return false;
}

bool OpticsElectronics::WaitIdle(uint32_t milliseconds)
{
    HiResTimer waited;
    waited.Start();
    for (;;) {
        {
            std::lock_guard lock(queueLock_);
            if (queued_ == 0 && !laserOffOwed_ && !handling_)
                return true;
        }
        if (waited.GetElapsedSeconds() * 1000.0 >= milliseconds || !Pause(kIdlePollMs))
            return false;
    }
}

std::size_t OpticsElectronics::QueuedRequests()
{
    std::lock_guard lock(queueLock_);
    return queued_ + (laserOffOwed_ ? 1 : 0);
}

bool OpticsElectronics::RequestLaser(bool on)
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Laser not initialized - unable to operate");
        return false;
    }
    if (on) {
        {
            std::lock_guard lock(laserOnTimerLock_);
            laserOnTimer_.Start();
        }
        return Queue(Entry{kQueueLaser, 1});
    }
    uint64_t droppedCheck = 0;
    {
        // A laser off is never refused and never lost: it is kept apart from the ring and goes
        // first. A laser on still waiting would come after it, so it is dropped; so is an
        // eye-safe check still waiting: it was asked for a START the laser off gives up (one
        // being carried out is cut short by the laser off), and a START after the laser off asks
        // for its own, which then does not wait behind the one given up.
        std::lock_guard lock(queueLock_);
        std::array<Entry, kQueueEntries> kept{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < queued_; ++i) {
            const Entry& e = queue_[(readIndex_ + i) % kQueueEntries];
            if (e.command == kQueueEyeSafe) {
                droppedCheck = std::max(droppedCheck, e.value1 | static_cast<uint64_t>(e.value2) << 16);
                eyeSafeQueued_.fetch_sub(1);
            } else if (!(e.command == kQueueLaser && e.arg1 != 0)) {
                kept[count++] = e;
            }
        }
        queue_ = kept;
        readIndex_ = 0;
        queued_ = count;
        laserOffOwed_ = true;
    }
    if (droppedCheck != 0) {
        // Its waiter learns at once that the check did not pass.
        {
            std::lock_guard lock(eyeSafeLock_);
            eyeSafeResult_ = false;
            eyeSafeDone_ = std::max(eyeSafeDone_, droppedCheck);
        }
        eyeSafeWake_.notify_all();
        Log(logger_, kLevelInfo, "Eye Safe Optical Filter check dropped: a laser off came before it");
    }
    // The thread's waits end on it (taking the wait lock orders this with their check).
    {
        std::lock_guard lock(waitLock_);
    }
    waitWake_.notify_all();
    queueSignal_.Release();
    return true;
}

void OpticsElectronics::SetLaserOnCheck(std::function<bool()> check)
{
    std::lock_guard lock(laserOnCheckLock_);
    laserOnCheck_ = std::move(check);
}

void OpticsElectronics::SetLaserOnGate(std::function<bool()> gate)
{
    std::lock_guard lock(laserOnGateLock_);
    laserOnGate_ = std::move(gate);
}

bool OpticsElectronics::LaserOnAllowed()
{
    std::lock_guard lock(laserOnCheckLock_);
    return !laserOnCheck_ || laserOnCheck_();
}

bool OpticsElectronics::RequestGain(int code)
{
    const int clamped = code > 12 ? 12 : code < 1 ? 1 : code;
    return Queue(Entry{kQueueGain, static_cast<uint8_t>(clamped)});
}

bool OpticsElectronics::RequestClearFaults()
{
    return Queue(Entry{kQueueClearFaults});
}

bool OpticsElectronics::RequestStatusLed()
{
    return Queue(Entry{kQueueStatusLed, 0, 0, 40, 3960});
}

bool OpticsElectronics::RequestLaserStatus()
{
    return Queue(Entry{kQueueLaserStatus});
}

bool OpticsElectronics::RequestAutoLaserOff(bool on)
{
    return Queue(Entry{kQueueAutoLaserOff, static_cast<uint8_t>(on ? 1 : 0)});
}

bool OpticsElectronics::RequestSolenoids(uint8_t solenoid1, uint8_t solenoid2)
{
    return Queue(Entry{kQueueSolenoids, solenoid1, solenoid2});
}

bool OpticsElectronics::RequestPowerDown()
{
    return Queue(Entry{kQueuePowerDown});
}

bool OpticsElectronics::EyeSafeCheck()
{
    const uint64_t ticket = AskEyeSafeCheck();
    return ticket != 0 && AwaitEyeSafeCheck(ticket);
}

uint64_t OpticsElectronics::AskEyeSafeCheck()
{
    if (!portOpen_.load()) {
        Log(logger_, kLevelError, "Not initialized");
        return 0;
    }
    eyeSafe_.store(false);
    uint64_t ticket = 0;
    {
        std::lock_guard lock(eyeSafeLock_);
        ticket = ++eyeSafeAsked_;
    }
    // The entry carries its ticket, so each waiter is answered by the check made for it.
    if (!Queue(Entry{kQueueEyeSafe, 0, 0, static_cast<uint16_t>(ticket & 0xFFFF), static_cast<uint16_t>(ticket >> 16)}))
        return 0;
    return ticket;
}

bool OpticsElectronics::AwaitEyeSafeCheck(uint64_t ticket)
{
    if (ticket == 0)
        return false;
    // The check is some thirty exchanges with the board, each bounded by the port's read wait,
    // which runs on the wall clock: so does this wait for it, also when the head's clock runs
    // fast, or the check would be given up while the board is still answering.
    std::unique_lock lock(eyeSafeLock_);
    const bool done = eyeSafeWake_.wait_for(lock, std::chrono::milliseconds(kEyeSafeWaitMs),
                                            [&] { return eyeSafeDone_ >= ticket || stopping_.load(); });
    // A gain request carried out after the check took the filter out of place again.
    return done && eyeSafeDone_ >= ticket && eyeSafeResult_ && filterMoves_.load() == filterMovesAtCheck_;
}

bool OpticsElectronics::WaitWarmUp(const std::function<bool()>& keepWaiting)
{
    const double warmUp = warmUpSeconds_.load();
    std::cout << warmUp << ":" << std::flush;
    for (;;) {
        // The laser on's own steps (its settle time, the queue before it) come before the
        // emission: a warm-up counted from the request alone could end before the laser emits,
        // and the digitizer would wait for shots that have not begun. Looked at before the
        // timer, which the laser on restarts before it ends.
        const bool underWay = LaserOnUnderWay();
        double elapsed = 0.0;
        {
            std::lock_guard lock(laserOnTimerLock_);
            elapsed = laserOnTimer_.GetElapsedSeconds();
        }
        if (!underWay && elapsed >= warmUp) {
            std::cout << std::endl;
            return true;
        }
        if (Stopping() || (keepWaiting && !keepWaiting())) {
            std::cout << std::endl;
            return false;
        }
        std::cout << "." << std::flush;
        if (!Pause(200))
            return false;
    }
}

uint8_t OpticsElectronics::LaserRegister(int number) const
{
    return number >= 1 && number <= 6 ? registers_[number - 1].load() : 0;
}
