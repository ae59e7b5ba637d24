#pragma once
// The Sidus SS350 MkII: pan only, on the second-generation command set of the SS250 MkII.
#include "sensor_controller/pantilt/PanTiltSidus250MKII.h"

class PanTiltSidus350MKII final : public PanTiltSidus250MKII {
public:
    PanTiltSidus350MKII();
    ~PanTiltSidus350MKII() override = default;
};
