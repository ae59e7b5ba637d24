#pragma once
// The simulated optics board with a hold on one point of the laser on: its answer to the status
// poll that comes after the laser on's settle time (the T0 current at 257), the last exchange
// before the laser-on frame. While the gate is closed that answer waits (bounded), so a test
// can put whatever it likes between the laser on asked for and its frame.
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
        if (command.size() >= 2 && static_cast<uint8_t>(command[1]) == devices::OpticsBoardUnit::kStatus &&
            board_->T0Amps() == 257)
            beforeLaserOn.Pass();
        return board_->Respond(command);
    }
    std::string Unsolicited() override { return board_->Unsolicited(); }
    void PowerChanged(bool powered) override { board_->PowerChanged(powered); }

    Gate beforeLaserOn;

private:
    std::shared_ptr<devices::OpticsBoardUnit> board_;
};
