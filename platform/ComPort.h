#pragma once
// COM-port names of the programs ("COM8:", "COM8", "\\.\COM10") mapped to device paths.
// KVD_COM<n> in the environment names the device of COM<n> (a pseudo-terminal of a simulator,
// a USB adapter); without it COM<n> is the n-th 16550 port, /dev/ttyS<n-1>. Any other name is
// taken as a device path and returned unchanged.
#include <string>
#include <string_view>

namespace platform {

std::string MapComPort(std::string_view name);

// The COM number of a COM name, 0 when the name is not one.
int ComPortNumber(std::string_view name);

}  // namespace platform
