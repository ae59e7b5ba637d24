#pragma once
// A Sidus unit on the servo command set: the SS260 (pan '#' and tilt '$') and the pan-only
// SS360. Commands are lines "<axis>AM<op><digits><W|R>\r\n"; the unit keeps its position in
// its own unsigned scale, degrees with three decimals (the pan index mark at 180.000, tilt at
// 163.000). Settings and moves are answered by their echo without the axis character,
// position reads by "<axis>AMRL" with six digits and "R", stops by their full echo.
// Closed-loop drive: a shaft held at a hard stop stays there and says so.
#include "devices/serial/PanTiltUnit.h"

#include <array>

namespace devices {

class ServoPanTiltUnit final : public PanTiltUnit {
public:
    // The unit's reading at the index mark of each axis.
    static constexpr double kPanZeroReading = 180.0;
    static constexpr double kTiltZeroReading = 163.0;

    ServoPanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options);

    std::optional<std::string> TakeCommand(std::string& pending) override;

    // The position reading of an axis in the unit's scale (what "AMRL" reports).
    double Reading(PanTiltAxis axis);
    // Torque value last set with "AMTQ" (0 until set).
    long Torque(PanTiltAxis axis);

protected:
    std::string RespondLocked(const std::string& command) override;
    void PowerChangedLocked(bool powered) override;

private:
    struct AxisSettings {
        double speedDegPerSec = 10.0;
        long acceleration = 0;
        double forwardLimit = 360.0;  // "LF", unit scale
        double backLimit = 0.0;       // "LB", unit scale
        long torque = 0;
        long brake = 0;
    };

    double ReadingLocked(PanTiltAxis axis);

    std::array<AxisSettings, 2> settings_{};
};

}  // namespace devices
