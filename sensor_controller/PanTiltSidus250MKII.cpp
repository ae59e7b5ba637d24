/*
 * Drives a one- or two-axis pan-tilt unit over a serial port with ten-character text commands, the
 * axes present being set by profile_.hasTilt. Requests such as moves and homes are queued, and a
 * worker thread runs them one at a time, reading positions in between. Commands go through Retried
 * or ReadPosition down to Transaction, which holds the port and checks the reply. Position
 * readings feed angle_, the hub and the stable_ flags that WaitUntilStable polls. The long loops
 * watch eStop_, abort_ and Quit(), and only motor stops still reach the unit after the first or
 * last. Polling and MotorStop need a completed Initialize.
 */
#include "sensor_controller/PanTiltSidus250MKII.h"

#include "platform/Clock.h"
#include "sensor_controller/SensorData.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

// Count 5000 is 0 degrees, so positions on both sides of zero fit the unsigned four-digit field of
// a command. The pan soft stops of -169 and 169 degrees come out as counts 3077 and 6923.
constexpr float kDegPerCount = 0.0879f;
constexpr int32_t kZeroCount = 5000;
// In degrees, about four and a half counts. An axis whose target is no further away than this is
// treated as already there.
constexpr float kMoveDeadBand = 0.4f;
// Limits on the requested angle, in degrees either side of zero. MoveWorker clamps to them and
// carries on with the move; it does not refuse it.
constexpr float kPanSoftStop = 169.0f;
constexpr float kTiltSoftStop = 31.0f;

// The cast matters because serial bytes above 127 can be negative as plain char, and isdigit is
// undefined for negative values other than EOF.
bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

PanTiltSidus250MKII::PanTiltSidus250MKII() : PanTiltSidus250MKII(Profile{}) {}

// The thread is started last, in the body, because RunLoop uses this class's members as soon as it
// runs and they must be constructed by then.
PanTiltSidus250MKII::PanTiltSidus250MKII(const Profile& profile) : PanTiltDriver(profile.threadName), profile_(profile)
{
    temperatureClock_.Start();
    StartThread(&PanTiltSidus250MKII::Entry);
}

// The worker runs this class's code on this class's members, so the shutdown has to happen here;
// by the time the base destructor runs, those members are gone.
PanTiltSidus250MKII::~PanTiltSidus250MKII()
{
    ShutDown();
}

// Plain function for StartThread, which takes no member function here; self must be the driver
// object itself.
void PanTiltSidus250MKII::Entry(void* self)
{
    static_cast<PanTiltSidus250MKII*>(self)->RunLoop();
}

// Adds the zero count and a half, then truncates, which rounds to the nearest count as long as the
// sum is positive. 10 degrees gives 113.77 + 5000.5 = 5114.27, so 5114; -10 degrees gives 4886.73,
// so 4886.
int32_t PanTiltSidus250MKII::DegreesToCounts(float degrees)
{
    return static_cast<int32_t>(std::trunc(degrees / kDegPerCount + 5000.0f + 0.5f));
}

// Inverse of DegreesToCounts up to rounding: 5114 gives 114 * 0.0879 = 10.02 degrees, not exactly
// the 10 that was asked for.
float PanTiltSidus250MKII::CountsToDegrees(int32_t count)
{
    return static_cast<float>(count - kZeroCount) * kDegPerCount;
}

// Builds a command in one of two ways. A negative value means body is literal text and only the
// axis character is put in front. Otherwise body is itself a printf format that must take one
// character and one int, in that order: "%cAMML%04dW" with 5114 yields the axis character followed
// by AMML5114W.
std::string PanTiltSidus250MKII::Frame(Axis axis, const char* body, int value) const
{
    char text[32];
    if (value < 0)
        std::snprintf(text, sizeof text, "%c%s", AxisChar(axis), body);
    else
        std::snprintf(text, sizeof text, body, AxisChar(axis), value);
    return text;
}

// ---- requests -------------------------------------------------------------------------------

void PanTiltSidus250MKII::PowerOn()
{
    // Lifts the stop that PowerOff left in eStop_, but keeps it if the emergency stop itself is
    // still held. Without this, Transaction would go on refusing commands.
    eStop_ = eStopHeld_.load();
    Queue(REQ_POWER_ON);
}

void PanTiltSidus250MKII::PowerOff()
{
    // The worker may be deep in a move or a home. abort_ and eStop_ end those loops so that it
    // gets round to the queued power-off, and polling_ keeps it from reading positions in the
    // meantime.
    abort_ = true;
    Queue(REQ_POWER_OFF);
    eStop_ = true;
    polling_ = false;
}

// The third argument is ignored by this model. A pan-only unit gets tilt 0 whatever the caller
// passed.
void PanTiltSidus250MKII::MoveTo(float panDeg, float tiltDeg, uint8_t)
{
    QueueMove(panDeg, profile_.hasTilt ? tiltDeg : 0.0f);
}

void PanTiltSidus250MKII::Home()
{
    QueueHome();
}

void PanTiltSidus250MKII::ZeroHere()
{
    Queue(REQ_ZERO);
}

void PanTiltSidus250MKII::StopMotion()
{
    Log("%s", Text("     STOPPING Pan Tilt OPERATION!", "     STOPPING Pan OPERATION!"));
    MotorStop();
}

// Runs the motor stop directly in the caller's thread instead of queueing it, since the worker may
// be busy with a long request. eStop_ does not block it, because MotorStop's transactions are
// exempt from that check.
void PanTiltSidus250MKII::ToggleEStop()
{
    if (!ToggleEStopFlag(Text("     Pan Tilt E_STOP reset", "     Pan E_STOP reset"), Text("     Pan Tilt E_STOP", "     Pan E_STOP")))
        return;
    StopMotion();
}

// Sends nothing itself: it watches the stable_ flags, which ReadPosition updates on each
// successful reading. Pan is waited for first, then tilt, and the clock restarts in between, so a
// two-axis unit can take up to twice the given seconds. An empty keepWaiting means no extra
// condition.
bool PanTiltSidus250MKII::WaitUntilStable(double seconds, const std::function<bool()>& keepWaiting)
{
    // A stopped scan or program does not wait for the unit, nor does anybody for a unit
    // emergency-stopped: its readings, which tell it settled, have stopped with it.
    auto waiting = [&] { return !Quit() && !eStop_ && (!keepWaiting || keepWaiting()); };
    HiResTimer clock;
    clock.Start();
    while (!stable_[kPan] && clock.GetElapsedSeconds() < seconds && waiting())
        platform::Sleep(50);
    if (!stable_[kPan])
        return false;
    if (!profile_.hasTilt)
        return true;
    clock.Start();
    while (!stable_[kTilt] && clock.GetElapsedSeconds() < seconds && waiting())
        platform::Sleep(50);
    // A tilt that never settles is not reported as stable.
    return stable_[kTilt].load();
}

// ---- transactions ---------------------------------------------------------------------------

bool PanTiltSidus250MKII::Transaction(const std::string& command, const char* label, bool report, bool motorStop,
                                      int32_t& value)
{
    // Once the driver is being deleted only its motor stop still talks to the unit: nothing
    // else waits for an answer, and a reply cut short by the stop is no error.
    const bool stopping = Quit() && !motorStop;
    // The single gate for emergency stop and shutdown. Motor stops pass both, and everything else
    // returns before touching the port.
    if ((eStop_ && !motorStop) || stopping)
        return false;
    std::string reply;
    bool wrote = false, read = false;
    {
        // Held from the write to the last read, so that a command from another thread cannot slip
        // in and mix its answer with this one.
        auto line = motorStop ? port_.LockForStop() : port_.Lock();
        wrote = port_.Write(command, false);
        const auto waitStart = std::chrono::steady_clock::now();
        platform::Sleep(200);
        if (wrote)
            port_.AwaitReply(waitStart, 200);
        read = port_.Read(reply, 128);
        // Gives a slow reply up to five more reads. The command is not written again here;
        // resending is left to Retried and ReadPosition, which call Transaction anew.
        for (int again = 0; again < 5 && (!wrote || !read || reply.empty()) && !Quit(); ++again) {
            platform::Sleep(profile_.hasTilt ? 250 : 200);
            read = port_.Read(reply, 128);
        }
    }
    // A shutdown that began during the wait also silences the error messages below.
    if (Quit() && !motorStop)
        report = false;
    const char* readError = profile_.hasTilt ? "     Pan Tilt Error reading command: %s " : "     Pan Error reading command: %s";
    if (!wrote || !read) {
        if (report)
            LogLevel(kLevelError, "     error sending command: %s", label);
        return false;
    }
    if (reply.empty()) {
        if (report)
            LogLevel(kLevelError, readError, label);
        return false;
    }
    if (reply.size() > 255)
        reply.resize(255);
    // Commands must be ten characters: a five-character prefix, four digits and a closing letter.
    // The reply is checked against the same layout.
    const std::string prefix = command.substr(0, 5);
    const std::size_t at = reply.find(prefix);
    // The prefix may stand anywhere in the reply, so stray bytes in front do no harm. For the
    // command "#AMRL0000R", a reply of "#AMRL5114R" has the prefix at 0, digits at 5 to 8 and the
    // matching R at 9, giving 5114. The value is written only on this path, so after a failure the
    // caller's variable is unchanged.
    if (at != std::string::npos && at + 9 < reply.size() && reply[at + 9] == command[9]) {
        bool digits = true;
        for (std::size_t i = at + 5; i < at + 9; ++i)
            digits = digits && IsDigit(reply[i]);
        if (digits) {
            value = std::stoi(reply.substr(at + 5, 4));
            return true;
        }
        if (report)
            LogLevel(kLevelError, profile_.hasTilt ? "     Pan Tilt Error reading command: %s" : "     Pan Error reading command: %s", label);
        Console("    %s cmd fail: %s  %s%s", label, prefix.c_str(), Text("invalid bytes: ", "rtn1: "), reply.substr(at).c_str());
        return false;
    }
    // Reached when the prefix is missing, the reply breaks off before its tenth character, or the
    // closing letter differs from the command's.
    if (report)
        LogLevel(kLevelError, readError, label);
    Console("    %s cmd fail: %s  %s%s", label, prefix.c_str(), Text("partial bytes: ", "rtn2: "), reply.c_str());
    return false;
}

// Makes up to three attempts and lets only the last one log an error, so a single lost reply stays
// quiet. On a two-axis unit the first Hold follows each attempt; on a pan-only unit it follows a
// success and the second one a failure, so either way the line rests 250 ms before the next
// command.
bool PanTiltSidus250MKII::Retried(const std::string& command, const char* label, int32_t& value, bool motorStop)
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (Quit() && !motorStop)
            return false;
        const bool ok = Transaction(command, label, attempt == 3, motorStop, value);
        if (ok || profile_.hasTilt)
            Hold(250);
        if (ok)
            return true;
        if (!profile_.hasTilt)
            Hold(250);
    }
    Hold(250);
    return false;
}

// Makes its own four attempts instead of going through Retried, and gives up between them on an
// emergency stop or shutdown. With update false the angle is neither stored nor sent to the hub,
// which the index search relies on, but the reading still enters the stability history.
bool PanTiltSidus250MKII::ReadPosition(Axis axis, bool update, int32_t& count)
{
    if (eStop_)
        return false;
    const std::string command = Frame(axis, "AMRL0000R");
    const char* label = axis == kPan ? "Read Pan Steps" : "Read Tilt Steps";
    bool ok = false;
    for (int attempt = 1; attempt <= 4 && !ok && !eStop_ && !Quit(); ++attempt) {
        ok = Transaction(command, label, attempt == 4, false, count);
        if (!ok && attempt < 4)
            Pause(250);
    }
    if (!ok)
        return false;
    const float angle = CountsToDegrees(count);
    if (update) {
        angle_[axis] = angle;
        // A pan-only unit sends both angles at once with tilt fixed at 0, so the hub has a defined
        // tilt even without that axis.
        if (data_) {
            if (axis == kTilt)
                data_->SetTiltAngle(angle);
            else if (profile_.hasTilt)
                data_->SetPanAngle(angle);
            else
                data_->SetPanTiltAngles(angle, 0.0f);
        }
    }
    // Guards the three-reading history, which Initialize clears under the same lock.
    std::lock_guard guard(historyLock_);
    auto& history = history_[axis];
    history[2] = history[1];
    history[1] = history[0];
    history[0] = angle;
    // Stable means that the last three readings each lie within band_ of the next. With a band of
    // 0.1, readings of 10.00, 10.02 and 10.05 differ by 0.02 and 0.03 and count as stable; one
    // jump of 0.1 or more clears the flag until two further readings have pushed it out.
    stable_[axis] = std::fabs(history[0] - history[1]) < band_ && std::fabs(history[1] - history[2]) < band_;
    return true;
}

// Repeats the stop for up to ten rounds until each axis has acknowledged it, skipping an axis that
// already has. Does nothing before initialisation has completed.
void PanTiltSidus250MKII::MotorStop()
{
    if (!initialised_)
        return;
    // A missing tilt axis counts as stopped from the start, so the loop ends on pan alone.
    bool stopped[2] = {false, !profile_.hasTilt};
    for (int round = 0; round < 10 && !(stopped[0] && stopped[1]); ++round) {
        // The line lock keeps the stop out of a transaction's write; the stop goes next.
        int32_t value = 0;
        if (!stopped[kPan])
            stopped[kPan] = Retried("#AMMF0000W", "Motor Stop", value, true);
        if (profile_.hasTilt) {
            Hold(200);
            if (!stopped[kTilt])
                stopped[kTilt] = Retried("$AMMF0000W", "Motor Stop", value, true);
        }
    }
}

// ---- motion ---------------------------------------------------------------------------------

bool PanTiltSidus250MKII::SendMove(Axis axis, float degrees)
{
    return Retried(Frame(axis, "%cAMML%04dW", DegreesToCounts(degrees)), axis == kPan ? "Pan Move" : "Tilt Move");
}

// Polls an axis until it has stood on its target long enough, and returns false on a read failure,
// timeout, stall or emergency stop. It expects the move command to have been sent already. The
// failure paths stop the motors before they report.
bool PanTiltSidus250MKII::WaitArrival(Axis axis, float target)
{
    const bool pan = axis == kPan;
    // Refreshes angle_ first, because the time limit below is computed from the distance still to
    // go.
    ReadPosition(axis, true);
    const double speed = speed_[axis] > 0.0f ? speed_[axis] : 1.4;
    // One and a half times the travel time plus ten seconds, but at least fifteen. 60 degrees at 2
    // degrees per second gives 30 * 1.5 + 10 = 55 s; 2 degrees gives 11.5 and is raised to 15. A
    // speed that is not positive is replaced by 1.4, which also avoids dividing by zero.
    const double limit = std::max(15.0, std::fabs(angle_[axis] - target) / speed * 1.5 + 10.0);
    const int32_t targetCount = DegreesToCounts(target);
    // The stall limits must stay above the arrival limits. An axis resting on its target also
    // repeats its count, and it has to be recognised as arrived before the repeats add up to a
    // stall.
    const int arrivedAt = pan ? 11 : 12;
    const int stalledAt = pan ? 13 : 14;
    HiResTimer clock;
    clock.Start();
    int inPosition = 0, unchanged = 0;
    // Replies hold 0 to 9999, so -99 cannot match the first reading and start the stall count.
    int32_t previous = -99, count = 0;
    bool result = false, arrived = false;
    while (!eStop_ && !abort_ && !Quit()) {
        if (!ReadPosition(axis, true, count)) {
            MotorStop();
            LogLevel(kLevelError, "%s", pan ? "     Error reading Pan position" : "     Error reading Tilt position");
            return false;
        }
        // Within two counts either way, about 0.18 degrees.
        const bool onTarget = std::abs(count - targetCount) < 3;
        // Past the limit only an axis off its target has failed: one that stands on it is
        // settling, its readings late because the line or the controller was slow, and the
        // readings that confirm the arrival are still taken.
        if (!onTarget && clock.GetElapsedSeconds() > limit) {
            MotorStop();
            LogLevel(kLevelError, "%s", pan ? "     Pan Move timeout. Check location" : "     Tilt Move timeout. May be at hard stops or stalled");
            return false;
        }
        if (onTarget) {
            if (++inPosition >= arrivedAt) {
                result = arrived = true;
                break;
            }
        } else {
            inPosition = 0;
        }
        if (count == previous) {
            if (++unchanged >= stalledAt) {
                // A stalled motor is also stopped, not only reported.
                MotorStop();
                LogLevel(kLevelError, "%s", pan ? "     Pan Error - Unit Stalled" : "     Tilt Error - Unit stalled");
                return false;
            }
        } else {
            unchanged = 0;
        }
        previous = count;
        Pause(250);
    }
    // Six more readings after the arrival bring angle_ and the stability history up to the resting
    // position.
    if (arrived)
        for (int i = 0; i < 6 && !Quit(); ++i) {
            ReadPosition(axis, true);
            Pause(250);
        }
    // An abort is reported as success so that MoveWorker does not treat it as a failed move;
    // MoveWorker checks abort_ itself before starting another leg.
    if (abort_) {
        LogLevel(kLevelError, "%s", Text("Stopping Pan Tilt Operation", "Stopping Pan Operation"));
        StopMotion();
        return true;
    }
    if (eStop_)
        StopMotion();
    return result;
}

// Clamps the target, skips axes already in place, then moves in one or two legs. With a 1 degree
// overshoot, pan from 0 to 10 goes to 11 and then back to 10, while pan from 10 to 0 goes straight
// there. Once past the opening check, it publishes the end of the move whatever the outcome.
void PanTiltSidus250MKII::MoveWorker(float pan, float tilt)
{
    if (eStop_)
        return;
    if (!homed_)
        LogLevel(kLevelWarning, "%s", Text("Warning: Pan Tilt Not Homed Yet", "Warning: Pan Not Homed Yet"));
    if (pan < -kPanSoftStop || pan > kPanSoftStop) {
        pan = std::clamp(pan, -kPanSoftStop, kPanSoftStop);
        Log("WARNING, Soft Stop: Pan angle set to %.2f", pan);
    }
    if (!profile_.hasTilt) {
        tilt = 0.0f;
    } else if (tilt < -kTiltSoftStop || tilt > kTiltSoftStop) {
        tilt = std::clamp(tilt, -kTiltSoftStop, kTiltSoftStop);
        Log("WARNING, Soft Stop: tilt angle set to %.2f", tilt);
    }
    if (profile_.hasTilt)
        Log("Pan Tilt, Moving to %.1f, %.1f degrees ... ", pan, tilt);
    else
        Log("Pan, Moving to %.1f degrees ... ", pan);
    auto complete = [&] {
        if (profile_.hasTilt)
            Log("     Move Complete:  %.2f, %.2f degrees", angle_[kPan].load(), angle_[kTilt].load());
        else
            Log("     Move Complete:  %.2f degrees", angle_[kPan].load());
    };
    const bool panMoves = std::fabs(angle_[kPan] - pan) > kMoveDeadBand;
    const bool tiltMoves = profile_.hasTilt && std::fabs(angle_[kTilt] - tilt) > kMoveDeadBand;
    // Nothing to send, yet the request still gets its completion message and end event, after a
    // one-second pause.
    if (!panMoves && !tiltMoves) {
        Pause(1000);
        complete();
        Publish(PT_EVENT_MOVE_END);
        return;
    }
    const uint32_t settle = profile_.hasTilt ? 250 : 0;
    // tiltDone keeps the second leg from commanding tilt again when the first leg has dealt with
    // it. It starts true on a pan-only unit, so no tilt command is ever sent there.
    bool failed = false, tiltDone = !profile_.hasTilt;
    // Upward moves go past the target first and come back down onto it (gear backlash).
    if (pan > angle_[kPan]) {
        bool sent = true;
        if (panMoves) {
            sent = SendMove(kPan, pan + panOvershoot_);
            if (sent)
                Pause(settle);
        }
        if (sent && tiltMoves) {
            sent = SendMove(kTilt, tilt);
            Pause(settle);
        }
        if (profile_.hasTilt && sent)
            tiltDone = true;
        if (!sent) {
            failed = true;
        } else {
            // Both axes were started before this point and travel together; only the waiting is
            // done one after the other. If pan fails, tilt is not waited for.
            bool waited = true;
            if (panMoves)
                waited = WaitArrival(kPan, pan + panOvershoot_);
            if (tiltMoves && waited)
                waited = WaitArrival(kTilt, tilt);
            failed = !waited;
        }
    }
    // The final approach, and the only leg when pan does not increase. A failed, aborted or
    // emergency-stopped first leg must not start it.
    if (!failed && !abort_ && !eStop_) {
        bool sent = true;
        if (panMoves) {
            sent = SendMove(kPan, pan);
            Pause(settle);
        }
        // Tilt goes out here even if it lies within the dead band, unless the first leg covered
        // it.
        const bool sendTilt = !tiltDone;
        if (sent && sendTilt) {
            sent = SendMove(kTilt, tilt);
            Pause(settle);
        }
        if (!sent) {
            failed = true;
        } else {
            bool waited = true;
            if (panMoves)
                waited = WaitArrival(kPan, pan);
            if (sendTilt && waited)
                waited = WaitArrival(kTilt, tilt);
            failed = !waited;
        }
    }
    if (!failed)
        complete();
    else if (!abort_)
        LogLevel(kLevelError, "     Move Operation Failed");
    Publish(PT_EVENT_MOVE_END);
}

// ---- zero, device data ----------------------------------------------------------------------

bool PanTiltSidus250MKII::Zero(bool verbose, bool report, int32_t count)
{
    if (eStop_)
        return false;
    if (verbose)
        Log("Performing HOME (Zero) operation");
    auto zeroAxis = [&](Axis axis) {
        // Starts at -1, which no valid count equals. Success requires reading the new count back
        // exactly, not just an accepted command.
        int32_t read = -1;
        if (!Retried(Frame(axis, "%cAMZO%04dW", count), axis == kPan ? "Pan Zero" : "Tilt Zero"))
            return false;
        Pause(500);
        return ReadPosition(axis, true, read) && read == count;
    };
    bool ok = zeroAxis(kPan);
    if (profile_.hasTilt) {
        Pause(300);
        // zeroAxis stands left of the && so that tilt is zeroed even when pan has failed.
        ok = zeroAxis(kTilt) && ok;
    }
    if (ok) {
        if (verbose) {
            Log("%s", Text("     Pan Tilt ZERO Operation successful", "     Pan ZERO Operation successful"));
            Log("%s", Text("     Current Pan Tilt location has been set to home", "     Current Pan location has been set to home"));
        }
        if (report)
            Publish(PT_EVENT_HOME_DONE);
    }
    Publish(PT_EVENT_MOVE_END);
    if (profile_.hasTilt)
        Pause(200);
    return ok;
}

// Each value that cannot be read keeps its previous content, and Initialize does not count it as a
// failure. The firmware number is taken from the pan axis only.
void PanTiltSidus250MKII::ReadDeviceData()
{
    int32_t value = 0;
    const char* serialLabel = Text("Read Pan Tilt Serial Number", "Read Pan Serial Number");
    if (Retried("#ADSN0000R", serialLabel, value))
        serial_[kPan] = static_cast<uint32_t>(value);
    Pause(250);
    if (profile_.hasTilt && Retried("$ADSN0000R", serialLabel, value)) {
        serial_[kTilt] = static_cast<uint32_t>(value);
        Pause(250);
    }
    Pause(250);
    if (Retried("#ADFW0000R", Text("Read Pan Tilt Firmware Number", "Read Pan Firmware Number"), value))
        firmware_ = static_cast<uint32_t>(value);
}

// As with the device data, a failed read leaves the last known temperature in place, and that is
// what gets logged.
void PanTiltSidus250MKII::ReadTemperatures(bool verbose)
{
    int32_t value = 0;
    if (Retried("#ATMP0000R", "Read Pan Temperature", value))
        temperature_[kPan] = value;
    if (profile_.hasTilt) {
        Pause(200);
        if (Retried("$ATMP0000R", "Read Tilt Temperature", value))
            temperature_[kTilt] = value;
        if (verbose)
            Log("Pan, Tilt Temp C: %d, %d", temperature_[kPan], temperature_[kTilt]);
    } else if (verbose) {
        Log("Pan Tilt Temp C: %d", temperature_[kPan]);
    }
}

// ---- initialisation and the thread ----------------------------------------------------------

bool PanTiltSidus250MKII::Initialize()
{
    initialising_ = true;
    homed_ = false;
    initialised_ = false;
    abort_ = false;
    Publish(PT_EVENT_RESET);
    Publish(PT_EVENT_INIT_START);
    Log("%s", Text("Initializing the Pan Tilt SS250 MKII...", "Initializing the Pan SS350 MKII..."));
    // Clears a stop left behind by PowerOff while respecting an emergency stop that is still held;
    // the position reads below would be refused otherwise.
    eStop_ = eStopHeld_.load();

    // The chain stops at the first setting that cannot be read. Tilt settings are looked up only
    // for units with that axis, so a pan-only configuration need not contain them.
    bool ok = ReadPortParameters() && GetFloat("PAN_PRE_HOME_ANGLE", preHome_[kPan]);
    if (ok && profile_.hasTilt)
        ok = GetFloat("TILT_PRE_HOME_ANGLE", preHome_[kTilt]);
    ok = ok && GetFloat("PAN_HOME_TIMEOUT_SEC", homeTimeout_[kPan]);
    if (ok && profile_.hasTilt)
        ok = GetFloat("TILT_HOME_TIMEOUT_SEC", homeTimeout_[kTilt]);
    ok = ok && GetFloat("PAN_SPEED_DEG_SEC", speed_[kPan]);
    if (ok && profile_.hasTilt)
        ok = GetFloat("TILT_SPEED_DEG_SEC", speed_[kTilt]);
    ok = ok && GetFloat("PAN_OVERSHOOT_DEG", panOvershoot_) && GetFloat("PAN_TILT_STABILITY_DEG", band_);
    if (ok) {
        PanTiltPort::OpenMessages messages;
        messages.open = Text("ERROR Pan Tilt: opening %s", "Error opening Pan port: %s");
        messages.getState = Text("Pan Tilt error reading serial port state", "Pan error reading serial port state");
        messages.setState = Text("Pan Tilt error setting serial port state", "Pan error setting serial port state");
        messages.setup = Text("Pan Tilt error configuring comm port", "Pan error configuring comm port");
        ok = port_.Open(portName_, portSettings_, 0, logger_, messages);
    }
    if (ok) {
        Pause(2000);
        port_.Drain(256);
        // Doubles as the test that a unit is really answering on this port. If it fails, the port
        // is closed again and no setup is sent.
        ok = ReadPosition(kPan, true);
        if (ok && profile_.hasTilt) {
            Pause(250);
            ok = ReadPosition(kTilt, true);
        }
        if (!ok)
            port_.Close();
    }
    if (ok) {
        Pause(250);
        // Speeds are sent in tenths of a degree per second, followed by a fixed 0: 2.0 gives 20
        // and the digits 0200. The cast drops anything finer than a tenth. Below 100 degrees per
        // second the field keeps three digits and the command its ten characters.
        const int speedPan = static_cast<int>(speed_[kPan] * 10.0f);
        const int speedTilt = static_cast<int>(speed_[kTilt] * 10.0f);
        struct Setup {
            std::string command;
            const char* label;
        };
        std::vector<Setup> setup;
        if (profile_.hasTilt) {
            // The motor stops are sent as ordinary setup commands because MotorStop returns at
            // once while initialised_ is false.
            setup = {{"#AMMF0000W", "Pan Motor Stop"}, {"$AMMF0000W", "Tilt Motor Stop"},
                     {Frame(kPan, "%cAMSP%03d0W", speedPan), "Pan Set Speed"}, {Frame(kTilt, "%cAMSP%03d0W", speedTilt), "Tilt Set Speed"},
                     {"#AMAC0050W", "Pan Set Acceleration"}, {"$AMAC0050W", "Tilt Set Acceleration"},
                     {"#AMTQ0100W", "Pan Set Torque"}, {"$AMTQ0075W", "Tilt Set Torque"},
                     {"#AMBS0100W", "Pan Set Brake"}, {"$AMBS0100W", "Tilt Set Brake"},
                     {"#AMDB0001W", "Pan Dead Band"}, {"$AMDB0001W", "Tilt Dead Band"}};
        } else {
            setup = {{"#AMMF0000W", "Motor Stop"}, {Frame(kPan, "%cAMSP%03d0W", speedPan), "Pan Set Speed"},
                     {"#AMAC0050W", "Pan Set Acceleration"}, {"#AMTQ0100W", "Pan Set Torque"},
                     {"#AMBS0100W", "Pan Set Brake"}, {"#AMDB0001W", "Pan Dead Band"}};
        }
        for (const Setup& step : setup) {
            if (Quit())
                break;
            ok = Retried(step.command, step.label) && ok;  // the rest are still sent
            Pause(250);
        }
        // Makes wherever the unit stands now 0 degrees, so until a home has run, angles are
        // relative to the position at start-up. The result does not affect ok.
        Zero(false, false, kZeroCount);
        // Event 15 only on the bits here: the byte published next is that of event 13.
        ApplyStatusEvent(PT_EVENT_RESET);
        Pause(250);
        ReadDeviceData();
        Pause(250);
        ReadTemperatures(false);
        ReadTemperatures(false);
        temperatureClock_.Start();
        Pause(250);
    }
    // Cut short by the controller's stop: no unit failed, and none is ready either.
    // The operator's emergency stop cut the exchanges short: no fault of the unit.
    const bool stopped = Quit() || eStopHeld_;
    ok = ok && !stopped;
    if (ok) {
        Log("     Warning: NOT HOMED YET");
        if (profile_.hasTilt)
            Log("     Pan Tilt SS250 MkII, Serial #: %04u,%04u Firmware #: %04u, Pan, Tilt Temp C: %d, %d", serial_[kPan],
                serial_[kTilt], firmware_, temperature_[kPan], temperature_[kTilt]);
        else
            Log("     Pan SS350 MkII, Serial #: %04u Firmware #: %04u, Pan Temp C: %d", serial_[kPan], firmware_,
                temperature_[kPan]);
        Log("%s", Text("     Pan Tilt Initialization Complete", "     Pan Initialization Complete"));
        Publish(PT_EVENT_INIT_DONE);
        initialised_ = true;
    } else if (stopped) {
        Log("%s", Text("     Pan Tilt Initialization stopped", "     Pan Initialization stopped"));
        initialised_ = false;
    } else {
        LogLevel(kLevelError, "%s", Text("     Pan Tilt Initialization ERROR - restart", "     Pan Initialization ERROR - restart"));
        Publish(PT_EVENT_INIT_FAILED);
        initialised_ = false;
    }
    {
        std::lock_guard guard(historyLock_);
        history_[kPan] = {};
        history_[kTilt] = {};
    }
    // Readings taken during setup must not vouch for stability, so the history is emptied and new
    // readings have to earn the flags again.
    stable_[kPan] = false;
    stable_[kTilt] = false;
    abort_ = false;
    initialising_ = false;
    // Set even after a failure; RunLoop also requires initialised_ before it polls.
    polling_ = true;
    return ok;
}

// Requests take precedence: polling happens only when none is waiting. Since each request runs to
// its end in this thread, a long move or home can be cut short only through the flags its loops
// check.
void PanTiltSidus250MKII::RunLoop()
{
    while (!Quit()) {
        PanTiltRequest request;
        if (!TakeRequest(request)) {
            if (initialised_ && polling_) {
                // A refused read (emergency stop) costs no time: pause, or the pan-only unit's
                // back-to-back reads would spin.
                if (!ReadPosition(kPan, true) && !profile_.hasTilt)
                    Pause(250);
                if (profile_.hasTilt) {
                    Pause(250);
                    ReadPosition(kTilt, true);
                    Pause(250);
                }
            } else if (initialised_ && temperatureClock_.GetElapsedSeconds() > 300.0) {
                ReadTemperatures(false);
                temperatureClock_.Start();
            } else {
                Pause(250);
            }
            continue;
        }
        Execute(request);
    }
}

void PanTiltSidus250MKII::Execute(const PanTiltRequest& request)
{
    switch (request.code) {
    case REQ_POWER_ON:
        PowerUpAndInitialize();
        break;
    case REQ_POWER_OFF:
        PowerDown();
        break;
    case REQ_HOME:
        Publish(PT_EVENT_HOME_START);
        HomeSequence();
        break;
    case REQ_MOVE:
        if (profile_.hasTilt)
            Log("Moving Pan Tilt to %.2f, %.2f", request.pan, request.tilt);
        else
            Log("Moving Pan to %.2f", request.pan);
        Publish(PT_EVENT_MOVE_START);
        MoveWorker(request.pan, request.tilt);
        break;
    case REQ_STOP:
        abort_ = true;
        LogLevel(kLevelError, "%s", Text("Stopping Pan Tilt Operation", "Stopping Pan Operation"));
        StopMotion();
        break;
    // Setting the zero by hand counts as homed, so later moves no longer log the not-homed
    // warning. A failure withdraws the homed state, even one earned earlier.
    case REQ_ZERO:
        Publish(PT_EVENT_HOME_START);
        if (Zero(true, true, kZeroCount)) {
            Publish(PT_EVENT_HOME_DONE);
            homed_ = true;
        } else {
            Publish(PT_EVENT_RESET);
            homed_ = false;
        }
        break;
    default:
        LogLevel(kLevelError, Text("Invalid Pan Tilt Command: %d", "Invalid Pan Command: %d"), request.code);
        break;
    }
}

void PanTiltSidus250MKII::PowerDown()
{
    ClosePortForPowerDown(Text("Powering down Pan Tilt Unit...", "Powering down Pan Unit..."), 1000);
    // No readings come in once the port is closed, so the stored angles are reset here; this does
    // not send them to the hub.
    angle_[kPan] = 0.0f;
    angle_[kTilt] = 0.0f;
    SetRotator(false);
    powered_ = false;
    Pause(500);
    Log("     Complete");
}

// ---- home: index search ---------------------------------------------------------------------

bool PanTiltSidus250MKII::IndexSearch(Axis axis)
{
    const bool pan = axis == kPan;
    if (eStop_)
        return false;
    int32_t count = 0;
    const bool firstRead = ReadPosition(axis, false, count);
    const int32_t shift = firstRead ? 0 : 5000;
    const uint32_t gap = !profile_.hasTilt ? 0 : (pan ? 200 : 250);
    Pause(gap);
    const int speed = static_cast<int>(speed_[axis] * 10.0f);
    const char* names[2] = {pan ? "CCW" : "DOWN", pan ? "CW" : "UP"};
    int direction = 0;  // 0 backward first, then forward
    bool timedOut = false, found = false;
    for (int attempt = 0; attempt < 4 && !timedOut && !eStop_ && !abort_ && !Quit(); ++attempt) {
        const std::string command = Frame(axis, direction == 0 ? "%cAMHB%03d0W" : "%cAMHF%03d0W", speed);
        if (!Retried(command, pan ? "Home Pan" : "Home Tilt"))
            continue;  // a refused start spends the attempt in the same direction
        Pause(1000);
        HiResTimer clock;
        clock.Start();
        // Lies far from the count of 0 that the home starts with, so the first reading is not
        // mistaken for standing still.
        int32_t previous = 10000;
        int still = 0;
        double nextProgress = 0.0;
        bool warned = false, succeeded = false;
        while (!eStop_ && !abort_ && !Quit()) {
            if (!ReadPosition(axis, false, count)) {
                MotorStop();
                LogLevel(kLevelError, "%s", pan ? Text("     Error reading Pan position", "     Error reading pan position")
                                                : "     Error reading Tilt position");
                break;
            }
            if (data_) {
                const float shown = static_cast<float>(count - shift - 5000) * kDegPerCount;
                if (pan)
                    data_->SetPanAngle(shown);
                else
                    data_->SetTiltAngle(shown);
            }
            // Movement of up to three counts between readings is tolerated as standing still. It
            // takes eleven such readings in a row before the index is queried.
            if (std::abs(count - previous) < 4) {
                if (++still >= 11) {
                    Pause(250);
                    int32_t index = 0;
                    // If this query fails, still remains at its limit, so the next quiet reading
                    // tries it again until the timeout. A value of 0010 gives 10 / 10 = 1 and is
                    // on the mark; 0100 gives 10, whose last digit is 0, and is not.
                    if (Retried(Frame(axis, "AMHF0000R"), pan ? "Home Read Index" : "Tilt Read Index", index)) {
                        // The third of the four value digits is 1 on the mark.
                        if ((index / 10) % 10 == 1) {
                            succeeded = true;
                        } else {
                            LogLevel(kLevelError, "%s",
                                     pan ? "     Pan Home Operation reached limits, now rotating in the opposite direction to find Home..."
                                         : "     Tilt Home Operation reached limits, now rotating in the opposite direction to find Home...");
                        }
                        break;
                    }
                }
            } else {
                still = 0;
            }
            const double elapsed = clock.GetElapsedSeconds();
            // Starts at 0, so the first progress line appears with the first reading and then
            // about every ten seconds.
            if (elapsed >= nextProgress) {
                Log(pan ? "     Homing...searching %s for pan home index" : "     Homing...searching %s for Tilt home index",
                    names[direction]);
                nextProgress += 10.0;
            }
            // Logged once per attempt at three quarters of the timeout, for example after 90 s of
            // 120.
            if (!warned && elapsed > 0.75 * homeTimeout_[axis]) {
                warned = true;
                Log("%s", pan ? "     Warning: Approaching Pan Home timeout ..." : "     Warning: Approaching Tilt Home timeout ...");
            }
            if (elapsed > homeTimeout_[axis]) {
                MotorStop();
                LogLevel(kLevelError, "%s", pan ? "     Pan Home Operation timeout." : "     Tilt Home Operation timeout.");
                timedOut = true;
                break;
            }
            previous = count;
            Pause(250);
        }
        // Flipped after each attempt that actually started, so the next one searches the other
        // way.
        direction = 1 - direction;
        if (abort_)
            break;
        if (succeeded && !timedOut) {
            Pause(gap);
            // Finding the mark is not enough: the count there must be confirmed as 5000 and read
            // back with update on, which publishes the homed angle. If either fails, the search
            // goes on with the next attempt.
            if (SetIndexCount(axis) && ReadPosition(axis, true)) {
                Log("%s", pan ? "     PAN HOME Operation Successful" : "     TILT HOME Operation Successful");
                found = true;
                break;
            }
        }
        if (pan)
            Console("retry");
    }
    Publish(PT_EVENT_MOVE_END);
    if (!found) {
        LogLevel(kLevelError, "%s", pan ? "     Warning!, Pan Home operation unsuccessful" : "     Warning!, Tilt Home operation unsuccessful");
        LogLevel(kLevelError, "%s",
                 !profile_.hasTilt ? "     Please reposition Pan and retry."
                                   : (pan ? "     Please reposition in the CW direction and retry."
                                          : "     Please reposition in the opposite direction and retry."));
    }
    Pause(gap);
    // The search read positions without storing them, so angle_ is refreshed here whether or not
    // the mark was found.
    ReadPosition(axis, true);
    return found;
}

// Some units load count 5000 when an index search ends on the mark, others keep counting from
// the zero the home started with. The count on the mark is confirmed, and loaded when it is not
// 5000, so the homed angle is 0 on either kind.
bool PanTiltSidus250MKII::SetIndexCount(Axis axis)
{
    int32_t count = 0;
    if (!ReadPosition(axis, false, count))
        return false;
    if (count == kZeroCount)
        return true;
    if (!Retried(Frame(axis, "%cAMZO%04dW", kZeroCount), axis == kPan ? "Pan Zero" : "Tilt Zero"))
        return false;
    Pause(250);
    // The load is trusted only after the count has been read back as 5000.
    return ReadPosition(axis, false, count) && count == kZeroCount;
}

// Homes pan first and searches for tilt only if pan was found. The outcome is published as events
// and kept in homed_, which is also the return value; a failed or cancelled home leaves the unit
// marked as not homed even if it was before.
bool PanTiltSidus250MKII::HomeSequence()
{
    abort_ = false;
    Publish(PT_EVENT_RESET);
    Publish(PT_EVENT_HOME_START);
    // Starts the search from count 0 on purpose, so that a unit which loads 5000 on the mark can
    // be told from one that merely keeps counting. SetIndexCount sorts out the two. The search
    // goes ahead whatever this returns.
    Zero(false, false, 0);
    bool ok = IndexSearch(kPan);
    if (ok && !abort_ && profile_.hasTilt)
        ok = IndexSearch(kTilt);
    ok = ok && !abort_;
    if (ok) {
        Publish(PT_EVENT_HOME_DONE);
        homed_ = true;
    } else {
        Publish(PT_EVENT_RESET);
        Publish(PT_EVENT_INIT_FAILED);
        homed_ = false;
    }
    Publish(PT_EVENT_MOVE_END);
    if (!abort_) {
        if (ok)
            Log("%s", Text("     Pan Tilt HOME Successful", "     Pan HOME Successful"));
        else if (profile_.hasTilt)
            LogLevel(kLevelError, "     Pan Tilt HOME ERROR");
        else
            Log("     Pan HOME ERROR");
    } else {
        Log("%s", Text("     Pan Tilt Home Operation Cancelled", "     Pan Home Operation Cancelled"));
    }
    ReadTemperatures(true);
    Pause(250);
    return homed_;
}
