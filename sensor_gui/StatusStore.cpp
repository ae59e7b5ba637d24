/*
 * Keeps the newest status, manual packet and text behind two mutexes, so that threads exchange
 * them as whole copies. statusAt_ decides whether the stored status counts as known: SetStatus
 * fills it and SetUnknownStatus empties it.
 */
#include "sensor_gui/StatusStore.h"

#include <array>
#include <cstring>

StatusStore::StatusStore()
{
    // Nothing is known before the first status packet: every byte zero, not a new block's values.
    const std::array<uint8_t, sizeof(StatusBlock)> zero{};
    std::memcpy(static_cast<void*>(&status_), zero.data(), zero.size());
}

void StatusStore::SetStatus(const StatusBlock& status)
{
    std::lock_guard lock(statusLock_);
    status_ = status;
    statusAt_ = platform::Now();
}

void StatusStore::SetUnknownStatus(const StatusBlock& status)
{
    std::lock_guard lock(statusLock_);
    status_ = status;
    statusAt_.reset();
}

bool StatusStore::StatusCurrent(std::chrono::milliseconds maxAge) const
{
    std::lock_guard lock(statusLock_);
    // Without a stored time the status counts as not current, whatever maxAge is.
    return statusAt_ && platform::Now() - *statusAt_ <= maxAge;
}

StatusBlock StatusStore::GetStatus() const
{
    std::lock_guard lock(statusLock_);
    return status_;
}

void StatusStore::SetManualData(const ManModeAcqPacket& packet)
{
    std::lock_guard lock(dataLock_);
    manual_ = packet;
    // Raised under the same lock as the copy; two equal packets still count as two.
    ++manualCount_;
}

uint64_t StatusStore::ManualDataCount() const
{
    std::lock_guard lock(dataLock_);
    return manualCount_;
}

void StatusStore::GetManualData(ManModeAcqPacket& packet) const
{
    std::lock_guard lock(dataLock_);
    packet = manual_;
}

void StatusStore::SetText(std::string_view text)
{
    std::lock_guard lock(statusLock_);
    // substr accepts a shorter text unchanged, so 300 characters become 255 and 10 stay 10.
    text_ = std::string(text.substr(0, kMaxText));
}

std::string StatusStore::GetText() const
{
    std::lock_guard lock(statusLock_);
    return text_;
}

platform::SteadyTime StatusStore::StatusAt() const
{
    std::lock_guard lock(statusLock_);
    return statusAt_.value_or(platform::SteadyTime{});
}

bool StatusStore::StatusKnown() const
{
    std::lock_guard lock(statusLock_);
    return statusAt_.has_value();
}
