/*
 * Drives a step-motor pan unit, with or without a tilt axis, over a serial port: it sends short
 * text commands and reads positions back as step counts. The driver thread takes queued requests
 * one at a time and polls the position between them, so a move, home or zero runs to its end
 * before the next request starts. ReadPosition turns counts into the angles on which the dead band
 * and the time limits rest, while arrival is judged on the raw counts. Stops are written from the
 * command thread as well as the driver thread, and the waiting loops test abort_, eStop_ and
 * Quit() at each step to end early.
 */
#include "sensor_controller/pantilt/PanTiltSidus250.h"

#include "sensor_controller/core/SensorData.h"
#include "utils/HiResTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// 0.4 degrees is about 4.5 counts, wider than the 2 counts (0.18 degrees) WaitAxis accepts as
// arrival, so an axis that has just arrived is not moved again by the same request.
constexpr float kMoveDeadBand = 0.4f;    // degrees; closer than this an axis is not moved
constexpr float kPanSoftStop = 169.0f;   // degrees either side
constexpr float kTiltSoftStop = 31.0f;
constexpr int kNearReadings = 4;         // readings within 2 counts that end a wait
constexpr int kStallReadings = 37;       // equal readings that mean a stalled motor
constexpr int kHomeStillReadings = 7;    // still readings that mean the index was reached
// Both recovery arrays are in degrees and indexed by Axis, pan first; HomeAxis uses them after a
// search that failed.
constexpr float kRecoveryAngle[2] = {-170.0f, -30.0f};
constexpr float kRecoveryPreHome[2] = {15.0f, 25.0f};

std::string Format(const char* format, int value)
{
    // The format must hold exactly one int conversion; text beyond 31 characters would be cut off,
    // and the commands built here stay far below that.
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The decimal number at `at` (optional sign); false when there is none.
bool NumberAt(const std::string& text, std::size_t at, int32_t& value)
{
    if (at >= text.size())
        return false;
    const char* start = text.c_str() + at;
    char* end = nullptr;
    const long parsed = std::strtol(start, &end, 10);
    // strtol leaves end at start when it finds no digits; value is then left untouched.
    if (end == start)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace

PanTiltSidus250::PanTiltSidus250() : PanTiltSidus250(Profile{}) {}

PanTiltSidus250::PanTiltSidus250(const Profile& profile)
    : PanTiltHomingDriver(profile.threadName, profile.hasTilt), profile_(profile)
{
    // Started last, when profile_ and the other members are set up, because RunLoop uses them from
    // its first pass.
    StartThread(&PanTiltSidus250::Entry);
}

PanTiltSidus250::~PanTiltSidus250()
{
    // Called in this destructor because the members RunLoop works on are destroyed as soon as this
    // body ends, before any base class destructor runs.
    ShutDown();
}

void PanTiltSidus250::Entry(void* self)
{
    static_cast<PanTiltSidus250*>(self)->RunLoop();
}

int32_t PanTiltSidus250::DegreesToCounts(double degrees)
{
    // 90 degrees gives 1024.5 and so 1024; -90 gives -1023.5 and so -1023, as the cut goes toward
    // zero. That one count of difference is within the 2 counts WaitAxis allows.
    return static_cast<int32_t>(std::trunc(degrees * 4096.0 / 360.0 + 0.5));
}

int32_t PanTiltSidus250::SpeedToSetting(double degreesPerSecond)
{
    // The result is a thousand times the speed in counts per second: 1.4 degrees per second gives
    // 15929.
    return static_cast<int32_t>(std::trunc(degreesPerSecond * 4096000.0 / 360.0 + 0.5));
}

// ---- requests from the command thread -------------------------------------------------------

void PanTiltSidus250::StopMotion()
{
    StopNow();
}

void PanTiltSidus250::StopNow()
{
    if (!initialised_)
        return;
    // The stop takes the line as soon as the command being written is complete.
    auto line = port_.LockForStop();
    // The stop is sent three times to each axis in turn, and the line stays locked over all of
    // them so that no other command gets in between. It is released before the last wait.
    if (profile_.hasTilt) {
        for (int i = 0; i < 3; ++i) {
            port_.Write("/1T\r", true);
            Hold(250);
            port_.Write("/2T\r", true);
            if (i < 2)
                Hold(250);
        }
        line.unlock();
        Hold(500);
        return;
    }
    Console("sending stop");
    for (int i = 0; i < 3; ++i) {
        port_.Write("/1T\r", true);
        if (i < 2)
            Hold(250);
    }
    // Reached only without a tilt axis. With tilt the flag stays set, and MoveAxes relies on that
    // to skip the final approach of a stopped move.
    abort_ = false;
    line.unlock();
    Hold(500);
    // The half second above lets the answers to the stops come in; they are read and dropped here
    // so that they do not stand in front of a later reply.
    std::string junk;
    auto again = port_.Lock();
    port_.Read(junk, profile_.readSize);
}

void PanTiltSidus250::ToggleEStop()
{
    if (!ToggleEStopFlag(Text("     Pan Tilt E_STOP reset", "     Pan E_STOP reset"), Text("     Pan Tilt E_STOP", "     Pan E_STOP")))
        return;
    // The flag is set before the stop goes out: every loop of the driver thread ends at its
    // next step.
    StopNow();
    Hold(100);
    // With a tilt axis StopNow returns without reading anything back, so this is where the answers
    // to its stops are dropped.
    std::string junk;
    auto line = port_.Lock();
    port_.Read(junk, profile_.readSize);
}

// ---- the driver thread ----------------------------------------------------------------------

void PanTiltSidus250::RunLoop()
{
    while (!Quit()) {
        PanTiltRequest request;
        // Without a request the thread refreshes the angles about every 250 ms. They are what
        // MoveAxes compares a new target with, so they have to follow the unit while it is idle.
        if (!TakeRequest(request)) {
            if (initialised_) {
                ReadPosition(kPan);
                if (profile_.hasTilt)
                    ReadPosition(kTilt);
            }
            Pause(250);
            continue;
        }
        Execute(request);
    }
}

void PanTiltSidus250::Execute(const PanTiltRequest& request)
{
    // Requested moves log and overshoot, and a requested zero logs and publishes the home result.
    // HomeAxis and Initialize call the same methods with these switches off.
    ExecuteRequest(request, {[this] { PowerDown(); }, [this] { HomeSequence(); },
                             [this](float pan, float tilt) { MoveAxes(pan, tilt, true, true); }, [this] { StopNow(); },
                             [this] { ZeroAxes(true, true); }});
}

void PanTiltSidus250::PowerDown()
{
    ClosePortForPowerDown(Text("Powering down Pan Tilt Unit...", "Powering down Pan Unit..."), profile_.hasTilt ? 1000 : 500);
    panAngle_ = 0.0f;
    tiltAngle_ = 0.0f;
    FinishPowerDown(profile_.hasTilt ? 500 : 0);
}

bool PanTiltSidus250::Initialize()
{
    // Each stage runs only while ok holds, and no stage returns early, so EndInitialize and the
    // clearing of the flags below are reached however the set-up ends.
    BeginInitialize(Text("Initializing the Pan Tilt ...", "Initializing the Pan ..."));
    // Only this thread reads the zero request and the offsets.
    zeroRequest_ = false;
    offset_[kPan] = 0;
    offset_[kTilt] = 0;

    bool ok = ReadMotionSettings(preHome_, homeTimeLimit_, speed_, panOvershoot_);

    if (ok) {
        PanTiltPort::OpenMessages messages;
        messages.open = Text("ERROR Pan Tilt: opening %s", "ERROR Pan: opening %s");
        messages.getState = Text("Pan Tilt GetCommState error", "Pan GetCommState error");
        messages.setState = Text("Pan Tilt SetCommState error", "Pan SetCommState error");
        messages.setup = Text("Pan Tilt SetupComm Error", "Pan SetupComm Error");
        ok = port_.Open(portName_, portSettings_, 0, logger_, messages);
        if (ok)
            Pause(250);
    }
    if (ok) {
        // The first reading shows that a unit answers at all; without it the port is closed again
        // and no set-up command is sent.
        if (!ReadPosition(kPan) || (profile_.hasTilt && !ReadPosition(kTilt))) {
            Log("%s", Text("     Pan Tilt Read Steps error", "     Pan Read Steps error"));
            port_.Close();
            ok = false;
        }
    }
    if (ok) {
        std::vector<std::string> setup;
        setup.push_back(Format("/1V%dR\r", SpeedToSetting(speed_[kPan])));
        if (profile_.hasTilt)
            setup.push_back(Format("/2V%dR\r", SpeedToSetting(speed_[kTilt])));
        setup.push_back("/1m100R\r");
        if (profile_.hasTilt)
            setup.push_back("/2m100R\r");
        setup.push_back("/1h100R\r");
        if (profile_.hasTilt)
            setup.push_back("/2h100R\r");
        // The first command that stays unconfirmed after SendConfirm's own attempts ends the list.
        for (const std::string& command : setup) {
            if (!ok || Quit())
                break;
            Pause(100);
            ok = SendConfirm(command);
        }
        // The place where the unit stands becomes 0 degrees. With messages off homed_ is not set,
        // so moves still warn until a home or a requested zero. A zero that fails does not by
        // itself fail the initialisation.
        if (!Quit())
            ZeroAxes(false, false);
        if (ok && !Quit() && !profile_.hasTilt && !ReadPosition(kPan)) {
            LogLevel(kLevelError, "     Pan Initialization ERROR, unable to read position");
            ok = false;
        }
    }
    // Cut short by the controller's stop: no unit failed, and none is ready either.
    const bool stopped = Quit();
    ok = ok && !stopped;
    EndInitialize(ok, stopped);
    // A stop asked for during the set-up must not end the first move, whose wait tests this flag.
    abort_ = false;
    initialising_ = false;
    return ok;
}

// ---- exchanges ------------------------------------------------------------------------------

bool PanTiltSidus250::SendConfirm(const std::string& command)
{
    // Sends up to five times until some reply comes back; what the reply says is not examined.
    // False therefore means five silent or failed exchanges, or a driver that is being deleted.
    for (int attempt = 0; attempt < 5 && !Quit(); ++attempt) {
        std::string reply;
        const bool ok = Exchange(command, true, 250, 256, reply);
        // A read that brings nothing is no confirmation: a dead unit would pass every set-up.
        if (ok && !reply.empty())
            return true;
        if (!ok)
            LogLevel(kLevelError, "%s", Text("     Pan Tilt failed Send Command error", "     Pan failed Send Command error"));
        // The carriage return that ends the command is taken off for the log text only.
        std::string shown = command;
        if (!shown.empty() && shown.back() == '\r')
            shown.pop_back();
        LogLevel(kLevelError, Text("     Pan Tilt Error, Command %s", "     Pan Error, Command %s"), shown.c_str());
        Pause(250);
    }
    return false;
}

bool PanTiltSidus250::ReadPosition(Axis axis, int32_t& count)
{
    // Under the emergency stop nothing is asked or logged, and the angles keep their last values.
    if (eStop_)
        return false;
    const char* failure = axis == kPan ? "     Read Pan Steps error" : "     Read Tilt Steps Cmd Error";
    std::string reply;
    if (Quit())
        return false;  // the driver is being deleted: nothing is asked any more
    if (!Exchange(axis == kPan ? "/1?\r" : "/2?\r", true, 250, profile_.readSize, reply)) {
        if (!Quit())
            LogLevel(kLevelError, "%s", failure);
        return false;
    }
    if (reply.size() > 255)
        reply.resize(255);
    // A reply without a count (silence, noise) is refused rather than read as count 0: a
    // made-up 0 would clear the offset and could end a wait for a target near 0.
    bool accepted = false;
    // In "\xFF/0@1024\r\n" the 0xFF is at index 0 and the count at 4; the loose form finds the
    // slash at 1 and reads from 1 + 3, the same place. NumberAt comes last in both tests, so a
    // refused reply leaves the caller's count as it was.
    if (profile_.strictFraming) {
        const std::size_t ff = reply.find('\xFF');
        accepted = reply.size() > 6 && ff != std::string::npos && reply.compare(ff + 1, 2, "/0") == 0 &&
                   reply.compare(reply.size() - 2, 2, "\r\n") == 0 && NumberAt(reply, ff + 4, count);
    } else {
        const std::size_t slash = reply.find('/');
        accepted = slash != std::string::npos && NumberAt(reply, slash + 3, count);
    }
    if (!accepted) {
        // A reply cut short by the driver's deletion is no unit failure.
        if (!Quit())
            LogLevel(kLevelError, "%s", failure);
        return false;
    }
    // A raw count of 0 needs no correction; an offset left over from a home search would show the
    // axis away from zero.
    if (count == 0)
        offset_[axis] = 0;
    // Set by HomeAxis and used up by the next reading, which becomes the shown origin: a count of
    // 500 stores -500, and a later 300 shows as -200 counts, or -17.6 degrees. This reading
    // returns before the angle is updated, and the caller still gets the raw count.
    if (zeroRequest_.exchange(false)) {
        offset_[axis] = -count;
        return true;
    }
    const float angle = static_cast<float>((count + offset_[axis]) * 360.0 / 4096.0);
    if (axis == kPan) {
        panAngle_ = angle;
        if (data_) {
            if (profile_.hasTilt)
                data_->SetPanAngle(angle);
            else
                data_->SetPanTiltAngles(angle, 0.0f);
        }
    } else {
        tiltAngle_ = angle;
        if (data_)
            data_->SetTiltAngle(angle);
    }
    return true;
}

bool PanTiltSidus250::CommandAxis(Axis axis, float degrees)
{
    std::string reply;
    // 15 degrees of pan become "/1A0171R" and -30 of tilt "/2A-340R". Success means only that the
    // exchange worked; the axis is then still on its way and WaitAxis has to follow it.
    const std::string command = Format(axis == kPan ? "/1A%04dR\r" : "/2A%04dR\r", DegreesToCounts(degrees));
    if (Exchange(command, true, 750, profile_.readSize, reply))
        return true;
    Log("%s", axis == kPan ? "Error commanding pan movement, please retry" : "Error commanding tilt movement, please retry");
    return false;
}

bool PanTiltSidus250::WaitAxis(Axis axis, float target)
{
    int32_t count = 0;
    ReadPosition(axis, count);
    const float start = Angle(axis);
    const int32_t targetCount = DegreesToCounts(target);
    const double factor = axis == kPan ? 1.3 : 1.5;
    // A speed setting of zero or less would break the division below, so the default speed stands
    // in.
    const double speed = speed_[axis] > 0.0f ? speed_[axis] : 1.4;
    // Travel time with a margin, plus 10 s: 90 degrees of pan at 1.4 degrees per second allow 90 /
    // 1.4 * 1.3 + 10, about 94 s. A 4 degree move would get 13.7 s and is raised to 15.
    const double limit = std::max(15.0, std::fabs(start - target) / speed * factor + 10.0);
    HiResTimer timer;
    timer.Start();
    int near = 0, still = 0;
    int32_t previous = -99;
    bool result = false;
    const bool pan = axis == kPan;
    while (!eStop_ && !abort_ && !Quit()) {
        if (!ReadPosition(axis, count)) {
            if (Quit())
                break;  // the driver is being deleted; its own stop follows
            // The axis may still be turning with nobody watching it, so each failed wait stops the
            // unit before it returns.
            StopNow();
            LogLevel(kLevelError, "%s",
                     pan ? Text("     Cmd failed - Read Position failure", "     Pan Cmd failed - Read Position failure")
                         : "     Tilt Cmd error - Read Position");
            return false;
        }
        if (timer.GetElapsedSeconds() > limit) {
            StopNow();
            LogLevel(kLevelError, "%s",
                     pan ? Text("     Pan Move timeout. May be at hard stops or stalled", "     Pan Move Cmd failed - timeout")
                         : "     Tilt Move timeout. May be at hard stops or stalled");
            return false;
        }
        // The near readings must follow one another; one outside the window starts the count
        // again, so an axis swinging through the target has not arrived.
        if (std::abs(count - targetCount) <= 2) {
            if (++near >= kNearReadings) {
                result = true;
                break;
            }
        } else {
            near = 0;
        }
        // Arrival is tested first: an axis at rest on its target ends the wait after four
        // readings, while one resting 3 counts away gets here and is called stalled after 37
        // repeats, some 4 seconds.
        if (count == previous) {
            if (++still >= kStallReadings) {
                StopNow();
                LogLevel(kLevelError, "%s",
                         pan ? Text("     Pan Tilt Error - Unit Stalled", "     Pan Error - Unit Stalled")
                             : "     Tilt Error - Unit stalled");
                return false;
            }
        } else {
            still = 0;
        }
        previous = count;
        Pause(100);
    }
    // With a tilt axis a stopped wait returns true, and MoveAxes finds abort_ still set and goes
    // no further. Without one StopNow clears abort_, so the false result is what ends the move.
    if (abort_) {
        LogLevel(kLevelError, "%s", Text("Stopping Pan Tilt Operation", "Stopping Pan Operation"));
        StopNow();
        // The pan-only unit reports a stopped move as not completed.
        return profile_.hasTilt;
    }
    if (eStop_)
        StopNow();
    return result;
}

void PanTiltSidus250::MoveAxes(float pan, float tilt, bool messages, bool overshoot)
{
    if (eStop_)
        return;
    // An unhomed unit is only warned about; the move still goes ahead, with angles counted from
    // wherever zero was last set.
    if (!homed_ && messages)
        LogLevel(kLevelWarning, "%s", Text("Warning: Pan Tilt Not Homed Yet", "Warning: Pan Not Homed Yet"));
    // A target out of range is pulled to the limit, not refused: a pan of 180 becomes 169.
    if (profile_.softStops) {
        if (pan < -kPanSoftStop || pan > kPanSoftStop) {
            pan = std::clamp(pan, -kPanSoftStop, kPanSoftStop);
            Log("WARNING, Soft Stop: Pan angle set to %.2f", pan);
        }
        if (profile_.hasTilt && (tilt < -kTiltSoftStop || tilt > kTiltSoftStop)) {
            tilt = std::clamp(tilt, -kTiltSoftStop, kTiltSoftStop);
            Log("WARNING, Soft Stop: tilt angle set to %.2f", tilt);
        }
    }
    if (messages) {
        if (profile_.hasTilt)
            Log("Pan Tilt, Moving to %.1f, %.1f degrees ... ", pan, tilt);
        else
            Log("Pan, Moving to Pan %.1f degrees ... ", pan);
    }
    const bool panNeeds = std::fabs(panAngle_ - pan) > kMoveDeadBand;
    const bool tiltNeeds = profile_.hasTilt && std::fabs(tiltAngle_ - tilt) > kMoveDeadBand;
    // With both axes inside the dead band nothing is sent, but the move end is still published, so
    // whoever asked is not left waiting.
    if (!panNeeds && !tiltNeeds) {
        Pause(1000);
        if (messages && !profile_.hasTilt)
            Log("     Move Complete: %.2f degrees", panAngle_.load());
        Publish(PT_EVENT_MOVE_END);
        return;
    }
    bool sent = true, waited = true;
    // Starts true without a tilt axis, so the final approach never sends a tilt command to a unit
    // that has none.
    bool tiltCommanded = !profile_.hasTilt;
    // The pan axis always ends a move coming down onto its target: gear backlash then sits on
    // the same side whatever the direction of the request.
    if (overshoot && pan > panAngle_) {
        // Going from 0 to 30 with an overshoot of 4, pan first runs to 34 and the final approach
        // brings it down to 30. A move from 60 to 30 already comes down and skips this leg. Tilt
        // is sent before pan is waited for, so both axes turn together.
        if (panNeeds)
            sent = CommandAxis(kPan, pan + panOvershoot_);
        if (sent && profile_.hasTilt) {
            if (tiltNeeds)
                sent = CommandAxis(kTilt, tilt);
            tiltCommanded = true;
        }
        if (sent) {
            if (panNeeds)
                waited = WaitAxis(kPan, pan + panOvershoot_);
            if (tiltNeeds && waited)
                waited = WaitAxis(kTilt, tilt);
        }
    }
    // A stopped move is not taken up again by the final approach.
    if (sent && waited && !abort_ && !eStop_) {
        if (panNeeds)
            sent = CommandAxis(kPan, pan);
        // Tilt was not handled above when pan comes down directly. It is then commanded even
        // inside its dead band, which costs only a short wait.
        if (sent && !tiltCommanded) {
            sent = CommandAxis(kTilt, tilt);
            if (sent)
                waited = WaitAxis(kTilt, tilt);
        }
        if (sent && waited && panNeeds)
            waited = WaitAxis(kPan, pan);
    }
    const bool ok = sent && waited;
    if (profile_.hasTilt) {
        if (ok && messages)
            Log("     Move Complete: %.2f, %.2f  degrees", panAngle_.load(), tiltAngle_.load());
        // A move ended by a stop was already logged by WaitAxis and is not reported as a failure
        // as well.
        if (!ok && !abort_)
            LogLevel(kLevelError, "     Cmd failed waiting for Move Operation");
    } else {
        abort_ = false;
        if (!ok) {
            LogLevel(kLevelError, "     Pan Cmd failed waiting for Move Operation");
            if (messages)
                Log("     Pan Failed move command - please try again");
        } else if (messages) {
            Log("     Move Complete: %.2f degrees", panAngle_.load());
        }
    }
    // Published for failed moves too: the event tells that the move is over, not that it
    // succeeded.
    Publish(PT_EVENT_MOVE_END);
}

// ---- home and zero --------------------------------------------------------------------------

bool PanTiltSidus250::HomeAxis(Axis axis)
{
    // Makes up to three attempts, each moving to the pre-home angle, starting the index search and
    // watching the count until it stands still. A refused home command repeats with the same
    // pre-home angle; a failed search switches to the recovery angle first.
    if (eStop_)
        return false;
    const bool pan = axis == kPan;
    Log("%s", pan ? "Performing Pan HOME operation" : "Performing Tilt HOME operation");
    const char* searching =
        pan ? "     Homing...searching CCW for pan home index" : "     Homing...searching (DOWN) for tilt home index";
    float preHome = preHome_[axis];
    const double limit = homeTimeLimit_[axis];
    bool outcome = true;
    for (int attempt = 1; attempt <= 3 && !eStop_ && !abort_ && !Quit(); ++attempt) {
        outcome = true;
        bool warningArmed = true;
        if (ReadPosition(axis)) {
            Log(pan ? "     Moving to pre home pan angle: %.1f deg ..." : "     Moving to pre home tilt angle: %.1f deg ...",
                preHome);
            // Passing the present tilt angle as the target keeps that axis in place while pan
            // moves.
            if (pan)
                MoveAxes(preHome, tiltAngle_, false, false);
            else if (CommandAxis(kTilt, preHome))
                WaitAxis(kTilt, preHome);
        }
        if (eStop_ || abort_ || Quit())
            break;
        // The home command is retried while the unit is busy, but an emergency stop or a stop
        // ends the retries at once instead of after up to a minute.
        bool accepted = false;
        for (int tries = 0; tries < 10 && !abort_ && !eStop_ && !Quit(); ++tries) {
            std::string reply;
            const bool ok = Exchange(pan ? "/1Z6000000R\r" : "/2Z5000000R\r", true, 1000, 256, reply);
            if (profile_.hasTilt && reply.size() > 24)
                reply.resize(24);
            // Any reply without "/0@" counts as not accepted, and the command is sent again after
            // 5 s.
            if (ok && reply.find("/0@") != std::string::npos) {
                Log("%s", searching);
                accepted = true;
                break;
            }
            PauseUnless(5000, abort_, eStop_);
        }
        if (!accepted) {
            if (attempt == 3)
                LogLevel(kLevelError, "%s", pan ? "     Pan Home Command Error" : "     Tilt Home Command Error");
            outcome = false;
            continue;
        }
        if (abort_)
            continue;
        // Gives the axis time to start turning; still readings taken before that could pass for
        // the index.
        Pause(2000);
        HiResTimer timer;
        timer.Start();
        double nextProgress = 10.0;
        int32_t previous = 1000, count = 0;
        int still = 0;
        // The first reading of the search becomes the shown zero, so the angle shows the travel
        // since then and not a count whose origin is about to change.
        zeroRequest_ = true;
        while (outcome && !eStop_ && !abort_ && !Quit()) {
            if (!ReadPosition(axis, count)) {
                if (Quit()) {
                    outcome = false;  // the driver is being deleted; its own stop follows
                    break;
                }
                StopNow();
                LogLevel(kLevelError, "%s",
                         pan ? Text("     Pan Read Position FAILURE", "     Pan Read Position Failure")
                             : "     Pan Tilt Read Position FAILURE");
                outcome = false;
                break;
            }
            // Still means at most 1 count of change, seven readings running. The offset is dropped
            // at the first of them, as the controller's own count is to be shown from the index
            // on.
            if (std::abs(count - previous) < 2) {
                offset_[axis] = 0;
                if (++still >= kHomeStillReadings)
                    break;  // standing on the index
            } else {
                still = 0;
            }
            const double elapsed = timer.GetElapsedSeconds();
            if (elapsed > nextProgress) {
                Log("%s", searching);
                nextProgress += 10.0;
            }
            // Given once per attempt, at three quarters of the limit: after 112.5 s of 150, or 45
            // s of 60.
            if (warningArmed && elapsed > 0.75 * limit) {
                warningArmed = false;
                const char* text = pan ? "     Warning: Approaching Pan Home timeout ..." : "     Warning: Approaching Tilt Home timeout ...";
                if (profile_.hasTilt)
                    Log("%s", text);
                else
                    LogLevel(kLevelError, "%s", text);
            }
            if (elapsed > limit) {
                StopNow();
                LogLevel(kLevelError, "%s",
                         pan ? "     Pan Home Operation reached limits, now rotating in the opposite direction to find Home..."
                             : "     Tilt Home Operation reached limits, now rotating in the opposite direction to find Home...");
                outcome = false;
                break;
            }
            previous = count;
            Pause(100);
        }
        // An interrupted search found nothing, whatever the counts said so far.
        if (abort_ || eStop_ || Quit()) {
            outcome = false;
            zeroRequest_ = false;
            break;
        }
        // A request left pending would make some later reading a new origin.
        zeroRequest_ = false;
        offset_[axis] = 0;
        // Read again with the offset gone, so the shown angle is right before success is logged.
        // If this reading fails, the attempt counts as failed and goes on to the recovery below.
        if (outcome && ReadPosition(axis)) {
            Log("%s", pan ? Text("     PAN HOME Operation Successful", "     PAN HOME Successful!") : "     Tilt HOME Successful");
            break;
        }
        // The search ran into a hard stop: declare the present place the far end, so the next
        // pre-home move turns the axis back past the index.
        std::string reply;
        // For pan, -170 degrees gives "/1z-1933R". The next pre-home angle of 15 then lies 185
        // degrees further up, which turns the axis away from the stop it ran into.
        const std::string redeclare =
            Format(pan ? "/1z%4dR\r" : "/2z%4dR\r", DegreesToCounts(kRecoveryAngle[axis]));
        Exchange(redeclare, true, 750, profile_.readSize, reply);
        preHome = kRecoveryPreHome[axis];
        outcome = false;
    }
    if (pan) {
        if (!outcome) {
            LogLevel(kLevelError, "     Warning!, Pan Home operation unsuccessful");
            LogLevel(kLevelError, "     Please reposition in the CW direction and retry.");
        }
        zeroRequest_ = false;
        offset_[kPan] = 0;
        // Brings the shown pan angle in line with the offset just cleared before tilt takes its
        // turn.
        if (profile_.hasTilt)
            ReadPosition(kPan);
    } else if (!outcome) {
        LogLevel(kLevelError, "     Warning!, Tilt Home operation unsuccessful");
        LogLevel(kLevelError, "     Please reposition in the UP direction and retry.");
    }
    return outcome;
}

void PanTiltSidus250::HomeSequence()
{
    BeginHome();
    if (eStop_) {
        // A home refused by the emergency stop ends as a failed one, not as "homing" for ever.
        Publish(PT_EVENT_RESET);
        return;
    }
    // Dropped before the search starts, because an unfinished home can leave the count with a
    // different origin.
    homed_ = false;
    if (!profile_.hasTilt)
        Log("Performing HOME operation");
    // Tilt is homed only after pan has succeeded without a stop, and a failure of either axis
    // fails the whole home.
    bool ok = HomeAxis(kPan);
    if (ok && !abort_ && profile_.hasTilt)
        ok = HomeAxis(kTilt);
    EndHome(ok, false, false);
}

bool PanTiltSidus250::ZeroAxes(bool messages, bool homedStatus)
{
    if (eStop_)
        return false;
    if (messages)
        Log("Performing HOME (Zero) operation");
    // Each try goes through SendConfirm with up to five sends of its own, so a silent axis can be
    // sent the command 25 times with tilt, or 15 without.
    const int tries = profile_.hasTilt ? 5 : 3;
    auto zero = [&](Axis axis) {
        for (int i = 0; i < tries && !eStop_ && !Quit(); ++i) {
            if (SendConfirm(axis == kPan ? "/1z0000R\r" : "/2z0000R\r")) {
                int32_t count = -1;
                // A confirmed command is not enough: the raw count must read back as exactly 0,
                // and that reading also clears the axis offset.
                if (ReadPosition(axis, count) && count == 0)
                    return true;
            } else {
                Pause(1000);
            }
        }
        return false;
    };
    const bool ok = zero(kPan);
    if (ok && profile_.hasTilt)
        zero(kTilt);  // the outcome follows the pan axis
    if (messages) {
        if (ok) {
            Log("%s", Text("     Pan Tilt ZERO Operation successful", "     Pan ZERO Successful"));
            Log("%s", Text("     Current Pan Tilt location has been set to home", "     Current Pan location has been set to home"));
            homed_ = true;
        } else {
            LogLevel(kLevelError, "%s", Text("     Pan Tilt ZERO Operation Failed", "     Pan ZERO Operation Failed"));
        }
    }
    // The move end goes out whether or not the zero worked; the success or failure follows as a
    // second event, and only when homedStatus asks for it.
    Publish(PT_EVENT_MOVE_END);
    if (homedStatus)
        Publish(ok ? PT_EVENT_HOME_DONE : PT_EVENT_RESET);
    return ok;
}
