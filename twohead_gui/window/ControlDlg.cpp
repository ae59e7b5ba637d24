// The control panel's construction, its lamps and its settings dialogs.
#include "twohead_gui/window/ControlDlg.h"

#include "guikit/CFolderDialog.h"
#include "twohead_gui/window/EcStatusDlg.h"
#include "twohead_gui/window/Led.h"
#include "twohead_gui/window/SettingsDialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QTimer>

#include <memory>

namespace ysolde {

// The order matters here: the widgets are built first, then the lamps get their starting slots,
// then the timers start, and last the values and the mode are shown. Only the path of the
// configuration file is taken; ReadGuiConfig is a separate call.
ControlDlg::ControlDlg(ControlHost& host, MessageSink* log, QWidget* parent)
    : QFrame(parent), host_(host), log_(log), configPath_(GuiConfigPath())
{
    setWindowTitle("Control");
    setObjectName("ControlDlg");
    setFrameShape(QFrame::StyledPanel);
    // No clock second is -1, whereas the array's own zeros would equal second 0.
    lastSecondShown_[0] = -1;
    lastSecondShown_[1] = -1;
    chooseReplayFile = [this] {
        return QFileDialog::getOpenFileName(this, "Replay File", QString(), "Product Files: (*.raa)");
    };
    chooseFolder = [this](const QString& title, const QString& root) {
        CFolderDialog dialog(title, root, this, 0);
        // A root that SetRootFolder refuses gives the same empty answer as a cancel, without a
        // dialog. An empty root skips the call.
        if (!root.isEmpty() && !dialog.SetRootFolder(root)) return QString();
        return dialog.DoModal() == CFolderDialog::kOk ? dialog.GetFolderPath() : QString();
    };
    // Must come before SetLamp, which silently skips a lamp that is still null.
    BuildWidgets();
    SetLamp(archiveLamp_, kRed);
    SetLamp(replayLamp_, kGrey);
    SetLamp(liveLamp_, kGrey);
    for (int i : {kLampComm1, kLampComm2, kLampPps1, kLampZda1, kLampPps2, kLampZda2, kLampSensorOk, kLampCtd1, kLampCtd2})
        SetLamp(lamps_[static_cast<size_t>(i)], kRed);
    timer1_ = new QTimer(this);
    timer2_ = new QTimer(this);
    connect(timer1_, &QTimer::timeout, this, &ControlDlg::OnTimer1);
    connect(timer2_, &QTimer::timeout, this, &ControlDlg::OnTimer2);
    timer1_->start(1000);
    timer2_->start(500);
    ShowSensorValues();
    ShowGraphValues();
    ShowArchiveValues();
    RefreshModeControls();
}

// The status dialog has no Qt parent, so the panel must delete it. Its destroyed handler writes
// statusDlg_, which is still alive in this body.
ControlDlg::~ControlDlg()
{
    // Deleted now: a close would only post its deletion, which no event loop serves any more.
    delete statusDlg_;
}

void ControlDlg::SetLamp(LED* lamp, int slot)
{
    if (lamp)
        lamp->SetLampState(slot);
}

// Index 3 is inside the array but has no lamp, so it gives -1 just as 0 and 11 do.
int ControlDlg::LampState(int index) const
{
    if (index < 1 || index >= static_cast<int>(lamps_.size()) || !lamps_[static_cast<size_t>(index)])
        return -1;
    return lamps_[static_cast<size_t>(index)]->LampState();
}

int ControlDlg::LiveLampState() const { return liveLamp_->LampState(); }
int ControlDlg::ReplayLampState() const { return replayLamp_->LampState(); }
int ControlDlg::ArchiveLampState() const { return archiveLamp_->LampState(); }

// --- dialogs ----------------------------------------------------------------------------------

ArchiveDlg& ControlDlg::OpenArchiveDialog()
{
    // Made once and kept, so the returned reference holds as long as the panel. Refresh runs
    // before show, so the window does not appear with old values.
    if (!archiveDlg_) archiveDlg_ = std::make_unique<ArchiveDlg>(*this);
    archiveDlg_->Refresh();
    archiveDlg_->show();
    return *archiveDlg_;
}

EcIpAddressDlg& ControlDlg::OpenAddressDialog()
{
    if (!addressDlg_) addressDlg_ = std::make_unique<EcIpAddressDlg>(*this);
    addressDlg_->Refresh();
    addressDlg_->show();
    return *addressDlg_;
}

GraphSelectionDlg& ControlDlg::OpenGraphDialog()
{
    if (!graphDlg_) graphDlg_ = std::make_unique<GraphSelectionDlg>(*this);
    graphDlg_->show();  // keeps what it showed last
    return *graphDlg_;
}

GUI_CFG& ControlDlg::OpenGuiConfigDialog()
{
    if (!guiCfgDlg_) guiCfgDlg_ = std::make_unique<GUI_CFG>(*this);
    guiCfgDlg_->Refresh(settings_.gui);
    guiCfgDlg_->show();
    return *guiCfgDlg_;
}

SensorParametersDlg& ControlDlg::OpenSensorDialog()
{
    if (!sensorDlg_) sensorDlg_ = std::make_unique<SensorParametersDlg>(*this);
    sensorDlg_->Refresh(ReportedWaterIndex());
    sensorDlg_->show();
    return *sensorDlg_;
}

void ControlDlg::CloseDialogs()
{
    // Deleted, not hidden, so OpenDiagnostics can make a new one later. The settings dialogs stay
    // allocated, and those never opened are null here.
    delete statusDlg_;  // its destruction clears the pointer
    for (QDialog* dialog : {static_cast<QDialog*>(archiveDlg_.get()), static_cast<QDialog*>(addressDlg_.get()),
                            static_cast<QDialog*>(graphDlg_.get()), static_cast<QDialog*>(guiCfgDlg_.get()),
                            static_cast<QDialog*>(sensorDlg_.get())})
        if (dialog) dialog->hide();
}

void ControlDlg::OpenDiagnostics()
{
    if (statusDlg_) return;  // one at a time
    statusDlg_ = new EcStatusDlg(host_);
    // This connection resets the guard above. Without it a closed dialog would leave a dangling
    // pointer and block the next opening.
    connect(statusDlg_, &QObject::destroyed, this, [this] { statusDlg_ = nullptr; });
    statusDlg_->move(0, 0);
    statusDlg_->resize(885, 635);
    statusDlg_->show();
}

}  // namespace ysolde
