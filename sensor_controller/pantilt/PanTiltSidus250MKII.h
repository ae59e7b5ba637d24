/*
 * Turns moves, homing and stops into serial commands and judges their outcome by position
 * readings, not by the reply that accepted them. A command is built by Frame, repeated by Retried
 * and exchanged by Transaction; ReadPosition calls Transaction from a retry loop of its own. A
 * successful reading feeds the history behind the stable flags and, when the caller asks for it,
 * the shared angles. The inherited flags eStop_ and abort_ cut the waiting loops short.
 */
#pragma once
// Driver of the second-generation Sidus units: the SS250 MkII (pan '#' and tilt '$') in full,
// and through a profile the pan-only SS350 MkII (PanTiltSidus350MKII). Ten-character frames
// without a line end, every reply checked against its command; positions are motor counts of
// 0.0879 degrees with 5000 at 0 degrees; each axis homes by searching for its index mark.
#include "sensor_controller/pantilt/PanTiltHomingDriver.h"
#include "utils/HiResTimer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class PanTiltSidus250MKII : public PanTiltHomingDriver {
public:
    // hasTilt decides more than the number of axes: pauses, reply waits and message texts depend
    // on it too.
    struct Profile {
        const char* threadName = "PanTilt Thread";
        bool hasTilt = true;
    };

    PanTiltSidus250MKII();
    ~PanTiltSidus250MKII() override;

    bool Initialize() override;
    void PowerOff() override;
    void ToggleEStop() override;
    void StopMotion() override;
    bool WaitUntilStable(double seconds, const std::function<bool()>& keepWaiting = {}) override;

    static int32_t DegreesToCounts(float degrees);
    static float CountsToDegrees(int32_t count);

    float PanAngle() const { return angle_[0].load(); }
    float TiltAngle() const { return angle_[1].load(); }
    bool IsHomed() const { return homed_.load(); }
    uint32_t SerialNumber(int axis) const { return serial_[axis]; }
    uint32_t Firmware() const { return firmware_; }
    int32_t Temperature(int axis) const { return temperature_[axis]; }

protected:
    explicit PanTiltSidus250MKII(const Profile& profile);

private:
    enum Axis { kPan = 0, kTilt = 1 };

    static void Entry(void* self);
    void RunLoop();
    void Execute(const PanTiltRequest& request);
    void PowerDown();
    char AxisChar(Axis axis) const { return axis == kPan ? '#' : '$'; }
    std::string Frame(Axis axis, const char* body, int value = -1) const;

    bool Transaction(const std::string& command, const char* label, bool report, bool motorStop, int32_t& value);
    bool Retried(const std::string& command, const char* label, int32_t& value, bool motorStop = false);
    bool Retried(const std::string& command, const char* label)
    {
        int32_t value = 0;
        return Retried(command, label, value);
    }
    bool ReadPosition(Axis axis, bool update, int32_t& count);
    bool ReadPosition(Axis axis, bool update)
    {
        int32_t count = 0;
        return ReadPosition(axis, update, count);
    }
    void MotorStop();
    bool SendMove(Axis axis, float degrees);
    bool WaitArrival(Axis axis, float target);
    void MoveWorker(float pan, float tilt);
    bool Zero(bool verbose, bool report, int32_t count);
    void ReadDeviceData();
    void ReadTemperatures(bool verbose);
    bool IndexSearch(Axis axis);
    bool SetIndexCount(Axis axis);
    bool HomeSequence();

    Profile profile_;
    std::atomic<float> angle_[2] = {0.0f, 0.0f};
    float preHome_[2] = {90.0f, 30.0f};
    // Seconds allowed for one search pass, pan then tilt. The warning comes at three quarters of
    // it, so after 135 and 22.5 seconds.
    float homeTimeout_[2] = {180.0f, 30.0f};
    // Degrees per second where WaitArrival works out its time limit. The index search sends ten
    // times the value, so 1.4 goes out as 014.
    float speed_[2] = {1.4f, 1.4f};
    float panOvershoot_ = 4.0f;
    float band_ = 0.3f;
    uint32_t serial_[2] = {0, 0};
    uint32_t firmware_ = 0;
    int32_t temperature_[2] = {0, 0};
    std::atomic<bool> polling_{false};
    std::mutex historyLock_;
    // Newest reading first for each axis, written under historyLock_. Readings that leave angle_
    // untouched are entered here as well.
    std::array<float, 3> history_[2] = {};
    std::atomic<bool> stable_[2] = {false, false};
    HiResTimer temperatureClock_;
};
