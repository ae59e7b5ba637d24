#pragma once
// A second-generation Sidus unit: the SS250 MkII (pan '#' and tilt '$') and the pan-only
// SS350 MkII. Commands are ten characters without a line end: axis, group ("AM" motion,
// "AD" device data, "AT" temperature), operation, four digits, 'W' or 'R'. Every answer
// repeats the command's first five characters, carries four digits and ends with the
// command's last character ("#AMRL5000R"). Positions are motor counts of 0.0879 degrees,
// 5000 at the index mark after a home (on units that load it there: see PanTiltUnitOptions), kept
// modulo 10000 so they always fit four digits.
// The unit also answers the older twelve-character position read of the servo units
// ("#AMRL000000R\r\n") in that older form, which is how the controller's probe tells it.
// Closed-loop drive: index searches stop on the mark or at a hard stop.
#include "devices/serial/PanTiltUnit.h"

#include <array>

namespace devices {

class SecondGenPanTiltUnit final : public PanTiltUnit {
public:
    static constexpr double kDegPerCount = 0.0879;
    static constexpr long kIndexCount = 5000;
    static constexpr long kPanSerial = 2101;
    static constexpr long kTiltSerial = 2102;
    static constexpr long kFirmware = 107;
    static constexpr long kPanTemperature = 24;
    static constexpr long kTiltTemperature = 23;

    SecondGenPanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options);

    std::optional<std::string> TakeCommand(std::string& pending) override;

    long Count(PanTiltAxis axis);
    double SpeedDegPerSec(PanTiltAxis axis);

protected:
    std::string RespondLocked(const std::string& command) override;
    void PowerChangedLocked(bool powered) override;
    void IndexFoundLocked(PanTiltAxis axis) override;

private:
    struct AxisController {
        long countOffset = 0;
        double speedDegPerSec = 1.4;
        long acceleration = 0;
        long torque = 0;
        long brake = 0;
        long deadBand = 0;
    };

    long RawCountLocked(PanTiltAxis axis);
    long CountLocked(PanTiltAxis axis);
    void SetCountLocked(PanTiltAxis axis, long count);
    std::string RespondShortLocked(PanTiltAxis axis, const std::string& text);

    std::array<AxisController, 2> controllers_{};
    const bool loadsIndexCount_;
};

}  // namespace devices
