/*
 * Picks one of two fixed mountings by head number and turns a world freshly loaded with the test
 * tank to it.
 */
#include "devices/TwoHeadScene.h"

namespace devices {

HeadMounting TwoHeadMounting(int head)
{
    return head == 1 ? HeadMounting{-15.0, -20.0} : HeadMounting{15.0, -20.0};
}

void LoadTwoHeadScene(SimWorld& world, int head)
{
    world.LoadTestTank();
    const HeadMounting mounting = TwoHeadMounting(head);
    world.SetPanTilt(mounting.panDeg, mounting.tiltDeg);
}

}  // namespace devices
