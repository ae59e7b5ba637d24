/*
 * Drives a servo unit by absolute angles sent in thousandths of a degree. Public calls check their
 * arguments and queue requests, which the driver's own thread takes in RunLoop and carries out in
 * Execute; between requests that thread reads the position. MoveWorker sends targets through
 * Echoed and follows them with WaitArrival, which polls ReadPosition. Stops bypass the queue: they
 * are written from the calling thread under the port's stop lock, while eStop_, abort_ and
 * powerOffRequested_ end a wait in progress. Wire angles and reading_ include offset_, while
 * callers and the sensor data see angles without it.
 */
#include "sensor_controller/pantilt/PanTiltSidus260.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace {
// Limits in the caller's degrees, checked before the offsets are added.
constexpr float kPanRange = 175.0f;
constexpr float kTiltRange = 31.0f;
constexpr float kOvershoot = 4.0f;
}  // namespace

PanTiltSidus260::PanTiltSidus260() : PanTiltSidus260(Profile{}) {}

PanTiltSidus260::PanTiltSidus260(const Profile& profile) : PanTiltDriver(profile.threadName), profile_(profile)
{
    // Started in the body, once profile_ is set, because the loop reads it from its first pass.
    StartThread(&PanTiltSidus260::Entry);
}

PanTiltSidus260::~PanTiltSidus260()
{
    // Called in this destructor, while the members the thread works with still exist.
    ShutDown();
}

void PanTiltSidus260::Entry(void* self)
{
    static_cast<PanTiltSidus260*>(self)->RunLoop();
}

// Differs from the shared rule because this driver has no index search: a home start changes
// nothing, home done clears the homing flag and sets the homed one, and a reset clears both. Other
// events go to NextStatus.
uint8_t PanTiltSidus260::NextServoStatus(uint8_t status, uint8_t event)
{
    switch (event) {
    case PT_EVENT_RESET:
        return status & ~(PANTILT_HOMING | PANTILT_HOMED);
    case PT_EVENT_HOME_DONE:
        return (status & ~PANTILT_HOMING) | PANTILT_HOMED;
    case PT_EVENT_HOME_START:
        return status;
    default:
        return NextStatus(status, event);
    }
}

uint8_t PanTiltSidus260::ApplyStatusEvent(uint8_t event)
{
    uint8_t old = status_.load();
    uint8_t next = NextServoStatus(old, event);
    // A failed exchange reloads old with the current status, and next is worked out again from it.
    // An event applied by another thread in between is therefore kept, not overwritten.
    while (!status_.compare_exchange_weak(old, next))
        next = NextServoStatus(old, event);
    return next;
}

// Builds the move command from whole degrees and rounded thousandths. Returns an empty string for
// a negative value, for 1000 or more and for NaN, which fails the first comparison; MoveWorker
// takes an empty string as a failed send.
std::string PanTiltSidus260::MoveCommand(char axis, float unitDegrees)
{
    // The six digits carry no sign and three whole digits.
    if (!(unitDegrees >= 0.0f) || unitDegrees >= 1000.0f)
        return {};
    const double whole = std::trunc(unitDegrees);
    // 12.3456 gives thousandths of 346 and goes out as 012346.
    int thousandths = static_cast<int>((unitDegrees - whole + 0.0005) * 1000.0);
    int degrees = static_cast<int>(whole);
    // Rounding can reach a full degree: 12.9996 gives 1000 thousandths, which would need a fourth
    // digit, so it is carried over and sent as 013000.
    if (thousandths >= 1000) {
        thousandths -= 1000;
        ++degrees;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%cAMML%03d%03dW\r\n", axis, degrees, thousandths);
    return text;
}

// ---- requests -------------------------------------------------------------------------------

void PanTiltSidus260::PowerOn()
{
    abort_ = false;
    ClearOwnEStop();
    Queue(REQ_POWER_ON);
    powerOffRequested_ = false;
}

void PanTiltSidus260::PowerOff()
{
    Queue(REQ_POWER_OFF);
    // WaitArrival polls this flag, so a move in progress gives up and the thread gets to the
    // queued request without waiting for the arrival.
    powerOffRequested_ = true;
}

void PanTiltSidus260::MoveTo(float panDeg, float tiltDeg, uint8_t flag)
{
    if (eStop_)
        return;
    abort_ = false;
    // An angle out of range is refused, not clamped. Written as a negated range test, the check
    // also refuses NaN.
    if (!(panDeg >= -kPanRange && panDeg <= kPanRange)) {
        LogLevel(kLevelError, "ERROR - Invalid PAN position requested (valid %.0f to %.0f)", -kPanRange, kPanRange);
        return;
    }
    if (profile_.hasTilt && !(tiltDeg >= -kTiltRange && tiltDeg <= kTiltRange)) {
        LogLevel(kLevelError, "ERROR - Invalid TILT position requested (valid %.0f to %.0f)", -kTiltRange, kTiltRange);
        return;
    }
    // A nonzero flag asks for low torque. Request 3 sets it and 4 restores high torque; either is
    // queued ahead of the move so that it is in force before the motion starts.
    if ((flag != 0) != lowTorque_)
        Queue(flag != 0 ? 3 : 4);
    // The offsets move the signed angle onto the unit's unsigned scale. MoveWorker and WaitArrival
    // work on that scale throughout.
    Queue(REQ_MOVE_SERVO, panDeg + offset_[kPan], profile_.hasTilt ? tiltDeg + offset_[kTilt] : 0.0f);
    if (profile_.hasTilt)
        Log("Moving Pan/Tilt to %.3f, %.3f degrees", panDeg, tiltDeg);
    else
        Log("Moving Pan to %.3f degrees", panDeg);
}

void PanTiltSidus260::Home()
{
    if (eStop_)
        return;
    if (!profile_.hasTilt)
        Log("Sending Pan to 0.0 degrees");
    // Home is an ordinary move to 0, 0. Passing the present torque setting as the flag keeps
    // MoveTo from queuing a torque change.
    MoveTo(0.0f, 0.0f, lowTorque_ ? 1 : 0);
}

void PanTiltSidus260::ToggleEStop()
{
    if (!eStop_) {
        // Set before the stop is sent, so position reads and arrival waits on the driver's thread
        // end while the stop goes out. The second toggle clears the flag and sends nothing to the
        // unit.
        eStop_ = true;
        StopNow();
        Log(profile_.hasTilt ? "     Pan Tilt SS260 E_STOP!" : "     Pan E_STOP!");
    } else {
        eStop_ = false;
        Log(profile_.hasTilt ? "     Pan Tilt SS260 E_STOP reset" : "     Pan E_STOP reset");
    }
}

void PanTiltSidus260::StopMotion()
{
    StopNow();
}

void PanTiltSidus260::StopNow()
{
    if (!profile_.hasTilt)
        Console("Entering KILL");
    // Without an initialised unit there is no port to write to, so the stop command is skipped.
    if (initialised_) {
        Log("     STOPPING SIDUS OPERATION!");
        const int axes = profile_.hasTilt ? 2 : 1;
        for (int axis = 0; axis < axes; ++axis) {
            const char* command = axis == kPan ? (profile_.hasTilt ? "#AMST0000R\r\n" : "#AMST0000W\r\n") : "$AMST0000R\r\n";
            const char* expect = axis == kPan ? "#AMST" : "$AMST";
            // Up to ten tries for each axis, taking and releasing the line for each try.
            for (int attempt = 0; attempt < 10; ++attempt) {
                std::string reply;
                bool ok = false;
                {
                    // The line lock keeps the stop out of a command being written.
                    auto line = port_.LockForStop();
                    ok = port_.Write(command, false);
                    Hold(200);
                    // The read stands before ok so that it runs even after a failed write; an echo
                    // that did arrive still ends the tries below.
                    ok = port_.Read(reply, profile_.hasTilt ? 64 : 128) && ok;
                }
                if (reply.find(expect) != std::string::npos)
                    break;
                // Silence or a port error earns a wait before the next try, longer for tilt. A
                // reply without the expected prefix is followed by another try at once.
                if (!ok || reply.empty())
                    Hold(axis == kPan ? 100 : 350);
            }
        }
    }
    if (!profile_.hasTilt)
        Console("exiting KILL");
}

// ---- exchanges ------------------------------------------------------------------------------

bool PanTiltSidus260::Echoed(const std::string& command)
{
    // Compared without the axis character but with the line end, so #AMSP0100W is confirmed by
    // AMSP0100W and its line end.
    const std::string echo = command.substr(1);
    for (int write = 0; write < 5 && !Quit(); ++write) {
        // Taken anew for each write and kept through its reads, so the echo is collected before
        // another command can use the line. Between writes a waiting stop can get in.
        auto line = port_.Lock();
        if (!port_.Write(command, false)) {
            Console("SS160: Failed Send CMD Write %s", command.c_str());
            continue;
        }
        // An echo may arrive in pieces over several reads, so the pieces are joined before the
        // search. A new write starts with an empty buffer.
        std::string collected;
        for (int read = 0; read < 5; ++read) {
            std::string reply;
            if (!port_.Read(reply, 64) || reply.empty()) {
                Console("SS160: Failed Send CMD Read");
                continue;
            }
            collected += reply;
            if (collected.find(echo) != std::string::npos)
                return true;
        }
    }
    return false;
}

bool PanTiltSidus260::ReadPosition()
{
    if (eStop_)
        return false;
    const int axes = profile_.hasTilt ? 2 : 1;
    // Gathered locally and published only after all axes have been read, so a tilt failure does
    // not leave a new pan beside an old tilt.
    float values[2] = {0.0f, 0.0f};
    for (int axis = 0; axis < axes; ++axis) {
        const char* command = axis == kPan ? "#AMRL000000R\r\n" : "$AMRL000000R\r\n";
        const char* prefix = axis == kPan ? "#AMRL" : "$AMRL";
        const char* message = axis == kPan ? "     Sidus Read PAN Position Cmd failed with error %d"
                                           : "     Sidus Read TILT Position Cmd failed with error %d";
        const std::size_t maxRead = axis == kPan || !profile_.hasTilt ? 128 : 64;
        bool done = false;
        int invalid = 0;
        for (int attempt = 0; attempt < 5 && !done && !eStop_; ++attempt) {
            std::string reply;
            const bool ok = Exchange(command, false, 100, maxRead, reply);
            // A port error ends the reading at once, while a malformed reply is worth another
            // attempt, up to five.
            if (!ok) {
                LogLevel(kLevelError, message, port_.LastError());
                return false;
            }
            const std::size_t at = reply.find(prefix);
            // A valid frame is the five-character prefix, six digits and an R in the twelfth
            // place. A reply that fills the whole read size is rejected. The npos test comes
            // before the indexing, which it has to guard.
            bool valid = !reply.empty() && reply.size() < maxRead && at != std::string::npos && at + 11 < reply.size() &&
                         reply[at + 11] == 'R';
            for (std::size_t i = at + 5; valid && i < at + 11; ++i)
                valid = std::isdigit(static_cast<unsigned char>(reply[i])) != 0;
            if (valid) {
                // Thousandths of a degree: #AMRL187500R gives 187.5.
                values[axis] = static_cast<float>(std::stol(reply.substr(at + 5, 6)) / 1000.0);
                done = true;
            } else {
                ++invalid;
            }
        }
        // Three or more malformed replies are logged even if a later attempt succeeded.
        if (invalid >= 3)
            LogLevel(kLevelError, message, port_.LastError());
        if (!done)
            return false;
    }
    // Kept on the unit's scale for comparison with move targets; the offsets come off only for the
    // sensor data below. Without a tilt axis its entry is 0.
    reading_[kPan] = values[kPan];
    reading_[kTilt] = values[kTilt];
    if (data_) {
        if (profile_.hasTilt)
            data_->SetPanTiltAngles(values[kPan] - offset_[kPan], values[kTilt] - offset_[kTilt]);
        else
            data_->SetPanAngle(values[kPan] - offset_[kPan]);
    }
    return true;
}

bool PanTiltSidus260::SendDefaults()
{
    Log("     Communication ok, setting defaults ...");
    port_.Drain(128);
    std::vector<std::string> commands;
    if (profile_.hasTilt)
        commands = {"#AMSP0100W\r\n", "$AMSP0100W\r\n", "#AMAC0020W\r\n", "$AMAC0020W\r\n",
                    "#AMTQ0085W\r\n", "$AMTQ0085W\r\n", "#AMBS0085W\r\n", "$AMBS0085W\r\n",
                    "#AMLF358000W\r\n", "$AMLF358000W\r\n", "#AMLB002000W\r\n", "$AMLB002000W\r\n"};
    else
        commands = {"#AMSP0100W\r\n", "#AMAC0020W\r\n", "#AMTQ0085W\r\n", "#AMBS0085W\r\n",
                    "#AMLF338000W\r\n", "#AMLB002000W\r\n"};
    bool ok = true;
    // The call comes before ok, so the remaining settings are still sent after one has failed.
    for (const std::string& command : commands)
        ok = Echoed(command) && ok;
    Log("%s", profile_.hasTilt ? "     Sidus SS260 Initialization Complete!" : "     Sidus Initialization Complete!");
    // Matches the 0085 torque values just sent, which are the ones SetTorque uses for high.
    lowTorque_ = false;
    return ok;
}

void PanTiltSidus260::SetTorque(bool low)
{
    if (!profile_.hasTilt)
        Console(low ? "TORQUE  LOW" : "TORQUE  HIGH");
    const char* value = low ? "0040" : "0085";
    const char* ops[] = {"#AMTQ", "$AMTQ", "#AMBS", "$AMBS"};
    // The first character of each entry names the axis, which is how the tilt entries are skipped
    // on a pan-only unit. Both commands of an axis get the same value.
    for (const char* op : ops) {
        if (!profile_.hasTilt && op[0] == '$')
            continue;
        Echoed(std::string(op) + value + "W\r\n");
    }
    lowTorque_ = low;
}

// ---- thread ---------------------------------------------------------------------------------

bool PanTiltSidus260::Initialize()
{
    initialising_ = true;
    // Cleared until the port is open and the defaults are sent, so a stop called meanwhile writes
    // nothing to a port that is being set up.
    initialised_ = false;
    Publish(PT_EVENT_INIT_START);
    Log(profile_.hasTilt ? "Initializing the Pan Tilt Sidus SS260 ... Standby" : "Initializing the Pan Sidus 360 ... Standby");
    // The unit's scale has no sign: the index offsets stay, so every requested angle in range
    // has a form on the wire.
    bool ok = ReadPortParameters();
    if (ok) {
        Pause(2000);
        abort_ = false;
        ClearOwnEStop();
        PanTiltPort::OpenMessages messages;
        messages.open = profile_.hasTilt ? "ERROR Pan Tilt SS260: opening %s" : "ERROR Pan: opening %s";
        messages.openError = profile_.hasTilt ? "Pan Tilt SS260 Failed with error %d" : "Pan Failed with error %d";
        messages.getState = profile_.hasTilt ? "Pan Tilt SS260 GetCommState failed with error %d" : "Pan GetCommState failed with error %d";
        messages.setState = profile_.hasTilt ? "Pan Tilt SS260 SetCommState failed with error %d" : "Pan SetCommState failed with error %d";
        messages.setup = profile_.hasTilt ? "Pan Tilt SS260 SetupComm failed with error %d" : "Pan SetupComm failed with error %d";
        ok = port_.Open(portName_, portSettings_, 100, logger_, messages);
    }
    if (ok) {
        Pause(250);
        // Settings that were not echoed are logged but do not fail the initialisation; the outcome
        // depends on the port parameters and the open.
        if (!SendDefaults())
            Log("%s", profile_.hasTilt ? "     ERROR, Sidus SS260 setting defaults" : "     ERROR, Sidus setting defaults");
        Log("%s", profile_.hasTilt ? "     Pan Tilt SS260 Initialization Complete!" : "     Pan Initialization Complete!");
        // The unit reports absolute angles and needs no search, so it is marked homed without
        // having moved.
        Publish(PT_EVENT_HOME_DONE);
        Publish(PT_EVENT_INIT_DONE);
        initialised_ = true;
    } else {
        LogLevel(kLevelError, "%s", profile_.hasTilt ? "     Pan Tilt SS260 Initialization ERROR - restart!" : "     Pan Initialization ERROR - restart!");
        Publish(PT_EVENT_INIT_FAILED);
        initialised_ = false;
    }
    initialising_ = false;
    return ok;
}

void PanTiltSidus260::RunLoop()
{
    while (!Quit()) {
        PanTiltRequest request;
        if (!TakeRequest(request)) {
            // Idle readings run on the same thread as the requests, so they do not compete with a
            // move's own polling. They keep reading_ current, which MoveWorker relies on as its
            // starting point.
            if (initialised_) {
                ReadPosition();
                Pause(250);
            } else {
                Pause(150);
            }
            continue;
        }
        Execute(request);
    }
}

void PanTiltSidus260::Execute(const PanTiltRequest& request)
{
    switch (request.code) {
    case REQ_POWER_ON:
        PowerUpAndInitialize();
        break;
    case REQ_POWER_OFF:
        ClosePortForPowerDown(profile_.hasTilt ? "Powering down Pan Tilt SS260 Unit..." : "Powering down Pan Unit...", 500);
        FinishPowerDown(0);
        break;
    case REQ_MOVE_SERVO:
        if (RefuseMotion(Motion::Move))
            break;
        Publish(PT_EVENT_MOVE_START);
        MoveWorker(request.pan, request.tilt);
        break;
    // The torque requests queued by MoveTo: 3 for low, 4 for high.
    case 3:
    case 4:
        SetTorque(request.code == 3);
        break;
    case REQ_STOP:
        abort_ = true;
        StopNow();
        break;
    default:
        LogLevel(kLevelError, profile_.hasTilt ? "Sidus SS260, Invalid Command: %d" : "Sidus, Invalid Command: %d", request.code);
        break;
    }
}

bool PanTiltSidus260::WaitArrival(float pan, float tilt)
{
    // Far from an ordinary reading, so the first pass does not count as standing still.
    float previous[2] = {999.0f, 999.0f};
    int still = 0;
    // Readings without movement before the move is given up. A pass pauses for about 1.05 seconds,
    // so this takes roughly 10.5 seconds with tilt and 6.3 without, plus the exchanges.
    const int stallAt = profile_.hasTilt ? 10 : 6;
    bool arrived = false;
    while (!eStop_ && !powerOffRequested_ && !abort_ && !Quit()) {
        if (!Pause(1000) || !ReadPosition())
            break;
        const float p = reading_[kPan], t = reading_[kTilt];
        // One reading within 0.3 degrees is enough. It is tested before the stall, so an axis
        // resting on its target is not taken for a stalled one.
        if (std::fabs(p - pan) < 0.3f && (!profile_.hasTilt || std::fabs(t - tilt) < 0.3f)) {
            arrived = true;
            break;
        }
        // With tilt, both axes must have moved less than 0.35 degrees since the last reading; one
        // that is still travelling resets the tally.
        if (std::fabs(p - previous[0]) < 0.35f && (!profile_.hasTilt || std::fabs(t - previous[1]) < 0.35f)) {
            if (++still >= stallAt) {
                LogLevel(kLevelError, "%s", profile_.hasTilt ? "ERROR, Sidus SS260 motion stalled!" : "ERROR, Sidus motion stalled!");
                StopNow();
                Pause(1000);
                StopNow();
                LogLevel(kLevelError, "    Please retry pan operation");
                return false;
            }
        } else {
            still = 0;
        }
        previous[0] = p;
        previous[1] = t;
        Pause(50);
    }
    // An abort returns true, so MoveWorker logs no failure, and its own test of abort_ skips the
    // final approach. An emergency stop, a power-off or a failed read before arrival returns false
    // unless abort_ is set as well.
    return arrived || abort_;
}

void PanTiltSidus260::MoveWorker(float pan, float tilt)
{
    if (eStop_)
        return;
    const char* failed = profile_.hasTilt ? "Sidus SS260 FAILED move command!" : "Sidus FAILED move command!";
    const float deadBand = profile_.hasTilt ? 0.4f : 0.2f;
    // Copied before the move, because WaitArrival renews reading_ while the dead band and the
    // direction must refer to the starting point.
    const float p = reading_[kPan], t = reading_[kTilt];
    const bool panMoves = std::fabs(p - pan) > deadBand;
    const bool tiltMoves = profile_.hasTilt && std::fabs(t - tilt) > deadBand;
    // A pan-only unit already in place finishes at once. With tilt the code runs on, pausing a
    // second in place of each command it does not send.
    if (!profile_.hasTilt && !panMoves) {
        Publish(PT_EVENT_MOVE_END);
        return;
    }
    // Targets above the reading are approached from above (gear backlash).
    const bool overshoot = panMoves && pan > p;
    // From 180 to 200 the first target is 204 and the second leg returns to 200. From 200 to 180
    // the move goes straight to 180 and there is no second leg.
    const float first = overshoot ? pan + kOvershoot : pan;
    // False when the angle has no wire form or the unit did not echo the command.
    auto send = [&](char axis, float value) {
        const std::string command = MoveCommand(axis, value);
        return !command.empty() && Echoed(command);
    };
    bool ok = true, tiltSent = true;
    bool panSent = true;
    if (panMoves)
        panSent = send('#', first);
    else
        Pause(1000);
    if (profile_.hasTilt) {
        if (tiltMoves)
            tiltSent = send('$', tilt);
        else
            Pause(1000);
    }
    if (panMoves || tiltMoves) {
        // The wait runs only if both commands were echoed; otherwise it would watch for an arrival
        // that was never ordered.
        ok = panSent && tiltSent && WaitArrival(first, tilt);
        if (!ok)
            LogLevel(kLevelError, "%s", failed);
    }
    if (ok && !abort_ && overshoot) {
        // Only pan is sent again, but the wait checks tilt against its target as well.
        ok = send('#', pan) && tiltSent && WaitArrival(pan, tilt);
        if (!ok)
            LogLevel(kLevelError, "%s", failed);
    }
    // Cleared so that an abort meant for this move does not end the wait of a later one.
    abort_ = false;
    if (ok && profile_.hasTilt)
        Log("     Move Complete!");
    Publish(PT_EVENT_MOVE_END);
}
