#pragma once
// Tarnwick's main window, CTarnwick_TestDlg: the laser safety gate on the first paint, the
// start-up that creates every component in a fixed order, the scan form, the status display,
// the commands (emergency stop, pan-tilt move, the secondary dialogs), the two timers, the
// script engine's requests and the exit path.
//
// Threads: everything here runs on the GUI thread. The link threads tell the window of events
// by posting application messages (never touching a widget); the script thread reaches it
// through ScriptHost, whose calls run on the GUI thread as queued calls that the script thread
// waits for, and that give up once the window is closing, so the window can always stop the
// script thread.
//
// The definitions are in files by job: TarnwickDlg.cpp (construction, start-up, exit),
// TarnwickDlgLayout.cpp (the controls and menus), TarnwickDlgScanForm.cpp (the form's controls
// and scan files), TarnwickDlgCommands.cpp (scan start and stop, the commands),
// TarnwickDlgScript.cpp (ScriptHost), TarnwickDlgStatus.cpp (the link's messages, the timers,
// the status display); TarnwickDlgAdapters.h holds the classes the window hands the plain logic.
#include <QDialog>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "guikit/Beeper.h"
#include "guikit/ToneSink.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/MainCommands.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/ScriptEngine.h"  // ScriptHost
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusDisplay.h"
#include "sensor_gui/window/LogMessageBox.h"
#include "sensor_gui/window/SecondaryDialogs.h"
#include "utils/MessageSink.h"

class CColorListBox;
class CFGParams_GUI;
class CFGParams_Scan;
class CLabel;
class CXGroupBox;
class GuiProcessing;
class LaserIndicator;
class LaserSafetyCertDlg;
class NumericEdit;
class PasswordDlg;
class StopClickGuard;
class StopKeeper;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QAction;
class QProgressBar;
class QPushButton;
class QRadioButton;
class ScanLog;
class StatusLed;
class StatusLog;
class StatusLogDrain;
class StatusStore;
class TwoStateButton;

class CTarnwick_TestDlg : public QDialog, public ScriptHost {
    Q_OBJECT

public:
    static constexpr int kVersionMajor = 5;
    static constexpr int kVersionMinor = 8;
    // Application messages (guikit::kWmApp + n).
    enum Message : uint32_t {
        kStartup = 10, kLinkState = 15, kXferProgress = 20, kLinkRestarted = 22, kStatus = 23,
        kEmergency = 40, kAlert = 41, kTransferResult = 42, kRequestsDropped = 43, kSensorText = 44,
    };
    static constexpr int kTimer1Ms = 1000;
    // How often the age of the shown status is looked at (the link light and blanked readouts).
    static constexpr int kLinkCheckMs = 250;
    static constexpr int kMaxMessageLines = 1024;

    struct Options {
        // The GUI parameter file; empty: the program's own ("C:\KVD\CFG\params_tarnwick.cfg"
        // under KVD_ROOT).
        std::filesystem::path guiParamFile;
        SensorComm::Options comm;
        // Makes the pan/tilt control, factory manual mode and script dialogs; empty: none
        // available (NullSecondaryDialogs).
        SecondaryDialogsFactory secondaryDialogs;
        // Where the beeper's tones go; empty: silence.
        std::shared_ptr<guikit::ToneSink> tones;
        // Shows message boxes; empty: the platform's.
        LogMessageBox::Presenter messageBoxes;
        // Runs the laser safety certification and the factory password (tests type into the
        // real dialogs); empty: their DoModal.
        std::function<int(LaserSafetyCertDlg&)> certify;
        std::function<int(PasswordDlg&)> factoryPassword;
        // Asks for the scan file of "Load Scan CFG" (save false) or "Save Scan CFG" (save true),
        // starting in `folder`; an empty answer cancels. Empty: the platform's file dialogs.
        std::function<QString(QWidget* parent, bool save, const QString& folder)> chooseScanCfg;
        uint32_t exitPauseMs = 500;
        // false: the link object is made but never started, so nothing is contacted (tests of
        // the window alone).
        bool startLink = true;
    };

    explicit CTarnwick_TestDlg(Options options, QWidget* parent = nullptr);
    ~CTarnwick_TestDlg() override;

    // The window title: product, GUI, version (and the factory mode when on).
    static QString Title(bool factoryMode);

    // Operations other parts call.
    void ShowLaserIndicator(int state);
    void ExitGUI();
    void FullCFGToForm();
    void CTDToForm();
    void FormToFullCFG();
    void UpdateResolution();
    ScanForm::StartResult StartScan(bool askAboutHoming);
    void StopScan();
    bool MovePanTilt(float pan, float tilt);

    // State for tests and the program.
    bool StartupDone() const { return startupDone_; }
    bool Exiting() const { return exiting_; }
    bool ShuttingDown() const { return shuttingDown_; }
    // An emergency stop that could not be handed to the link: the window stays open in this
    // state and sends the stop again as soon as the link is back.
    bool EmergencyPending() const { return emergencyPending_; }
    uint8_t FactoryModeByte() const { return factoryMode_; }
    ScanForm& Form() { return form_; }
    MainCommands& Commands() { return commands_; }
    SensorComm* Comm() { return comm_.get(); }
    StatusStore* Store() { return store_.get(); }
    StatusLog* Log() { return log_.get(); }
    CFGParams_GUI* GuiParams() { return guiParams_.get(); }
    SecondaryDialogs* Secondary() { return secondary_.get(); }
    const StatusView* View() const;
    std::filesystem::path DefaultCfgPath() const;
    // Calls of other threads (the script thread) waiting for the GUI thread.
    int WaitingGuiCalls() const;
    // One round of each timer (tests drive them directly).
    void Timer1();
    int Timer2();
    // The link light and the readouts against the age of the last status.
    void LinkCheck();

    // Controls by role.
    TwoStateButton* ScanButton() const { return scanButton_; }
    TwoStateButton* ScriptButton() const { return scriptButton_; }
    TwoStateButton* MoveButton() const { return moveButton_; }
    TwoStateButton* EmergencyStopButton() const { return eStopButton_; }
    StopKeeper* Keeper() const { return keeper_; }
    StopClickGuard* ClickGuard() const { return clickGuard_; }
    QPushButton* PanTiltControlButton() const { return panTiltControlButton_; }
    QPushButton* FactoryButton() const { return factoryButton_; }
    NumericEdit* PanEntry() const { return pan_; }
    NumericEdit* TiltEntry() const { return tilt_; }
    CColorListBox* MessageWindow() const { return messages_; }
    StatusLed* PanTiltLed() const { return panTiltLed_; }
    StatusLed* QxCommLed() const { return qxCommLed_; }
    StatusLed* PitchRollLed() const { return pitchRollLed_; }
    LaserIndicator* LaserPictureControl() const { return laser_; }
    CLabel* StatusLabel(int index) const { return statusLabels_[index]; }  // Lsr, Proc, PB, OCB, Voltage, Fault, Pitch, Roll
    CLabel* ClickToStop() const { return clickToStop_; }
    QProgressBar* ScansCompleteBar() const { return scansComplete_; }
    QProgressBar* XferCompleteBar() const { return xferComplete_; }
    // The last scan's result ("Scan complete: <file>, <size>" or why it failed), kept until the
    // next scan starts.
    QLabel* ScanResultLabel() const { return scanResult_; }
    QLineEdit* JobNameEdit() const { return jobName_; }
    QAction* ExitAction() const { return exitAction_; }

    // ScriptHost (the script thread).
    void ShowScriptRunning(bool running) override;
    void StartPanTiltMove() override;
    void StartScriptedScan() override;
    void StopScanIfRunning() override;
    bool AskYesNo(const std::string& question) override;
    void Warn(const std::string& text) override;
    StatusBlock LatestStatus() override;
    std::string LastArchivedName() override;
    bool RecordingInTransfer() override;
    std::string StepOutsideLimits(const ScriptStep& step) override;

public slots:
    // Before a pan/tilt power, home or zero command (the pan/tilt control dialog).
    void ResetPanTiltEntries();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // After Escape closed a menu of the menu bar: the menu bar would keep the keys and open the
    // menu again on Space or Enter; they go back to the control that had them.
    void LeaveMenuBarKeys();
    void reject() override;

private:
    class Dialogs;
    class Requests;
    class Link;
    class Listener;
    struct GuiCallGate;

    void BuildControls();
    // The window's parts, each made whole before the next, so the focus runs as they stand.
    void BuildMenu();
    QGroupBox* BuildScanControl();
    QGroupBox* BuildJobGroup();
    QGroupBox* BuildCtdGroup();
    QGroupBox* BuildScanParameters();
    QGroupBox* BuildScanPattern();
    QGroupBox* BuildGainGroup();
    QGroupBox* BuildPanTiltGroup();
    QGroupBox* BuildInstrumentStatus();
    // The laser indicator, the interlock caption and the emergency stop with its key.
    void BuildLaserAndStop();
    // The message window, and the status line it returns.
    QGridLayout* BuildMessages();
    // What each control's events call.
    void ConnectControls();
    void FirstPaint();
    int Startup();
    void ShowStatus();
    void OnLinkState(bool up);
    void OnTransferResult();
    void OnRequestsDropped();
    void OnSensorTexts();
    void StopScanAtExit();
    // Binds the status view to the controls.
    void ShowView(const StatusView& view);
    void OnTransferProgress(int percent);
    void OnLinkRestarted();
    void OnEmergencyShutdown();

    // The form's controls and the ScanForm's values ("take the controls' values" / "refresh
    // the controls").
    void ReadControls();
    void WriteControls();
    // The resolution readouts from the values the entries show.
    void ShowResolution();
    void ApplyLimits();

    void OnScanClicked();
    void OnEmergencyStop(bool on);
    // The link threads' alerts: logged, then each in a box that does not stop the window.
    void ShowAlerts();
    // Runs the emergency stop; a confirmed stop ends the program, an unconfirmed one leaves the
    // window open in the emergency state.
    void RunEmergencyStop();
    void OnMoveClicked();
    void OnPanTiltControl();
    void OnFactory();
    void OnScript();
    QString ChooseScanCfg(bool save);
    void OnLoadScanCfg();
    void OnSaveScanCfg();
    // Writes the scan file `path` (a program or host path) from `record`; a failure is shown in a
    // box naming the file and the reason, besides the log line.
    bool WriteScanCfg(const std::filesystem::path& path, FullCFG& record);
    void OnJobTextEdited(QLineEdit* edit);
    void OnScanNoteEdited();
    void SetPanTiltEntries(const PanTiltEntryState& state);
    StatusBlock StartStatus() const;
    bool Initialised() const;
    void ShowScanStarted();

    int Box(const QString& text, LogMessageBox::Type type = LogMessageBox::Type::Ok);
    bool Ask(const QString& text) { return Box(text, LogMessageBox::Type::YesNo) == LogMessageBox::kIdYes; }
    // Runs fn on the GUI thread and waits for it; false (fn not run) once the window closes.
    bool CallOnGui(const std::function<void()>& fn);

    Options options_;
    // Flags of the window's life.
    bool firstPaint_ = true;
    bool exiting_ = false;
    bool emergencyPending_ = false;
    bool startupDone_ = false;
    bool shuttingDown_ = false;
    // An Escape handed to the menu bar by the window itself, to take the keys off it.
    bool menuBarEscape_ = false;
    bool scanSeenRunning_ = false;
    uint8_t factoryMode_ = 0;
    int32_t lineScan_ = 0;
    StatusBlock statusCopy_{};

    // Components (created by the start-up, in its order).
    std::unique_ptr<StatusLog> log_;
    // The certification comes before the logger: its messages wait here.
    HeldMessages beforeLog_;
    std::unique_ptr<LogMessageBox> box_;
    std::unique_ptr<CFGParams_GUI> guiParams_;
    std::unique_ptr<CFGParams_Scan> scanParams_;
    std::string cfgPath_ = "C:\\KVD\\CFG";
    std::unique_ptr<StatusDisplay> display_;
    std::unique_ptr<StatusStore> store_;
    std::unique_ptr<Listener> listener_;
    std::unique_ptr<ScanLog> scanLog_;
    std::unique_ptr<SensorComm> comm_;
    std::unique_ptr<SecondaryDialogs> secondary_;
    std::unique_ptr<PasswordDlg> password_;
    std::unique_ptr<GuiProcessing> processing_;
    std::unique_ptr<StatusLogDrain> drain_;
    std::shared_ptr<guikit::ToneSink> tones_;
    std::unique_ptr<Beeper> beeper_;
    std::shared_ptr<GuiCallGate> gate_;

    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<Requests> requests_;
    std::unique_ptr<Link> link_;
    ScanForm form_;
    MainCommands commands_;
    QTimer timer1_;
    QTimer linkTimer_;

    // Controls (owned by the window).
    QMenuBar* menu_ = nullptr;
    QAction* exitAction_ = nullptr;
    TwoStateButton* scanButton_ = nullptr;
    CLabel* clickToStop_ = nullptr;
    TwoStateButton* scriptButton_ = nullptr;
    QProgressBar* scansComplete_ = nullptr;
    QProgressBar* xferComplete_ = nullptr;
    QLabel* scanResult_ = nullptr;
    // A recording's result is shown: its bars stay as it left them until the next scan starts.
    bool scanResultShown_ = false;
    QLineEdit* jobName_ = nullptr;
    QLineEdit* subFolder_ = nullptr;
    QLineEdit* fileTag_ = nullptr;
    QLineEdit* scanNote_ = nullptr;
    NumericEdit* temperature_ = nullptr;
    NumericEdit* salinity_ = nullptr;
    NumericEdit* pressure_ = nullptr;
    NumericEdit* maxRange_ = nullptr;
    NumericEdit* targetRange_ = nullptr;
    NumericEdit* widthStart_ = nullptr;
    NumericEdit* widthStop_ = nullptr;
    NumericEdit* widthPoints_ = nullptr;
    NumericEdit* heightStart_ = nullptr;
    NumericEdit* heightStop_ = nullptr;
    NumericEdit* heightPoints_ = nullptr;
    CLabel* widthResolution_ = nullptr;
    CLabel* heightResolution_ = nullptr;
    QRadioButton* raster_ = nullptr;
    QRadioButton* lineScanButton_ = nullptr;
    QRadioButton* fastScan_ = nullptr;
    QRadioButton* saveSensor_ = nullptr;
    QRadioButton* saveLaptop_ = nullptr;
    QComboBox* laserPower_ = nullptr;
    QPushButton* panTiltControlButton_ = nullptr;
    NumericEdit* pan_ = nullptr;
    NumericEdit* tilt_ = nullptr;
    CLabel* panCaption_ = nullptr;
    CLabel* tiltCaption_ = nullptr;
    CLabel* panReadout_ = nullptr;
    CLabel* tiltReadout_ = nullptr;
    CLabel* panTiltState_ = nullptr;
    TwoStateButton* moveButton_ = nullptr;
    StatusLed* panTiltLed_ = nullptr;
    StatusLed* qxCommLed_ = nullptr;
    StatusLed* pitchRollLed_ = nullptr;
    QPushButton* factoryButton_ = nullptr;
    LaserIndicator* laser_ = nullptr;
    CLabel* laserCaption_ = nullptr;
    CLabel* interlockCaption_ = nullptr;
    CLabel* stopKeyCaption_ = nullptr;  // the stop's key, above the stop
    TwoStateButton* eStopButton_ = nullptr;
    StopKeeper* keeper_ = nullptr;  // owned by the window (its Qt child)
    StopClickGuard* clickGuard_ = nullptr;  // owned by the stop (its Qt child)
    CColorListBox* messages_ = nullptr;
    CLabel* statusLabels_[8] = {};
};
