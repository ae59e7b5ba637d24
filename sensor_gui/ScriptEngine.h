#pragma once
// Runs an operator script: each step a scan at a pan-tilt position, a pan-tilt move or a timed
// pause. The "Script Thread" walks the steps as a state machine; it never talks to the sensor
// itself but asks the main window to move the pan-tilt and to start each scan (so the
// window's own checks apply to scripted scans too), and follows the status blocks to see a
// move complete and a scan begin and end.
//
// Locking: the engine's lock guards the current step and the requested position, which the
// window reads. It is never held across a call into the window (those calls are synchronous
// and run on the GUI thread, which may itself be waiting for the lock).
// Waits and time-outs run on the platform clock, so tests step through hours in moments.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/ScriptFile.h"
#include "utils/Thread.h"

class MessageSink;

// What the engine asks of the main window; each call returns once the window has acted.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual void ShowScriptRunning(bool running) = 0;        // WM_APP + 24
    virtual void StartPanTiltMove() = 0;                     // WM_APP + 25: reads RequestedPanTilt
    virtual void StartScriptedScan() = 0;                    // WM_APP + 26: reads FillFullCFG
    virtual void StopScanIfRunning() = 0;                    // WM_APP + 27
    virtual bool AskYesNo(const std::string& question) = 0;  // on the GUI thread
    virtual void Warn(const std::string& text) = 0;
    virtual StatusBlock LatestStatus() = 0;
    virtual std::string LastArchivedName() = 0;              // for a finished scan step's row
    // While the scan's recording is still on its way to this side (the scan's status ends
    // first), LastArchivedName is the previous recording's: the step waits for it.
    virtual bool RecordingInTransfer() = 0;
    // Empty when the step fits the scan form's limits (soft stops, swath, points, range), else
    // what does not fit and the limit: such a step is refused, never changed to fit.
    virtual std::string StepOutsideLimits(const ScriptStep&) { return {}; }
};

// How the step list shows progress.
class ScriptRows {
public:
    virtual ~ScriptRows() = default;
    virtual void MarkCurrent(int row) = 0;                   // highlighted, black
    virtual void MarkDone(int row) = 0;                      // grey
    virtual void ClearMarks() = 0;                           // every row black, no highlight
    virtual void ReplaceRow(int row, const std::string& text) = 0;
};

class ScriptEngine {
public:
    enum class State { Idle, Move, WaitForMove, StartScan, WaitForScanStart, WaitForScanEnd, Paused, DelayStart, Delay };

    ScriptEngine(ScriptHost& host, ScriptRows& rows, MessageSink* logger);
    ~ScriptEngine();

    // The script to run (loaded by the dialog); refused while one runs.
    bool SetScript(const ScriptFile& script);
    void SetPanTiltEnabled(bool enabled) { panTiltEnabled_ = enabled; }

    bool StartThread();
    void StopThread();

    void RequestRun(bool start) { (start ? startRequested_ : stopRequested_) = true; }
    // The emergency stop: the script ends at its next pass without a question, and no script
    // starts again; the engine asks the window for nothing more.
    void Abort() { aborted_ = true; }
    bool Aborted() const { return aborted_; }
    void SetPaused(bool paused) { paused_ = paused; }
    bool IsPaused() const { return paused_; }
    bool IsRunning() const { return running_; }
    State GetState() const { return state_; }
    size_t CurrentStep() const { return current_; }

    void GetRequestedPanTilt(float& pan, float& tilt);
    void FillFullCFG(FullCFG& cfg);

    // One round of the thread's loop: the requests, then one pass of the state machine.
    void Pass();
    // Start and stop as the GUI thread runs them.
    void StartScript();
    void StopScript(bool ask);

private:
    static void Loop(void* self);
    void RunStep(const StatusBlock& status);
    void NextStep();
    void EnterStep();
    void UpdateStepRow();
    double Elapsed() const;
    void Restart();

    ScriptHost& host_;
    ScriptRows& rows_;
    MessageSink* logger_;
    Thread thread_{"Script Thread"};
    std::mutex lock_;
    ScriptFile script_;
    ScriptStep currentStep_{};
    float requestedPan_ = 0.0f;
    float requestedTilt_ = 0.0f;
    std::atomic<bool> running_{false};
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<bool> panTiltEnabled_{true};  // false: this run skips moves and scans
    std::atomic<int> skipped_{0};             // steps the run skipped
    std::atomic<int> refused_{0};             // steps refused for the form's limits
    std::atomic<State> state_{State::Idle};
    size_t current_ = 0;
    long delaySeconds_ = 0;
    long lastDelayReport_ = -1;
    platform::SteadyTime stopwatch_{};
};
