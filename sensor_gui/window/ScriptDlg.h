#pragma once
// "Script": the modeless dialog that loads an operator script, shows its steps and runs them
// with the ScriptEngine on the "Script Thread". The engine's requests to the main window
// (move, scan start, scan stop, running state, questions) are carried to the GUI thread and
// the engine waits for them there; its step-list changes are carried there too, so the
// script thread never touches a widget. The engine's lock is never held across such a call.
#include <QDialog>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "processing/ConfigBlocks.h"
#include "sensor_gui/ScriptEngine.h"
#include "sensor_gui/ScriptFile.h"

class CColorListBox;
class QPushButton;
class StatusLog;
class StatusStore;
class TwoStateButton;

class ScriptDlg : public QDialog {
    Q_OBJECT

public:
    // `mainDialog` is called on the GUI thread only.
    explicit ScriptDlg(ScriptHost& mainDialog, QWidget* parent = nullptr);
    ~ScriptDlg() override;

    // Keeps the store (the engine reads the status and the last archived name from it) and
    // starts the "Script Thread". False when the thread could not be started.
    bool Start(StatusStore& store);
    void SetLogger(StatusLog* log);
    void SetFactoryMode(bool factory);
    void SetPanTiltEnabled(bool enabled) { engine_->SetPanTiltEnabled(enabled); }
    bool IsRunning() const { return engine_->IsRunning(); }
    void RequestRun(bool start) { engine_->RequestRun(start); }
    void GetRequestedPanTilt(float& pan, float& tilt) { engine_->GetRequestedPanTilt(pan, tilt); }
    void FillFullCFG(FullCFG& cfg) { engine_->FillFullCFG(cfg); }

    // Load Script with a chosen file (what the file dialog gives); false when it cannot be read.
    // reload: Start Script reading the loaded file anew ("Loading Script" is not said again).
    bool LoadScript(const std::filesystem::path& path, bool reload = false);
    bool IsLoaded() const { return loaded_; }
    bool IsPaused() const { return engine_->IsPaused(); }
    ScriptEngine& Engine() { return *engine_; }
    // What Load Script asks for the file: the file-open dialog, unless a test gives the path.
    void SetFileChooser(std::function<QString(QWidget*)> choose) { chooseFile_ = std::move(choose); }

    CColorListBox* StepList() const { return list_; }
    QPushButton* LoadButton() const { return load_; }
    TwoStateButton* StartButton() const { return start_; }
    TwoStateButton* PauseButton() const { return pause_; }

    // Closing hides the window (a running script goes on) and tells the main window.
    void reject() override;
    // The emergency stop: the script ends at once, without a question, asks the main window
    // for nothing more, and the window closes.
    void EndForEmergencyStop();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Host;
    class Rows;
    class Logger;

    void OnLoadClicked();
    void OnStartClicked();
    void OnPauseClicked();
    void FillStepList();
    void ShowRunning(bool running);
    void MarkRow(int row, bool current);

    ScriptHost& mainDialog_;
    std::atomic<StatusStore*> store_{nullptr};
    std::unique_ptr<Logger> logger_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Rows> rows_;
    std::unique_ptr<ScriptEngine> engine_;
    ScriptFile script_;
    bool loaded_ = false;
    bool factory_ = false;
    std::function<QString(QWidget*)> chooseFile_;
    int highlighted_ = -1;
    QPushButton* load_;
    TwoStateButton* start_;
    TwoStateButton* pause_;
    CColorListBox* list_;
};
