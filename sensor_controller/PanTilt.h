#pragma once
// The pan-tilt interface every driver model implements. An object of this base class stands
// in while no model has been found: it answers power, motion, home and emergency-stop requests
// by publishing the unit as off, and ignores stop and zero-here.
#include <cstdint>

class SensorData;

class PanTilt {
public:
    virtual ~PanTilt() = default;

    void SetHub(SensorData* data) { data_ = data; }

    virtual void PowerOn();
    virtual void PowerOff();
    virtual void MoveTo(float panDeg, float tiltDeg, bool torqueLow);
    virtual void Home();
    virtual void ToggleEStop();
    virtual void Stop() {}
    virtual void ZeroHere() {}

protected:
    SensorData* data_ = nullptr;

private:
    void PublishOff();
};
