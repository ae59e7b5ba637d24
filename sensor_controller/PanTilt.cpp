#include "sensor_controller/PanTilt.h"

#include "sensor_controller/SensorData.h"

namespace {
// Pan-tilt status bits with nothing powered, nothing moving: the value the start-up publishes
// after switching the rotator line off.
constexpr uint8_t kPanTiltOff = 10;
}  // namespace

void PanTilt::PublishOff()
{
    if (data_)
        data_->SetPanTiltStatus(kPanTiltOff);
}

void PanTilt::PowerOn() { PublishOff(); }
void PanTilt::PowerOff() { PublishOff(); }
void PanTilt::MoveTo(float, float, bool) { PublishOff(); }
void PanTilt::Home() { PublishOff(); }
void PanTilt::ToggleEStop() { PublishOff(); }
