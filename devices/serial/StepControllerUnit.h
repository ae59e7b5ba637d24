#pragma once
// A Sidus unit on the step-motor controller: the SS250 (pan at address 1, tilt at address 2)
// and the pan-only SS350 (address 1). Commands are short ASCII lines "/<address><body>\r";
// every answer is 0xFF, '/', '0', a status character ('`' ready, '@' busy, 'b' refused), the
// data of a query, then "\r\n". Positions are step counts, 4096 per turn, kept by the
// controller: the drive is open-loop, so steps the motor loses against a hard stop still count.
#include "devices/serial/PanTiltUnit.h"

#include <array>

namespace devices {

class StepControllerUnit final : public PanTiltUnit {
public:
    static constexpr double kCountsPerTurn = 4096.0;
    // Speed after power-up in the controller's unit (thousandths of a count per second):
    // 1.4 deg/s, the drivers' usual setting.
    static constexpr long kDefaultVelocity = 15928;

    StepControllerUnit(PanTiltModel model, const PanTiltUnitOptions& options);

    std::optional<std::string> TakeCommand(std::string& pending) override;

    // The controller's position counter of an axis, as "/n?" reports it.
    long Count(PanTiltAxis axis);
    double SpeedDegPerSec(PanTiltAxis axis);

protected:
    std::string RespondLocked(const std::string& command) override;
    void PowerChangedLocked(bool powered) override;
    void IndexFoundLocked(PanTiltAxis axis) override;

private:
    struct AxisController {
        long countOffset = 0;   // count = steps from the shaft's start frame + this
        long velocity = kDefaultVelocity;
        long moveCurrent = 0;   // percent, as "m" sets it
        long holdCurrent = 0;   // percent, as "h" sets it
    };

    long CountLocked(PanTiltAxis axis);
    void SetCountLocked(PanTiltAxis axis, long count);
    double SpeedLocked(PanTiltAxis axis) const;
    std::string AnswerLocked(PanTiltAxis axis, char status, const std::string& data = {});

    std::array<AxisController, 2> controllers_{};
};

}  // namespace devices
