/*
 * Initialisation succeeds at once for either selfCalibrate value, leaving data_ and cfg_
 * untouched.
 */
#include "sensor_controller/Electronics.h"

bool Electronics::Init(bool /*selfCalibrate*/)
{
    return true;
}
