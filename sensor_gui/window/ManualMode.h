#pragma once
// "Factory Manual Mode": the factory staff's dialog for working the sensor by hand while its
// controller is in manual mode (opening the dialog puts it there, closing takes it out). It
// points the mirrors, sets the digitizer and processing values of manual acquisitions,
// switches laser and continuous acquisition, draws the raw and the processed waveform of the
// latest acquisition with its range statistics, shows the sensor's temperatures and supplies,
// and runs the factory temperature test from its 1000 ms timer. The logic is ManualModeLogic;
// this window binds its controls to it.
#include <QDialog>
#include <QTimer>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>

#include "sensor_gui/ManualModeLogic.h"
#include "sensor_gui/window/LogMessageBox.h"

class Beeper;
class CLabel;
class CXGroupBox;
class GraphWidget;
class NumericEdit;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;
class SensorComm;
class StatusLog;
class StatusStore;
class TwoStateButton;
namespace guikit {
class ToneSink;
}

class ManualMode : public QDialog {
    Q_OBJECT

public:
    static constexpr int kTestTimerMs = 1000;
    // The dialog reads the status and the latest acquisition this often while open (the
    // controller sends a status every 150 ms).
    static constexpr int kRefreshMs = 150;

    // `tones`: the program's sound output (its own alarm beeper plays there).
    ManualMode(StatusStore& store, StatusLog* log, SensorComm& comm, uint8_t factoryMode, guikit::ToneSink& tones,
               QWidget* parent = nullptr);
    ~ManualMode() override;

    // The main window may also call this after every status it receives; it works only while
    // the dialog is open.
    void RefreshFromStatus();
    // The folder of default.cfg (the main window's), instead of CFG_PATH from the GUI
    // parameter file.
    void SetScanFolder(const std::filesystem::path& folder);
    ManualModeLogic& Logic() { return *logic_; }
    // Requests dropped at a reconnect after a loss: the buttons show what the sensor really got.
    void RequestsDropped(const std::vector<CmdRequest>& dropped);
    // A text the sensor sent: its refusals are shown in this window's refusal line.
    void SensorSaid(const std::string& text);
    // The refusal line: what the sensor refused, in this dialog's words (empty: nothing).
    QLabel* RefusalLine() const { return refusal_; }
    // The boxes the dialog shows (tests answer them).
    LogMessageBox& Boxes() { return boxes_; }
    static constexpr const char* kResumeTemperatureTestText =
        "The Temperature Test is still on. Switch the laser on and restart the test cycle?\n"
        "(No switches the Temperature Test off.)";

    GraphWidget* UpperGraph() const { return upper_; }
    GraphWidget* LowerGraph() const { return lower_; }
    TwoStateButton* LaserButton() const { return laser_; }
    TwoStateButton* AcquireButton() const { return acquire_; }
    QPushButton* TestTriggerButton() const { return testTrigger_; }
    QPushButton* TemperatureTestButton() const { return tempTest_; }
    NumericEdit* AzimuthPosition() const { return azPos_; }
    NumericEdit* AzimuthReadback() const { return azRead_; }
    QToolButton* LeftArrow() const { return left_; }
    CLabel* RangeLabel() const { return rangeLabel_; }
    CLabel* PeakLabel() const { return peakLabel_; }
    QComboBox* GainList() const { return gain_; }
    QLabel* GainNote() const { return gainNote_; }
    // A line of the "Status" frame as its text reads: "caption:\tvalue".
    QString StatusLine(int i) const;

    void reject() override;
    // The emergency stop: the temperature test ends (it does not wait to be resumed), the
    // timers stop and the window closes.
    void EndForEmergencyStop();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Requests;

    void BuildControls();
    CXGroupBox* BuildPositionGroup();
    CXGroupBox* BuildProcessingGroup();
    CXGroupBox* BuildDigitizerGroup();
    CXGroupBox* BuildOperationGroup();
    QGroupBox* BuildCalibrationGroup();
    QGroupBox* BuildStatusGroup();
    CXGroupBox* BuildStatsGroup();
    void BuildGraphs();
    void LayOut(std::initializer_list<QWidget*> top, std::initializer_list<QWidget*> middle, QWidget* status);
    void ConnectControls();
    void TakeControls();  // controls -> logic
    void ShowControls();  // logic -> controls
    void ShowView();
    void OnTestTimer();

    std::unique_ptr<Beeper> beeper_;
    std::unique_ptr<Requests> requests_;
    std::unique_ptr<ManualModeLogic> logic_;
    LogMessageBox boxes_;
    std::array<CXGroupBox*, 5> groups_{};
    NumericEdit* azPos_ = nullptr;
    NumericEdit* azInc_ = nullptr;
    NumericEdit* azRead_ = nullptr;
    NumericEdit* elPos_ = nullptr;
    NumericEdit* elInc_ = nullptr;
    NumericEdit* elRead_ = nullptr;
    QToolButton* left_ = nullptr;
    QToolButton* right_ = nullptr;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
    NumericEdit* snr_ = nullptr;
    NumericEdit* procStart_ = nullptr;
    NumericEdit* procStop_ = nullptr;
    QCheckBox* stdDev_ = nullptr;
    NumericEdit* samples_ = nullptr;
    NumericEdit* segments_ = nullptr;
    QComboBox* chRange_ = nullptr;
    NumericEdit* chOffset_ = nullptr;
    NumericEdit* trLevel_ = nullptr;
    QComboBox* trRange_ = nullptr;
    QComboBox* gain_ = nullptr;
    TwoStateButton* laser_ = nullptr;
    TwoStateButton* acquire_ = nullptr;
    QPushButton* testTrigger_ = nullptr;
    QPushButton* testAzEl_ = nullptr;
    TwoStateButton* vibration_ = nullptr;
    QPushButton* tempTest_ = nullptr;
    std::array<QLabel*, 15> statusCaptions_{};
    std::array<QLabel*, 15> statusLines_{};
    CLabel* rangeLabel_ = nullptr;
    CLabel* peakLabel_ = nullptr;
    CLabel* heightLabel_ = nullptr;
    CLabel* stdDevLabel_ = nullptr;
    CLabel* snrLabel_ = nullptr;
    QLabel* refusal_ = nullptr;
    QLabel* gainNote_ = nullptr;
    GraphWidget* upper_ = nullptr;
    GraphWidget* lower_ = nullptr;
    QTimer testTimer_;
    QTimer refreshTimer_;
};
