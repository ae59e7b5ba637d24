#pragma once
// What the two homing Sidus cores share: the step-controller core (PanTiltSidus250) and the
// second-generation core (PanTiltSidus250MKII), with their pan-only variants. Both take the same
// requests (power, move, home, zero, stop) into the ring, run them on the driver thread in the
// same way, read the same motion settings, and begin and end an initialisation and a home
// alike; the texts differ only between the pan-tilt and the pan-only units. What each command
// set does for a request is handed in per request (no virtual call from the driver thread,
// which may run while a pan-only variant is still being built or already being torn down).
#include "sensor_controller/pantilt/PanTiltDriver.h"

#include <functional>

class PanTiltHomingDriver : public PanTiltDriver {
public:
    void PowerOn() override;
    void PowerOff() override;
    void MoveTo(float panDeg, float tiltDeg, uint8_t flag) override;
    void Home() override;
    void ZeroHere() override;

protected:
    PanTiltHomingDriver(const char* threadName, bool hasTilt);

    // The pan-tilt unit's text, or the pan-only unit's.
    const char* Text(const char* twoAxis, const char* panOnly) const { return hasTilt_ ? twoAxis : panOnly; }

    // What the command set does for each request the driver thread takes.
    struct RequestActions {
        std::function<void()> powerDown;
        std::function<void()> home;
        std::function<void(float pan, float tilt)> move;
        std::function<void()> stop;
        std::function<void()> zero;
    };
    void ExecuteRequest(const PanTiltRequest& request, const RequestActions& actions);

    // The start of an initialisation: nothing homed, initialised or aborted, the status reset
    // and initialising, `message` said, the driver's own stop cleared.
    void BeginInitialize(const char* message);
    // The port keys (ReadPortParameters) and the motion settings, pan first; a pan-only unit
    // reads no tilt keys. False at the first that is missing.
    bool ReadMotionSettings(float (&preHome)[2], float (&homeTimeout)[2], float (&speed)[2], float& panOvershoot);
    // The end of an initialisation, said and published: complete (`sayUnit` says the unit's
    // details after the not-homed warning), cut short by a stop (no fault), or failed.
    void EndInitialize(bool ok, bool stopped, const std::function<void()>& sayUnit = {});

    // The start of a home: no stop pending, the status reset and homing.
    void BeginHome();
    // The end of a home: `ok` unless a stop came, homed or not, published (a failed home also as
    // a failed initialisation when `failureFailsInit`), and said; a failure is said as an error
    // when `failureIsError`. Returns whether the unit is homed.
    bool EndHome(bool ok, bool failureFailsInit, bool failureIsError);

    const bool hasTilt_;
};
