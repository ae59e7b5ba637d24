/*
 * Runs the SS260 driver for a pan-only unit by passing it an altered profile.
 */
#include "sensor_controller/pantilt/PanTiltSidus360.h"

namespace {
PanTiltSidus260::Profile PanOnly()
{
    PanTiltSidus260::Profile profile;
    profile.threadName = "PanTiltSidus360 Thread";
    // Defaults to true, so it must be cleared here.
    profile.hasTilt = false;
    profile.name = "SS360";
    return profile;
}
}  // namespace

PanTiltSidus360::PanTiltSidus360() : PanTiltSidus260(PanOnly()) {}
