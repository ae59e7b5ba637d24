#pragma once
#include <cstdint>

// The command ids of ECCmdPacket (payload byte 0). The controller's dispatch and the topside's
// requests both use these names, so the two ends cannot drift apart.
enum class EcCommand : uint8_t {
    StartScan = 1,
    StopScan = 2,
    ManualModeOn = 3,
    ManualModeOff = 4,
    ContinuousOn = 5,
    ContinuousOff = 6,
    LaserOn = 7,           // the controller also sets the receiver gain of the digitizer block
    LaserOff = 8,
    ManualAzimuth = 9,     // float argument, degrees
    ManualElevation = 10,  // float argument, degrees
    ManualAction = 11,
    Shutdown = 12,
    ManualAveraging = 13,  // byte argument
    MicroPBytes = 14,      // raw block, bytes 18-25
    PanTiltPower = 15,     // on/off byte
    PanTiltMove = 16,      // pan, tilt, move flag
    PanTiltHome = 17,
    PanTiltEStop = 18,
    Command19 = 19,        // accepted and ignored by this controller
    AuxPower = 20,         // second byte argument
    VibrationTest = 21,
    TriggerTest = 22,      // move flag byte
    StabilityTest = 23,    // move flag byte
    PanTiltStop = 24,
    PanTiltZero = 25,
};

constexpr uint8_t ToByte(EcCommand id) { return static_cast<uint8_t>(id); }
constexpr bool IsKnownCommand(uint8_t id) { return id >= 1 && id <= 25; }

// What a command does, as the topside's operator knows it ("Laser on"); nullptr for an id that
// names no command.
constexpr const char* CommandName(uint8_t id)
{
    constexpr const char* kNames[] = {
        nullptr,           "Scan start",       "Scan stop",         "Manual mode on",
        "Manual mode off", "Continuous on",    "Continuous off",    "Laser on",
        "Laser off",       "Manual azimuth",   "Manual elevation",  "Manual action",
        "Shutdown",        "Manual averaging", "Optics solenoids",  "Pan-tilt power",
        "Pan-tilt move",   "Pan-tilt home",    "Pan-tilt emergency stop", "Keep-alive",
        "Auxiliary power", "Vibration test",   "Trigger test",      "Stability test",
        "Pan-tilt stop",   "Pan-tilt zero here",
    };
    static_assert(sizeof kNames / sizeof kNames[0] == ToByte(EcCommand::PanTiltZero) + 1);
    return IsKnownCommand(id) ? kNames[id] : nullptr;
}
