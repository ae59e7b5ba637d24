/*
 * Moves one shaft through simulated time, keeping where it is apart from where its controller
 * thinks it is. MoveTo and SearchIndex only set a goal in the controller's frame; the shaft then
 * turns in Advance, which the owner must keep calling. Stop and a new MoveTo both cancel a running
 * search.
 */
#include "devices/serial/SimulatedAxis.h"

#include <algorithm>
#include <cmath>

namespace devices {

SimulatedAxis::SimulatedAxis(const Config& config, double startDeg)
    : config_(config)
{
    Place(startDeg);
}

bool SimulatedAxis::OnIndex() const
{
    return std::abs(physical_) <= config_.indexHalfWidthDeg;
}

bool SimulatedAxis::AtStop() const
{
    // Exact comparison is enough because Place and Advance clamp the shaft onto the limits
    // themselves.
    return physical_ <= config_.lowStopDeg || physical_ >= config_.highStopDeg;
}

void SimulatedAxis::MoveTo(double controllerTargetDeg, double speedDegPerSec)
{
    target_ = controllerTargetDeg;
    speed_ = std::max(0.0, speedDegPerSec);
    searching_ = false;
    moving_ = target_ != controller_;
}

void SimulatedAxis::SearchIndex(int direction, double speedDegPerSec, double maxTravelDeg)
{
    MoveTo(controller_ + (direction < 0 ? -1.0 : 1.0) * std::abs(maxTravelDeg), speedDegPerSec);
    // Set after MoveTo, which clears the flag; with zero travel there is no move and so no search.
    searching_ = moving_;
    if (searching_ && OnIndex()) {
        // Already on the mark: the search ends before the motor turns.
        physical_ = 0.0;
        Stop();
    }
}

void SimulatedAxis::Stop()
{
    target_ = controller_;
    moving_ = false;
    searching_ = false;
}

void SimulatedAxis::Place(double physicalDeg)
{
    physical_ = std::clamp(physicalDeg, config_.lowStopDeg, config_.highStopDeg);
    controller_ = physical_;
    Stop();
}

bool SimulatedAxis::Advance(double seconds)
{
    if (!moving_ || jammed_ || seconds <= 0.0)
        return false;
    const double remaining = target_ - controller_;
    const double direction = remaining > 0.0 ? 1.0 : -1.0;
    const double travel = std::min(std::abs(remaining), speed_ * seconds);
    const bool reachesTarget = travel >= std::abs(remaining);
    const double from = physical_;
    const double to = from + direction * travel;

    if (searching_) {
        const double lo = std::min(from, to);
        const double hi = std::max(from, to);
        // Tests the whole stretch covered in this step, not just its end, so a long step cannot
        // jump over the mark. From -3 to 2 it stops at 0 and the controller gains 3.
        if (hi >= -config_.indexHalfWidthDeg && lo <= config_.indexHalfWidthDeg) {
            // The controller stops the search with the mark centred under the sensor.
            controller_ += 0.0 - from;
            physical_ = 0.0;
            Stop();
            return true;
        }
    }

    const double reached = std::clamp(to, config_.lowStopDeg, config_.highStopDeg);
    const bool blocked = reached != to;
    // Example: at 170 with a stop at 175 and a target of 180 reached in this step, the shaft ends
    // at 175; an open-loop controller says 180, a servo's 175.
    if (config_.openLoop) {
        // Steps are counted whether or not the shaft follows.
        controller_ = reachesTarget ? target_ : controller_ + direction * travel;
    } else {
        // Taking the target itself when it is reached keeps rounding errors out of the final
        // position.
        controller_ = reachesTarget && !blocked ? target_ : controller_ + (reached - from);
    }
    physical_ = reached;
    // A blocked open-loop drive stays in motion until its count reaches the target.
    if (reachesTarget || (blocked && !config_.openLoop)) {
        // A servo that meets its hard stop gives up the move there.
        target_ = controller_;
        moving_ = false;
        searching_ = false;
    }
    return false;
}

}  // namespace devices
