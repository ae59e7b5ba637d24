#pragma once
// The static scene of the simulated two-head lidar: the test tank of SimWorld, seen by each head
// from its own mounting. Both heads sit at the tank's sensor position, tilted down so that every
// line of sight of a sweep meets the floor or a wall (the water surface sends nothing back), head
// 1 turned to the left of the tank's axis, head 2 to the right.
#include "devices/SimWorld.h"

namespace devices {

struct HeadMounting {
    double panDeg = 0.0;
    double tiltDeg = 0.0;
};

// Head 1 or 2 (any other number is taken as head 2).
HeadMounting TwoHeadMounting(int head);

// Fills `world` with the test tank and turns it to the head's mounting.
void LoadTwoHeadScene(SimWorld& world, int head);

}  // namespace devices
