// The SS250 MkII's transactions: one command and its checked reply, the retried form, the
// position read that feeds the sensor's angles and the stable flags, and the motor stop.

#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKIIInternal.h"

#include <cctype>
#include <cmath>

namespace {

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

using namespace sidus250mkii;

// ---- transactions ---------------------------------------------------------------------------

bool PanTiltSidus250MKII::Transaction(const std::string& command, const char* label, bool report, bool motorStop,
                                      int32_t& value)
{
    // Once the driver is being deleted only its motor stop still talks to the unit: nothing
    // else waits for an answer, and a reply cut short by the stop is no error.
    const bool stopping = Quit() && !motorStop;
    if ((eStop_ && !motorStop) || stopping)
        return false;
    std::string reply;
    bool wrote = false, read = false;
    {
        // The lock spans the write and all reads of its reply, so another thread's command cannot
        // come between them. It is released before the reply is checked.
        auto line = motorStop ? port_.LockForStop() : port_.Lock();
        wrote = port_.Write(command, false);
        const auto waitStart = std::chrono::steady_clock::now();
        platform::Sleep(200);
        if (wrote)
            port_.AwaitReply(waitStart, 200);
        read = port_.Read(reply, 128);
        // A slow unit gets up to five more reads, 250 ms apart with tilt and 200 ms without,
        // before its silence counts as a failure. Quit ends the polling early.
        for (int again = 0; again < 5 && (!wrote || !read || reply.empty()) && !Quit(); ++again) {
            platform::Sleep(profile_.hasTilt ? 250 : 200);
            read = port_.Read(reply, 128);
        }
    }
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
    // A reply repeats the command's first five characters, then has four digits and the command's
    // tenth character. For #AMRL0000R, a reply of #AMRL5100R gives 5100. Searching for the prefix
    // lets stray bytes stand in front of it. The command must have at least ten characters, since
    // command[9] is read.
    const std::string prefix = command.substr(0, 5);
    const std::size_t at = reply.find(prefix);
    if (at != std::string::npos && at + 9 < reply.size() && reply[at + 9] == command[9]) {
        bool digits = true;
        for (std::size_t i = at + 5; i < at + 9; ++i)
            digits = digits && IsDigit(reply[i]);
        if (digits) {
            // Four checked digits keep the value within 0 to 9999, so stoi cannot throw. This is
            // the only place that writes value; after a failure the caller's variable is
            // unchanged.
            value = std::stoi(reply.substr(at + 5, 4));
            return true;
        }
        if (report)
            LogLevel(kLevelError, profile_.hasTilt ? "     Pan Tilt Error reading command: %s" : "     Pan Error reading command: %s", label);
        Console("    %s cmd fail: %s  %s%s", label, prefix.c_str(), Text("invalid bytes: ", "rtn1: "), reply.substr(at).c_str());
        return false;
    }
    if (report)
        LogLevel(kLevelError, readError, label);
    Console("    %s cmd fail: %s  %s%s", label, prefix.c_str(), Text("partial bytes: ", "rtn2: "), reply.c_str());
    return false;
}

bool PanTiltSidus250MKII::Retried(const std::string& command, const char* label, int32_t& value, bool motorStop)
{
    // Three attempts, of which only the last may log an error, so a single lost reply stays quiet.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (Quit() && !motorStop)
            return false;
        const bool ok = Transaction(command, label, attempt == 3, motorStop, value);
        // Together with the wait further down, both kinds of unit hold 250 ms once after each
        // attempt. Three failures add one more hold at the end.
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

bool PanTiltSidus250MKII::ReadPosition(Axis axis, bool update, int32_t& count)
{
    if (eStop_)
        return false;
    const std::string command = Frame(axis, "AMRL0000R");
    const char* label = axis == kPan ? "Read Pan Steps" : "Read Tilt Steps";
    bool ok = false;
    // Four attempts without Retried, so that an emergency stop is noticed before each one. Only
    // the fourth reports an error.
    for (int attempt = 1; attempt <= 4 && !ok && !eStop_ && !Quit(); ++attempt) {
        ok = Transaction(command, label, attempt == 4, false, count);
        if (!ok && attempt < 4)
            Pause(250);
    }
    if (!ok)
        return false;
    const float angle = CountsToDegrees(count);
    // IndexSearch reads without updating while its counts are not yet referenced to the mark,
    // which keeps them out of the shared angle.
    if (update) {
        angle_[axis] = angle;
        if (data_) {
            if (axis == kTilt)
                data_->SetTiltAngle(angle);
            else if (profile_.hasTilt)
                data_->SetPanAngle(angle);
            else
                data_->SetPanTiltAngles(angle, 0.0f);
        }
    }
    std::lock_guard guard(historyLock_);
    auto& history = history_[axis];
    history[2] = history[1];
    history[1] = history[0];
    history[0] = angle;
    // Both steps between the last three readings must stay below 0.3 degrees. A change of 3
    // counts, 0.264 degrees, passes; one of 4 counts, 0.352, does not.
    stable_[axis] = std::fabs(history[0] - history[1]) < band_ && std::fabs(history[1] - history[2]) < band_;
    return true;
}

void PanTiltSidus250MKII::MotorStop()
{
    if (!initialised_)
        return;
    // A missing tilt axis is entered as stopped, so the loop can end on pan alone.
    bool stopped[2] = {false, !profile_.hasTilt};
    // Up to ten rounds of three attempts for each axis. An axis that has confirmed its stop is not
    // asked again while the other is still being tried. The true passed to Retried lets the
    // command through during an emergency stop and while the driver is quitting.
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
