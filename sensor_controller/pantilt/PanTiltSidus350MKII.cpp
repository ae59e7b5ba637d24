/*
 * Adapts the SS250 MkII driver to a unit without tilt; all behaviour stays in the base, steered by
 * the profile built here.
 */
#include "sensor_controller/pantilt/PanTiltSidus350MKII.h"

namespace {
PanTiltSidus250MKII::Profile PanOnly()
{
    PanTiltSidus250MKII::Profile profile;
    profile.threadName = "PanMKII Thread";
    profile.hasTilt = false;
    return profile;
}
}  // namespace

PanTiltSidus350MKII::PanTiltSidus350MKII() : PanTiltSidus250MKII(PanOnly()) {}
