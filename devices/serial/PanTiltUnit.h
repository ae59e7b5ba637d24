#pragma once
// What every simulated Sidus pan-tilt unit shares: its model, one or two motor axes that move
// at a finite speed in simulated time, the hooks a test uses to place or jam an axis, and the
// serialisation of everything behind one lock (the device thread answers commands while a
// test looks at the axes).
#include "devices/InheritingMutex.h"
#include "devices/serial/SerialDeviceModel.h"
#include "devices/serial/SimulatedAxis.h"
#include "platform/Clock.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace devices {

enum class PanTiltModel { SS250, SS260, SS350, SS360, SS250MKII, SS350MKII };
enum class PanTiltAxis { Pan = 0, Tilt = 1 };

struct PanTiltModelInfo {
    PanTiltModel model;
    std::string_view name;   // "SS250", ..., "SS350MKII"
    int probeResult;         // the model number the controller's probe gives this unit
    bool hasTilt;
};

const PanTiltModelInfo& DescribePanTiltModel(PanTiltModel model);
// Accepts the names above in any letter case, "MKII" also written "MkII" or " MKII".
std::optional<PanTiltModel> PanTiltModelFromName(std::string_view name);

struct PanTiltUnitOptions {
    // Simulated seconds per real second; tests speed the slow axes (1.4 deg/s) up with it.
    double timeScale = 1.0;
    // Where the shafts stand at start, degrees from their index marks.
    double panStartDeg = 0.0;
    double tiltStartDeg = 0.0;
    // Second-generation units only: whether the unit loads its index count (5000) when an index
    // search ends on the mark. Units of either kind are in the field; without it the count goes
    // on from the zero the home began with.
    bool loadsIndexCount = true;
};

class PanTiltUnit : public SerialDeviceModel {
public:
    PanTiltModel Model() const { return info_.model; }
    const PanTiltModelInfo& Info() const { return info_; }
    bool HasTilt() const { return info_.hasTilt; }

    // The shaft's angle from its index mark, as a protractor on the unit would read it.
    double PhysicalAngle(PanTiltAxis axis);
    bool IsMoving(PanTiltAxis axis);
    bool OnIndex(PanTiltAxis axis);
    bool IsUnitPowered();
    // Places a shaft by hand; any motion of that axis ends.
    void Place(PanTiltAxis axis, double physicalDeg);
    // A jammed axis does not move and its controller's count stays (a stalled motor).
    void SetJammed(PanTiltAxis axis, bool jammed);
    void SetTimeScale(double scale);

    std::string Respond(const std::string& command) final;
    void PowerChanged(bool powered) final;

protected:
    PanTiltUnit(PanTiltModel model, const PanTiltUnitOptions& options, const SimulatedAxis::Config& pan,
                const SimulatedAxis::Config& tilt);

    // Called with the lock held and the axes brought up to the present time.
    virtual std::string RespondLocked(const std::string& command) = 0;
    virtual void PowerChangedLocked(bool powered) {}
    // An index search of `axis` has just ended on the mark.
    virtual void IndexFoundLocked(PanTiltAxis axis) {}

    // An axis between hard stops (degrees from its index mark); the index sensor's width is the
    // usual one.
    static SimulatedAxis::Config AxisConfig(double lowStopDeg, double highStopDeg, bool openLoop);
    // Cuts the next command out of `pending`: it begins at one of `starts` and ends with
    // `terminator` (included). Noise before a start is dropped, and so is a start that has gone
    // `maxLength` characters without its end. Nothing while a command is still incomplete.
    static std::optional<std::string> TakeTerminatedCommand(std::string& pending, const char* starts, char terminator,
                                                            std::size_t maxLength);

    SimulatedAxis& AxisLocked(PanTiltAxis axis) { return axes_[static_cast<int>(axis)]; }
    bool PoweredLocked() const { return powered_; }
    // Brings both axes to the present simulated time.
    void AdvanceLocked();

    InheritingMutex mutex_;

private:
    const PanTiltModelInfo& info_;
    std::array<SimulatedAxis, 2> axes_;
    double timeScale_ = 1.0;
    platform::SteadyTime lastUpdate_{};
    bool powered_ = false;
};

}  // namespace devices
