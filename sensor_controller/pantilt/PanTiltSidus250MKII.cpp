// The SS250 MkII driver's frame and count conversions, the requests the PanTilt Thread queues,
// the stable wait, and the thread itself: initialisation, the request loop and power down.

#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"

#include "platform/Clock.h"
#include "sensor_controller/pantilt/PanTiltSidus250MKIIInternal.h"

#include <cmath>
#include <cstdio>

using namespace sidus250mkii;

PanTiltSidus250MKII::PanTiltSidus250MKII() : PanTiltSidus250MKII(Profile{}) {}

PanTiltSidus250MKII::PanTiltSidus250MKII(const Profile& profile)
    : PanTiltHomingDriver(profile.threadName, profile.hasTilt), profile_(profile)
{
    temperatureClock_.Start();
    StartThread(&PanTiltSidus250MKII::Entry);
}

PanTiltSidus250MKII::~PanTiltSidus250MKII()
{
    ShutDown();
}

void PanTiltSidus250MKII::Entry(void* self)
{
    static_cast<PanTiltSidus250MKII*>(self)->RunLoop();
}

int32_t PanTiltSidus250MKII::DegreesToCounts(float degrees)
{
    return static_cast<int32_t>(std::trunc(degrees / kDegPerCount + 5000.0f + 0.5f));
}

float PanTiltSidus250MKII::CountsToDegrees(int32_t count)
{
    return static_cast<float>(count - kZeroCount) * kDegPerCount;
}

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

void PanTiltSidus250MKII::PowerOff()
{
    PanTiltHomingDriver::PowerOff();
    polling_ = false;
}

void PanTiltSidus250MKII::StopMotion()
{
    Log("%s", Text("     STOPPING Pan Tilt OPERATION!", "     STOPPING Pan OPERATION!"));
    MotorStop();
}

void PanTiltSidus250MKII::ToggleEStop()
{
    if (!ToggleEStopFlag(Text("     Pan Tilt E_STOP reset", "     Pan E_STOP reset"), Text("     Pan Tilt E_STOP", "     Pan E_STOP")))
        return;
    StopMotion();
}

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

// ---- initialisation and the thread ----------------------------------------------------------

bool PanTiltSidus250MKII::Initialize()
{
    BeginInitialize(Text("Initializing the Pan Tilt SS250 MKII...", "Initializing the Pan SS350 MKII..."));

    bool ok = ReadMotionSettings(preHome_, homeTimeout_, speed_, panOvershoot_) && GetFloat("PAN_TILT_STABILITY_DEG", band_);
    if (ok) {
        PanTiltPort::OpenMessages messages;
        messages.open = Text("ERROR Pan Tilt: opening %s", "Error opening Pan port: %s");
        messages.getState = Text("Pan Tilt error reading serial port state", "Pan error reading serial port state");
        messages.setState = Text("Pan Tilt error setting serial port state", "Pan error setting serial port state");
        messages.setup = Text("Pan Tilt error configuring comm port", "Pan error configuring comm port");
        ok = port_.Open(portName_, portSettings_, 0, logger_, messages);
    }
    // The operator's emergency stop ends the initialisation at its next step: nothing more is
    // written to the unit under the stop, and no pause keeps it waiting.
    auto cut = [this] { return Quit() || eStop_; };
    if (ok) {
        PauseUnless(2000, eStop_, eStop_);
        port_.Drain(256);
        ok = ReadPosition(kPan, true);
        if (ok && profile_.hasTilt) {
            Pause(250);
            ok = ReadPosition(kTilt, true);
        }
        if (!ok)
            port_.Close();
    }
    if (ok && !cut()) {
        Pause(250);
        const int speedPan = static_cast<int>(speed_[kPan] * 10.0f);
        const int speedTilt = static_cast<int>(speed_[kTilt] * 10.0f);
        struct Setup {
            std::string command;
            const char* label;
        };
        std::vector<Setup> setup;
        if (profile_.hasTilt) {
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
            if (cut())
                break;
            ok = Retried(step.command, step.label) && ok;  // the rest are still sent
            Pause(250);
        }
        if (!cut()) {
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
    }
    // Cut short by the controller's stop: no unit failed, and none is ready either.
    // The operator's emergency stop cut the exchanges short: no fault of the unit.
    const bool stopped = Quit() || eStopHeld_;
    ok = ok && !stopped;
    EndInitialize(ok, stopped, [this] {
        if (profile_.hasTilt)
            Log("     Pan Tilt SS250 MkII, Serial #: %04u,%04u Firmware #: %04u, Pan, Tilt Temp C: %d, %d", serial_[kPan],
                serial_[kTilt], firmware_, temperature_[kPan], temperature_[kTilt]);
        else
            Log("     Pan SS350 MkII, Serial #: %04u Firmware #: %04u, Pan Temp C: %d", serial_[kPan], firmware_,
                temperature_[kPan]);
    });
    {
        std::lock_guard guard(historyLock_);
        history_[kPan] = {};
        history_[kTilt] = {};
    }
    stable_[kPan] = false;
    stable_[kTilt] = false;
    abort_ = false;
    initialising_ = false;
    polling_ = true;
    return ok;
}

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
    auto zero = [this] {
        if (Zero(true, true, kZeroCount)) {
            Publish(PT_EVENT_HOME_DONE);
            homed_ = true;
        } else {
            Publish(PT_EVENT_RESET);
            homed_ = false;
        }
    };
    ExecuteRequest(request, {[this] { PowerDown(); }, [this] { HomeSequence(); },
                             [this](float pan, float tilt) { MoveWorker(pan, tilt); }, [this] { StopMotion(); }, zero});
}

void PanTiltSidus250MKII::PowerDown()
{
    ClosePortForPowerDown(Text("Powering down Pan Tilt Unit...", "Powering down Pan Unit..."), 1000);
    angle_[kPan] = 0.0f;
    angle_[kTilt] = 0.0f;
    FinishPowerDown(500);
}
