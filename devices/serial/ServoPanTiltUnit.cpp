/*
 * Turns command lines into motor moves, stored settings and answers for the servo units.
 * RespondLocked strips the line end, picks the axis from the first character, checks the form and
 * then acts on the two-letter operation; a line that fails a check gets an empty string, which
 * means silence. Two scales meet here: the motor counts degrees from its index mark, while
 * commands and answers add a fixed reading per axis, so ZeroReading is added on the way out and
 * subtracted on the way in. Speed and limits are read when a move starts, so changing them leaves
 * a running move alone.
 */
#include "devices/serial/ServoPanTiltUnit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace devices {
namespace {

constexpr std::size_t kMaxCommandLength = 32;

double ZeroReading(PanTiltAxis axis)
{
    return axis == PanTiltAxis::Pan ? ServoPanTiltUnit::kPanZeroReading : ServoPanTiltUnit::kTiltZeroReading;
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Pan turns from -180 to 180 degrees about its mark, 0 to 360 in the unit's scale; tilt's -35 to
// 35 reads as 128 to 198.
ServoPanTiltUnit::ServoPanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options)
    : PanTiltUnit(model, options, AxisConfig(-kPanZeroReading, 360.0 - kPanZeroReading, false),
                  AxisConfig(-35.0, 35.0, false))
{
}

std::optional<std::string> ServoPanTiltUnit::TakeCommand(std::string& pending)
{
    return TakeTerminatedCommand(pending, "#$", '\n', kMaxCommandLength);
}

double ServoPanTiltUnit::Reading(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return ReadingLocked(axis);
}

long ServoPanTiltUnit::Torque(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    return settings_[static_cast<int>(axis)].torque;
}

double ServoPanTiltUnit::ReadingLocked(PanTiltAxis axis)
{
    return AxisLocked(axis).Physical() + ZeroReading(axis);
}

std::string ServoPanTiltUnit::RespondLocked(const std::string& command)
{
    std::string text = command;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // axis, "AM", two letters, four or six digits, 'W' or 'R'
    if (text.size() != 10 && text.size() != 12)
        return {};
    PanTiltAxis axis;
    if (text[0] == '#')
        axis = PanTiltAxis::Pan;
    else if (text[0] == '$' && HasTilt())
        axis = PanTiltAxis::Tilt;
    else
        return {};
    const char mode = text.back();
    const std::string digits = text.substr(5, text.size() - 6);
    if (text.compare(1, 2, "AM") != 0 || (mode != 'W' && mode != 'R') || !AllDigits(digits))
        return {};  // a malformed line (a negative angle has no form here) is not taken
    const std::string op = text.substr(3, 2);
    // Cannot throw: the length and digit checks above leave four or six decimal digits.
    const long value = std::stol(digits);
    AxisSettings& settings = settings_[static_cast<int>(axis)];
    SimulatedAxis& motor = AxisLocked(axis);
    const std::string echo = text.substr(1) + "\r\n";

    if (op == "RL") {
        char reply[32];
        // The clamp keeps the number within six digits and free of a sign. Tilt at -1.5 degrees
        // reads 161.5 and goes out as "$AMRL161500R".
        const long thousandths = std::lround(std::clamp(ReadingLocked(axis), 0.0, 999.999) * 1000.0);
        std::snprintf(reply, sizeof(reply), "%cAMRL%06ldR\r\n", text[0], thousandths);
        return reply;
    }
    // Handled before the mode check, so a stop works with 'R' as well as 'W'.
    if (op == "ST") {
        motor.Stop();
        return text + "\r\n";
    }
    if (mode != 'W')
        return {};
    if (op == "ML") {
        if (digits.size() != 6)
            return {};
        const double target = std::clamp(static_cast<double>(value) / 1000.0, settings.backLimit, settings.forwardLimit);
        // "#AMML200000W" asks for 200.0 on the unit's scale, which is 20.0 degrees from the pan
        // mark.
        motor.MoveTo(target - ZeroReading(axis), settings.speedDegPerSec);
        return echo;
    }
    // Zero gets no answer and keeps the old speed; a move at speed 0 would never reach its target.
    if (op == "SP" && digits.size() == 4 && value > 0) {
        settings.speedDegPerSec = static_cast<double>(value) / 10.0;  // tenths of a degree per second
        return echo;
    }
    if (op == "AC" && digits.size() == 4) {
        settings.acceleration = value;
        return echo;
    }
    if (op == "LF" && digits.size() == 6) {
        settings.forwardLimit = static_cast<double>(value) / 1000.0;
        return echo;
    }
    if (op == "LB" && digits.size() == 6) {
        settings.backLimit = static_cast<double>(value) / 1000.0;
        return echo;
    }
    if (op == "TQ" && digits.size() == 4) {
        settings.torque = value;
        return echo;
    }
    if (op == "BS" && digits.size() == 4) {
        settings.brake = value;
        return echo;
    }
    return {};
}

void ServoPanTiltUnit::PowerChangedLocked(bool powered)
{
    // The reset happens at power-on, so Torque still returns the old value while the unit is off.
    if (powered)
        settings_ = {};  // settings are volatile; the encoder position is not
}

}  // namespace devices
