// The main window's side of the link: its posted messages, the two timers and the status display.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "guikit/AppMessage.h"
#include "guikit/CLabel.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "guikit/TwoStateButton.h"
#include "protocol/CommandIds.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickDlgAdapters.h"
#include "sensor_gui/window/TarnwickWidgets.h"

using guikit::kWmApp;
using namespace pantiltbits;
using tarnwickdlg::Ref;

// ---------------------------------------------------------------------------------------------
// Messages, timers and the status display

void CTarnwick_TestDlg::customEvent(QEvent* event)
{
    if (event->type() != guikit::AppMessageEvent::EventType()) {
        QDialog::customEvent(event);
        return;
    }
    auto* message = static_cast<guikit::AppMessageEvent*>(event);
    switch (message->Message() - kWmApp) {
    case kStartup: message->SetResult(Startup()); return;
    case kLinkState: OnLinkState(message->LParam() > 0); break;
    case kXferProgress: OnTransferProgress(static_cast<int>(message->WParam())); break;
    case kLinkRestarted: OnLinkRestarted(); break;
    case kStatus:
        if (listener_)
            listener_->StatusTaken();
        ShowStatus();
        break;
    case kEmergency: OnEmergencyShutdown(); break;
    case kAlert: ShowAlerts(); break;
    case kTransferResult: OnTransferResult(); break;
    case kRequestsDropped: OnRequestsDropped(); break;
    case kSensorText: OnSensorTexts(); break;
    default: break;
    }
    message->SetResult(1);
}

const StatusView* CTarnwick_TestDlg::View() const { return display_ ? &display_->View() : nullptr; }

void CTarnwick_TestDlg::ShowStatus()
{
    if (shuttingDown_ || !startupDone_ || !store_ || !display_)
        return;
    statusCopy_ = store_->GetStatus();
    if (!store_->StatusKnown()) {
        // The cleared block of a lost link came from no sensor: nothing in it is shown as known.
        display_->LinkDown();
        ShowView(display_->View());
        return;
    }
    if (secondary_)
        secondary_->PanTiltSetStatus(statusCopy_);
    commands_.OnStatusBits(statusCopy_.PanTiltStatus);
    const StatusActions actions = display_->Show(statusCopy_);
    const StatusView& v = display_->View();
    ShowView(v);
    if (actions.warningBeep || !(statusCopy_.PanTiltStatus & kPowered))
        moveButton_->SetValue(false);
    if (actions.requestTimeSync && comm_)
        comm_->RequestTimeSync();
    if (actions.warningBeep)
        beeper_->RequestWarning();
    if (actions.logLine && log_)
        log_->LogKind(StatusLog::kKindMessageBox, "%s", actions.logLine->c_str());
}

void CTarnwick_TestDlg::ShowView(const StatusView& v)
{
    switch (v.laser) {
    case LaserPicture::Off: ShowLaserIndicator(0); break;
    case LaserPicture::Warning: ShowLaserIndicator(1); break;
    case LaserPicture::Danger: ShowLaserIndicator(2); break;
    case LaserPicture::ScanStart: ShowLaserIndicator(v.laserHoldState); break;
    case LaserPicture::Unknown: ShowLaserIndicator(LaserIndicator::kUnknown); break;
    }
    scanButton_->SetValue(v.scanRunning);
    clickToStop_->setVisible(v.showClickToStop);
    // Between scans (progress back at 0) the bar keeps the last scan's; the next start clears it.
    // The controller sends its recording while its status may still tell the scan running, so
    // a status taken after the recording's result never takes the bar back from it.
    if (!scanResultShown_ && (v.scanRunning || v.scanProgress > 0))
        scansComplete_->setValue(std::min<int>(v.scanProgress, 100));

    pan_->setEnabled(v.panEntryEnabled);
    panCaption_->setEnabled(v.panEntryEnabled);
    tilt_->setEnabled(v.tiltEntryEnabled);
    tiltCaption_->setEnabled(v.tiltEntryEnabled);
    tiltReadout_->setVisible(v.tiltReadoutVisible);
    moveButton_->setEnabled(v.moveEnabled);
    if (v.moveEnabled)
        moveButton_->SetColors(Ref(v.moveColor), Ref(v.moveTextColor), Ref(statuscolor::kRed), Qt::white);
    else
        moveButton_->SetColors(Ref(v.moveColor), Ref(v.moveTextColor), Ref(v.moveColor), Ref(v.moveTextColor));
    panReadout_->SetText(QString::fromStdString(v.panReadout));
    tiltReadout_->SetText(QString::fromStdString(v.tiltReadout));
    panTiltState_->SetText(QString::fromStdString(v.panTiltStateText));

    panTiltLed_->SetOn(v.panTiltLed.on);
    panTiltLed_->SetColor(v.panTiltLed.color);
    pitchRollLed_->SetOn(v.pitchRollLed.on);
    pitchRollLed_->SetColor(v.pitchRollLed.color);
    qxCommLed_->SetOn(v.commLed.on);
    qxCommLed_->SetColor(v.commLed.color);

    const LabelView* labels[] = {&v.laserTemp, &v.procTemp, &v.powerBoard, &v.optics,
                                 &v.voltage,   &v.faults,   &v.pitch,      &v.roll};
    for (int i = 0; i < 8; ++i) {
        CLabel* label = statusLabels_[i];
        const QString text = QString::fromStdString(labels[i]->text);
        if (label->StoredText() != text)
            label->SetText(text);
        if (label->TextColor() != labels[i]->color)
            label->SetTextColor(labels[i]->color);
        if (label->Blinking() != labels[i]->blink)
            label->SetBlink(labels[i]->blink);
    }
    if (v.ctd) {
        temperature_->SetValue((*v.ctd)[0]);
        salinity_->SetValue((*v.ctd)[1]);
        pressure_->SetValue((*v.ctd)[2]);
    }
}

void CTarnwick_TestDlg::LinkCheck()
{
    if (shuttingDown_ || !startupDone_ || !display_)
        return;
    if (display_->Tick())
        ShowView(display_->View());
}

void CTarnwick_TestDlg::OnLinkState(bool up)
{
    if (shuttingDown_ || !startupDone_ || !display_)
        return;
    // Up turns the light green with the first status; down blanks what the sensor told at once.
    if (!up) {
        display_->LinkDown();
        ShowView(display_->View());
    }
    if (up && emergencyPending_)
        RunEmergencyStop();
}

void CTarnwick_TestDlg::OnTransferProgress(int percent)
{
    // The end of a transfer resets the link's progress to 0; the bar keeps what the transfer
    // reached until its result (or the next scan) comes.
    if (percent > 0)
        xferComplete_->setValue(std::clamp(percent, 0, 100));
}

void CTarnwick_TestDlg::OnTransferResult()
{
    if (shuttingDown_ || !startupDone_ || !listener_)
        return;
    const auto [archived, text] = listener_->LastResult();
    scanResultShown_ = true;
    if (archived) {
        scansComplete_->setValue(100);
        xferComplete_->setValue(100);
    }
    scanResult_->setText(QString::fromStdString(text));
    scanResult_->setStyleSheet(archived ? "color: rgb(0, 110, 0);" : "color: rgb(200, 0, 0);");
}

void CTarnwick_TestDlg::OnRequestsDropped()
{
    if (shuttingDown_ || !startupDone_ || !listener_)
        return;
    const std::vector<CmdRequest> dropped = listener_->TakeDropped();
    // The link named them in the message window; the controls show what the sensor really got.
    for (const CmdRequest& r : dropped) {
        if (r.kind == CmdKind::AutoScan && r.on) {
            form_.ClearScanStarted();
            if (display_) {
                display_->HoldLaserPicture(0);
                ShowView(display_->View());
            }
            clickToStop_->hide();
            scanResult_->setText("Scan start not sent: the link to the sensor was lost; start the scan again");
            scanResult_->setStyleSheet("color: rgb(200, 0, 0);");
        } else if (r.kind == CmdKind::PanTilt && r.panTiltCommand == ToByte(EcCommand::PanTiltMove)) {
            moveButton_->SetValue(false);
        }
    }
    if (secondary_)
        secondary_->RequestsDropped(dropped);
}

void CTarnwick_TestDlg::OnSensorTexts()
{
    if (!listener_)
        return;
    const std::vector<std::string> texts = listener_->TakeSensorTexts();
    if (shuttingDown_ || !startupDone_ || !secondary_)
        return;
    for (const std::string& text : texts)
        secondary_->SensorSaid(text);
}

void CTarnwick_TestDlg::OnLinkRestarted()
{
    if (shuttingDown_ || !startupDone_)
        return;
    // The cleared status shown just before came from no sensor: its readouts and the laser
    // stay unknown.
    if (display_) {
        display_->LinkDown();
        ShowView(display_->View());
    }
}

void CTarnwick_TestDlg::OnEmergencyShutdown()
{
    if (!comm_)
        return;
    const EmergencyShutdownPacket packet = comm_->GetEmergencyPacket();
    std::array<uint8_t, 9> faults{};
    for (size_t i = 0; i < faults.size(); ++i)
        faults[i] = packet.GetFlag(static_cast<EmergencyFault>(i));
    // A line per fault: all nine names would not fit one logged message.
    if (log_) {
        log_->LogKind(StatusLog::kKindError, "SENSOR EMERGENCY SHUT DOWN");
        for (const std::string& name : StatusDisplay::FaultNames(faults))
            log_->LogKind(StatusLog::kKindError, "FAULT: %s", name.c_str());
    }
    // Shown without blocking the window: the links and the display go on while it is open.
    auto* box = new QMessageBox(QMessageBox::Critical, "Brennic GUI", QString::fromStdString(StatusDisplay::EmergencyMessage(faults)),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->setObjectName("emergencyShutdownBox");
    keeper_->Keep(*box);
    box->show();
}

void CTarnwick_TestDlg::ShowAlerts()
{
    if (!listener_)
        return;
    for (const std::string& text : listener_->TakeAlerts()) {
        if (log_)
            log_->LogKind(StatusLog::kKindError, "%s", text.c_str());
        if (options_.messageBoxes) {
            options_.messageBoxes(this, QString::fromStdString(text), LogMessageBox::Type::Warning);
            continue;
        }
        // Without blocking the window: the links, the display and the next scan go on.
        auto* box = new QMessageBox(QMessageBox::Warning, "Brennic GUI", QString::fromStdString(text), QMessageBox::Ok,
                                    this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->setObjectName("alertBox");
        keeper_->Keep(*box);
        box->show();
    }
}

void CTarnwick_TestDlg::Timer1()
{
    // Sent from this window's own timer: a window that hangs stops the keep-alive, and the
    // controller then turns the laser off.
    if (comm_)
        comm_->RequestKeepAlive();
    if (!store_)
        return;
    const StatusBlock status = store_->GetStatus();
    const uint8_t bits = status.PanTiltStatus;
    const bool still = !((bits & kPowered) && (bits & (kMoving | kHoming)));
    if (scanLog_)
        scanLog_->LogPitchRoll(status, still);
    if (statusCopy_.ScanState != 0) {
        scanSeenRunning_ = true;
    } else if (scanSeenRunning_) {
        scanSeenRunning_ = false;
        form_.ClearScanStarted();
    }
}

int CTarnwick_TestDlg::Timer2() { return drain_ ? drain_->DrainNow() : 0; }

void CTarnwick_TestDlg::ShowLaserIndicator(int state)
{
    laser_->SetState(state == LaserIndicator::kUnknown ? state : std::clamp(state, 0, 2));
}
