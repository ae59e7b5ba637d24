/*
 * Queues power, move, home and zero requests on the command thread and runs them later on the
 * driver thread, where the action handed in for each does the work of the particular unit. Around
 * that work it publishes status events and logs what happened. BeginInitialize and EndInitialize
 * bracket an initialisation, BeginHome and EndHome bracket a home. The flags eStop_, abort_,
 * initialised_ and homed_ carry the outcome from one request to the next and between the two
 * threads.
 */
#include "sensor_controller/pantilt/PanTiltHomingDriver.h"

#include "utils/NumberText.h"

PanTiltHomingDriver::PanTiltHomingDriver(const char* threadName, bool hasTilt)
    : PanTiltDriver(threadName), hasTilt_(hasTilt)
{
}

// ---- requests from the command thread -------------------------------------------------------

void PanTiltHomingDriver::PowerOn()
{
    // PowerOff leaves eStop_ set, and moves and homes are refused while it is. Clearing it before
    // queueing lets a move or home asked for right after this call into the ring.
    ClearOwnEStop();
    Queue(REQ_POWER_ON);
}

void PanTiltHomingDriver::PowerOff()
{
    // Raised before the request is queued, so that a home still running ends as cancelled in
    // EndHome. eStop_ follows, and keeps new moves and homes out until the next power-on.
    abort_ = true;
    Queue(REQ_POWER_OFF);
    eStop_ = true;
}

void PanTiltHomingDriver::MoveTo(float panDeg, float tiltDeg, uint8_t)
{
    // A pan-only unit gets a tilt of 0 whatever the caller passed, and the third argument is
    // ignored.
    QueueMove(panDeg, hasTilt_ ? tiltDeg : 0.0f);
}

void PanTiltHomingDriver::Home()
{
    QueueHome();
}

void PanTiltHomingDriver::ZeroHere()
{
    Queue(REQ_ZERO);
}

// ---- the driver thread ----------------------------------------------------------------------

void PanTiltHomingDriver::ExecuteRequest(const PanTiltRequest& request, const RequestActions& actions)
{
    switch (request.code) {
    case REQ_POWER_ON:
        PowerUpAndInitialize();
        break;
    case REQ_POWER_OFF:
        actions.powerDown();
        break;
    case REQ_HOME:
        // Tested when the request is run, not when it is queued, because a power-off or a failed
        // initialisation may have come while it waited in the ring.
        if (RefuseMotion(Motion::Home))
            break;
        Publish(PT_EVENT_HOME_START);
        actions.home();
        break;
    case REQ_MOVE:
        if (RefuseMotion(Motion::Move))
            break;
        // Said in the console's log file: numbers as in the C locale, whatever the machine's.
        if (hasTilt_)
            Log("Moving Pan Tilt to %s, %s", numtext::Fixed(request.pan, 2).c_str(), numtext::Fixed(request.tilt, 2).c_str());
        else
            Log("Moving Pan to %s", numtext::Fixed(request.pan, 2).c_str());
        Publish(PT_EVENT_MOVE_START);
        actions.move(request.pan, request.tilt);
        break;
    case REQ_STOP:
        // Within this class abort_ then stays set until BeginHome or BeginInitialize clears it.
        abort_ = true;
        LogLevel(kLevelError, "%s", Text("Stopping Pan Tilt Operation", "Stopping Pan Operation"));
        actions.stop();
        break;
    case REQ_ZERO:
        if (RefuseMotion(Motion::Zero))
            break;
        Publish(PT_EVENT_HOME_START);
        actions.zero();
        break;
    default:
        LogLevel(kLevelError, Text("Invalid Pan Tilt Command: %d", "Invalid Pan Command: %d"), request.code);
        break;
    }
}

void PanTiltHomingDriver::BeginInitialize(const char* message)
{
    initialising_ = true;
    homed_ = false;
    initialised_ = false;
    abort_ = false;
    Publish(PT_EVENT_RESET);
    Publish(PT_EVENT_INIT_START);
    Log("%s", message);
    ClearOwnEStop();
}

bool PanTiltHomingDriver::ReadMotionSettings(float (&preHome)[2], float (&homeTimeout)[2], float (&speed)[2],
                                             float& panOvershoot)
{
    // Index 0 is pan and index 1 is tilt; on a pan-only unit the tilt entries keep what the caller
    // put there. Values read before a missing key are already stored: without
    // TILT_HOME_TIMEOUT_SEC, preHome and homeTimeout[0] are filled but speed is untouched.
    bool ok = ReadPortParameters() && GetFloat("PAN_PRE_HOME_ANGLE", preHome[0]);
    if (ok && hasTilt_)
        ok = GetFloat("TILT_PRE_HOME_ANGLE", preHome[1]);
    ok = ok && GetFloat("PAN_HOME_TIMEOUT_SEC", homeTimeout[0]);
    if (ok && hasTilt_)
        ok = GetFloat("TILT_HOME_TIMEOUT_SEC", homeTimeout[1]);
    ok = ok && GetFloat("PAN_SPEED_DEG_SEC", speed[0]);
    if (ok && hasTilt_)
        ok = GetFloat("TILT_SPEED_DEG_SEC", speed[1]);
    return ok && GetFloat("PAN_OVERSHOOT_DEG", panOvershoot);
}

void PanTiltHomingDriver::EndInitialize(bool ok, bool stopped, const std::function<void()>& sayUnit)
{
    // `ok` is looked at first, so `stopped` matters only for an initialisation that did not
    // complete.
    if (ok) {
        Log("     Warning: NOT HOMED YET");
        if (sayUnit)
            sayUnit();
        Log("%s", Text("     Pan Tilt Initialization Complete", "     Pan Initialization Complete"));
        Publish(PT_EVENT_INIT_DONE);
        initialised_ = true;
    } else if (stopped) {
        // Powered, and no longer initialising: the status shows the unit as it stands by the
        // time the end is said.
        initialised_ = false;
        Publish(PT_EVENT_RESET);
        Log("%s", Text("     Pan Tilt Initialization stopped", "     Pan Initialization stopped"));
    } else {
        LogLevel(kLevelError, "%s", Text("     Pan Tilt Initialization ERROR - restart", "     Pan Initialization ERROR - restart"));
        Publish(PT_EVENT_INIT_FAILED);
        initialised_ = false;
    }
}

void PanTiltHomingDriver::BeginHome()
{
    abort_ = false;
    Publish(PT_EVENT_RESET);
    Publish(PT_EVENT_HOME_START);
}

bool PanTiltHomingDriver::EndHome(bool ok, bool failureFailsInit, bool failureIsError)
{
    // A stop overrules the command set's own result: with ok true and abort_ set, the unit counts
    // as not homed and the log says cancelled, not error.
    ok = ok && !abort_;
    // A failed home is never shown as homed: the GUI asks for "homed" before a scan.
    if (ok) {
        Publish(PT_EVENT_HOME_DONE);
        homed_ = true;
    } else {
        Publish(PT_EVENT_RESET);
        if (failureFailsInit)
            Publish(PT_EVENT_INIT_FAILED);
        homed_ = false;
    }
    // Published for success, failure and cancel alike, so the status does not go on showing a
    // motion that has ended.
    Publish(PT_EVENT_MOVE_END);
    if (abort_)
        Log("%s", Text("     Pan Tilt Home Operation Cancelled", "     Pan Home Operation Cancelled"));
    else if (ok)
        Log("%s", Text("     Pan Tilt HOME Successful", "     Pan HOME Successful"));
    else if (failureIsError)
        LogLevel(kLevelError, "%s", Text("     Pan Tilt HOME ERROR", "     Pan HOME ERROR"));
    else
        Log("%s", Text("     Pan Tilt HOME ERROR", "     Pan HOME ERROR"));
    return homed_;
}
