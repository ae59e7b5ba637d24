#pragma once
// "Pan/Tilt Control": powers the pan-tilt unit on and off, homes it ("Find"), declares its
// present position home ("Override") and drives it to its stow position. The state the
// controller reports is shown once a second as a text and a coloured lamp. The logic is
// PanTiltControl; this window binds it to its buttons.
//
// SetStatus may be called from any thread, whether the dialog is open or not.
#include <QDialog>
#include <QString>
#include <QTimer>

#include <memory>

#include "protocol/StatusBlock.h"
#include "sensor_gui/PanTiltControl.h"
#include "sensor_gui/ScanForm.h"  // FormDialogs
#include "sensor_gui/window/LogMessageBox.h"

class CFGParams_GUI;
class QLabel;
class QPushButton;
class SensorComm;
class StatusLog;
class TwoStateButton;

// Questions and refusals as the main window's logging message boxes.
class LoggedMessageBoxes final : public FormDialogs {
public:
    LoggedMessageBoxes(QWidget* owner, StatusLog* log) : box_(owner, log) {}
    void Warn(const std::string& text) override { box_.Show(QString::fromStdString(text), LogMessageBox::Type::Warning); }
    bool Ask(const std::string& question) override { return box_.AskYesNo(QString::fromStdString(question)); }

private:
    LogMessageBox box_;
};

class InstrumentPower : public QDialog {
    Q_OBJECT

public:
    static constexpr int kTimerMs = 1000;

    InstrumentPower(SensorComm& comm, StatusLog* log, const CFGParams_GUI& params, QWidget* parent = nullptr);
    ~InstrumentPower() override;

    void SetStatus(const StatusBlock& status) { control_->SetStatus(status); }
    void TakeFlagsFromStatus(const StatusBlock& status) { control_->TakeFlagsFromStatus(status); }
    void SetStowed(bool stowed) { control_->SetStowed(stowed); }
    // Requests dropped at a reconnect after a loss: the buttons show what the sensor really got.
    void RequestsDropped(const std::vector<CmdRequest>& dropped)
    {
        control_->RequestsDropped(dropped);
        ShowView();
    }
    bool IsPowered() const { return control_->IsPowered(); }
    bool IsStowed() const { return control_->IsStowed(); }

    // Tests answer the questions and read the refusals here instead of message boxes.
    void SetFormDialogs(FormDialogs* dialogs);
    // One tick of the once-a-second timer (tests drive it directly).
    void Tick();

    TwoStateButton* PowerButton() const { return power_; }
    TwoStateButton* HomeButton() const { return home_; }
    TwoStateButton* OverrideButton() const { return override_; }
    TwoStateButton* StowButton() const { return stow_; }
    QPushButton* CloseButton() const { return close_; }
    QString StateText() const;
    QString StowText() const;
    PanTiltControlView::Lamp Lamp() const { return control_->View().lamp; }

signals:
    // Before a power, home or zero command: the main window sets its pan and tilt entries to 0.
    void ResetPanTiltEntries();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Requests;
    class DialogsSwitch;

    void ShowView();

    std::unique_ptr<Requests> requests_;
    std::unique_ptr<LoggedMessageBoxes> boxes_;
    std::unique_ptr<DialogsSwitch> dialogs_;
    std::unique_ptr<PanTiltControl> control_;
    TwoStateButton* power_;
    TwoStateButton* home_;
    TwoStateButton* override_;
    TwoStateButton* stow_;
    QPushButton* close_;
    QLabel* lamp_;
    QLabel* stateText_;
    QLabel* stowText_;
    QTimer timer_;
};
