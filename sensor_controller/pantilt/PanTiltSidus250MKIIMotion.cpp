// The SS250 MkII's moves: the soft stops, the move command and the wait for arrival, the move
// worker, the zero, and the device data and temperatures it reads.

#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"

#include "sensor_controller/pantilt/PanTiltSidus250MKIIInternal.h"

#include <algorithm>
#include <cmath>

using namespace sidus250mkii;

// ---- motion ---------------------------------------------------------------------------------

bool PanTiltSidus250MKII::SendMove(Axis axis, float degrees)
{
    // True means the unit accepted the command, not that the axis has arrived; WaitArrival finds
    // that out.
    return Retried(Frame(axis, "%cAMML%04dW", DegreesToCounts(degrees)), axis == kPan ? "Pan Move" : "Tilt Move");
}

bool PanTiltSidus250MKII::WaitArrival(Axis axis, float target)
{
    const bool pan = axis == kPan;
    // The time limit below depends on the distance left, so the angle is refreshed first.
    ReadPosition(axis, true);
    const double speed = speed_[axis] > 0.0f ? speed_[axis] : 1.4;
    // One and a half times the travel time plus 10 seconds, but at least 15. At 1.4 degrees per
    // second, 70 degrees take 50 seconds and get 85; 4 degrees would get about 14.3 and are raised
    // to 15.
    const double limit = std::max(15.0, std::fabs(angle_[axis] - target) / speed * 1.5 + 10.0);
    const int32_t targetCount = DegreesToCounts(target);
    // Arrival needs fewer readings than a stall because an axis resting on its target also returns
    // the same count again and again. Its first reading on target counts toward arrival but not
    // toward the stall, so arrival is reached first.
    const int arrivedAt = pan ? 11 : 12;
    const int stalledAt = pan ? 13 : 14;
    HiResTimer clock;
    clock.Start();
    int inPosition = 0, unchanged = 0;
    // Replies carry four unsigned digits, so -99 cannot match the first reading.
    int32_t previous = -99, count = 0;
    bool result = false, arrived = false;
    while (!eStop_ && !abort_ && !Quit()) {
        if (!ReadPosition(axis, true, count)) {
            MotorStop();
            LogLevel(kLevelError, "%s", pan ? "     Error reading Pan position" : "     Error reading Tilt position");
            return false;
        }
        // At most 2 counts off, about 0.18 degrees.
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
        // Only an identical count adds to the stall tally. An axis that wavers by a single count
        // off its target is ended by the time limit instead.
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
    // Six more readings at rest refresh the shared angle and push the readings taken in motion out
    // of the three-entry history behind the stable flag.
    if (arrived)
        for (int i = 0; i < 6 && !Quit(); ++i) {
            ReadPosition(axis, true);
            Pause(250);
        }
    // An abort is returned as true so the caller does not treat it as a failed move. MoveWorker
    // checks abort_ itself before it starts the second leg.
    if (abort_) {
        LogLevel(kLevelError, "%s", Text("Stopping Pan Tilt Operation", "Stopping Pan Operation"));
        StopMotion();
        return true;
    }
    if (eStop_)
        StopMotion();
    return result;
}

void PanTiltSidus250MKII::MoveWorker(float pan, float tilt)
{
    if (eStop_)
        return;
    if (!homed_)
        LogLevel(kLevelWarning, "%s", Text("Warning: Pan Tilt Not Homed Yet", "Warning: Pan Not Homed Yet"));
    // The clamp bounds the target, not the overshoot, which is added later: a pan to 169 from
    // below is first sent to 173.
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
    // Decided once, from the angles before the move. The second leg uses the same answers,
    // although the overshoot has changed the pan angle by then.
    const bool panMoves = std::fabs(angle_[kPan] - pan) > kMoveDeadBand;
    const bool tiltMoves = profile_.hasTilt && std::fabs(angle_[kTilt] - tilt) > kMoveDeadBand;
    // With both axes inside the dead band nothing is sent, but the caller still gets the
    // completion message and the end event.
    if (!panMoves && !tiltMoves) {
        Pause(1000);
        complete();
        Publish(PT_EVENT_MOVE_END);
        return;
    }
    const uint32_t settle = profile_.hasTilt ? 250 : 0;
    // Without a tilt axis, tilt counts as done from the start, which keeps the second leg from
    // sending it.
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
            // Both commands are out before the first wait, so the axes travel together and the
            // waits merely confirm them one after the other.
            bool waited = true;
            if (panMoves)
                waited = WaitArrival(kPan, pan + panOvershoot_);
            if (tiltMoves && waited)
                waited = WaitArrival(kTilt, tilt);
            failed = !waited;
        }
    }
    // Final approach onto the real target. For a downward or unchanged pan this is the only leg,
    // and it carries the tilt move as well.
    if (!failed && !abort_ && !eStop_) {
        bool sent = true;
        if (panMoves) {
            sent = SendMove(kPan, pan);
            Pause(settle);
        }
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
    // Sent after a failure or an abort too.
    Publish(PT_EVENT_MOVE_END);
}

// ---- zero, device data ----------------------------------------------------------------------

bool PanTiltSidus250MKII::Zero(bool verbose, bool report, int32_t count)
{
    if (eStop_)
        return false;
    if (verbose)
        Log("Performing HOME (Zero) operation");
    // Loads the count and counts as done only if the unit reads back exactly the same value.
    auto zeroAxis = [&](Axis axis) {
        int32_t read = -1;
        if (!Retried(Frame(axis, "%cAMZO%04dW", count), axis == kPan ? "Pan Zero" : "Tilt Zero"))
            return false;
        Pause(500);
        return ReadPosition(axis, true, read) && read == count;
    };
    bool ok = zeroAxis(kPan);
    if (profile_.hasTilt) {
        Pause(300);
        // The call stands before ok so that tilt is zeroed even when pan has failed.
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

void PanTiltSidus250MKII::ReadDeviceData()
{
    // Reused for the queries below. Each result is stored only after a successful read, so a
    // failed query leaves the earlier number in place.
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

void PanTiltSidus250MKII::ReadTemperatures(bool verbose)
{
    int32_t value = 0;
    // A failed read keeps the previous temperature, so the logged value can be older than this
    // call.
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
