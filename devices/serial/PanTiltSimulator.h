#pragma once
// A simulated Sidus pan-tilt unit of any model, running on its own pseudo-terminal. The
// simulated sensor's start-up makes one by model name, points the controller's pan-tilt COM
// name at its slave path and ties its power to the "Enable Rotator" line.
#include "devices/serial/PanTiltUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"

#include <memory>
#include <string>
#include <string_view>

namespace devices {

class PanTiltSimulator {
public:
    // The unit of `model` (not started).
    PanTiltSimulator(PanTiltModel model, const PanTiltUnitOptions& options = {});

    // By model name ("SS250", "SS260", "SS350", "SS360", "SS250MKII", "SS350MKII"), started
    // on a fresh pseudo-terminal. Null for an unknown name or when no pseudo-terminal can be
    // had; the reason then goes to `error` when given.
    static std::unique_ptr<PanTiltSimulator> Create(std::string_view modelName, const PanTiltUnitOptions& options = {},
                                                    std::string* error = nullptr);

    bool Start() { return device_.Start(); }
    void Stop() { device_.Stop(); }

    PanTiltUnit& Unit() { return *unit_; }
    SerialDeviceSimulator& Device() { return device_; }
    const std::string& SlavePath() const { return device_.SlavePath(); }

private:
    std::shared_ptr<PanTiltUnit> unit_;
    SerialDeviceSimulator device_;
};

}  // namespace devices
