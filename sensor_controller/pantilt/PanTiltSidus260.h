#pragma once
// Driver of the Sidus units on the servo command set: the SS260 (pan '#' and tilt '$') in full,
// and through a profile the pan-only SS360 (PanTiltSidus360). Commands are whole lines
// "<axis>AM<op><digits><W|R>\r\n", confirmed by their echo; angles travel as unsigned degrees
// with three decimals in the unit's own scale, whose index marks read 180.000 (pan) and
// 163.000 (tilt) - the offsets this driver adds to requests and takes off readings.
#include "sensor_controller/pantilt/PanTiltDriver.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class PanTiltSidus260 : public PanTiltDriver {
public:
    struct Profile {
        const char* threadName = "PanTiltSidus260 Thread";
        bool hasTilt = true;
        const char* name = "SS260";
    };

    PanTiltSidus260();
    ~PanTiltSidus260() override;

    bool Initialize() override;
    uint8_t ApplyStatusEvent(uint8_t event) override;
    void PowerOn() override;
    void PowerOff() override;
    void MoveTo(float panDeg, float tiltDeg, uint8_t flag) override;
    void Home() override;
    void ToggleEStop() override;
    void StopMotion() override;

    // "#AMML%03d%03dW\r\n" for an angle in the unit's scale; empty when it has no form there.
    static std::string MoveCommand(char axis, float unitDegrees);
    static uint8_t NextServoStatus(uint8_t status, uint8_t event);

    float PanReading() const { return reading_[0].load(); }
    float TiltReading() const { return reading_[1].load(); }
    bool LowTorque() const { return lowTorque_.load(); }

protected:
    explicit PanTiltSidus260(const Profile& profile);

private:
    enum Axis { kPan = 0, kTilt = 1 };
    static void Entry(void* self);
    void RunLoop();
    void Execute(const PanTiltRequest& request);
    bool Echoed(const std::string& command);
    bool ReadPosition();
    bool SendDefaults();
    void SetTorque(bool low);
    bool WaitArrival(float pan, float tilt);
    void MoveWorker(float pan, float tilt);
    void StopNow();

    Profile profile_;
    std::atomic<float> reading_[2] = {0.0f, 0.0f};
    std::atomic<bool> powerOffRequested_{false};
    std::atomic<bool> lowTorque_{false};
    float offset_[2] = {180.0f, 163.0f};
};
