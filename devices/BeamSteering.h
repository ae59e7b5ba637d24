#pragma once
// Where the scan mirrors point, as the simulated digitizer asks it for every laser shot.
//
// The laser shot and the scanner's external sample clock share one edge: each shot clocks the
// mirror drive one sample on and the mirror feedback one sample in, and leaves along the mirror
// angles of that edge.
namespace devices {

// Optical deflections in degrees, with the scanner's signs.
struct MirrorAngles {
    double azimuthDeg = 0.0;
    double elevationDeg = 0.0;
};

class BeamSteering {
public:
    virtual ~BeamSteering() = default;
    // One edge of the external sample clock; returns the mirror angles the shot leaves along.
    virtual MirrorAngles ClockEdge() = 0;
    // Mirror angles now, without a clock edge.
    virtual MirrorAngles CurrentAngles() const = 0;
};

}  // namespace devices
