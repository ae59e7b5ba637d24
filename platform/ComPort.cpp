/*
 * Parses a COM name strictly into its number, then picks the device from the environment or falls
 * back to the numbered serial port.
 */
#include "platform/ComPort.h"

#include <cctype>
#include <cstdlib>

namespace platform {

int ComPortNumber(std::string_view name)
{
    if (name.substr(0, 4) == "\\\\.\\")
        name.remove_prefix(4);
    // Four characters guarantee that the prefix loop stays in range.
    if (name.size() < 4)
        return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return 0;
    name.remove_prefix(3);
    if (!name.empty() && name.back() == ':')
        name.remove_suffix(1);
    // "COM:" is empty by now. Three digits at most keep the number below 1000, so it cannot
    // overflow.
    if (name.empty() || name.size() > 3)
        return 0;
    int number = 0;
    for (char c : name) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
        number = number * 10 + (c - '0');
    }
    return number >= 1 ? number : 0;
}

std::string MapComPort(std::string_view name)
{
    const int number = ComPortNumber(name);
    if (number == 0)
        return std::string(name);
    const std::string variable = "KVD_COM" + std::to_string(number);
    // A variable set to an empty string counts as unset.
    if (const char* device = std::getenv(variable.c_str()); device && *device)
        return device;
    return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace platform
