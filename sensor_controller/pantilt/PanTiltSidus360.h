#pragma once
// The Sidus SS360: pan only, on the servo command set of the SS260.
#include "sensor_controller/pantilt/PanTiltSidus260.h"

class PanTiltSidus360 final : public PanTiltSidus260 {
public:
    PanTiltSidus360();
    ~PanTiltSidus360() override = default;
};
