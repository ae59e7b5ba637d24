/*
 * Checks how COM names become device paths: COMn maps to /dev/ttyS(n-1) unless the variable
 * KVD_COMn names another device, and other names pass through unchanged.
 */
#include "platform/ComPort.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(ComPort, MapsNamesToDevices)
{
    // A leftover override would replace the ttyS7 and ttyS9 expected below.
    unsetenv("KVD_COM8");
    unsetenv("KVD_COM10");
    struct Case {
        const char* name;
        const char* device;
    } cases[] = {
        {"COM8:", "/dev/ttyS7"},
        {"COM8", "/dev/ttyS7"},
        {"com10:", "/dev/ttyS9"},
        {"\\\\.\\COM10", "/dev/ttyS9"},
        {"COM1", "/dev/ttyS0"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},  // device paths pass unchanged
        {"COMX:", "COMX:"},
        {"COM0", "COM0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::MapComPort(c.name), c.device) << c.name;
}

TEST(ComPort, EnvironmentNamesTheDevice)
{
    setenv("KVD_COM8", "/dev/pts/42", 1);
    EXPECT_EQ(platform::MapComPort("COM8:"), "/dev/pts/42");
    // The override belongs to one port number, so COM7 keeps its default.
    EXPECT_EQ(platform::MapComPort("COM7:"), "/dev/ttyS6");
    unsetenv("KVD_COM8");
    EXPECT_EQ(platform::ComPortNumber("COM10:"), 10);
    // Zero stands for a name that is not a COM port.
    EXPECT_EQ(platform::ComPortNumber("LPT1"), 0);
}
