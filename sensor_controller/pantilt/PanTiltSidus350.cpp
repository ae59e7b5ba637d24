/*
 * Turns the SS250 driver into a pan-only one purely through the profile given at construction.
 */
#include "sensor_controller/pantilt/PanTiltSidus350.h"

PanTiltSidus250::Profile PanTiltSidus350::PanOnlyProfile()
{
    Profile profile;
    profile.threadName = "Pan Thread";
    profile.hasTilt = false;
    profile.strictFraming = true;
    profile.softStops = false;
    profile.readSize = 1024;
    return profile;
}

// The profile function is static because it runs before the base exists.
PanTiltSidus350::PanTiltSidus350() : PanTiltSidus250(PanOnlyProfile()) {}
