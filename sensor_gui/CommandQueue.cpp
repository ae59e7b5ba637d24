/*
 * Sorts requests by what they do to the sensor and queues them between the threads that ask and
 * the one that sends. Three predicates drive the rules: MakesSafe decides what may enter a full
 * queue and what survives a drop, SwitchesOn what gives way or is dropped, PassesEmergencyStop
 * what may enter or stay after the latch. Put appends, Take removes from the front, and PutBack
 * returns an unsent request there. The queue, the closed and latched flags and the list of dropped
 * actions change under one mutex, so each decision and its change are one step.
 */
#include "sensor_gui/CommandQueue.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"

#include <algorithm>
#include <functional>

namespace {

// The kind is checked as well because panTiltCommand means nothing in requests of other kinds,
// where it stays at its default 0.
bool IsPanTilt(const CmdRequest& r, EcCommand id)
{
    return r.kind == CmdKind::PanTilt && r.panTiltCommand == static_cast<uint8_t>(id);
}

}  // namespace

// Not simply the opposite of SwitchesOn: configuration records, the keep-alive and auxiliary power
// off are neither, so a full queue refuses them and a drop takes them only along with their
// action.
bool MakesSafe(const CmdRequest& r)
{
    switch (r.kind) {
    case CmdKind::Laser:
    case CmdKind::AutoScan:
    case CmdKind::ManualMode:
    case CmdKind::ContinuousAcq: return !r.on;
    case CmdKind::Shutdown: return true;
    case CmdKind::PanTilt: return IsPanTilt(r, EcCommand::PanTiltEStop) || IsPanTilt(r, EcCommand::PanTiltStop);
    default: return false;
    }
}

bool SwitchesOn(const CmdRequest& r)
{
    switch (r.kind) {
    case CmdKind::Laser:
    case CmdKind::AutoScan:
    case CmdKind::ManualMode:
    case CmdKind::ContinuousAcq: return r.on;
    case CmdKind::PanTilt:
        return IsPanTilt(r, EcCommand::PanTiltMove) || IsPanTilt(r, EcCommand::PanTiltHome) ||
               IsPanTilt(r, EcCommand::PanTiltZero) || (IsPanTilt(r, EcCommand::PanTiltPower) && r.value != 0);
    case CmdKind::AuxPower: return r.value != 0;
    // The factory tests fire the laser or drive the mirrors on their own.
    case CmdKind::Command21: return true;
    case CmdKind::Command22:
    case CmdKind::Command23: return r.value != 0;
    default: return false;
    }
}

// Narrower than MakesSafe: the ordinary pan-tilt stop and the shutdown do not pass, so after the
// latch they are refused like a move.
bool PassesEmergencyStop(const CmdRequest& r)
{
    switch (r.kind) {
    case CmdKind::Laser:
    case CmdKind::AutoScan:
    // What manual mode started ends with the stop: left on, the sensor goes on acquiring (and
    // in manual mode) after the topside is gone.
    case CmdKind::ContinuousAcq:
    case CmdKind::ManualMode: return !r.on;
    case CmdKind::PanTilt: return IsPanTilt(r, EcCommand::PanTiltEStop);
    case CmdKind::Command19: return true;  // the keep-alive: the controller must not take it as a lost topside
    default: return false;
    }
}

// The switch has no default, so a compiler can warn when a new kind has no name here; a value
// outside the enumeration falls through to the text at the end.
std::string RequestName(const CmdRequest& r)
{
    const char* onOff = r.on ? " on" : " off";
    switch (r.kind) {
    case CmdKind::Laser: return std::string("laser") + onOff;
    case CmdKind::AutoScan: return r.on ? "scan start" : "scan stop";
    case CmdKind::ManualMode: return std::string("manual mode") + onOff;
    case CmdKind::ContinuousAcq: return std::string("continuous acquisition") + onOff;
    case CmdKind::Shutdown: return "shutdown";
    case CmdKind::PanTilt:
        if (IsPanTilt(r, EcCommand::PanTiltMove))
            return "pan-tilt move";
        if (IsPanTilt(r, EcCommand::PanTiltHome))
            return "pan-tilt home";
        if (IsPanTilt(r, EcCommand::PanTiltZero))
            return "pan-tilt zero";
        if (IsPanTilt(r, EcCommand::PanTiltEStop))
            return "pan-tilt emergency stop";
        if (IsPanTilt(r, EcCommand::PanTiltStop))
            return "pan-tilt stop";
        if (IsPanTilt(r, EcCommand::PanTiltPower))
            return r.value != 0 ? "pan-tilt power on" : "pan-tilt power off";
        return "pan-tilt command " + std::to_string(r.panTiltCommand);
    case CmdKind::AuxPower: return r.value != 0 ? "auxiliary power on" : "auxiliary power off";
    case CmdKind::Command21: return "vibration test";
    case CmdKind::Command22: return r.value != 0 ? "trigger test" : "trigger test off";
    case CmdKind::Command23: return r.value != 0 ? "az/el position test" : "az/el position test off";
    case CmdKind::Command19: return "keep-alive";
    case CmdKind::ManualAzimuth: return "manual azimuth move";
    case CmdKind::ManualElevation: return "manual elevation move";
    case CmdKind::DigitizerCfg: return "DigitizerCFG";
    case CmdKind::ScannerCfg: return "ScannerCFG";
    case CmdKind::FullCfg: return "FullCFG";
    case CmdKind::ManualAction: return "manual action";
    case CmdKind::TimeSync: return "time sync";
    case CmdKind::Invalid: return "invalid request";
    case CmdKind::Env: return "EnvCFG";
    case CmdKind::SensorFlag: return std::string("manual averaging") + onOff;
    case CmdKind::MicroPBytes: return "optics board bytes";
    }
    return "unknown request kind " + std::to_string(static_cast<int>(r.kind));
}

bool CommandQueue::Put(const CmdRequest& request, std::vector<CmdRequest>* replaced)
{
    {
        std::lock_guard lock(mutex_);
        // A late companion of a dropped switch-on is refused here, but its laser off or scan stop
        // still goes in.
        if (closed_ || (latched_ && !PassesEmergencyStop(request)) ||
            (DroppedActionLocked(request.action) && !MakesSafe(request)))
            return false;
        if (queue_.size() >= kCapacity) {
            if (!MakesSafe(request))
                return false;
            // The search runs from the back, so the latest switch-on gives way and those asked for
            // earlier keep their place.
            const auto newest = std::find_if(queue_.rbegin(), queue_.rend(), SwitchesOn);
            if (newest != queue_.rend()) {
                if (replaced)
                    replaced->push_back(*newest);
                // A reverse iterator's base() points one element past the one it names, so it is
                // advanced first. With A, B, C waiting and B found, next(newest) names A and its
                // base() is B.
                queue_.erase(std::next(newest).base());
            } else if (queue_.size() >= kCapacity + kSafeReserve) {
                return false;
            }
        }
        queue_.push_back(request);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
    return true;
}

std::vector<CmdRequest> CommandQueue::DropSwitchOns()
{
    std::lock_guard lock(mutex_);
    // All actions are remembered before anything is taken out, because a configuration record
    // stands ahead of its switch-on. With a FullCfg, a scan start and a laser off of action 7
    // waiting, the first two go and the laser off stays.
    for (const CmdRequest& r : queue_)
        if (SwitchesOn(r))
            RememberDroppedLocked(r.action);
    return TakeOutLocked([this](const CmdRequest& r) { return SwitchesOn(r) || DroppedActionLocked(r.action); });
}

std::vector<CmdRequest> CommandQueue::DropAction(uint64_t action)
{
    std::lock_guard lock(mutex_);
    RememberDroppedLocked(action);
    return TakeOutLocked([this](const CmdRequest& r) { return DroppedActionLocked(r.action); });
}

bool CommandQueue::DroppedAction(uint64_t action) const
{
    std::lock_guard lock(mutex_);
    return DroppedActionLocked(action);
}

// The caller holds the mutex, which is not recursive: calling the public DroppedAction from inside
// would deadlock. Action 0 never counts as dropped, or requests without an action could be refused
// together.
bool CommandQueue::DroppedActionLocked(uint64_t action) const
{
    return action != 0 && std::find(droppedActions_.begin(), droppedActions_.end(), action) != droppedActions_.end();
}

void CommandQueue::RememberDroppedLocked(uint64_t action)
{
    // An action already listed keeps its place and age; the 65th different one pushes out the
    // oldest, whose later requests are then no longer refused for it.
    if (action == 0 || DroppedActionLocked(action))
        return;
    droppedActions_.push_back(action);
    if (droppedActions_.size() > kActionsKept)
        droppedActions_.pop_front();
}

std::vector<CmdRequest> CommandQueue::TakeOutLocked(const std::function<bool(const CmdRequest&)>& out)
{
    // What makes the sensor safe is never taken out with an action: a laser off must go.
    std::vector<CmdRequest> taken;
    std::deque<CmdRequest> kept;
    // Both tests run before the request is moved from. Walking front to back keeps the order in
    // both lists.
    for (CmdRequest& r : queue_)
        (out(r) && !MakesSafe(r) ? taken.emplace_back(std::move(r)) : kept.emplace_back(std::move(r)));
    queue_ = std::move(kept);
    return taken;
}

std::vector<CmdRequest> CommandQueue::LatchEmergencyStop()
{
    std::lock_guard lock(mutex_);
    // Set under the same lock as the clean-out, so no Put can slip a request in between. The flag
    // is atomic because EmergencyStopLatched reads it without the lock.
    latched_ = true;
    std::vector<CmdRequest> taken;
    std::deque<CmdRequest> kept;
    for (CmdRequest& r : queue_)
        (PassesEmergencyStop(r) ? kept.emplace_back(std::move(r)) : taken.emplace_back(std::move(r)));
    queue_ = std::move(kept);
    return taken;
}

// Dropped actions are not checked here, unlike in Put. Several requests taken in a row must be put
// back last first to regain their order.
bool CommandQueue::PutBack(const CmdRequest& request)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_ || (latched_ && !PassesEmergencyStop(request)))
            return false;
        queue_.push_front(request);
    }
    ready_.notify_one();
    return true;
}

std::optional<CmdRequest> CommandQueue::Take(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const auto wait = platform::RealWaitFor(static_cast<uint32_t>(timeout.count()));
    // The condition is tested under the lock, so a wake-up without cause or a request put before
    // the wait does no harm. After Close the waiting requests are still handed out one by one;
    // once none is left, Take returns nothing without waiting.
    if (!ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); }) || queue_.empty())
        return std::nullopt;
    CmdRequest request = queue_.front();
    queue_.pop_front();
    return request;
}

void CommandQueue::Close()
{
    {
        std::lock_guard lock(mutex_);
        // Changed under the lock so that a waiter cannot test the old value and then fall asleep
        // after the notification has passed.
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t CommandQueue::Size() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}
