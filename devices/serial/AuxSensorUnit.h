#pragma once
// The auxiliary water-property sensor as a serial device model: while powered it streams one
// text line of pressure, temperature and conductivity about every 500 ms of the platform clock
// (so a fast test clock speeds it up) and ignores whatever it is sent.
#include "devices/InheritingMutex.h"
#include "devices/serial/SerialDeviceModel.h"
#include "platform/Clock.h"

#include <mutex>
#include <optional>
#include <string>

namespace devices {

class AuxSensorUnit final : public SerialDeviceModel {
public:
    static constexpr const char* kDefaultLine = "12.5D 15.2C 42.1M\r\n";
    static constexpr int kLinePeriodMs = 500;

    std::optional<std::string> TakeCommand(std::string& pending) override;
    std::string Respond(const std::string& command) override { return {}; }
    std::string Unsolicited() override;
    void PowerChanged(bool powered) override;

    // The line sent from now on (line end included).
    void SetLine(std::string line);
    int LinesSent() const;

private:
    mutable InheritingMutex mutex_;
    std::string line_ = kDefaultLine;
    std::optional<platform::SteadyTime> next_;
    int linesSent_ = 0;
};

}  // namespace devices
