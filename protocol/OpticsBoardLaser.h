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

// Whether the two gain solenoids the status reports (non-zero: in) disagree with the gain code
// last set: codes 9 and up run with both out, 5 to 8 with only solenoid 2 in, below 5 with
// solenoid 1 in (solenoid 2 does not matter there).
bool GainSolenoidMismatch(uint8_t gainCode, uint8_t solenoid1, uint8_t solenoid2);

// Counts the status polls whose solenoids disagree with the gain; the sixteenth such poll says
// "ERROR: Gain / Solenoid Fault" and the count starts again. A solenoid that is slow to follow a
// gain change disagrees for a poll or two, which is not a fault. Not thread-safe.
class GainSolenoidWatch {
public:
    static constexpr int kMismatchesBeforeReport = 15;
    // One poll's status; true when this poll said the fault.
    bool Check(uint8_t gainCode, uint8_t solenoid1, uint8_t solenoid2, MessageSink* logger);
    int Mismatches() const { return mismatches_; }

private:
    int mismatches_ = 0;
};

}  // namespace opticsboard
