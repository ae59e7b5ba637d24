/*
 * Builds three dialogs from one context and forwards the main window's calls to them, so the
 * window needs only the SecondaryDialogs interface. Status goes to the power dialog, sensor text
 * to manual mode and run requests to the script dialog, while dropped requests and the emergency
 * stop reach more than one. Two dialogs run modally; the script window is shown modelessly.
 */
#include "sensor_gui/window/TarnwickDialogs.h"

#include <QMetaObject>

#include <memory>

#include "sensor_gui/window/InstrumentPower.h"
#include "sensor_gui/window/LogMessageBox.h"
#include "sensor_gui/window/ManualMode.h"
#include "sensor_gui/window/ScriptDlg.h"
#include "sensor_gui/window/StopKeeper.h"

namespace {

class TarnwickDialogs final : public SecondaryDialogs {
public:
    // The context is a local of the window's start-up, so no reference to it may be kept: the
    // connection below captures a copy of the parent pointer instead.
    explicit TarnwickDialogs(Context& context)
        : power_(std::make_unique<InstrumentPower>(context.comm, context.log, context.params, context.parent)),
          manual_(std::make_unique<ManualMode>(context.store, context.log, context.comm, context.factoryMode,
                                               context.tones, context.parent)),
          script_(std::make_unique<ScriptDlg>(context.scriptHost, context.parent))
    {
        // The pan/tilt dialog's "entries to 0" reaches the main window on its own thread.
        QWidget* main = context.parent;
        // The slot is found by its name at run time, so renaming it in the main window still
        // compiles but breaks this call.
        QObject::connect(power_.get(), &InstrumentPower::ResetPanTiltEntries, main,
                         [main] { QMetaObject::invokeMethod(main, "ResetPanTiltEntries"); });
        if (!context.scanFolder.empty())
            manual_->SetScanFolder(context.scanFolder);
        script_->SetLogger(context.log);
        script_->SetFactoryMode(context.factoryMode == 1);
        // Started after the logger and factory mode are set. A failure only warns: all three
        // dialogs still exist and take calls.
        if (!script_->Start(context.store))
            LogMessageBox(main, context.log).Show("ERROR: Initializing Script Engine", LogMessageBox::Type::Warning);
    }

    void PanTiltSetStatus(const StatusBlock& status) override { power_->SetStatus(status); }
    void PanTiltTakeFlags(const StatusBlock& status) override { power_->TakeFlagsFromStatus(status); }
    void PanTiltSetStowed(bool stowed) override { power_->SetStowed(stowed); }
    void PanTiltShowModal() override { RunModal(*power_); }
    bool PanTiltPowered() override { return power_->IsPowered(); }
    // Both dialogs get the whole list; nothing here sorts out whose request was dropped.
    void RequestsDropped(const std::vector<CmdRequest>& dropped) override
    {
        power_->RequestsDropped(dropped);
        manual_->RequestsDropped(dropped);
    }
    void ManualModeShowModal() override { RunModal(*manual_); }
    void SensorSaid(const std::string& text) override { manual_->SensorSaid(text); }
    // The script is ended first, then manual mode; the pan/tilt dialog is rejected only while it
    // is on screen.
    void EndForEmergencyStop() override
    {
        script_->EndForEmergencyStop();
        manual_->EndForEmergencyStop();
        if (power_->isVisible())
            power_->reject();
    }
    bool ScriptIsRunning() override { return script_->IsRunning(); }
    void ScriptRequestRun(bool start) override { script_->RequestRun(start); }
    void ScriptSetPanTiltEnabled(bool enabled) override { script_->SetPanTiltEnabled(enabled); }
    void ScriptGetRequestedPanTilt(float& pan, float& tilt) override { script_->GetRequestedPanTilt(pan, tilt); }
    void ScriptFillFullCFG(FullCFG& cfg) override { script_->FillFullCFG(cfg); }
    bool ScriptWindowVisible() override { return script_->isVisible(); }
    // Also serves a window already open or minimized, which is restored and brought to the front.
    void ScriptShowWindow() override
    {
        // Modeless and wide: kept off the emergency stop wherever it is put.
        if (StopKeeper* keeper = StopKeeper::Current())
            keeper->Keep(*script_);
        script_->showNormal();
        script_->raise();
        script_->activateWindow();
    }

private:
    // Owned here although the main window is their Qt parent: the main window ends them (and
    // the script thread) before it stops the link, so a dialog never outlives what it uses.
    std::unique_ptr<InstrumentPower> power_;
    std::unique_ptr<ManualMode> manual_;
    // Declared last, so destroyed first, while the other two dialogs still exist.
    std::unique_ptr<ScriptDlg> script_;
};

}  // namespace

SecondaryDialogsFactory TarnwickDialogsFactory()
{
    return [](SecondaryDialogs::Context& context) -> std::unique_ptr<SecondaryDialogs> {
        return std::make_unique<TarnwickDialogs>(context);
    };
}
