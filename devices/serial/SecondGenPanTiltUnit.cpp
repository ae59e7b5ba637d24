/*
 * Answers fixed-length text commands in which '#' addresses pan and '$' tilt. TakeCommand cuts a
 * frame of ten or twelve characters from the incoming bytes, RespondLocked picks the axis and the
 * form, and RespondShortLocked carries out the ten-character ones on the axis motor. The motor
 * works in angles; a count offset per axis ties these to the counts on the line, which are wrapped
 * to 0 to 9999. A command that is not accepted gets an empty string.
 */
#include "devices/serial/SecondGenPanTiltUnit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace devices {
namespace {

constexpr long kCountModulus = 10000;
// An index search runs until the mark or a hard stop; this only bounds it.
constexpr double kSearchTravelDeg = 720.0;

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool DigitsAt(const std::string& text, std::size_t from, std::size_t count)
{
    if (text.size() < from + count)
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (!IsDigit(text[i]))
            return false;
    return true;
}

// The remainder of a negative number is negative in C++, hence the second step: -1 gives -1, then
// 9999.
long Wrap(long count)
{
    return ((count % kCountModulus) + kCountModulus) % kCountModulus;
}

// Echoes the first five characters and the closing letter around the value: "#AMRL0000R" at count
// 5000 gives "#AMRL5000R". The text must have at least ten characters.
std::string Answer(const std::string& text, long value)
{
    char reply[16];
    std::snprintf(reply, sizeof(reply), "%.5s%04ld%c", text.c_str(), Wrap(value), text[9]);
    return reply;
}

}  // namespace

// The tilt axis is built for a model without tilt as well; RespondLocked keeps commands away from
// it.
SecondGenPanTiltUnit::SecondGenPanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options)
    : PanTiltUnit(model, options, AxisConfig(-175.0, 175.0, false), AxisConfig(-35.0, 35.0, false)),
      loadsIndexCount_(options.loadsIndexCount)
{
}

std::optional<std::string> SecondGenPanTiltUnit::TakeCommand(std::string& pending)
{
    while (true) {
        const std::size_t start = pending.find_first_of("#$");
        if (start == std::string::npos) {
            pending.clear();
            return std::nullopt;
        }
        pending.erase(0, start);
        if (pending.size() < 10)
            return std::nullopt;
        if ((pending[9] == 'W' || pending[9] == 'R') && DigitsAt(pending, 5, 4)) {
            std::string command = pending.substr(0, 10);
            pending.erase(0, 10);
            return command;
        }
        // The older twelve-character form (six digits), as the probe sends it.
        if (DigitsAt(pending, 5, std::min<std::size_t>(pending.size() - 5, 6))) {
            // Ten or eleven characters with only digits so far may still grow into the longer
            // form, so they are kept.
            if (pending.size() < 12)
                return std::nullopt;
            if (pending[11] == 'W' || pending[11] == 'R') {
                std::string command = pending.substr(0, 12);
                pending.erase(0, 12);
                return command;
            }
        }
        // Dropping one character only saves a good frame behind a broken one: "#AM#AMRL0000R"
        // still yields "#AMRL0000R".
        pending.erase(0, 1);  // not a frame: look for the next start
    }
}

long SecondGenPanTiltUnit::Count(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return CountLocked(axis);
}

double SecondGenPanTiltUnit::SpeedDegPerSec(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    return controllers_[static_cast<int>(axis)].speedDegPerSec;
}

long SecondGenPanTiltUnit::RawCountLocked(PanTiltAxis axis)
{
    return std::lround(AxisLocked(axis).Controller() / kDegPerCount) + controllers_[static_cast<int>(axis)].countOffset;
}

long SecondGenPanTiltUnit::CountLocked(PanTiltAxis axis)
{
    return Wrap(RawCountLocked(axis));
}

// Moves the offset, not the shaft. With the motor at 300 counts, setting 5000 makes the offset
// 4700, and 100 counts further on the axis reads 5100.
void SecondGenPanTiltUnit::SetCountLocked(PanTiltAxis axis, long count)
{
    controllers_[static_cast<int>(axis)].countOffset = count - std::lround(AxisLocked(axis).Controller() / kDegPerCount);
}

std::string SecondGenPanTiltUnit::RespondLocked(const std::string& text)
{
    PanTiltAxis axis;
    if (text[0] == '#')
        axis = PanTiltAxis::Pan;
    else if (text[0] == '$' && HasTilt())
        axis = PanTiltAxis::Tilt;
    else
        return {};
    if (text.size() == 12) {
        // Only the position read exists in the older form; it is answered in kind.
        if (text.compare(1, 4, "AMRL") != 0 || text[11] != 'R')
            return {};
        char reply[24];
        // Unlike the short replies, this one has six digits and ends in CR LF.
        std::snprintf(reply, sizeof(reply), "%.5s%06ldR\r\n", text.c_str(), CountLocked(axis));
        return reply;
    }
    if (text.size() != 10)
        return {};
    return RespondShortLocked(axis, text);
}

std::string SecondGenPanTiltUnit::RespondShortLocked(PanTiltAxis axis, const std::string& text)
{
    const std::string group = text.substr(1, 2);
    const std::string op = text.substr(3, 2);
    // Relies on the digits TakeCommand has checked; std::stol throws when no number stands there.
    const long value = std::stol(text.substr(5, 4));
    const bool write = text[9] == 'W';
    AxisController& controller = controllers_[static_cast<int>(axis)];
    SimulatedAxis& motor = AxisLocked(axis);

    if (group == "AD" && !write) {
        if (op == "SN")
            return Answer(text, axis == PanTiltAxis::Pan ? kPanSerial : kTiltSerial);
        if (op == "FW")
            return Answer(text, kFirmware);
        return {};
    }
    if (group == "AT" && op == "MP" && !write)
        return Answer(text, axis == PanTiltAxis::Pan ? kPanTemperature : kTiltTemperature);
    if (group != "AM")
        return {};

    if (!write) {
        if (op == "RL")
            return Answer(text, CountLocked(axis));
        // Sent as 0010 or 0000. An axis that is passing over the mark while moving reads 0000.
        if (op == "HF")  // index read: the third digit tells whether the mark is under the sensor
            return Answer(text, motor.OnIndex() && !motor.IsMoving() ? 10 : 0);
        return {};
    }
    if (op == "MF") {
        motor.Stop();
    } else if (op == "SP") {
        if (value <= 0)
            return {};
        // 250 means 2.5 degrees per second. The motor gets the speed with the next ML, not here.
        controller.speedDegPerSec = static_cast<double>(value) / 100.0;  // hundredths of a degree per second
    } else if (op == "AC") {
        controller.acceleration = value;
    } else if (op == "TQ") {
        controller.torque = value;
    } else if (op == "BS") {
        controller.brake = value;
    } else if (op == "DB") {
        controller.deadBand = value;
    } else if (op == "ML") {
        // The four digits cannot tell which turn of the modulus is meant: take the nearest.
        long raw = value - controller.countOffset;
        const long here = std::lround(motor.Controller() / kDegPerCount);
        // Say the offset is 4700 and the motor stands at 5200, which reads as 9900. ML0100 gives
        // raw -4600, 9800 behind; adding 10000 makes it 5400, so the axis goes 200 counts forward
        // through the wrap.
        while (raw - here > kCountModulus / 2)
            raw -= kCountModulus;
        while (here - raw > kCountModulus / 2)
            raw += kCountModulus;
        motor.MoveTo(static_cast<double>(raw) * kDegPerCount, controller.speedDegPerSec);
    } else if (op == "ZO") {
        // Motion ends first, since a target under way was worked out with the old offset.
        motor.Stop();
        SetCountLocked(axis, value);
    } else if (op == "HB" || op == "HF") {
        if (value <= 0)
            return {};
        // The value is the search speed in hundredths of a degree per second; the speed set by SP
        // is neither used nor changed.
        motor.SearchIndex(op == "HB" ? -1 : 1, static_cast<double>(value) / 100.0, kSearchTravelDeg);
        // A search that ends at once on the mark is reported here, without waiting for
        // AdvanceLocked.
        if (!motor.IsMoving() && motor.OnIndex())
            IndexFoundLocked(axis);
    } else {
        return {};
    }
    // The value has four digits at most, so the reply to a write equals the command. It is given
    // at once, while a motion it started goes on over later calls.
    return Answer(text, value);
}

void SecondGenPanTiltUnit::PowerChangedLocked(bool powered)
{
    if (!powered)
        return;
    for (PanTiltAxis axis : {PanTiltAxis::Pan, PanTiltAxis::Tilt}) {
        // The reset must come first, as it also clears the offset that SetCountLocked then works
        // out. After power-up the axis thus reads kIndexCount wherever its shaft stands.
        controllers_[static_cast<int>(axis)] = AxisController{};
        SetCountLocked(axis, kIndexCount);
    }
}

// Runs with the lock held, and before the command that brought the axes up to date is answered, so
// a count read in that command already shows the loaded value.
void SecondGenPanTiltUnit::IndexFoundLocked(PanTiltAxis axis)
{
    if (loadsIndexCount_)
        SetCountLocked(axis, kIndexCount);
}

}  // namespace devices
