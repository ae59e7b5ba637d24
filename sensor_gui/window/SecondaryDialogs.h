#pragma once
// The main window's way to the dialogs it opens besides the password: pan/tilt control,
// factory manual mode and the script dialog. The main window creates them once, at start-up,
// through a factory it was given, so the program passes the real dialogs and tests a fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "guikit/ToneSink.h"
#include "processing/ConfigBlocks.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/CommandQueue.h"

class CFGParams_GUI;
class QWidget;
class ScriptHost;
class SensorComm;
class StatusLog;
class StatusStore;

struct SecondaryDialogs {
    // What the dialogs are made with.
    struct Context {
        SensorComm& comm;
        StatusStore& store;
        StatusLog* log;
        CFGParams_GUI& params;
        uint8_t factoryMode;
        ScriptHost& scriptHost;  // the main window
        QWidget* parent;
        // Where the main window keeps default.cfg: manual mode configures the sensor from the
        // file the main window has just written, whatever parameter file the program runs on.
        std::filesystem::path scanFolder;
        guikit::ToneSink& tones;  // the program's sound output, told of the log already
    };

    virtual ~SecondaryDialogs() = default;
    // pan/tilt control (InstrumentPower)
    virtual void PanTiltSetStatus(const StatusBlock&) = 0;
    virtual void PanTiltTakeFlags(const StatusBlock&) = 0;
    virtual void PanTiltSetStowed(bool) = 0;
    virtual void PanTiltShowModal() = 0;
    virtual bool PanTiltPowered() = 0;
    // factory manual mode (ManualMode), shown after the password
    virtual void ManualModeShowModal() = 0;
    // script dialog (ScriptDlg)
    virtual bool ScriptIsRunning() = 0;
    virtual void ScriptRequestRun(bool) = 0;
    virtual void ScriptSetPanTiltEnabled(bool) = 0;
    virtual void ScriptGetRequestedPanTilt(float& pan, float& tilt) = 0;
    virtual void ScriptFillFullCFG(FullCFG&) = 0;
    virtual bool ScriptWindowVisible() = 0;
    virtual void ScriptShowWindow() = 0;  // restore and raise
    // Requests dropped at a reconnect after a loss (pan/tilt control and manual mode show them
    // as not done).
    virtual void RequestsDropped(const std::vector<CmdRequest>&) {}
    // A text the sensor sent (manual mode shows the sensor's refusals in its own window).
    virtual void SensorSaid(const std::string&) {}
    // The emergency stop: every one of them closes, the script and the temperature test end.
    virtual void EndForEmergencyStop() {}
};

using SecondaryDialogsFactory = std::function<std::unique_ptr<SecondaryDialogs>(SecondaryDialogs::Context&)>;

// Until the real dialogs are wired in: each one only says it is not available.
class NullSecondaryDialogs final : public SecondaryDialogs {
public:
    explicit NullSecondaryDialogs(QWidget* parent) : parent_(parent) {}

    void PanTiltSetStatus(const StatusBlock&) override {}
    void PanTiltTakeFlags(const StatusBlock&) override {}
    void PanTiltSetStowed(bool) override {}
    void PanTiltShowModal() override;
    bool PanTiltPowered() override { return false; }
    void ManualModeShowModal() override;
    bool ScriptIsRunning() override { return false; }
    void ScriptRequestRun(bool) override {}
    void ScriptSetPanTiltEnabled(bool) override {}
    void ScriptGetRequestedPanTilt(float& pan, float& tilt) override { pan = tilt = 0.0f; }
    void ScriptFillFullCFG(FullCFG&) override {}
    bool ScriptWindowVisible() override { return false; }
    void ScriptShowWindow() override;

    static SecondaryDialogsFactory Factory();

private:
    void NotAvailable(const char* what);
    QWidget* parent_;
};
