#pragma once
// The behaviour of one simulated serial device: how its command language is framed and what
// the unit answers. `SerialDeviceSimulator` runs a model on a pseudo-terminal.
#include <optional>
#include <string>

namespace devices {

class SerialDeviceModel {
public:
    virtual ~SerialDeviceModel() = default;

    // Cuts the next complete command off the front of `pending` (everything received and not
    // yet taken). Bytes that can never begin a command (line noise, another command set's
    // questions) may be dropped here. Returns nothing while no complete command is there.
    virtual std::optional<std::string> TakeCommand(std::string& pending) = 0;

    // The unit's answer to one command; empty when the unit stays silent.
    virtual std::string Respond(const std::string& command) = 0;

    // Bytes the unit sends by itself (streaming sensors); asked for on every pass of the
    // simulator's loop while the unit is powered.
    virtual std::string Unsolicited() { return {}; }

    // The unit's supply was switched; a unit loses its volatile state when it goes off.
    virtual void PowerChanged(bool powered) {}
};

}  // namespace devices
