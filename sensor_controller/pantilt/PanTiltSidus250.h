#pragma once
// Driver of the Sidus units on the step-motor controller command set: the SS250 (pan at
// address 1, tilt at address 2) in full, and through a profile the pan-only SS350
// (PanTiltSidus350), which shares the command language, the ring, the thread and the home
// method and differs in its texts, its reply framing and its missing tilt axis.
//
// Positions are step counts of the controller, 4096 per turn. Every command is written one
// character at a time with 60 ms after each (the controller drops characters sent faster).
#include "sensor_controller/pantilt/PanTiltHomingDriver.h"

#include <atomic>
#include <cstdint>
#include <string>

class PanTiltSidus250 : public PanTiltHomingDriver {
public:
    // What the pan-only unit does differently.
    struct Profile {
        const char* threadName = "PanTilt Thread";
        bool hasTilt = true;
        // Position replies must be 0xFF '/' '0' status count "\r\n"; without that the reply
        // is refused.
        bool strictFraming = false;
        bool softStops = true;
        std::size_t readSize = 256;
    };

    PanTiltSidus250();
    ~PanTiltSidus250() override;

    bool Initialize() override;
    void ToggleEStop() override;
    void StopMotion() override;

    // Degrees to controller counts and back (4096 counts per turn, rounded half away... as the
    // controller's own tool does: + 0.5, then toward zero).
    static int32_t DegreesToCounts(double degrees);
    static int32_t SpeedToSetting(double degreesPerSecond);

    float PanAngle() const { return panAngle_.load(); }
    float TiltAngle() const { return tiltAngle_.load(); }
    bool IsHomed() const { return homed_.load(); }

protected:
    explicit PanTiltSidus250(const Profile& profile);

private:
    enum Axis { kPan = 0, kTilt = 1 };

    static void Entry(void* self);
    void RunLoop();
    void StopNow();

    bool ReadPosition(Axis axis, int32_t& count);
    bool ReadPosition(Axis axis)
    {
        int32_t count = 0;
        return ReadPosition(axis, count);
    }
    bool SendConfirm(const std::string& command);
    bool CommandAxis(Axis axis, float degrees);
    bool WaitAxis(Axis axis, float target);
    void MoveAxes(float pan, float tilt, bool messages, bool overshoot);
    bool HomeAxis(Axis axis);
    void HomeSequence();
    bool ZeroAxes(bool messages, bool homedStatus);
    void PowerDown();
    void Execute(const PanTiltRequest& request);
    float Angle(Axis axis) const { return axis == kPan ? panAngle_.load() : tiltAngle_.load(); }

    Profile profile_;
    std::atomic<float> panAngle_{0.0f};
    std::atomic<float> tiltAngle_{0.0f};
    std::atomic<bool> zeroRequest_{false};
    std::atomic<int32_t> offset_[2] = {0, 0};
    float preHome_[2] = {90.0f, 30.0f};
    float homeTimeLimit_[2] = {150.0f, 60.0f};
    float speed_[2] = {1.4f, 1.4f};
    float panOvershoot_ = 4.0f;
};
