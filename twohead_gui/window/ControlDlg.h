#pragma once
// Ysolde's control panel: the operator's working settings (sensor, graphs, archive, head
// addresses, GUI configuration), the lamps and clocks, Start Scan and EStop, the replay controls
// and the buttons that open the settings dialogs. It keeps its settings in `ControlSettings`
// (the configuration file's image) and reaches the links, graphs and window through its host.
//
// A start shows scanning only for heads that took the configuration and report the laser on; a
// start that no head took says so and leaves the lasers off, so the next press starts again.
//
// The band is as wide as the main window allows: when its four groups do not fit whole beside
// the commands, they are shown a page at a time, chosen with the tabs at the band's left, so no
// label is ever cut; the commands (Start Scan, EStop, the size buttons) always stay in view.
// A small button per group at the band's left shows the page that group is on.
#include "twohead_gui/GuiSettingsFile.h"
#include "twohead_gui/LaserStateRule.h"
#include "twohead_gui/window/ControlHost.h"
#include "utils/TimeTag.h"

#include <QFrame>
#include <QString>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

class MessageSink;
class LED;
class QLabel;
class QProgressBar;
class QPushButton;
class QBoxLayout;
class QGroupBox;
class QSlider;
class QToolButton;
class QTimer;

namespace ysolde {

class ArchiveDlg;
class EcIpAddressDlg;
class LaserStateLamp;
class EcStatusDlg;
class GraphSelectionDlg;
class GUI_CFG;
class SensorParametersDlg;

// Indices of SetStatusLamp.
enum StatusLampIndex {
    kLampComm1 = 1,
    kLampComm2 = 2,
    kLampPps1 = 4,
    kLampZda1 = 5,
    kLampPps2 = 6,
    kLampZda2 = 7,
    kLampSensorOk = 8,
    kLampCtd1 = 9,
    kLampCtd2 = 10,
};

class ControlDlg : public QFrame {
    Q_OBJECT

public:
    // Status block offsets the panel reads.
    static constexpr size_t kStatusIndex = 68;       // float, water's refractive index
    static constexpr size_t kStatusControlLink = 28; // byte, control connection up
    static constexpr size_t kStatusLaserState = 176; // byte, laser on
    // The lamps' image slots.
    static constexpr int kGreen = 0, kRed = 1, kGrey = 2, kBlue = 3, kBlank = 4;

    ControlDlg(ControlHost& host, MessageSink* log, QWidget* parent = nullptr);
    ~ControlDlg() override;

    // The settings and what the dialogs set.
    const ControlSettings& Settings() const { return settings_; }
    // All settings at once (start-up): shown, the graphs not yet told.
    void SetSettings(const ControlSettings& settings);
    void SetSensorParameters(const SensorParameters& parameters);
    SensorParameters GetSensorParameters() const { return settings_.sensor; }
    void SetGraphParameters(const GraphParameters& parameters);
    GraphParameters GetGraphParameters() const { return settings_.graph; }
    void SelectGraphs(int graphType, int colourScale, int alignment);
    void SetArchiveParameters(const std::string& dataFolder, const std::string& jobFolder, const std::string& fileTag,
                              uint16_t fileLength);
    void SetHeadAddresses(const std::string& head1, const std::string& head2);
    void SetHeadsEnabled(bool head1, bool head2);
    void SetGuiConfiguration(const GuiConfiguration& config);
    // Where the window was, kept for the configuration file when width and height are not 0.
    void SetWindowPlacement(int x, int y, int width, int height);

    // The configuration file: read once at start-up (defaults when missing), written at exit and
    // when the GUI configuration dialog is confirmed.
    bool ReadGuiConfig();
    bool WriteGuiConfig();
    void SetConfigPath(const std::filesystem::path& path) { configPath_ = path; }

    // Commands.
    void StartStop();
    // The operator's stop through the host (lasers off on both heads), then the stopped state.
    void Stop();
    // The stopped state only: the host stopped the scan (an emergency stop, a head that dropped
    // out, the operator's stop).
    void ShowStopped();
    void RequestStop() { stopRequest_ = true; }
    void SetArchive(bool on);
    // The Archive button and lamp as the archive stands, without switching anything; `why`
    // (empty to clear) says why archiving went off by itself.
    void ShowArchiveSwitch(bool on, const QString& why = {});
    void ChooseReplayFile();
    void ReplayStart();
    void ReplayStop();
    void ReplayResume();
    void SeekReleased(int percent);
    void OpenDiagnostics();

    // What the main window sets.
    void SetStatusLamp(int index, bool on);
    // The slot a status lamp shows (kGreen, kRed, ...); -1 for no such lamp.
    int LampState(int index) const;
    int LiveLampState() const;
    int ReplayLampState() const;
    int ArchiveLampState() const;
    QPushButton* EStopButton() const { return estop_; }
    void ShowHeadTime(int head, const TimeTag& tag);  // any thread
    // The codes the heads report, once a second: the active powers shown, and the highest code
    // of Laser State once the start's code hold has run out.
    void SetActiveLaserPower(int head1Code, int head2Code);
    const LaserStateRule& LaserState() const { return laserRule_; }
    // The water's refractive index as the heads report it (1.34 when no head is connected).
    double ReportedWaterIndex() const;

    bool LasersOn() const { return lasersOn_; }
    int Mode() const { return mode_; }
    const NXGuiConfig& Payload(int head) const { return payloads_[head == 1 ? 0 : 1]; }
    bool DiagnosticsOpen() const { return statusDlg_ != nullptr; }

    // The settings dialogs, made on first use.
    ArchiveDlg& OpenArchiveDialog();
    EcIpAddressDlg& OpenAddressDialog();
    GraphSelectionDlg& OpenGraphDialog();
    GUI_CFG& OpenGuiConfigDialog();
    SensorParametersDlg& OpenSensorDialog();
    EcStatusDlg* StatusDialog() const { return statusDlg_; }
    // The size button "-" made the window its smallest: the EStop button moves to the top of the
    // commands with a smaller face; "R" puts it back.
    void SetCompact(bool compact);
    bool Compact() const { return compact_; }
    // The pages the groups (0 connection, 1 sensor, 2 graph, 3 archive) are shown in at the
    // present width (1: all at once); showing a group shows its page.
    int GroupPages() const { return pageOf_.back() + 1; }
    void ShowGroup(int group);
    // Closes the head status dialog and hides the settings dialogs (the program is ending).
    void CloseDialogs();


    // Choosers the tests replace: the replay file, and a folder below a root (empty root:
    // anywhere); an empty answer is a cancel.
    std::function<QString()> chooseReplayFile;
    std::function<QString(const QString& title, const QString& root)> chooseFolder;

    // The timers' work (1000 ms and 500 ms), callable by tests without waiting.
    void OnTimer1();
    void OnTimer2();

    MessageSink* Log() const { return log_; }
    ControlHost& Host() const { return host_; }

    // The band with every group beside the commands, whatever page is shown.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildWidgets();
    // The band's parts, each with its controls' connections.
    QWidget* BuildPager();
    QGroupBox* BuildConnectionGroup();
    QGroupBox* BuildSensorGroup();
    QGroupBox* BuildGraphGroup();
    QGroupBox* BuildArchiveGroup();
    QWidget* BuildCommands();
    // Spreads the groups over as few pages as the width allows.
    void Reflow();
    void ShowPage(int page);
    void ShowSensorValues();
    void ShowGraphValues();
    void ShowArchiveValues();
    void RefreshModeControls();
    static void SetLamp(LED* lamp, int slot);
    void SetMode(int mode);
    bool HeadScanning(int head, const StatusCopy& status) const;

    ControlHost& host_;
    MessageSink* log_;
    ControlSettings settings_;
    std::filesystem::path configPath_;
    std::array<int, 4> windowPlacement_{};

    int mode_ = 0;
    bool lasersOn_ = false;
    bool stopRequest_ = false;
    unsigned headsStarted_ = 0;  // bit 0 head 1, bit 1 head 2: took the last start's configuration
    std::array<NXGuiConfig, 2> payloads_{};
    LaserStateRule laserRule_;
    std::array<int, 2> activeLaserPower_{};
    std::array<std::atomic<int>, 2> lastSecondShown_{};
    uint64_t replayFileSize_ = 0;
    bool blink_ = false;  // Start Scan's two scanning images
    bool compact_ = false;
    QBoxLayout* main_ = nullptr;
    QBoxLayout* commands_ = nullptr;
    QWidget* commandsBox_ = nullptr;
    QWidget* pager_ = nullptr;
    std::array<QToolButton*, 4> pageButtons_{};
    std::array<QGroupBox*, 4> groups_{};
    std::array<int, 4> pageOf_{};
    int page_ = 0;

    QLabel* scanWidth_ = nullptr;
    QLabel* rangeWindow_ = nullptr;
    QLabel* laserPowers_ = nullptr;
    QLabel* losPerLine_ = nullptr;
    QLabel* pointsPerLos_ = nullptr;
    QLabel* graphRange_ = nullptr;
    QLabel* graphIntensity_ = nullptr;
    QLabel* lidar1Width_ = nullptr;
    QLabel* lidar2Width_ = nullptr;
    QLabel* dataFolder_ = nullptr;
    QLabel* jobFolder_ = nullptr;
    QLabel* fileTag_ = nullptr;
    QLabel* fileLength_ = nullptr;
    QLabel* replayFile_ = nullptr;
    std::array<QLabel*, 3> archiveLabels_{};
    QLabel* activePower_ = nullptr;
    std::array<QLabel*, 2> clocks_{};
    std::array<LED*, 11> lamps_{};  // by StatusLampIndex
    LED* liveLamp_ = nullptr;
    LED* replayLamp_ = nullptr;
    LED* archiveLamp_ = nullptr;
    QPushButton* estop_ = nullptr;
    LaserStateLamp* laserState_ = nullptr;
    QPushButton* startScan_ = nullptr;
    QPushButton* archiveButton_ = nullptr;
    QPushButton* replayStart_ = nullptr;
    QPushButton* replayStop_ = nullptr;
    QPushButton* replayResume_ = nullptr;
    QProgressBar* replayProgress_ = nullptr;
    QSlider* replaySlider_ = nullptr;
    QTimer* timer1_ = nullptr;
    QTimer* timer2_ = nullptr;

    std::unique_ptr<ArchiveDlg> archiveDlg_;
    std::unique_ptr<EcIpAddressDlg> addressDlg_;
    std::unique_ptr<GraphSelectionDlg> graphDlg_;
    std::unique_ptr<GUI_CFG> guiCfgDlg_;
    std::unique_ptr<SensorParametersDlg> sensorDlg_;
    EcStatusDlg* statusDlg_ = nullptr;  // deletes itself on close
};

}  // namespace ysolde
