/*
 * Turns status events into a status byte and copies that byte into the data object. NextStatus
 * works out the new bits, ApplyStatusEvent stores them atomically, and Publish passes the result
 * on. The request methods of the base class go through PublishOff, which does nothing until a data
 * object is set.
 */
#include "sensor_controller/core/PanTilt.h"

#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"

uint8_t PanTilt::NextStatus(uint8_t status, uint8_t event)
{
    switch (event) {
    case PT_EVENT_POWER_OFF:
        return status & ~PANTILT_POWERED;
    case PT_EVENT_POWER_ON:
    case PT_EVENT_RESET:
        return PANTILT_POWERED;
    case PT_EVENT_INIT_START:
        return (status & ~PANTILT_INITIALISED) | PANTILT_INITIALISING;
    case PT_EVENT_INIT_DONE:
        // For example 0x0B (powered, initialising, homing) becomes 0x05: powered and initialised.
        return ((status & ~PANTILT_INITIALISING) | PANTILT_INITIALISED) & ~PANTILT_HOMING;
    case PT_EVENT_FAULT:
    case PT_EVENT_FAULT2:
    case PT_EVENT_INIT_FAILED:
        return status | PANTILT_FAULT;
    case PT_EVENT_HOME_DONE:
        // The byte is built afresh as 0x15, so fault and moving bits are dropped too.
        return PANTILT_POWERED | PANTILT_INITIALISED | PANTILT_HOMED;
    case PT_EVENT_HOME_START:
        return (status & ~PANTILT_HOMED) | PANTILT_HOMING;
    case PT_EVENT_MOVE_START:
        return ((status & ~PANTILT_MOTION_COMPLETE) | PANTILT_MOVING) & ~PANTILT_HOMING;
    case PT_EVENT_MOVE_END:
        return (status & ~PANTILT_MOVING) | PANTILT_MOTION_COMPLETE;
    default:
        return status;
    }
}

void PanTilt::Attach(SensorData* data)
{
    // The logger has to be in place before OnAttach, which drivers use to pass it on.
    data_ = data;
    if (data_ && data_->GetStatus())
        logger_ = data_->GetStatus();
    Publish(PT_EVENT_POWER_OFF);
    OnAttach();
}

uint8_t PanTilt::ApplyStatusEvent(uint8_t event)
{
    // One driver thread and the command thread may both raise events; the byte changes as one.
    uint8_t old = status_.load();
    uint8_t next = NextStatus(old, event);
    // A failed exchange reloads old with the current byte, so next is worked out again from it and
    // no other thread's event is lost.
    while (!status_.compare_exchange_weak(old, next))
        next = NextStatus(old, event);
    return next;
}

void PanTilt::Publish(uint8_t event)
{
    PublishByte(ApplyStatusEvent(event));
}

void PanTilt::PublishByte(uint8_t status)
{
    if (data_)
        data_->SetPanTiltStatus(status);
}

void PanTilt::PublishOff()
{
    if (!data_)
        return;
    Publish(PT_EVENT_POWER_OFF);
    data_->SetPanTiltAngles(0.0f, 0.0f);
}

bool PanTilt::Initialize()
{
    initialised_ = false;
    return true;
}

bool PanTilt::PowerOnAsked() { return data_ && data_->IsPanTiltPowered(); }

bool PanTilt::WaitUntilStable(double, const std::function<bool()>&) { return true; }

void PanTilt::PowerOn() { PublishOff(); }
void PanTilt::PowerOff() { PublishOff(); }
void PanTilt::MoveTo(float, float, uint8_t) { PublishOff(); }
void PanTilt::Home() { PublishOff(); }
void PanTilt::ToggleEStop() { PublishOff(); }
void PanTilt::StopMotion() { PublishOff(); }
