#pragma once
// Watches six health values of the sensor against their limits: the optics electronics'
// temperature and humidity, the two power-board temperatures, the power board's humidity and
// the digitizer's temperature. A value that stays at or above its limit for more than 60 s
// latches its fault flag and has the status reporter send the emergency shutdown packet to the
// GUI; 30 s later the monitor powers the sensor down through the power board's emergency
// sequence, or, with emergency shutdown disabled (EMERGENCY_SHUTDOWN = false), only reports and
// starts the cycles again.
//
// The monitor lives inside the data object. The optics check arrives under the data lock and
// the others from the Status Thread and whichever thread reads the digitizer temperature, so the
// monitor guards its timers and flags with a small lock of its own. The power-down sequence
// pauses 3 s and then switches the board's lines off over several more seconds: it runs once, on
// the monitor's own thread, so no caller (and no lock the caller holds) waits for it.
#include "protocol/EmergencyShutdownPacket.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/FaultParams.h"
#include "utils/HiResTimer.h"
#include "utils/Thread.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class SensorData;
class StatusReporter;

class FaultMonitor {
public:
    // One watched value: its limit and the two stopwatches of the fault cycle.
    class LimitTimer {
    public:
        static constexpr float kFaultSeconds = 60.0f;
        static constexpr float kShutdownSeconds = 30.0f;

        explicit LimitTimer(float limit = 0.0f) : limit_(limit) {}

        // One reading. sendMessage is set when the value has stayed out of bounds for more than
        // the fault time; shutdown is set (never cleared) once the shutdown time has passed after
        // that. False only for a reading below the limit outside the shutdown phase.
        bool Check(float value, bool& sendMessage, bool& shutdown);
        // Back to normal (the disabled mode's restart of the cycle).
        void Reset();

        float Limit() const { return limit_; }
        void SetLimit(float limit) { limit_ = limit; }
        bool InFault() const { return inFault_ != 0; }
        bool InShutdown() const { return inShutdown_ != 0; }

    private:
        HiResTimer stopwatch_;
        float faultTime_ = kFaultSeconds;
        float shutdownTime_ = kShutdownSeconds;
        float limit_;
        uint8_t inFault_ = 0;
        uint8_t inShutdown_ = 0;
    };

    // The watched values, in the order of the limit table.
    enum Limit : int {
        LIMIT_OCB_TEMPERATURE = 0,
        LIMIT_OCB_HUMIDITY,
        LIMIT_PB_TEMPERATURE_1,
        LIMIT_PB_TEMPERATURE_2,
        LIMIT_PB_HUMIDITY,
        LIMIT_DIGITIZER_TEMPERATURE,
        LIMIT_COUNT
    };

    // What the power-down sequence is in the monitor's own thread.
    enum class PowerDownState { Idle, Pending, Done };

    FaultMonitor();
    ~FaultMonitor();  // waits for a running power-down sequence
    FaultMonitor(const FaultMonitor&) = delete;
    FaultMonitor& operator=(const FaultMonitor&) = delete;

    // Keeps the data object and, when one is given, takes its logger, EMERGENCY_SHUTDOWN from
    // params_ec.cfg and the six limits from faults_ec.cfg.
    void Init(SensorData* data);

    // Optics electronics temperature (°C) and humidity (%): limits 0 and 1.
    void CheckOpticsElectronics(float temperature, float humidity);
    // Digitizer temperature, °C: limit 5.
    void CheckDigitizer(float temperature);
    // Power-board temperatures (°C) and humidity (%): limits 2, 3 and 4.
    void CheckPowerBoard(float temperature1, float temperature2, float humidity);

    // The teardown calls it before the devices go: no new power-down starts, and one already
    // decided is carried out (at once, without the rest of its pause) before this returns.
    void Stop();

    // The power board's emergency sequence of the scanner by default; tests put a recorder in
    // its place. Set before the checks start.
    void SetPowerDownAction(std::function<void()> action);
    // Waits, in real time, until a started power-down sequence has finished; false on time-out
    // or when none was started.
    bool WaitForPowerDown(std::chrono::milliseconds timeout);

    // Read-outs for the status and the tests.
    bool EmergencyShutdownEnabled() const;
    std::array<uint8_t, EMERGENCY_FAULT_COUNT> FaultFlags() const;
    float GetLimit(int index) const;
    bool InFault(int index) const;
    bool InShutdown(int index) const;
    PowerDownState GetPowerDownState() const;

    // The text that names each fault flag, in byte order.
    static const char* FaultText(int flag);

private:
    struct Reading {
        int limit;
        float value;
    };
    template <std::size_t N>
    void CheckReadings(const std::array<Reading, N>& readings);
    void SetFault(int flag);                 // lock held
    std::array<uint8_t, EMERGENCY_FAULT_COUNT> FaultFlagsLocked() const;
    void Act(bool shutdown, bool fault);     // lock held
    void StartPowerDown();                   // lock held
    static void PowerDownEntry(void* self);
    void RunPowerDown();

    SensorData* data_ = nullptr;
    StatusReporter* logger_ = nullptr;
    ControllerParams params_;
    FaultParams faults_;
    uint8_t emergencyShutdownEnabled_ = 1;
    EmergencyShutdownPacket packet_;
    std::array<LimitTimer, LIMIT_COUNT> limits_;
    std::function<void()> powerDownAction_;

    mutable std::mutex lock_;  // the timers, the packet and the power-down state
    std::condition_variable powerDownDone_;
    PowerDownState powerDown_ = PowerDownState::Idle;
    bool stopped_ = false;
    Thread powerDownThread_{"Emergency Shutdown Thread", 0, Thread::kDefaultStackSize};
};
