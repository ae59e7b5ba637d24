#pragma once
// The simulated optics board with holds on three points of a START: the T0 current set to 257
// (the laser on's 3 s settle time begins once it is answered; the head waits 0.5 s for the
// answer, then asks once more), the status poll after the settle time (the last exchange before
// the laser-on frame; the head waits 0.5 s for it), and the laser's first output read once the
// emission is on (the laser on's check of its echo: the head waits up to 5 s for the answer, and
// the laser on is not over until it comes, so the laser's warm-up, and with it the scan's first
// line and data packet, waits for it). While a gate is closed its answer waits (bounded), so a
// test can put whatever it likes at that point of the START.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceModel.h"
#include "tests/twohead_controller/acquisition/HeadFakes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class HeldOpticsBoard final : public devices::SerialDeviceModel {
public:
    explicit HeldOpticsBoard(std::shared_ptr<devices::OpticsBoardUnit> board) : board_(std::move(board)) {}

    std::optional<std::string> TakeCommand(std::string& pending) override { return board_->TakeCommand(pending); }
    std::string Respond(const std::string& command) override
    {
        const int id = command.size() >= 2 ? static_cast<uint8_t>(command[1]) : -1;
        if (id == devices::OpticsBoardUnit::kStatus && board_->T0Amps() == 257)
            beforeLaserOn.Pass();
        std::string answer = board_->Respond(command);
        if (id == devices::OpticsBoardUnit::kT0Amps && board_->T0Amps() == 257)
            atSettleStart.Pass();
        else if (id == devices::OpticsBoardUnit::kLaserOutput && board_->LaserSwitchedOn())
            atLaserOnEcho.Pass();
        return answer;
    }
    std::string Unsolicited() override { return board_->Unsolicited(); }
    void PowerChanged(bool powered) override { board_->PowerChanged(powered); }

    Gate atSettleStart;
    Gate beforeLaserOn;
    Gate atLaserOnEcho;

private:
    std::shared_ptr<devices::OpticsBoardUnit> board_;
};
