#pragma once
// What the controllers of both optics control boards (the single sensor's and each head's of
// the two-head lidar) say to the laser behind the board at start-up, and how they read the
// board's fault flags: the same laser and the same board firmware sit in both.
#include <cstdint>

class MessageSink;

namespace opticsboard {

// One set-up text of the laser, the text its reply must hold, and the message of one that failed
// three times (its %d: the last result).
struct LaserSetup {
    const char* text;
    const char* reply;
    const char* error;
};
// In the order the laser takes them.
inline constexpr LaserSetup kLaserSetup[] = {
    {"SEXT_1>\r\n", "SEXT 1", "Laser command SEXT_1 error: %d"},
    {"SSSD_0>", "SSSD 0", "Laser command SSSD_0 error: %d"},
    {"GSER>", "GSER", "Laser command GSER> error: %d"},
    {"GTCO>", "GTCO", "Laser command GTCO> error: %d"},
    {"GFVE>", "GFVE", "Laser command GFVE> error: %d"},
    {"GSEN>", "GSEN", "Laser command GSEN> error: %d"},
    {"GEMT>", "GEMT", "Laser command GEMT> error: %d"},
};

// The board's four fault flags as its status reports them (non-zero: set).
struct Faults {
    uint8_t scannerAz = 0;
    uint8_t scannerEl = 0;
    uint8_t laserFilter = 0;
    uint8_t solenoid = 0;
};

// Says each fault that is set, when `report` (the polls just after power-up see faults that
// clear themselves and are not said); whether any is set, for the caller to have them cleared.
bool SayFaults(const Faults& faults, MessageSink* logger, bool report);

}  // namespace opticsboard
