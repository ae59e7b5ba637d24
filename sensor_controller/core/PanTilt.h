#pragma once
// The pan-tilt interface every Sidus driver implements. An object of this base class stands in
// while no unit has been identified: power, motion, home and emergency-stop requests publish the
// unit as off at 0, 0; stop and zero-here do nothing.
#include <atomic>
#include <cstdint>
#include <functional>

class SensorData;
class MessageSink;

// The pan-tilt status byte (status block byte 6). The GUI reads bit 0 as powered, bit 3 as
// busy (it offers no move while set), bit 4 as homed and bit 5 as moving.
enum PanTiltStatus : uint8_t {
    PANTILT_POWERED = 0x01,
    PANTILT_INITIALISING = 0x02,
    PANTILT_INITIALISED = 0x04,
    PANTILT_HOMING = 0x08,
    PANTILT_HOMED = 0x10,
    PANTILT_MOVING = 0x20,
    PANTILT_MOTION_COMPLETE = 0x40,
    PANTILT_FAULT = 0x80,
};

// Status event codes handed to ApplyStatusEvent.
enum PanTiltEvent : uint8_t {
    PT_EVENT_POWER_OFF = 10,
    PT_EVENT_POWER_ON = 11,
    PT_EVENT_INIT_START = 12,
    PT_EVENT_INIT_DONE = 13,
    PT_EVENT_FAULT = 14,
    PT_EVENT_RESET = 15,
    PT_EVENT_HOME_DONE = 16,
    PT_EVENT_HOME_START = 17,
    PT_EVENT_MOVE_START = 18,
    PT_EVENT_MOVE_END = 19,
    PT_EVENT_FAULT2 = 20,
    PT_EVENT_INIT_FAILED = 21,
};

// Model types reported in status byte 108.
enum PanTiltModelTypeCode : uint8_t {
    PT_TYPE_NONE = 0,
    PT_TYPE_PAN_TILT = 1,
    PT_TYPE_SS260 = 2,
    PT_TYPE_PAN_ONLY = 3,
    PT_TYPE_SS360 = 4,
};

class PanTilt {
public:
    PanTilt() = default;
    virtual ~PanTilt() = default;
    PanTilt(const PanTilt&) = delete;
    PanTilt& operator=(const PanTilt&) = delete;

    // Stores the data object only (the data object's constructor attaches its own stand-in
    // before any logger exists).
    void SetHub(SensorData* data) { data_ = data; }
    // Stores the data object, takes its logger and publishes the unit as off. Called once,
    // right after a driver is created.
    void Attach(SensorData* data);
    // Tests hand in their own sink; Attach takes the data object's status reporter.
    void SetLogger(MessageSink* logger) { logger_ = logger; }

    virtual bool Initialize();
    virtual uint8_t ApplyStatusEvent(uint8_t event);
    virtual void PowerOn();
    virtual void PowerOff();
    // `flag` is payload byte 17 of the move command: high (0) or low (non-zero) torque on the
    // servo units, ignored by the others.
    virtual void MoveTo(float panDeg, float tiltDeg, uint8_t flag);
    virtual void Home();
    virtual void ToggleEStop();
    // The operator's emergency stop as the link server holds it: set, it stops the motors and
    // stands through the driver's own power-on and initialisation, which otherwise clear the
    // stop; released only here. No unit stands behind the stand-in: nothing to hold.
    virtual void HoldEStop(bool) {}
    virtual void StopMotion();
    virtual void Stop() {}
    virtual void ZeroHere() {}
    // True once the platform has settled; false after `seconds` without, at once when
    // `keepWaiting` (looked at while waiting) says no more, or when the unit is emergency-stopped.
    virtual bool WaitUntilStable(double seconds, const std::function<bool()>& keepWaiting = {});
    virtual bool IsPowered() { return powered_.load(); }
    // True when the last power request asked of the unit was a power-on: it is powered, or
    // will be once the requests before it have run (and stays so until a power-off is asked).
    // A second power-on is then answered as the powered unit answers it, without a probe of the
    // port the unit's driver uses. Here: the status shows the unit powered.
    virtual bool PowerOnAsked();
    // True while nothing asked of the unit waits or runs; a probe of its port waits for this.
    virtual bool RequestsDone() { return true; }

    uint8_t StatusByte() const { return status_.load(); }

    // The base event table; the servo drivers keep their own.
    static uint8_t NextStatus(uint8_t status, uint8_t event);

protected:
    // Applies the event and writes the resulting byte into the data object.
    void Publish(uint8_t event);
    void PublishByte(uint8_t status);
    // Called by Attach after the logger is known (drivers hand it to their parameter sets).
    virtual void OnAttach() {}

    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;
    std::atomic<bool> powered_{false};
    std::atomic<uint8_t> status_{0};
    std::atomic<bool> initialised_{false};

private:
    void PublishOff();
};
