#pragma once
// Ysolde's main window. It owns every long-lived object of the program: the control panel band,
// the message window with the program's StatusLog, the links to both heads (CommSubsystem with
// the archive), the emergency stop and the beeper. It builds them in a fixed order at start-up,
// polls the heads' status once a second to drive the lamps, the three status lines and the
// sensor-fault window, and closes the program only after the operator confirmed. Sensor OK, the
// drop-out of a head, the start and every stop of the scan are decided by ScanControl; the
// window shows what it decided.
//
// Every way of ending the program (YES at the close confirmation, Enter, a console signal, the
// application quitting) goes through OnOK: the scans stop and both lasers are commanded off,
// the archive file is closed and archiving switched off, every window of the program closes
// and the event loop ends, whichever dialogs were open.
//
// Threads: everything here runs on the GUI thread. The head links call back only through
// posted application messages (the archive switch), never into a widget; ScanControl calls its
// handlers inside the window's own calls, on the GUI thread.
#include "guikit/Beeper.h"
#include "guikit/ToneSink.h"
#include "twohead_gui/HeadLineSink.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/GuiSettingsFile.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/ScanControl.h"
#include "twohead_gui/graph/LidarGraph.h"
#include "twohead_gui/window/ControlHost.h"
#include "twohead_gui/window/EmergencyStop.h"
#include "twohead_gui/window/StatusText.h"
#include "twohead_gui/window/WindowLayout.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CommSubsystem;
class MessageSink;
class QLabel;
class QPushButton;

namespace ysolde {

class AreYouSureDlg;
class ControlDlg;
class GraphCanvas;
class SensorFault;
class StatusDlg;
class StatusLineLabel;
class StatusLog;
class SystemStartDlg;

class CYsoldeDlg : public QWidget, private ControlHost {
    Q_OBJECT

public:
    static constexpr int kTimerMs = 1000;
    static constexpr int kVersion[3] = {2, 2, 10};
    static constexpr uint32_t kArchiveSwitchMessage = 1;  // application message from the links
    // How long the end waits for the stops to leave for the heads whose links are up.
    static constexpr int kStopSendWaitMs = 3000;

    struct Options {
        std::array<bool, 2> headEnabled{true, true};
        std::array<std::string, 2> headAddress{kDefaultHeadAddress, kDefaultHeadAddress};
        std::array<HeadPorts, 2> ports{HeadPorts::Default(1), HeadPorts::Default(2)};
        bool autoConnect = true;
        bool autoArchive = true;
        // Data folder and job folder (empty until the operator chooses them); archiving starts
        // by itself only with more than minFreeBytes (20 GB) free there.
        ArchiveSettings archive;
        int graphType = layout::kRange;
        int alignment = layout::kSideBySide;
        std::string logPrefix = "C:\\KVD\\LOG\\Nerix_LOG";
        // Where the beeper plays; silent (the pattern's timing only) when not given.
        std::shared_ptr<guikit::ToneSink> tones;
        // The program's settings file (Nerix_Gui.cfg): when given, the control panel reads it at
        // start-up and writes it at exit, and its values replace the ones above; without it the
        // panel starts from the values above.
        std::optional<std::filesystem::path> settingsFile;
        // Changes to the settings after they were read (the program's command-line options).
        std::function<void(ControlSettings&)> adjustSettings;
    };

    explicit CYsoldeDlg(Options options, QWidget* parent = nullptr);
    ~CYsoldeDlg() override;

    StatusLog& Log();
    StatusDlg& Messages() { return *messages_; }
    ControlDlg& Panel() { return *panel_; }
    LidarGraph& Graph(int head) { return *graphs_[head == 2 ? 1 : 0]; }
    QString ScaleLabelText(int head, int which) const;  // 0 width min, 1 width max, 2 range min, 3 range max
    CommSubsystem* Links() { return links_.get(); }
    ScanControl& Scan() { return *scan_; }
    EmergencyStop& EStop() { return *estop_; }
    SensorFault& FaultDialog() { return *faultDlg_; }
    AreYouSureDlg* CloseDialog() { return closeDlg_; }
    SystemStartDlg* StartWarning() { return startDlg_; }
    bool SystemOk() const { return scan_ && scan_->SystemOk(); }
    bool Initialised() const { return initialised_; }
    bool Ended() const { return ended_; }
    QString StatusLine(int index) const;  // 0 = 1116, 1 = 1117, 2 = 1118
    QString GraphTitleText(int head) const;
    // Copies of both heads' status blocks as the last tick saw them.
    std::array<StatusBlock, 2> GetStatusBlocks() const;

    // One tick of the one-second timer.
    void OnTimer();
    // The EStop button (the panel's, or the hidden one).
    void OnEStop();
    // The close box, Esc: shows the close confirmation, nothing else.
    void OnCancel();
    // The confirmation's YES.
    void CloseApplication();
    // Enter: closes without asking. The end of the program, whichever way it was asked.
    void OnOK();
    // SIGINT, SIGTERM and SIGHUP end the program as Enter does (the program's main asks for
    // it); false when the handler could not be installed. Removed with the window.
    bool EndOnConsoleSignals();
    // What Start Scan does while the system is not OK: the start warning, made once.
    void ShowStartWarning();
    // Live (0) or replay (1..3): the links' mode and the graph titles.
    void SetOperationMode(int mode);
    // Archiving on when asked and both archive folders are chosen; the archive's answer.
    bool EnableArchiving(bool on) override;

    // Placement and the window buttons D, I, -, +, R.
    void SetWindowRect(int x, int y, int width, int height, int graphType, int alignment);
    void PlaceWindow();
    void ShrinkWindow();
    void GrowWindow();
    void CompactWindow();
    void FillWorkArea();
    void RestoreWindow();
    void ArrangeWindows();
    Rect WindowRect() const { return window_; }
    const layout::Arrangement& CurrentArrangement() const { return arrangement_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    // The received and replayed lines: the head's clock in the panel and its graph.
    class GraphSink final : public HeadLineSink {
    public:
        explicit GraphSink(CYsoldeDlg& window) : window_(window) {}
        void OnScanLine(int head, const ScanLineRecord& record, bool lastOfPacket) override;

    private:
        CYsoldeDlg& window_;
    };

    // What the control panel asks of the window.
    bool SystemStarted() const override { return SystemOk(); }
    unsigned StartScan(const NXGuiConfig& head1, const NXGuiConfig& head2) override;
    void StopScan() override;
    void QueueGain(int head, uint8_t code) override;
    bool ArchivingOn() const override { return archivingOn_; }
    void SetOperationMode(int mode, const std::string& replayFile) override;
    bool ReplayBusy() const override;
    uint64_t ReplayBytesRead() const override;
    void SeekReplay(int percent) override;
    void EmergencyStopPressed() override { OnEStop(); }
    void ApplyGraphParameters() override;
    void ShowGraphTitles() override;
    void GetStatusBlocks(StatusCopy& head1, StatusCopy& head2) const override;
    raa::CalibrationBlock Head1Calibration() const override;
    void ResizeWindow(WindowSizeOp op) override;
    void CloseRequested() override { OnCancel(); }
    void ShowSystemStartWarning() override { ShowStartWarning(); }
    int OperationMode() const override;
    void ArchiveSettingsChanged() override;
    void HeadsChanged() override;

    // The panel's settings are the program's: the links and the archive take them from there.
    void TakePanelSettings();
    void SetScaleLabels(int head, float widthMin, float widthMax, float rangeMin, float rangeMax);

    void OnInitDialog();
    void ConnectHeads();
    void ShowStatusLines();
    // Rows each status line takes in the window's width (the widest values and the texts shown).
    int StatusRows() const;
    void ShowFaultWindow(const std::array<bool, 2>& connected);
    // The panel in its stopped look after ScanControl stopped the scan.
    void ScanStopped();
    void WaitForStopsSent();
    // The Archive lamp and button against what the archive does.
    void ShowArchiveTruth();
    // A file that could not be opened or written switched the archive off: the switch shows it
    // off and says why.
    void ArchiveFailed();
    // True when a head is disabled and every enabled head's links are up: the links' "off" can
    // then only be one sent for a head before the operator disabled it.
    bool LinkOffOutOfDate() const;
    Rect WorkArea() const;
    FrameMargins Margins() const;
    Rect FrameRect() const;
    void ApplyGeometry(const Rect& r);
    bool PlaceAgainForNewFrame();

    Options options_;
    std::shared_ptr<guikit::ToneSink> tones_;
    std::unique_ptr<MessageSink> sharedCodeLog_;  // for shared code that logs levels 0..2
    std::unique_ptr<Beeper> beeper_;
    ControlDlg* panel_ = nullptr;
    std::array<std::unique_ptr<LidarGraph>, 2> graphs_;
    StatusDlg* messages_ = nullptr;
    std::array<StatusLineLabel*, 3> statusLines_{};
    int statusRows_ = 1;
    std::array<QLabel*, 2> titles_{};
    std::array<GraphCanvas*, 2> canvases_{};
    std::array<QLabel*, 2> widthMin_{};
    std::array<QLabel*, 2> widthMax_{};
    std::array<QLabel*, 2> rangeMin_{};
    std::array<QLabel*, 2> rangeMax_{};
    QPushButton* hiddenEStop_ = nullptr;
    SensorFault* faultDlg_ = nullptr;
    AreYouSureDlg* closeDlg_ = nullptr;
    SystemStartDlg* startDlg_ = nullptr;

    GraphSink graphSink_{*this};
    std::unique_ptr<CommSubsystem> links_;
    std::unique_ptr<ScanControl> scan_;
    std::unique_ptr<EmergencyStop> estop_;
    QTimer timer_;

    mutable std::mutex statusLock_;
    std::array<StatusBlock, 2> status_{};
    std::array<uint16_t, 2> faultsTold_{};  // each head's fault bits at the fault window's last report

    bool initialised_ = false;
    bool ended_ = false;
    bool archivingOn_ = false;
    bool archiveOffByLink_ = false;  // a lost link switched archiving off; back on when all is there
    bool consoleHandler_ = false;
    int operationMode_ = -1;
    Rect window_;    // the frame as it stands
    Rect intended_;  // the frame last placed
    FrameMargins placedMargins_;
    Rect saved_;
    bool haveSaved_ = false;
    int titleHeight_ = 16;
    int labelWidth_ = 50;
    layout::Arrangement arrangement_{};
    bool keepingMinimum_ = false;
};

}  // namespace ysolde
