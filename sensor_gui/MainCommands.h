#pragma once
// The commands of the operator's main window besides the scan form: the emergency stop, the
// pan-tilt move and stop from the "Pan (deg)" / "Tilt (deg)" entries, the buttons that open
// the pan/tilt control, factory and script dialogs, and the script engine's requests. Plain
// logic: it decides which refusal or question applies and which request goes to the sensor;
// the window binds the outcome to its controls. Runs on the GUI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "processing/ConfigBlocks.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/ScriptFile.h"

// What the commands ask of the sensor link.
class CommandLink {
public:
    enum class Confirm { Sent, NotSent, TimedOut };

    virtual ~CommandLink() = default;
    virtual bool Available() = 0;                 // false when the link object was never created
    virtual void SetTransferCancel() = 0;
    // From here on nothing but the stops, the ends of manual mode and the keep-alive leaves
    // (SensorComm's latch).
    virtual void LatchEmergencyStop() = 0;
    virtual uint64_t RequestsPut() = 0;           // sequence number of the last accepted request
    virtual bool RequestLaserOff() = 0;           // command 8
    virtual bool RequestPanTiltEStop() = 0;       // command 18
    virtual bool RequestScanStop() = 0;           // command 2
    virtual bool RequestPanTiltMove(float pan, float tilt, uint8_t moveFlag) = 0;  // command 16
    virtual bool RequestPanTiltStop() = 0;        // command 24
    // Waits, bounded, until the writer handed requests first..last to the link.
    virtual Confirm WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs) = 0;
    virtual void LogWarning(const std::string& text) = 0;  // kind 4
};

// The pan and tilt entries, their captions and the "MOVE" button as the window shows them.
struct PanTiltEntryState {
    bool panEnabled = false;
    bool tiltEnabled = false;
    bool moveEnabled = false;
};

class MainCommands {
public:
    // How long the emergency stop waits for its three commands to leave on the link.
    static constexpr uint32_t kEmergencyFlushMs = 5000;
    static constexpr const char* kEmergencyStopText =
        "An Emergency Stop has occurred! Please toggle power on the sensor and re-start the GUI";
    static constexpr const char* kEmergencyNotConfirmedText =
        "WARNING: The Emergency Stop could NOT be confirmed: the laser off, pan/tilt stop and scan stop "
        "commands did not reach the sensor (link down). Switch the sensor's power off now, then re-start the GUI";
    static constexpr const char* kNothingToStopText =
        "Emergency Stop: there is nothing to stop yet. The GUI has not made any link to the sensor, so no command "
        "has been sent to it";

    enum class MoveResult { Ignored, RefusedScanRunning, StopDeclined, StopQueued, RefusedNotReady, NotQueued, Moved };
    enum class ScriptAction {
        NotInitialised,   // "Script" button off, nothing shown
        Restore,          // bring the script window back (and ask a running script to stop)
        Declined,         // the operator said No
        Show,             // show the script window
        ShowWithoutPanTilt,  // show it with the engine's pan-tilt moves off (the bypass)
    };

    MainCommands(ScanForm& form, FormDialogs& dialogs, CommandLink& link);

    void SetFactoryMode(bool factory) { factory_ = factory; }
    bool FactoryMode() const { return factory_; }

    enum class StopOutcome {
        Sent,           // the three stops left on the link
        NotConfirmed,   // they were not seen to leave (link down, queue refused)
        NothingToStop,  // no link object yet (the certification is open): nothing was ever sent
    };
    // Emergency stop: latch the link (nothing else leaves from now on), cancel the transfer,
    // queue laser off, pan-tilt emergency stop and scan stop in this order, let `endTheRest`
    // end every other window, the script and the temperature test (what they send to end what
    // they started passes the latch), then wait (at most kEmergencyFlushMs) until the stops and
    // those ends left on the link. Shows and logs the outcome. Before
    // the link object exists the stop only says that there is nothing to stop yet.
    StopOutcome EmergencyStop(const std::function<void()>& endTheRest = {});

    // The "MOVE" / "STOP" button's click. `bits` are the pan-tilt bits of the window's status copy.
    MoveResult OnMoveClick(bool scanButtonOn, bool moveButtonOn, float pan, float tilt, uint8_t bits);
    // Queues the move (command 16, move flag 1 in factory mode); refuses an unready unit.
    bool MovePanTilt(float pan, float tilt, uint8_t bits);

    void OnPanEntryChanged() { form_.SetPanTiltConfirmationPending(); }
    // Every status: an unpowered pan-tilt re-arms the not-homed warning.
    void OnStatusBits(uint8_t bits);

    // A script step against the form's limits (pan and tilt soft stops; for a scan step also
    // the swath, the points and the range): empty when it fits, else the first value that does
    // not and its limit. A script step is refused rather than changed to fit.
    std::string ScriptStepOutsideLimits(const ScriptStep& step) const;

    // "Pan Tilt Control": may it open?
    bool PanTiltControlAllowed(bool initialised);
    // After it closed: the entries from its powered flag and the pan-tilt kind (status byte 108).
    static PanTiltEntryState EntriesAfterPanTiltControl(bool powered, uint8_t panTiltModel);
    // "Factory": may the password be asked?
    bool FactoryAllowed(bool initialised);
    // "Script".
    ScriptAction OnScriptClick(bool initialised, bool windowVisible, uint8_t bits);

    // The script engine's requests.
    void OnScriptRunning(bool running) { scriptRunning_ = running; }
    bool ScriptRunning() const { return scriptRunning_; }
    // A script step's scan: the step fills the record, the CTD values come from the form, a
    // raster; no homing or CTD question. `status` as for ScanForm::StartScan.
    ScanForm::StartResult ScriptedScan(const std::function<void(FullCFG&)>& fillStep, const StatusBlock& status);

    bool PanTiltBypass() const { return bypass_; }
    bool Stowed() const { return stowed_; }
    bool NotHomedWarningPending() const { return notHomedWarningPending_; }

private:
    ScanForm& form_;
    FormDialogs& dialogs_;
    CommandLink& link_;
    bool factory_ = false;
    bool stowed_ = false;
    bool bypass_ = false;
    bool notHomedWarningPending_ = true;
    bool scriptRunning_ = false;
};
