/*
 * Plays a sensor that only talks: a poll of Unsolicited returns the line when the period is over,
 * otherwise an empty string. After a power change the next poll starts a fresh period.
 */
#include "devices/serial/AuxSensorUnit.h"

namespace devices {

std::optional<std::string> AuxSensorUnit::TakeCommand(std::string& pending)
{
    // The unit has no command language: everything it hears is dropped.
    pending.clear();
    return std::nullopt;
}

std::string AuxSensorUnit::Unsolicited()
{
    std::lock_guard lock(mutex_);
    const platform::SteadyTime now = platform::Now();
    if (!next_)
        next_ = now + std::chrono::milliseconds(kLinePeriodMs);  // the unit's start-up
    if (now < *next_)
        return {};
    // Counted from now, not from the missed deadline, so a late poll yields one line and no burst.
    next_ = now + std::chrono::milliseconds(kLinePeriodMs);
    ++linesSent_;
    return line_;
}

void AuxSensorUnit::PowerChanged(bool powered)
{
    std::lock_guard lock(mutex_);
    next_.reset();
}

void AuxSensorUnit::SetLine(std::string line)
{
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
}

int AuxSensorUnit::LinesSent() const
{
    std::lock_guard lock(mutex_);
    return linesSent_;
}

}  // namespace devices
