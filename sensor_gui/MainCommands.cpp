#include "sensor_gui/MainCommands.h"

#include "sensor_gui/StatusDisplay.h"  // pantiltbits
#include "sensor_gui/XferFile.h"

using namespace pantiltbits;

MainCommands::MainCommands(ScanForm& form, FormDialogs& dialogs, CommandLink& link)
    : form_(form), dialogs_(dialogs), link_(link)
{
}

bool MainCommands::EmergencyStop()
{
    bool sent = false;
    if (link_.Available()) {
        link_.SetTransferCancel();
        const uint64_t first = link_.RequestsPut() + 1;
        // Laser first: it is the hazard; then the pan-tilt, then the scan.
        const bool laser = link_.RequestLaserOff();
        const bool panTilt = link_.RequestPanTiltEStop();
        const bool scan = link_.RequestScanStop();
        const uint64_t last = link_.RequestsPut();
        if (laser && panTilt && scan && last >= first + 2)
            sent = link_.WaitSentThrough(first, last, kEmergencyFlushMs) == CommandLink::Confirm::Sent;
    }
    if (!sent)
        link_.LogWarning("Emergency Stop NOT confirmed: the stop commands were not sent to the sensor");
    dialogs_.Warn(sent ? kEmergencyStopText : kEmergencyNotConfirmedText);
    return sent;
}

MainCommands::MoveResult MainCommands::OnMoveClick(bool scanButtonOn, bool moveButtonOn, float pan, float tilt,
                                                   uint8_t bits)
{
    if (bypass_)
        return MoveResult::Ignored;
    if (scanButtonOn) {
        dialogs_.Warn("Unable to perform Move operation, Scan in Progress");
        return MoveResult::RefusedScanRunning;
    }
    if (bits & (kMoving | kInitialising)) {
        if (!moveButtonOn || !dialogs_.Ask("Stop current motion?"))
            return MoveResult::StopDeclined;
        link_.RequestPanTiltStop();
        return MoveResult::StopQueued;
    }
    if (notHomedWarningPending_ && (bits & kPowered) && !(bits & kHomed)) {
        link_.LogWarning("Warning, Pan Tilt unit has not been homed");
        notHomedWarningPending_ = false;
    }
    const bool moved = MovePanTilt(pan, tilt, bits);
    stowed_ = false;
    return moved ? MoveResult::Moved : MoveResult::RefusedNotReady;
}

bool MainCommands::MovePanTilt(float pan, float tilt, uint8_t bits)
{
    if ((bits & kInitialising) || !(bits & kPowered) || (bits & kHoming) || (bits & kError)) {
        dialogs_.Warn("Unable to perform Move operation, Unit not initialized");
        return false;
    }
    if (!link_.RequestPanTiltMove(pan, tilt, factory_ ? 1 : 0))
        return false;
    form_.ClearPanTiltConfirmationPending();
    return true;
}

void MainCommands::OnStatusBits(uint8_t bits)
{
    if (!(bits & kPowered))
        notHomedWarningPending_ = true;
}

bool MainCommands::PanTiltControlAllowed(bool initialised)
{
    if (form_.ScanStarted()) {
        dialogs_.Warn("A Scan is in Progress, Please wait unit it finishes");
        return false;
    }
    if (!initialised) {
        dialogs_.Warn("Hardware Not Initialized Yet");
        return false;
    }
    return true;
}

PanTiltEntryState MainCommands::EntriesAfterPanTiltControl(bool powered, uint8_t panTiltModel)
{
    PanTiltEntryState state;
    if (!powered)
        return state;
    state.panEnabled = true;
    state.tiltEnabled = panTiltModel != 3 && panTiltModel != 4;  // pan-only units
    state.moveEnabled = true;
    return state;
}

bool MainCommands::FactoryAllowed(bool initialised)
{
    if (!initialised) {
        dialogs_.Warn("Hardware Not Initialized Yet");
        return false;
    }
    return true;
}

MainCommands::ScriptAction MainCommands::OnScriptClick(bool initialised, bool windowVisible, uint8_t bits)
{
    if (!initialised) {
        dialogs_.Warn("Warning, System Not Initialized Yet");
        return ScriptAction::NotInitialised;
    }
    if (windowVisible || scriptRunning_)
        return ScriptAction::Restore;
    if (!(bits & kPowered))
        return dialogs_.Ask("Warning: Pan Tilt unit is not powered on, do you wish to continue?") ? ScriptAction::Show
                                                                                                  : ScriptAction::Declined;
    if ((bits & kInitialising) || !(bits & kInitComplete) || (bits & kHoming) || (bits & kError)) {
        bypass_ = false;
        if (!dialogs_.Ask("Warning: Pan Tilt unit is not initialized, do you wish to continue?"))
            return ScriptAction::Declined;
        bypass_ = true;
        return ScriptAction::ShowWithoutPanTilt;
    }
    return ScriptAction::Show;
}

ScanForm::StartResult MainCommands::ScriptedScan(const std::function<void(FullCFG&)>& fillStep,
                                                 const StatusBlock& status)
{
    form_.DisarmCtdCheck();
    FullCFG& record = form_.Record();
    const FullCFG before = record;
    fillStep(record);
    // Script files are outside text: the names become folders on the sensor and in the
    // archive, so they are checked again here, where they leave for the controller.
    std::string why;
    if (!XferFile::CheckNames(record.Env, &why)) {
        record = before;
        link_.LogWarning("Script scan not started: " + why);
        return ScanForm::StartResult::Declined;
    }
    const ScanFormValues& values = form_.Form();
    record.Processing.CtdSalinity = values.salinity;
    record.Processing.CtdTemperature = values.temperature;
    record.Processing.CtdPressure = values.pressure;
    record.Scanner.ScanMode = SCAN_MODE_STABLE_RASTER;
    form_.FullCFGToForm();
    form_.ClearPanTiltConfirmationPending();
    return form_.StartScan(status, false);
}
