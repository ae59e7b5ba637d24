/*
 * Keeps two simulated axes in step with the clock without a thread of its own. A call that depends
 * on the axes takes the lock, moves them over the time since the last such call, and only then
 * reads or changes them. Respond and PowerChanged do the same before they hand over to the derived
 * class, so its hooks find the axes up to date and must not take a separate path around the lock.
 */
#include "devices/serial/PanTiltUnit.h"

#include <algorithm>
#include <cctype>

namespace devices {
namespace {

constexpr PanTiltModelInfo kModels[] = {
    {PanTiltModel::SS250, "SS250", 0, true},
    {PanTiltModel::SS260, "SS260", 1, true},
    {PanTiltModel::SS350, "SS350", 2, false},
    {PanTiltModel::SS360, "SS360", 3, false},
    {PanTiltModel::SS250MKII, "SS250MKII", 4, true},
    {PanTiltModel::SS350MKII, "SS350MKII", 5, false},
};

}  // namespace

const PanTiltModelInfo& DescribePanTiltModel(PanTiltModel model)
{
    for (const auto& info : kModels)
        if (info.model == model)
            return info;
    // A value without a row gets the SS250 entry, so the reference is valid in any case. The table
    // is static, which lets a unit keep the reference for life.
    return kModels[0];
}

std::optional<PanTiltModel> PanTiltModelFromName(std::string_view name)
{
    // "ss-250 MkII" becomes "SS250MKII". The casts matter because isspace and toupper are
    // undefined for negative char values.
    std::string key;
    for (char c : name)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (const auto& info : kModels)
        if (key == info.name)
            return info.model;
    return std::nullopt;
}

PanTiltUnit::PanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options, const SimulatedAxis::Config& pan,
                         const SimulatedAxis::Config& tilt)
    : info_(DescribePanTiltModel(model)),
      axes_{SimulatedAxis(pan, options.panStartDeg), SimulatedAxis(tilt, options.tiltStartDeg)},
      timeScale_(std::max(0.0, options.timeScale)),
      lastUpdate_(platform::Now())
{
}

void PanTiltUnit::AdvanceLocked()
{
    const platform::SteadyTime now = platform::Now();
    const double seconds = std::chrono::duration<double>(now - lastUpdate_).count() * timeScale_;
    // Stamped even when the scale is 0; otherwise the paused time would pile up and be released as
    // one jump once the scale rises. At scale 10, 2 real seconds advance the axes by 20.
    lastUpdate_ = now;
    if (seconds <= 0.0)
        return;
    for (int i = 0; i < 2; ++i)
        if (axes_[i].Advance(seconds))
            IndexFoundLocked(static_cast<PanTiltAxis>(i));
}

double PanTiltUnit::PhysicalAngle(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return AxisLocked(axis).Physical();
}

bool PanTiltUnit::IsMoving(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return AxisLocked(axis).IsMoving();
}

bool PanTiltUnit::OnIndex(PanTiltAxis axis)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return AxisLocked(axis).OnIndex();
}

bool PanTiltUnit::IsUnitPowered()
{
    std::lock_guard lock(mutex_);
    return powered_;
}

void PanTiltUnit::Place(PanTiltAxis axis, double physicalDeg)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    AxisLocked(axis).Place(physicalDeg);
}

void PanTiltUnit::SetJammed(PanTiltAxis axis, bool jammed)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    AxisLocked(axis).SetJammed(jammed);
}

void PanTiltUnit::SetTimeScale(double scale)
{
    std::lock_guard lock(mutex_);
    // The time already gone is charged at the old scale; without this the new one would apply
    // backwards to it.
    AdvanceLocked();
    timeScale_ = std::max(0.0, scale);
}

std::string PanTiltUnit::Respond(const std::string& command)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    return RespondLocked(command);
}

void PanTiltUnit::PowerChanged(bool powered)
{
    std::lock_guard lock(mutex_);
    AdvanceLocked();
    if (!powered) {
        // Without supply the motors stop where they are.
        for (auto& axis : axes_)
            axis.Stop();
    }
    // Set before the hook runs, so PoweredLocked() there gives the new state.
    powered_ = powered;
    PowerChangedLocked(powered);
}

SimulatedAxis::Config PanTiltUnit::AxisConfig(double lowStopDeg, double highStopDeg, bool openLoop)
{
    SimulatedAxis::Config config;
    config.lowStopDeg = lowStopDeg;
    config.highStopDeg = highStopDeg;
    config.openLoop = openLoop;
    return config;
}

// With start '<' and terminator '>', "xx<AB>c" yields "<AB>" and leaves "c" for the next call.
std::optional<std::string> PanTiltUnit::TakeTerminatedCommand(std::string& pending, const char* starts, char terminator,
                                                              std::size_t maxLength)
{
    while (true) {
        const std::size_t start = pending.find_first_of(starts);
        if (start == std::string::npos) {
            pending.clear();  // nothing here can begin a command
            return std::nullopt;
        }
        pending.erase(0, start);
        const std::size_t end = pending.find(terminator);
        if (end == std::string::npos) {
            // Exactly maxLength characters still wait for their end. The limit counts only while
            // no terminator is there; a finished command is returned whatever its length.
            if (pending.size() > maxLength)
                pending.erase(0, 1);  // a start without an end: look for the next one
            else
                return std::nullopt;
            continue;
        }
        std::string command = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return command;
    }
}

}  // namespace devices
