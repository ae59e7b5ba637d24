#pragma once
// One motor axis of a simulated pan-tilt unit: a physical position between two hard stops,
// an index mark at physical 0, and the position the unit's controller believes it holds.
// On an open-loop (stepper) drive the two part when the motor is held at a hard stop: the
// controller keeps counting steps the shaft never makes. A closed-loop (servo) drive stops
// at the hard stop and reports where it really is.
namespace devices {

class SimulatedAxis {
public:
    struct Config {
        double lowStopDeg = -175.0;   // hard stops, degrees from the index mark
        double highStopDeg = 175.0;
        double indexHalfWidthDeg = 0.2;  // the index sensor sees the mark this far either side
        bool openLoop = false;
    };

    SimulatedAxis() = default;
    SimulatedAxis(const Config& config, double startDeg);

    double Physical() const { return physical_; }
    double Controller() const { return controller_; }
    bool IsMoving() const { return moving_; }
    bool IsSearching() const { return searching_; }
    bool OnIndex() const;
    bool AtStop() const;
    bool Jammed() const { return jammed_; }

    // Drives toward a position in the controller's frame at `speedDegPerSec`.
    void MoveTo(double controllerTargetDeg, double speedDegPerSec);
    // Drives in `direction` (+1 or -1) until the index mark is under the sensor, for at most
    // `maxTravelDeg` of controller travel.
    void SearchIndex(int direction, double speedDegPerSec, double maxTravelDeg);
    void Stop();
    // Puts the shaft somewhere by hand (the unit is still); the controller's idea follows.
    void Place(double physicalDeg);
    // A jammed motor makes no motion at all: the shaft stays and so does the step count.
    void SetJammed(bool jammed) { jammed_ = jammed; }

    // Advances `seconds` of simulated time. True when an index search ended on the mark.
    bool Advance(double seconds);

private:
    Config config_{};
    double physical_ = 0.0;
    double controller_ = 0.0;
    double target_ = 0.0;
    double speed_ = 0.0;
    bool moving_ = false;
    bool searching_ = false;
    bool jammed_ = false;
};

}  // namespace devices
