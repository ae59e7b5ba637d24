// The main window's scan start and stop, and its commands: emergency stop, pan-tilt move, the dialogs' buttons.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QLabel>
#include <QProgressBar>

#include "guikit/CLabel.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/PasswordDlg.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickDlgAdapters.h"

using tarnwickdlg::Ref;

// ---------------------------------------------------------------------------------------------
// Scan start and stop

StatusBlock CTarnwick_TestDlg::StartStatus() const
{
    // Scan state and initialised from the store; the pan-tilt bits from the status shown.
    StatusBlock status = store_ ? store_->GetStatus() : StatusBlock{};
    status.PanTiltStatus = statusCopy_.PanTiltStatus;
    return status;
}

bool CTarnwick_TestDlg::Initialised() const { return store_ && store_->GetStatus().Initialised != 0; }

// A scan start was sent: the laser warning shows at once (and is held while the sensor's status
// catches up) and the "(click to STOP)" label appears.
void CTarnwick_TestDlg::ShowScanStarted()
{
    const uint8_t state = form_.LaserIndicatorState();
    if (display_)
        display_->HoldLaserPicture(state);
    ShowLaserIndicator(state);
    clickToStop_->show();
    // The last scan's result stays until this one starts.
    scanResultShown_ = false;
    scansComplete_->setValue(0);
    xferComplete_->setValue(0);
    scanResult_->clear();
}

ScanForm::StartResult CTarnwick_TestDlg::StartScan(bool askAboutHoming)
{
    ReadControls();
    const ScanForm::StartResult result = form_.StartScan(StartStatus(), askAboutHoming);
    WriteControls();
    if (result == ScanForm::StartResult::Started) {
        ShowScanStarted();
    } else if (!form_.ScanStarted()) {
        clickToStop_->setVisible(statusCopy_.ScanState != 0);
    }
    return result;
}

void CTarnwick_TestDlg::StopScan()
{
    if (!store_)
        return;
    const StatusBlock status = store_->GetStatus();
    form_.StopScan(status);
    if (status.ScanState == 1) {
        clickToStop_->hide();
        if (display_)
            display_->HoldLaserPicture(0);
    }
}

void CTarnwick_TestDlg::OnScanClicked()
{
    // The click flipped the button; until the start is decided (a refusal's box may be up) it
    // shows what it showed before.
    scanButton_->SetValue(!scanButton_->Value());
    if (shuttingDown_)
        return;  // the program is ending (an emergency stop, the exit): nothing starts any more
    if (commands_.ScriptRunning()) {
        // While a script runs the scans are its own: the button only brings its window back.
        if (secondary_)
            secondary_->ScriptShowWindow();
    } else {
        const ScanForm::StartResult result = StartScan(true);
        if (result == ScanForm::StartResult::Started) {
            scanButton_->SetValue(true);
            return;
        }
    }
    scanButton_->SetValue(statusCopy_.ScanState != 0);
}

// ---------------------------------------------------------------------------------------------
// Commands

void CTarnwick_TestDlg::OnEmergencyStop(bool on)
{
    if (!on)
        return;
    RunEmergencyStop();
}

void CTarnwick_TestDlg::RunEmergencyStop()
{
    // The latch is set before anything else; then every other window, the script and the
    // temperature test end, so that none of them is left working under the stop's message.
    const MainCommands::StopOutcome outcome = commands_.EmergencyStop([this] {
        if (secondary_)
            secondary_->EndForEmergencyStop();
        keeper_->RejectAll();
    });
    scanButton_->SetValue(false);
    if (outcome == MainCommands::StopOutcome::NothingToStop) {
        // Said so; the certification stays open for the operator's answer, and the stop is
        // ready for the next press.
        eStopButton_->SetValue(false);
        return;
    }
    if (outcome == MainCommands::StopOutcome::NotConfirmed) {
        // The sensor's state is unknown: ending the program now would leave the operator with
        // no window, no status and no second try. The box already told them to switch the
        // sensor off; the window says it too and sends the stop again once the link is back.
        emergencyPending_ = true;
        setWindowTitle(Title(factoryMode_ != 0) + "   [EMERGENCY STOP NOT CONFIRMED - SWITCH THE SENSOR OFF]");
        if (log_)
            log_->LogKind(StatusLog::kKindError,
                          "EMERGENCY STOP NOT CONFIRMED: switch the sensor off; the stop is sent again when the link is back");
        return;
    }
    emergencyPending_ = false;
    // The program ends without the exit question and without writing default.cfg; a dialog
    // that was open when the stop was pressed ends with it.
    exiting_ = true;
    // Refused while a close is under way (the exit question is open): that close ends the
    // program once its question is rejected below.
    close();
    keeper_->RejectAll();
}

void CTarnwick_TestDlg::OnMoveClicked()
{
    // The click flipped the button; what it shows is decided here.
    const bool wasOn = !moveButton_->Value();
    moveButton_->SetValue(wasOn);
    if (shuttingDown_)
        return;
    ReadControls();
    const MainCommands::MoveResult result =
        commands_.OnMoveClick(scanButton_->Value(), wasOn, static_cast<float>(form_.Form().pan),
                              static_cast<float>(form_.Form().tilt), statusCopy_.PanTiltStatus);
    if (result == MainCommands::MoveResult::Moved) {
        moveButton_->SetValue(true);
        if (display_)
            display_->StartMoveCounter();
    }
}

bool CTarnwick_TestDlg::MovePanTilt(float pan, float tilt)
{
    ReadControls();
    const bool moved = commands_.MovePanTilt(pan, tilt, statusCopy_.PanTiltStatus);
    if (moved) {
        moveButton_->SetValue(true);
        if (display_)
            display_->StartMoveCounter();
    }
    return moved;
}

void CTarnwick_TestDlg::SetPanTiltEntries(const PanTiltEntryState& state)
{
    pan_->setEnabled(state.panEnabled);
    panCaption_->setEnabled(state.panEnabled);
    tilt_->setEnabled(state.tiltEnabled);
    tiltCaption_->setEnabled(state.tiltEnabled);
    moveButton_->setEnabled(state.moveEnabled);
    if (state.moveEnabled)
        moveButton_->SetColors(Ref(statuscolor::kGreen), Ref(statuscolor::kBlack), Ref(statuscolor::kRed), Qt::white);
    else
        moveButton_->SetColors(Ref(statuscolor::kGrey), Ref(statuscolor::kWhite), Ref(statuscolor::kGrey),
                               Ref(statuscolor::kWhite));
}

void CTarnwick_TestDlg::OnPanTiltControl()
{
    if (shuttingDown_ || !commands_.PanTiltControlAllowed(Initialised()) || !secondary_)
        return;
    secondary_->PanTiltTakeFlags(statusCopy_);
    secondary_->PanTiltSetStowed(commands_.Stowed());
    secondary_->PanTiltShowModal();
    SetPanTiltEntries(MainCommands::EntriesAfterPanTiltControl(secondary_->PanTiltPowered(), statusCopy_.PanTiltModel));
}

void CTarnwick_TestDlg::OnFactory()
{
    if (shuttingDown_ || !commands_.FactoryAllowed(Initialised()) || !password_)
        return;
    const int ok = options_.factoryPassword ? options_.factoryPassword(*password_) : password_->DoModal();
    if (ok != 1)
        return;
    FormToFullCFG();
    requests_->WriteDefaultCfg(form_.Record());
    if (comm_)
        comm_->RequestFullCFG(form_.Record());
    if (secondary_)
        secondary_->ManualModeShowModal();
}

void CTarnwick_TestDlg::OnScript()
{
    if (!secondary_ || shuttingDown_) {
        scriptButton_->SetValue(false);
        return;
    }
    // The click flipped the button; while a question is up it keeps showing what is so, and it
    // reads "Script Running" only once the engine says the script runs.
    scriptButton_->SetValue(commands_.ScriptRunning());
    switch (commands_.OnScriptClick(Initialised(), secondary_->ScriptWindowVisible(), statusCopy_.PanTiltStatus)) {
    case MainCommands::ScriptAction::NotInitialised:
    case MainCommands::ScriptAction::Declined: break;
    case MainCommands::ScriptAction::Restore:
        secondary_->ScriptShowWindow();
        if (secondary_->ScriptIsRunning())
            secondary_->ScriptRequestRun(false);
        break;
    case MainCommands::ScriptAction::ShowWithoutPanTilt:
        secondary_->ScriptSetPanTiltEnabled(false);
        secondary_->ScriptShowWindow();
        break;
    case MainCommands::ScriptAction::Show: secondary_->ScriptShowWindow(); break;
    }
    // The button shows whether a script runs (the engine reports it).
    scriptButton_->SetValue(commands_.ScriptRunning());
}

void CTarnwick_TestDlg::ResetPanTiltEntries()
{
    form_.Form().pan = 0.0;
    form_.Form().tilt = 0.0;
    pan_->SetValue(0.0);
    tilt_->SetValue(0.0);
}
