#pragma once
// The logic of the "Factory Manual Mode" dialog, without a window: the configuration record it
// sends for manual acquisitions, its settings file FactoryMode.CFG, the mirror positions, the
// laser and continuous acquisition, the waveforms and range statistics of the latest
// acquisition, the status texts and the factory temperature test that the dialog's 1000 ms
// timer steps. The dialog binds its controls to ManualModeControls and shows ManualModeView;
// requests go through ManualModeRequests so tests can check what reaches the controller.
//
// Everything here runs on the GUI thread; the status block and the acquisition packet are
// copied out of the StatusStore whole.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "processing/ConfigBlocks.h"
#include "processing/LidarPhysics.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/CommandQueue.h"
#include "sensor_gui/TemperatureTest.h"
#include "sensor_gui/TopsideParams.h"

class MessageSink;
class StatusStore;

// What the dialog asks of the controller (each one request in the command queue).
class ManualModeRequests {
public:
    virtual ~ManualModeRequests() = default;
    virtual void RequestFullCFG(const FullCFG& record) = 0;
    virtual void RequestManualMode(bool on) = 0;        // commands 3 / 4
    virtual void RequestContinuousAcq(bool on) = 0;     // commands 5 / 6
    virtual void RequestLaser(bool on) = 0;             // commands 7 / 8
    virtual void RequestSensorFlag(bool stdDev100) = 0; // command 13
    virtual void RequestManualAzimuth(float degrees) = 0;    // command 9, the controller's sign
    virtual void RequestManualElevation(float degrees) = 0;  // command 10
    virtual void RequestTriggerTest() = 0;              // command 22 with 1
    virtual void RequestAzElTest() = 0;                 // command 23 with 1
    virtual void AlarmBeep() = 0;                       // the dialog's own beeper
    // The requests between these are one action: when its switch-on is not sent (dropped at a
    // reconnect), neither is the configuration or the flag that goes with it.
    virtual void BeginAction() {}
    virtual void EndAction() {}
    // The Factory Mode file could not be replaced (`text` names it and why): the operator is
    // told, not only the log, as the dialog's values would otherwise seem kept.
    virtual void SaveFailed(const std::string& /*text*/) {}
};

// The values of the dialog's controls (the positions in the dialog's sign).
struct ManualModeControls {
    double azPosition = 0.0;    // "Position (optical deg)", -22.5 to 22.5
    double azIncrement = 1.0;   // "Increment (optical deg)"
    double elPosition = 0.0;
    double elIncrement = 1.0;
    double snrMinimum = 0.0;    // "SNR Minumum Limit"
    double procStart = 0.0;     // "Proc Start (m)"
    double procStop = 0.0;      // "Proc Stop (m)"
    bool stdDev100 = false;     // "100 Pt StdDev"
    double samples = 0.0;       // "Samples per Pulse", MinSamples() to kMaxSamples
    double segments = 0.0;      // "Number Segments", kMinSegments to kMaxSegments
    int chRange = 7;            // "Ch Range (V)" selection
    double chOffset = 0.0;      // "Ch Offset (V)"
    double trLevel = 0.0;       // "Tr Level (mV)"
    int trRange = 7;            // "Tr Range (V)" selection
    int gain = 0;               // "Gain": the operator's pick (gain code - 1)
    bool laser = false;         // "Laser" button
    bool acquire = false;       // "Acquire" button
};

// What a switch of the dialog shows: off, asked for but not yet shown by the sensor, or on as
// the sensor shows it.
enum class SwitchLook { Off, Requested, On };

// What the dialog shows besides its controls.
struct ManualModeView {
    SwitchLook laser = SwitchLook::Off;    // on: the status shows the laser on
    SwitchLook acquire = SwitchLook::Off;  // on: acquisitions come in since it was asked
    double azReadback = 0.0;    // minus the status azimuth
    double elReadback = 0.0;
    std::array<std::string, 15> statusLines;  // the "Status" frame
    // The "Gain" item shown: while the laser or the acquisition is on, the gain the sensor's
    // status says its receiver is at (the one in force), otherwise the operator's pick.
    int gain = 0;
    // Beside the list, while the pick is not yet in force: what was sent and what still holds
    // (empty: the list shows the pick, or the pick is in force).
    std::string gainNote;
    std::string rangeFromGlass, peakSample, aveHeight, stdDev, snr;
    bool saturated = false;     // "Peak Sample" and "Ave Peak Height" in the alarm colour
    // What the sensor refused since the settings were last sent, in this dialog's words (empty:
    // nothing); shown in the dialog itself, where the operator works.
    std::string refusal;
};

// One acquisition made ready for the two graphs.
struct ManualWaveforms {
    std::vector<float> raw;        // raw samples of one waveform
    std::vector<float> range;      // range of each raw sample, metres
    std::vector<float> processed;  // correlated waveform
    float rawMin = 0.0f, rawMax = 0.0f;
    float rangeMin = 0.0f, rangeMax = 0.0f;
    float processedMin = 0.0f, processedMax = 0.0f;
};

class ManualModeLogic final : private TemperatureTestActions {
public:
    static constexpr std::array<float, 9> kRangeTable{0.01f, 0.02f, 0.05f, 0.1f, 0.2f, 0.5f, 1.0f, 2.0f, 5.0f};
    static constexpr int kDefaultRangeItem = 7;  // "2.0 v"
    static const std::array<const char*, 9> kRangeItems;
    static const std::array<const char*, 12> kGainItems;
    static constexpr double kWavelengthMicrons = 0.532;
    // The count fields' limits: a configuration with no waveform or too few samples for the
    // pulse template cannot be acquired, so the fields cannot reach it.
    static constexpr double kMaxSamples = 2048.0;
    static constexpr double kMinSegments = 1.0;
    static constexpr double kMaxSegments = 2000.0;

    // `cfgFolder`: the folder of "default.cfg" (CFG_PATH as a folder of this PC); empty reads
    // CFG_PATH from the program's GUI parameter file at every opening.
    ManualModeLogic(StatusStore& store, ManualModeRequests& requests, MessageSink* logger, bool factoryMode,
                    std::filesystem::path cfgFolder = {});

    // The opening: record from the scan file, settings from FactoryMode.CFG, controls filled,
    // position sent again, record and manual mode on sent. The laser stays off: a temperature
    // test left on when the dialog closed waits (TemperatureTestWaiting) until the operator
    // says to resume it.
    void Open();
    // After an opening: the temperature test is still on from an earlier opening and would
    // switch the laser on again; the dialog asks first.
    bool TemperatureTestWaiting() const { return test_.IsOn(); }
    // After an opening: why FactoryMode.CFG was refused (the dialog shows it), empty when it
    // was read. The refused file is kept as "FactoryMode.CFG.rejected" before the closing
    // writes the settings over it.
    const std::string& FactoryFileProblem() const { return factoryProblem_; }
    // The operator's answer: the cycle starts again from the rest with the laser on.
    void ResumeTemperatureTest() { test_.Resume(); }
    // The closing: settings written, laser, acquisition and manual mode off.
    void Close();
    void SetScanFolder(std::filesystem::path folder) { cfgFolder_ = std::move(folder); }
    bool ManualModeOn() const { return manualMode_; }
    bool FirstOpening() const { return firstOpening_; }
    void ClearFirstOpening() { firstOpening_ = false; }

    ManualModeControls& Controls() { return controls_; }
    const ManualModeView& View() const { return view_; }
    const ManualWaveforms& Waveforms() const { return waves_; }
    const FullCFG& Record() const { return record_; }
    CFGParams_FactoryMode& FactorySettings() { return factory_; }
    TemperatureTest& TemperatureTestRun() { return test_; }

    // The fewest "Samples per Pulse" the sensor can process with the record's interpolation
    // factor: the samples interpolated must hold the 100-value pulse template.
    int MinSamples() const;

    // Control events (the controls' values already taken into Controls()).
    void ReadControls();
    // A setting of the "Digitizer" or "Processing" group was changed. While the laser or the
    // acquisition is on it is sent at once and made to act: the record, then the laser on
    // again (the sensor sets its receiver gain with it) and the acquisition started again (it
    // configures its digitizer at the start). Otherwise it goes with the next Acquire or Laser.
    void SettingChanged();
    // The operator picked item `item` of the "Gain" list.
    void GainPicked(int item);
    void AcquireClick();
    void LaserClick();
    void AzimuthLeft();
    void AzimuthRight();
    void ElevationUp();
    void ElevationDown();
    void SendAzimuth();
    void SendElevation();
    void MoveTo(float azimuthDialogSign, float elevation);
    void TestTrigger();
    void TestAzEl();
    void ToggleTemperatureTest() { test_.SetOn(!test_.IsOn()); }
    void StepTemperatureTest() { test_.Step(); }
    void UpdateReadbacks() override;
    // Requests of this dialog dropped at a reconnect after a loss: the laser and acquisition
    // buttons show off (the message window names what was dropped).
    void RequestsDropped(const std::vector<CmdRequest>& dropped);
    // A text the sensor sent: a refusal is shown (View().refusal) while the dialog is open.
    void SensorSaid(const std::string& text);
    // A refusal of the sensor in the words of this dialog's controls; empty when `text` is no
    // refusal. `refusedAlready`: what an earlier text said was refused (the sensor says a
    // refusal and its reason as two texts, the second indented).
    static std::string RefusalInOwnWords(const std::string& text, const std::string& refusedAlready = {});

    // Reads the status and the latest acquisition. True when a new acquisition was made ready
    // (the graphs are then drawn again); `rescaleUpper`/`rescaleLower` tell which graph's axes
    // the dialog sets (at most one per refresh).
    struct RefreshResult {
        bool plotted = false;
        bool rescaleUpper = false;
        bool rescaleLower = false;
    };
    RefreshResult RefreshFromStatus();
    void RequestRescale(bool upper) { (upper ? rescaleUpper_ : rescaleLower_) = true; }

    double RefractiveIndex() const;
    // The scan file the opening reads.
    std::filesystem::path ScanFilePath() const;

    // Makes one acquisition ready: the sample count capped at what the packet holds, the
    // processed count at the values that came on the wire. False for an acquisition with no
    // samples (the graphs stay as they are).
    static bool PrepareWaveforms(const ManModeAcqPacket& packet, double interpolation, double refractiveIndex,
                                 ManualWaveforms& out);
    // The range of one sample period, out and back, in a medium of that index.
    static double RangeStep(double refractiveIndex) { return physics::RangeFromSamples(1.0, refractiveIndex); }
    static int RangeItemFor(float volts);

private:
    // TemperatureTestActions: the test works the dialog's own buttons.
    void Laser(bool on) override;
    void Acquire(bool on) override;
    void QueueAzimuth(float degrees) override;
    void QueueElevation(float degrees) override;
    StatusBlock Status() override;
    void LatestAcquisition(float& range, float& stdDev, float& peak) override;

    void ComputeIndexIntoRecord();
    // The record about to be sent: its scanner block fitted to its waveforms (the sensor reads
    // each point of a line on one shot, and refuses a line with more points than waveforms).
    void FitScannerToSegments();
    // Settings are sent again: what the sensor refused before is no longer shown.
    void ClearRefusal();
    void SetStatusTexts(const StatusBlock& status);
    // Every line's caption with "--": no current status from the sensor.
    void SetUnknownStatusTexts();
    void SetResultLabels();
    // The switches' looks from what was asked and what the sensor shows, and the gain shown.
    void UpdateSwitchLooks();
    void UpdateGainLook(bool statusCurrent);
    // The record sent, and what makes the sensor act on it while the laser or the acquisition
    // is on.
    void SendSettingsInForce();

    StatusStore& store_;
    ManualModeRequests& requests_;
    MessageSink* logger_;
    bool factoryMode_;
    std::filesystem::path cfgFolder_;
    CFGParams_Scan scan_;
    CFGParams_FactoryMode factory_;
    FullCFG record_;
    ManModeAcqPacket packet_;
    ManualModeControls controls_;
    ManualModeView view_;
    ManualWaveforms waves_;
    float lastAzimuth_ = 0.0f;    // as sent: the controller's sign
    float lastElevation_ = 0.0f;
    bool firstOpening_ = true;
    std::string factoryProblem_;
    std::string factoryUnsaved_;  // the last failure to save the Factory Mode file told, once
    std::string pendingRefusal_;  // a refusal whose reason line is still to come
    bool manualMode_ = false;
    uint64_t acquisitionsAtAcquire_ = 0;  // acquisitions in when the acquisition was asked for
    // The receiver gain code the sensor's status last showed (0: none known yet), and the code
    // of the record last sent with a laser on or an acquisition start (0: none since opening).
    uint8_t gainInForce_ = 0;
    uint8_t gainSentToBoard_ = 0;
    bool rescaleUpper_ = true;
    bool rescaleLower_ = true;
    TemperatureTest test_;
};
