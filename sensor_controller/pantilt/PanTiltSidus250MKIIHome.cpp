// The SS250 MkII's home: each axis searches for its index mark, the count on the mark is made
// 5000 on every kind of unit, and the home sequence runs both axes.

#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"

#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKIIInternal.h"

#include <cmath>

using namespace sidus250mkii;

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
    // The command takes tenths in three digits: 1.4 becomes 14 and is sent as 014.
    const int speed = static_cast<int>(speed_[axis] * 10.0f);
    const char* names[2] = {pan ? "CCW" : "DOWN", pan ? "CW" : "UP"};
    int direction = 0;  // 0 backward first, then forward
    bool timedOut = false, found = false;
    // Four attempts are shared by both directions. A pass that started flips the direction for the
    // next one, so the usual order is backward, forward, backward, forward. A timeout, a stop or
    // an abort ends the whole search, not just the pass.
    for (int attempt = 0; attempt < 4 && !timedOut && !eStop_ && !abort_ && !Quit(); ++attempt) {
        const std::string command = Frame(axis, direction == 0 ? "%cAMHB%03d0W" : "%cAMHF%03d0W", speed);
        if (!Retried(command, pan ? "Home Pan" : "Home Tilt"))
            continue;  // a refused start spends the attempt in the same direction
        Pause(1000);
        HiResTimer clock;
        clock.Start();
        // A reply holds at most 9999, so this start value makes the first reading count as
        // movement for any count up to 9996.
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
            // Up to 3 counts of change, about 0.26 degrees, passes as standing still. Eleven such
            // comparisons in a row mean the axis has come to rest, either on its mark or at a
            // limit; one larger change starts the tally again.
            if (std::abs(count - previous) < 4) {
                if (++still >= 11) {
                    Pause(250);
                    int32_t index = 0;
                    // Rest alone does not tell the mark from a limit, so the unit is asked. If
                    // this query fails, the loop goes on with the tally still at 11 or more, and
                    // the next still reading asks again until the timeout. A value of 12 passes
                    // the digit test, since 12 / 10 is 1, while 120 gives 2 and does not.
                    if (Retried(Frame(axis, "AMHF0000R"), pan ? "Home Read Index" : "Tilt Read Index", index)) {
                        // The third of the four value digits is 1 on the mark.
                        if ((index / 10) % 10 == 1) {
                            succeeded = true;
                        } else {
                            LogLevel(kLevelError, "%s",
                                     pan ? "     Pan Home Operation reached limits, now rotating in the opposite direction to find Home..."
                                         : "     Tilt Home Operation reached limits, now rotating in the opposite direction to find Home...");
                        }
                        // Both answers end this pass; only succeeded tells them apart afterwards.
                        break;
                    }
                }
            } else {
                still = 0;
            }
            const double elapsed = clock.GetElapsedSeconds();
            if (elapsed >= nextProgress) {
                Log(pan ? "     Homing...searching %s for pan home index" : "     Homing...searching %s for Tilt home index",
                    names[direction]);
                nextProgress += 10.0;
            }
            if (!warned && elapsed > 0.75 * homeTimeout_[axis]) {
                warned = true;
                Log("%s", pan ? "     Warning: Approaching Pan Home timeout ..." : "     Warning: Approaching Tilt Home timeout ...");
            }
            // The motor has to be stopped here because the search command would otherwise keep it
            // running. timedOut then keeps the outer loop from trying the other direction.
            if (elapsed > homeTimeout_[axis]) {
                MotorStop();
                LogLevel(kLevelError, "%s", pan ? "     Pan Home Operation timeout." : "     Tilt Home Operation timeout.");
                timedOut = true;
                break;
            }
            previous = count;
            Pause(250);
        }
        // Flipped before the result is looked at, so a pass that reached the mark but could not
        // confirm its count is followed by one in the other direction.
        direction = 1 - direction;
        if (abort_)
            break;
        if (succeeded && !timedOut) {
            Pause(gap);
            // Reaching the mark is not enough: the axis is found once its count is confirmed as
            // 5000 and an updating read has replaced the angle from before the search.
            if (SetIndexCount(axis) && ReadPosition(axis, true)) {
                Log("%s", pan ? "     PAN HOME Operation Successful" : "     TILT HOME Operation Successful");
                found = true;
                break;
            }
        }
        if (pan)
            Console("retry");
    }
    // Sent for success and failure alike, so a listener waiting for the end of motion is released
    // in either case.
    Publish(PT_EVENT_MOVE_END);
    if (!found) {
        LogLevel(kLevelError, "%s", pan ? "     Warning!, Pan Home operation unsuccessful" : "     Warning!, Tilt Home operation unsuccessful");
        LogLevel(kLevelError, "%s",
                 !profile_.hasTilt ? "     Please reposition Pan and retry."
                                   : (pan ? "     Please reposition in the CW direction and retry."
                                          : "     Please reposition in the opposite direction and retry."));
    }
    Pause(gap);
    // Refreshes the shared angle after a failed search too, as the readings during the search left
    // it unchanged.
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
    // The accepted load command is not taken as proof; the count is read back and must be exactly
    // 5000.
    return ReadPosition(axis, false, count) && count == kZeroCount;
}

bool PanTiltSidus250MKII::HomeSequence()
{
    BeginHome();
    // Loads count 0 into the axes so the search starts from a known count. The result is not
    // needed, because SetIndexCount corrects the count on the mark later, and report is false so
    // that no home-done event goes out before the search.
    Zero(false, false, 0);
    bool ok = IndexSearch(kPan);
    // Tilt is searched only after pan has been found, so a failed pan search ends the sequence
    // with tilt untouched.
    if (ok && !abort_ && profile_.hasTilt)
        ok = IndexSearch(kTilt);
    EndHome(ok, true, profile_.hasTilt);
    ReadTemperatures(true);
    Pause(250);
    return homed_;
}
