#pragma once
// What every Sidus driver shares: the driver thread, the COM port, the request ring, the
// parameter sets it re-reads at each initialisation, the emergency-stop and stop flags, the
// pan-tilt power line and the loggers. The three command-set cores (step controller, servo,
// second generation) derive from it; their pan-only variants pass their differences in.
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/pantilt/PanTiltPort.h"
#include "utils/MessageSink.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// One slot of a driver's request ring: request code, pan and tilt targets in degrees.
struct PanTiltRequest {
    uint8_t code = 0;
    float pan = 0.0f;
    float tilt = 0.0f;
};

class PanTiltDriver : public PanTilt {
public:
    static constexpr std::size_t kRingSize = 20;
    // Request codes of the step-controller and second-generation drivers.
    enum RequestCode : uint8_t {
        REQ_POWER_ON = 0,
        REQ_POWER_OFF = 1,
        REQ_MOVE_SERVO = 2,  // the servo drivers' move
        REQ_HOME = 3,
        REQ_MOVE = 4,
        REQ_STOP = 5,
        REQ_ZERO = 6,
    };

    ~PanTiltDriver() override;

    // Requests queued and not yet taken by the driver thread; for tests and logs.
    std::size_t PendingRequests();
    bool IsEStopped() const { return eStop_.load(); }

    void Stop() override;
    void HoldEStop(bool on) override;
    bool PowerOnAsked() override { return powerOnAsked_.load(); }
    bool RequestsDone() override;

protected:
    explicit PanTiltDriver(const char* threadName);

    // Starts the driver thread on the core's loop (a static entry, so the thread never calls
    // through the vtable while a pan-only variant is still being built); the core calls it last
    // in its constructor. The loop returns when Quit() turns true.
    void StartThread(ThreadEntry entry);
    // Stops the thread (cooperatively, with the waits cut short), sends the driver's stop,
    // closes the port and switches the power line off. Every core's destructor calls it first.
    void ShutDown();

    bool Quit() const { return quit_.load() || thread_.StopRequested(); }

    // Queues a request. The ring is shared by the command thread and the driver thread's own
    // callers, so it is locked; when it is full an ordinary request is refused (logged) and a
    // stop or power-off replaces the newest ordinary request, so those two are never lost.
    bool Queue(uint8_t code, float pan = 0.0f, float tilt = 0.0f);
    // The step-controller and second-generation requests: a move (refused while emergency
    // stopped) and a home (likewise).
    void QueueMove(float pan, float tilt);
    void QueueHome();

    // Power-on request on the driver thread: line on, settle, then the core's Initialize.
    void PowerUpAndInitialize();
    // First half of a power-down: log, forget the initialisation, close the port and let it
    // settle for `settleMs`, publish the power-off and zero the published angles.
    void ClosePortForPowerDown(const char* message, uint32_t settleMs);
    // Its end, after the core's own angles: the line off, then `pauseMs` (none: 0) before
    // "Complete" is said.
    void FinishPowerDown(uint32_t pauseMs);
    // Emergency-stop toggle shared by the step-controller and second-generation cores: a set
    // stop is cleared (false returned); otherwise it is logged and set (true returned) and the
    // caller stops the motors.
    bool ToggleEStopFlag(const char* resetMessage, const char* stopMessage);
    // A power-on or initialisation clears the driver's own stop, never the operator's held one,
    // even when the operator's stop is set on another thread at that very moment.
    void ClearOwnEStop();
    bool TakeRequest(PanTiltRequest& request);
    bool RingEmpty();
    // A move, home or zero taken from the ring on a unit that is not powered, or whose
    // initialisation did not complete (failed, or cut short by the emergency stop), is refused
    // and said (true): nothing is written to a closed or unset line, and the status does not
    // show a motion that cannot run.
    enum class Motion : uint8_t { Move, Home, Zero };
    bool RefuseMotion(Motion motion);

    // Waits. Hold never ends early (pacing the unit); Pause ends when the driver is being
    // deleted; PauseUnless also when a stop or emergency stop arrives.
    static void Hold(uint32_t ms);
    bool Pause(uint32_t ms);
    bool PauseUnless(uint32_t ms, const std::atomic<bool>& a, const std::atomic<bool>& b);

    // One exchange under the line lock: write, wait (cut short when a stop wants the line),
    // one read of at most `maxRead` bytes. True when the write and the read call succeeded.
    bool Exchange(std::string_view command, bool paced, uint32_t waitMs, std::size_t maxRead, std::string& reply);

    // Reads both parameter files (errors not reported) and the port keys.
    bool ReadPortParameters();
    bool GetFloat(const char* key, float& value) const { return params_.GetFloat(key, value); }

    void SetRotator(bool on);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogLevel(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));

    void OnAttach() override;

    Thread thread_;
    PanTiltPort port_;
    std::string portName_;
    std::string portSettings_;
    ControllerParams params_;
    FactoryParams factory_;

    std::atomic<bool> eStop_{false};
    // The operator's stop held by the link server: a power-on or initialisation clears eStop_
    // only to this.
    std::atomic<bool> eStopHeld_{false};
    std::atomic<bool> abort_{false};  // stop requested
    std::atomic<bool> initialising_{false};
    std::atomic<bool> homed_{false};

private:
    std::atomic<bool> quit_{false};
    // The last power request queued was a power-on; set and cleared by Queue.
    std::atomic<bool> powerOnAsked_{false};
    std::mutex ringLock_;
    bool running_ = false;  // a request taken is still being run (guarded by ringLock_)
    std::array<PanTiltRequest, kRingSize> ring_{};
    std::size_t head_ = 0;  // next slot to run
    std::size_t count_ = 0;
};
