#include "devices/serial/InertialUnit.h"

#include <algorithm>
#include <chrono>

namespace devices {

namespace {
// At most this many messages leave in one pass, so a stalled clock never floods the line.
constexpr uint64_t kMaxBurst = 64;
}

std::optional<std::string> InertialUnit::TakeCommand(std::string& pending)
{
    // The unit only talks.
    pending.clear();
    return std::nullopt;
}

std::vector<uint8_t> InertialUnit::BuildMessage(uint8_t id, const std::vector<uint8_t>& tail)
{
    // Sized once and filled in place: growing a 3-byte vector by insert trips g++ 12's
    // -Warray-bounds at -O2 (a false alarm in its inlined reallocation).
    std::vector<uint8_t> message(3 + tail.size());
    message[0] = kSync;
    message[1] = id;
    message[2] = static_cast<uint8_t>(tail.empty() ? 0 : tail.size() - 1);
    std::copy(tail.begin(), tail.end(), message.begin() + 3);
    return message;
}

std::vector<uint8_t> InertialUnit::BuildNavigationMessage(uint32_t sequence)
{
    std::vector<uint8_t> tail(kNavigationSize - 3, 0);
    // Data bytes take every value, the sync byte included, as a real unit's do: a receiver that
    // lost step has to cope with false starts inside messages.
    for (std::size_t i = 0; i + 1 < tail.size(); ++i)
        tail[i] = static_cast<uint8_t>(sequence * 7u + i * 13u);
    std::vector<uint8_t> message = BuildMessage(kNavigationId, tail);
    uint8_t check = 0;
    for (std::size_t i = 1; i < kNavigationSize - 1; ++i)
        check ^= message[i];
    message[kNavigationSize - 1] = check;
    return message;
}

std::string InertialUnit::Unsolicited()
{
    std::lock_guard lock(mutex_);
    const platform::SteadyTime now = platform::Now();
    if (!start_) {
        start_ = now;
        due_ = 0;
    }
    const double seconds = std::chrono::duration<double>(now - *start_).count();
    const uint64_t total = static_cast<uint64_t>(seconds * rate_);
    std::string out;
    if (garbage_ > 0) {
        // Line noise takes every byte value; 97 is odd, so 256 bytes of it hold each value once,
        // the sync byte included.
        for (std::size_t i = 0; i < garbage_; ++i)
            out.push_back(static_cast<char>(static_cast<uint8_t>(garbageSeed_ + i * 97u)));
        garbageSeed_ = static_cast<uint8_t>(garbageSeed_ + 0x35);
        garbage_ = 0;
    }
    uint64_t burst = 0;
    while (due_ < total && burst < kMaxBurst) {
        std::vector<uint8_t> message = BuildNavigationMessage(sequence_);
        if (badChecks_ > 0) {
            message[kNavigationSize - 1] ^= 0xFF;
            --badChecks_;
        }
        out.append(message.begin(), message.end());
        if (statusMessages_ && sequence_ % 10 == 9) {
            const std::vector<uint8_t> status = BuildMessage(kStatusId, {0x01, 0x02, 0x03, 0x04});
            out.append(status.begin(), status.end());
        }
        ++sequence_;
        ++due_;
        ++burst;
    }
    if (due_ < total)
        due_ = total;  // messages a stalled pass could not send are skipped, not bunched up
    return out;
}

void InertialUnit::PowerChanged(bool powered)
{
    std::lock_guard lock(mutex_);
    start_.reset();
}

void InertialUnit::SetRate(double messagesPerSecond)
{
    std::lock_guard lock(mutex_);
    rate_ = std::max(0.0, messagesPerSecond);
    start_.reset();
}

void InertialUnit::SetStatusMessages(bool on)
{
    std::lock_guard lock(mutex_);
    statusMessages_ = on;
}

void InertialUnit::InjectGarbage(std::size_t count)
{
    std::lock_guard lock(mutex_);
    garbage_ += count;
}

void InertialUnit::InjectBadChecks(int count)
{
    std::lock_guard lock(mutex_);
    badChecks_ += count;
}

uint32_t InertialUnit::NavigationMessagesSent() const
{
    std::lock_guard lock(mutex_);
    return sequence_;
}

}  // namespace devices
