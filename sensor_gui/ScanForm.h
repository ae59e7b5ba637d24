#pragma once
// The scan form of the operator's window as plain logic: the scan record (a FullCFG) with its
// defaults, the conversions between record and form, the limit rules that keep the form
// within the sensor's limits, the checks before a scan, and the start and stop of a scan.
// The window binds its controls to ScanFormValues; questions and warnings go through
// FormDialogs, requests to the sensor through ScanRequests, so tests drive it without a window
// or a link.
#include <cstdint>
#include <string>

#include "processing/ConfigBlocks.h"
#include "protocol/StatusBlock.h"

struct ScanFormValues {
    double maxRange = 0.0;        // "Max Range (m)"
    double targetRange = 15.0;    // "Target Range (m)", only for the resolution readouts
    double widthStart = 0.0;      // Swath Width "Start (deg optical)"
    double widthStop = 0.0;
    double widthPoints = 0.0;     // Swath Width "Num Pts"
    double heightStart = 0.0;
    double heightStop = 0.0;
    double heightPoints = 0.0;
    double pan = 0.0;             // "Pan (deg)"
    double tilt = 0.0;            // "Tilt (deg)"
    double temperature = 0.0;     // "Temperature (C)"
    double salinity = 0.0;        // "Salinity (psu)"
    double pressure = 0.0;        // "Pressure (dbar)"
    int laserPower = 3;           // "Laser Power" list position (gain code - 1)
    bool saveToLaptop = true;     // "Save Scan to:"
    bool raster = true;           // the three pattern buttons
    bool lineScan = false;
    bool fastScan = false;
    std::string jobName;
    std::string subFolder;
    std::string fileTag;
    std::string scanNote;
    std::string widthResolution;  // "%.1f mm"
    std::string heightResolution;
};

// Numeric entry ranges of the form (the swath and pan/tilt ranges narrow at start-up).
struct ScanFormLimits {
    double swath = 15.0;          // 21.5 in factory mode
    double panMin = -175.0, panMax = 175.0;
    double tiltMin = -31.0, tiltMax = 31.0;
    static constexpr double kRangeMin = 1.0, kRangeMax = 50.0;
    static constexpr double kPointsMin = 75.0, kPointsMax = 1450.0;
    static constexpr double kTemperatureMin = -30.0, kTemperatureMax = 50.0;
    static constexpr double kSalinityMin = 0.0, kSalinityMax = 100.0;
    // The default record holds 2,000 dbar; a full-depth sensor sees up to about 7,000.
    static constexpr double kPressureMin = 0.0, kPressureMax = 7000.0;
};

class FormDialogs {
public:
    virtual ~FormDialogs() = default;
    virtual void Warn(const std::string& text) = 0;          // a message box with OK
    virtual bool Ask(const std::string& question) = 0;       // yes/no; true on Yes
};

class ScanRequests {
public:
    virtual ~ScanRequests() = default;
    virtual bool WriteDefaultCfg(const FullCFG& record) = 0;  // "default.cfg" under CFG_PATH
    virtual void RequestFullCFG(const FullCFG& record) = 0;
    virtual void RequestAutoScan(bool start) = 0;
    virtual void SetTransferCancel(bool cancel) = 0;
    virtual void AlarmBeep() = 0;
    // The requests between these are one action: when the scan start is not sent (dropped at
    // a reconnect), neither is the configuration record it goes with.
    virtual void BeginAction() {}
    virtual void EndAction() {}
};

class ScanForm {
public:
    enum class StartResult { NotInitialised, StopAsked, Declined, PanTiltBusy, Started };

    ScanForm(FormDialogs& dialogs, ScanRequests& requests);

    static FullCFG DefaultRecord();
    static double SamplesToRange(uint16_t samples);

    FullCFG& Record() { return record_; }
    ScanFormValues& Form() { return form_; }
    ScanFormLimits& Limits() { return limits_; }
    void SetFactoryMode(bool factory) { factoryMode_ = factory; limits_.swath = factory ? 21.5 : 15.0; }
    void SetStartupDone(bool done) { startupDone_ = done; }

    void FullCFGToForm();
    void CTDToForm();
    void FormToFullCFG();
    void UpdateResolution();
    void CheckMaxSegments();
    void CheckFastScanRange();
    void SetScanPattern(uint8_t mode);
    uint8_t GetScanPattern();

    // Value-change rules of the form's entries.
    void OnMaxRangeChanged();
    void OnTargetRangeChanged();
    void OnSwathAngleChanged() { UpdateResolution(); }
    void OnWidthPointsChanged();
    void OnHeightPointsChanged(double previous);
    // Job-information edits: the text as the operator left it, and where the caret goes.
    static std::string FilterNameText(const std::string& text, size_t& caret);
    static std::string FilterNoteText(const std::string& text);
    // The job name, sub folder and file tag of a loaded scan file held to the rule of typed
    // ones (letters, digits, '_' and '-', 23 characters). Returns what was changed, one
    // "Job Name "a/b" read as "ab"" per name separated by "; ", empty when nothing was.
    std::string FilterLoadedNames();

    // The checks before a scan and the start; panTiltBits from the window's status copy.
    StartResult StartScan(const StatusBlock& status, bool askAboutHoming);
    void StopScan(const StatusBlock& status);
    void SetPanTiltConfirmationPending() { panTiltConfirmPending_ = true; }
    void ClearPanTiltConfirmationPending() { panTiltConfirmPending_ = false; }
    bool PanTiltConfirmationPending() const { return panTiltConfirmPending_; }
    // A script step's scan skips the CTD plausibility question; the next start arms it again.
    void DisarmCtdCheck() { ctdCheckArmed_ = false; }

    bool ScanStarted() const { return scanStarted_; }
    void ClearScanStarted() { scanStarted_ = false; }
    uint8_t LaserIndicatorState() const { return laserIndicator_; }

private:
    void ClampToLimits();

    FormDialogs& dialogs_;
    ScanRequests& requests_;
    FullCFG record_;
    ScanFormValues form_;
    ScanFormLimits limits_;
    bool factoryMode_ = false;
    bool startupDone_ = false;
    bool scanStarted_ = false;
    bool ctdCheckArmed_ = true;
    bool panTiltConfirmPending_ = false;
    uint8_t laserIndicator_ = 0;
};
