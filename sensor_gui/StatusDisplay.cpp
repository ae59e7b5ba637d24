/*
 * Builds one StatusView for a window to draw. Show takes each arriving block: it marks the link
 * current, refreshes the plain fields, lets ShowPanTilt handle the pan-tilt bits and, about every
 * 5 s, lets EvaluateLimits redo the alarm labels. Tick and LinkDown lead to Blank when no current
 * status stands behind the view. The flag blanked_ joins the two paths, since the first Show after
 * a blank rewrites the readouts at once. There is no locking, so calls must come from one thread.
 */
#include "sensor_gui/StatusDisplay.h"

#include "utils/NumberText.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

// Cut to 255 characters, and empty when snprintf fails. Each value must match its conversion, such
// as double for %.2f and int for %d.
std::string Format(const char* format, auto... values)
{
    char text[256];
    const int n = std::snprintf(text, sizeof text, format, values...);
    return n < 0 ? std::string() : std::string(text);
}

// Temperatures are shown as whole degrees: + 0.5 and the fraction dropped toward zero.
int Whole(float celsius) { return static_cast<int>(celsius + 0.5f); }

double Seconds(platform::SteadyTime since) { return std::chrono::duration<double>(platform::Now() - since).count(); }

// FaultNames pairs entry i with fault byte i, so a nonzero byte 3 gives OPTICS ELECTRONICS LEAK.
// Reordering the names would report the wrong fault.
constexpr const char* kFaultNames[9] = {
    "LASER HIGH TEMPERATURE",        "PROCESSOR HIGH TEMPERATURE", "OPTICS ELECTRONICS HIGH TEMPERATURE",
    "OPTICS ELECTRONICS LEAK",       "OPTICS ELECTRONICS HUMIDITY", "POWER BOARD HIGH TEMPERATURE1",
    "POWER BOARD HIGH TEMPERATURE2", "POWER BOARD LEAK",            "POWER BOARD HUMIDITY",
};

}  // namespace

StatusDisplay::StatusDisplay(bool ctdFromVehicle)
    : ctdFromVehicle_(ctdFromVehicle), refreshStart_(platform::Now()), logStart_(platform::Now())
{
    using namespace statuscolor;
    view_.panTiltLed = {true, kGrey};
    view_.pitchRollLed = {true, kGrey};
    view_.commLed = {true, kGrey};
}

bool StatusDisplay::Tick()
{
    // Without any stored time the view counts as stale. The limit is 2 * 150 + 700 = 1000 ms, and
    // an age of exactly 1000 ms still passes.
    const bool current = lastStatusAt_ && platform::Now() - *lastStatusAt_ <= kStaleAfter;
    if (current)
        return false;
    // Taken before Blank, which sets both values tested here. A new display is already blanked but
    // has a grey light, so turning it red counts as a change, while further stale Ticks report
    // none.
    const bool changed = !blanked_ || view_.commLed.color != statuscolor::kRed;
    Blank();
    return changed;
}

void StatusDisplay::LinkDown()
{
    lastStatusAt_.reset();
    Blank();
}

void StatusDisplay::Blank()
{
    using namespace statuscolor;
    view_.commLed = {true, kRed};
    view_.statusCurrent = false;
    view_.laser = LaserPicture::Unknown;
    view_.laserHoldState = 0;
    if (blanked_)
        return;
    blanked_ = true;
    // A default StatusView supplies the "--" texts. lastFault_, lastPitch_ and lastRoll_ keep
    // their old values, which is why the next Show has to know that a blank took place.
    const StatusView fresh;
    for (auto [label, blank] : {std::pair{&view_.laserTemp, &fresh.laserTemp}, {&view_.procTemp, &fresh.procTemp},
                                {&view_.powerBoard, &fresh.powerBoard}, {&view_.optics, &fresh.optics},
                                {&view_.voltage, &fresh.voltage}, {&view_.faults, &fresh.faults},
                                {&view_.pitch, &fresh.pitch}, {&view_.roll, &fresh.roll}})
        *label = *blank;
    view_.panReadout.clear();
    view_.tiltReadout.clear();
    view_.pitchRollLed = {true, kGrey};
    view_.panTiltLed = {true, kGrey};
}

void StatusDisplay::HoldLaserPicture(uint8_t state)
{
    // A nonzero state does not change the picture here; the next Show does, with the 6 s counted
    // from this call.
    view_.laserHoldState = state;
    laserHoldStart_ = platform::Now();
    // Ending a hold (the scan start was never sent) shows what the status last told, or
    // unknown without a current status.
    if (state == 0 && view_.laser == LaserPicture::ScanStart)
        view_.laser = view_.statusCurrent ? statusLaser_ : LaserPicture::Unknown;
}

StatusActions StatusDisplay::Show(const StatusBlock& status)
{
    StatusActions actions;
    lastStatusAt_ = platform::Now();
    view_.commLed = {true, statuscolor::kGreen};
    view_.statusCurrent = true;
    // Read before the flag is cleared, because later steps need to know that the readouts hold
    // "--". It is also true for the very first status.
    const bool wasBlanked = blanked_;
    blanked_ = false;
    // ShowPanTilt then compares the first block with itself, so bits that were already set produce
    // no transition text.
    if (firstStatus_) {
        previousBits_ = status.PanTiltStatus;
        firstStatus_ = false;
    }
    // This must come before ShowPanTilt, which overwrites both readouts with spaces on a power
    // change or when initialising begins.
    const bool powered = status.PanTiltStatus & pantiltbits::kPowered;
    if (powered && !(status.PanTiltStatus & pantiltbits::kInitialising)) {
        view_.panReadout = Format("%.2f", double(status.Pan));
        view_.tiltReadout = Format("%.2f", double(status.Tilt));
    }

    if (view_.laserHoldState > 0 && Seconds(laserHoldStart_) < 6.0) {
        view_.laser = LaserPicture::ScanStart;
    } else {
        view_.laserHoldState = 0;
    }
    // Worked out during a hold too, so that HoldLaserPicture(0) can restore it. With the laser on,
    // gain code 4 gives Warning and 5 gives Danger.
    statusLaser_ = !status.LaserOn ? LaserPicture::Off : status.GainCode > 4 ? LaserPicture::Danger : LaserPicture::Warning;
    if (view_.laserHoldState == 0)
        view_.laser = statusLaser_;

    view_.scanRunning = status.ScanState != 0;
    view_.showClickToStop = status.ScanState != 0;
    view_.scanProgress = status.ScanProgress;

    ShowPanTilt(status, actions);

    if (status.OpticsState == 30)
        view_.pitchRollLed = {false, statuscolor::kRed};
    else
        view_.pitchRollLed = {true, statuscolor::kGreen};

    // After a blank the readouts come back at once, not at the next 5 s evaluation.
    if (wasBlanked || Seconds(refreshStart_) > 5.0) {
        refreshStart_ = platform::Now();
        EvaluateLimits(status, wasBlanked);
    }

    // The comparison is with the last value shown, so slow drift adds up: from 1.000, readings of
    // 1.004 and 1.008 change nothing and 1.012 does. After a blank the text is rewritten
    // regardless, or a steady pitch would stay at "--".
    if (wasBlanked || std::fabs(status.Pitch - lastPitch_) > 0.00999f) {
        view_.pitch = {Format("Pitch: %.2f", double(status.Pitch)), statuscolor::kNormal, false};
        lastPitch_ = status.Pitch;
    }
    if (wasBlanked || std::fabs(status.Roll - lastRoll_) > 0.00999f) {
        view_.roll = {Format("Roll: %.2f", double(status.Roll)), statuscolor::kNormal, false};
        lastRoll_ = status.Roll;
    }

    if (ctdFromVehicle_)
        view_.ctd = std::array<float, 3>{status.CtdTemperature, status.CtdSalinity, status.CtdPressure};

    // The flag is not set again, so a lost and restored link causes no second request.
    if (status.Initialised && timeSyncPending_) {
        timeSyncPending_ = false;
        actions.requestTimeSync = true;
    }
    if (Seconds(logStart_) > 20.0) {
        logStart_ = platform::Now();
        // For the day log file: its numbers never follow the user's locale.
        auto f = [](float value, int decimals) { return numtext::Fixed(double(value), decimals); };
        actions.logLine = "status: digT " + f(status.DigitizerTemp, 1) + ", OCBT " + f(status.OpticsTemp, 1) +
                          ", PBT " + f(status.PowerBoardTemp, 1) + ", Hum " + f(status.OpticsHumidity, 1) + ", Pan " +
                          f(status.Pan, 3) + ", Tlt " + f(status.Tilt, 3) + ", Pch " + f(status.Pitch, 2) + ", Rll " +
                          f(status.Roll, 2);
    }
    return actions;
}

// The controls and the LED follow the current bits. The state text, apart from MOVE COMPLETE,
// follows changes against previousBits_ and stays until another event replaces it.
void StatusDisplay::ShowPanTilt(const StatusBlock& status, StatusActions& actions)
{
    using namespace pantiltbits;
    using namespace statuscolor;
    const uint8_t bits = status.PanTiltStatus;
    const bool powered = bits & kPowered;
    if (powered) {
        const bool panOnly = status.PanTiltModel == PANTILT_MODEL_PAN_ONLY || status.PanTiltModel == PANTILT_MODEL_SS360;
        view_.panEntryEnabled = true;
        view_.tiltEntryEnabled = !panOnly;
        view_.tiltReadoutVisible = !panOnly;
        view_.moveEnabled = true;
        view_.moveColor = kGreen;
        view_.moveTextColor = kBlack;
    } else {
        view_.panEntryEnabled = false;
        view_.tiltEntryEnabled = false;
        view_.moveEnabled = false;
        view_.moveOn = false;
        view_.moveColor = kGrey;
        view_.moveTextColor = kWhite;
    }

    // Bits set now that were clear before: from 0x05 to 0x25 this is 0x20, which shows MOVING. The
    // power test uses XOR instead because it must also catch the bit being cleared.
    const uint8_t newlySet = static_cast<uint8_t>(bits & ~previousBits_);
    const std::string blank(18, ' ');
    if ((bits ^ previousBits_) & kPowered) {
        view_.panReadout = view_.tiltReadout = blank;
        view_.panTiltStateText = powered ? "POWER ON" : "POWER OFF";
    }
    // From here on a later match overwrites an earlier one: if one status newly sets kMoving and
    // kError, ERROR remains.
    if (newlySet & kInitialising) {
        view_.panReadout = view_.tiltReadout = blank;
        view_.panTiltStateText = "INITIALIZING";
    }
    if (newlySet & kInitComplete)
        view_.panTiltStateText = "INIT COMPLETE";
    if (newlySet & kMoving)
        view_.panTiltStateText = "MOVING";
    if (powered) {
        // StartMoveCounter sets 1 and each powered status adds one, so the count reaches 11 at the
        // tenth; until then a set kMoveComplete is ignored. Zero means that no move is awaited, so
        // clearing it gives one beep per started move.
        if (moveCounter_ > 0)
            ++moveCounter_;
        if ((bits & kMoveComplete) && moveCounter_ > 10) {
            moveCounter_ = 0;
            view_.moveOn = false;
            actions.warningBeep = true;
            view_.panTiltStateText = "MOVE COMPLETE";
        }
    }
    if (newlySet & kError)
        view_.panTiltStateText = "ERROR";
    previousBits_ = bits;

    // 0x15 (powered, initialised, homed) gives green, while 0x11 and 0x95 give yellow.
    if (!powered)
        view_.panTiltLed = {true, kGrey};
    else if (!(bits & (kError | kInitialising)) && (bits & kInitComplete) && (bits & kHomed))
        view_.panTiltLed = {true, kGreen};
    else
        view_.panTiltLed = {true, kLightYellow};
}

void StatusDisplay::EvaluateLimits(const StatusBlock& s, bool afterBlank)
{
    using namespace statuscolor;
    std::string faults = "FAULTS:";
    bool fault = false;

    view_.laserTemp.text = Format("Lsr: %d C", Whole(s.LaserHeatSinkTemp));
    // The limits test the unrounded value, so 50.4 reads "50 C" yet already warns. Exactly 50 is
    // normal and exactly 55 is still a warning.
    if (s.LaserHeatSinkTemp > 55.0f) {
        view_.laserTemp.color = kAlarm, view_.laserTemp.blink = true;
        faults += " Laser Temp", fault = true;
    } else if (s.LaserHeatSinkTemp > 50.0f) {
        view_.laserTemp.color = kWarning, view_.laserTemp.blink = true;
    } else {
        view_.laserTemp.color = kNormal, view_.laserTemp.blink = false;
    }

    view_.procTemp.text = Format("Proc: %d C", Whole(s.DigitizerTemp));
    if (s.DigitizerTemp > 45.0f) {
        view_.procTemp.color = kAlarm, view_.procTemp.blink = true;
        faults += " Elec Temp", fault = true;
    } else {
        view_.procTemp.color = kNormal, view_.procTemp.blink = false;
    }

    view_.powerBoard.text = Format("PB: %d C,   %d C,   %.0f %%", Whole(s.PowerBoardTemp), Whole(s.PowerBoardTemp2),
                                   double(s.PowerBoardHumidity));
    if (s.PowerBoardTemp > 55.0f || s.PowerBoardTemp2 > 55.0f || s.PowerBoardHumidity > 50.0f)
        faults += " PB", fault = true;
    const bool pbWarning = s.PowerBoardTemp > 50.0f || s.PowerBoardTemp2 > 50.0f || s.PowerBoardHumidity > 55.0f;
    view_.powerBoard.color = pbWarning ? kWarning : kNormal;
    view_.powerBoard.blink = pbWarning;

    view_.optics.text = Format("OCB: %d C,   %.0f %%", Whole(s.OpticsTemp), double(s.OpticsHumidity));
    if (s.OpticsTemp > 55.0f || s.OpticsHumidity > 50.0f)
        faults += " OCB", fault = true;
    const bool ocbWarning = s.OpticsTemp > 50.0f || s.OpticsHumidity > 55.0f;
    view_.optics.color = ocbWarning ? kWarning : kNormal;
    view_.optics.blink = ocbWarning;

    const bool voltageOk = s.Supply3V3 >= 3.2f && s.Supply3V3 <= 3.4f && s.Supply5V >= 4.9f && s.Supply5V <= 5.2f;
    if (voltageOk) {
        view_.voltage = {"Voltage: OK", kNormal, false};
    } else {
        view_.voltage = {"Voltage: FAULT", kAlarm, true};
        faults += " Voltage", fault = true;
    }

    // lastFault_ outlives Blank and may already equal fault, so without afterBlank the label could
    // stay at "Faults: --".
    if (afterBlank || lastFault_ != fault) {
        lastFault_ = fault;
        view_.faults = fault ? LabelView{faults, kAlarm, true} : LabelView{"FAULTS: None", kNormal, false};
    } else if (fault) {
        view_.faults.text = faults;  // a persistent fault keeps its list current
    }
}

std::string StatusDisplay::FaultText(const std::array<uint8_t, 9>& faults)
{
    std::string text = "FAULT: ";
    for (const std::string& name : FaultNames(faults))
        text += name + "\n";
    return text;
}

std::vector<std::string> StatusDisplay::FaultNames(const std::array<uint8_t, 9>& faults)
{
    std::vector<std::string> names;
    // Any nonzero byte counts as present. The array's nine entries match kFaultNames, which keeps
    // the index in range.
    for (size_t i = 0; i < faults.size(); ++i)
        if (faults[i])
            names.emplace_back(kFaultNames[i]);
    return names;
}

std::string StatusDisplay::EmergencyMessage(const std::array<uint8_t, 9>& faults)
{
    // With all nine faults the text passes the 255 characters Format can return, so it is joined
    // as std::string.
    return "SENSOR EMERGENCY SHUT DOWN\n\r\n\r         Sensor is in fault!\n\r\n\r" + FaultText(faults) +
           "\r\n  Sensor will shut down in 30 seconds\r\n\r\nCorrect the Fault Condition and\nPower Cycle the Sensor to reset.";
}
