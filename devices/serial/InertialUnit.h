#pragma once
// The Kearfott inertial navigation unit as a serial device model: it streams messages framed as
// 0xAA, id, length byte n, n + 1 further bytes. Navigation messages (id 1) carry 52 data bytes
// and a check byte (byte 55 = XOR of bytes 1 to 54); data bytes take every value, 0xAA included;
// every tenth message is followed by a
// status message (id 2). The pace is 50 navigation messages per second of the platform clock,
// so a fast test clock speeds the stream up. Garbage and bad check bytes can be injected.
#include "devices/InheritingMutex.h"
#include "devices/serial/SerialDeviceModel.h"
#include "platform/Clock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devices {

class InertialUnit final : public SerialDeviceModel {
public:
    static constexpr uint8_t kSync = 0xAA;
    static constexpr uint8_t kNavigationId = 1;
    static constexpr uint8_t kStatusId = 2;
    static constexpr std::size_t kNavigationSize = 56;
    static constexpr double kDefaultRateHz = 50.0;

    std::optional<std::string> TakeCommand(std::string& pending) override;
    std::string Respond(const std::string& command) override { return {}; }
    std::string Unsolicited() override;
    void PowerChanged(bool powered) override;

    void SetRate(double messagesPerSecond);
    void SetStatusMessages(bool on);
    // `count` bytes of noise go out before the next message. They take every value, the sync
    // byte included (each value once in 256 bytes).
    void InjectGarbage(std::size_t count);
    // The next `count` navigation messages carry a wrong check byte.
    void InjectBadChecks(int count);
    uint32_t NavigationMessagesSent() const;

    // A message with the given id and the bytes after the length byte (n + 1 of them).
    static std::vector<uint8_t> BuildMessage(uint8_t id, const std::vector<uint8_t>& tail);
    // A navigation message whose data bytes follow from `sequence`, with a correct check byte.
    static std::vector<uint8_t> BuildNavigationMessage(uint32_t sequence);

private:
    mutable InheritingMutex mutex_;
    double rate_ = kDefaultRateHz;
    bool statusMessages_ = true;
    std::size_t garbage_ = 0;
    uint8_t garbageSeed_ = 0x5C;
    int badChecks_ = 0;
    uint32_t sequence_ = 0;
    std::optional<platform::SteadyTime> start_;
    uint64_t due_ = 0;  // messages sent since start_
};

}  // namespace devices
