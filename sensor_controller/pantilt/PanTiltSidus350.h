#pragma once
// The Sidus SS350: pan only, on the step-controller command set of the SS250.
#include "sensor_controller/pantilt/PanTiltSidus250.h"

class PanTiltSidus350 final : public PanTiltSidus250 {
public:
    PanTiltSidus350();
    ~PanTiltSidus350() override = default;

    static Profile PanOnlyProfile();
};
