#include "devices/serial/StepControllerUnit.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace devices {
namespace {

constexpr double kDegPerCount = 360.0 / StepControllerUnit::kCountsPerTurn;
// A command line longer than this without its carriage return is noise.
constexpr std::size_t kMaxCommandLength = 32;

long ToCounts(double degrees)
{
    return std::lround(degrees / kDegPerCount);
}

// The whole of `text` as a signed decimal number (leading blanks allowed, as "%4d" pads).
bool ParseNumber(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

}  // namespace

StepControllerUnit::StepControllerUnit(PanTiltModel model, const PanTiltUnitOptions& options)
    : PanTiltUnit(model, options, AxisConfig(-175.0, 175.0, true), AxisConfig(-35.0, 35.0, true))
{
}

std::optional<std::string> StepControllerUnit::TakeCommand(std::string& pending)
{
    return TakeTerminatedCommand(pending, "/", '\r', kMaxCommandLength);
}

long StepControllerUnit::Count(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return CountLocked(axis);
}

double StepControllerUnit::SpeedDegPerSec(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    return SpeedLocked(axis);
}

long StepControllerUnit::CountLocked(PanTiltAxis axis)
{
    return ToCounts(AxisLocked(axis).Controller()) + controllers_[static_cast<int>(axis)].countOffset;
}

void StepControllerUnit::SetCountLocked(PanTiltAxis axis, long count)
{
    controllers_[static_cast<int>(axis)].countOffset = count - ToCounts(AxisLocked(axis).Controller());
}

double StepControllerUnit::SpeedLocked(PanTiltAxis axis) const
{
    return static_cast<double>(controllers_[static_cast<int>(axis)].velocity) / 1000.0 * kDegPerCount;
}

std::string StepControllerUnit::AnswerLocked(PanTiltAxis axis, char status, const std::string& data)
{
    if (status == '`' && AxisLocked(axis).IsMoving())
        status = '@';
    std::string reply;
    reply.push_back('\xFF');
    reply += "/0";
    reply.push_back(status);
    reply += data;
    reply += "\r\n";
    return reply;
}

std::string StepControllerUnit::RespondLocked(const std::string& command)
{
    // "/", address, body, "\r"
    if (command.size() < 4)
        return {};
    const char address = command[1];
    PanTiltAxis axis;
    if (address == '1')
        axis = PanTiltAxis::Pan;
    else if (address == '2' && HasTilt())
        axis = PanTiltAxis::Tilt;
    else
        return {};  // no controller at that address: the line stays quiet
    const std::string body = command.substr(2, command.size() - 3);
    AxisController& controller = controllers_[static_cast<int>(axis)];
    SimulatedAxis& motor = AxisLocked(axis);

    if (body == "?")
        return AnswerLocked(axis, '`', std::to_string(CountLocked(axis)));
    if (body == "T") {
        motor.Stop();
        return AnswerLocked(axis, '`');
    }
    if (body.size() < 3 || body.back() != 'R')
        return AnswerLocked(axis, 'b');
    long value = 0;
    if (!ParseNumber(body.substr(1, body.size() - 2), value))
        return AnswerLocked(axis, 'b');

    switch (body[0]) {
    case 'A':  // absolute move to a count
        motor.MoveTo(static_cast<double>(value - controller.countOffset) * kDegPerCount, SpeedLocked(axis));
        return AnswerLocked(axis, '`');
    case 'Z':  // home: run toward the index (CCW / down) for at most `value` steps
        if (value <= 0)
            return AnswerLocked(axis, 'b');
        motor.SearchIndex(-1, SpeedLocked(axis), static_cast<double>(value) * kDegPerCount);
        if (!motor.IsMoving() && motor.OnIndex()) {
            IndexFoundLocked(axis);
            return AnswerLocked(axis, '@');  // accepted; the search is over at once
        }
        return AnswerLocked(axis, '`');
    case 'z':  // declare the present position
        motor.Stop();
        SetCountLocked(axis, value);
        return AnswerLocked(axis, '`');
    case 'V':
        if (value <= 0)
            return AnswerLocked(axis, 'b');
        controller.velocity = value;
        return AnswerLocked(axis, '`');
    case 'm':
        controller.moveCurrent = value;
        return AnswerLocked(axis, '`');
    case 'h':
        controller.holdCurrent = value;
        return AnswerLocked(axis, '`');
    default:
        return AnswerLocked(axis, 'b');
    }
}

void StepControllerUnit::PowerChangedLocked(bool powered)
{
    if (!powered)
        return;
    // A controller that comes up counts from 0 at the shaft's present place, at its default
    // speed.
    for (PanTiltAxis axis : {PanTiltAxis::Pan, PanTiltAxis::Tilt}) {
        controllers_[static_cast<int>(axis)] = AxisController{};
        SetCountLocked(axis, 0);
    }
}

void StepControllerUnit::IndexFoundLocked(PanTiltAxis axis)
{
    // The controller's home makes the index position count 0.
    SetCountLocked(axis, 0);
}

}  // namespace devices
