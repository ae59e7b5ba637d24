#pragma once
// Waveform processing of manual-mode shots. Stand-in until the processing object is built: it
// keeps the blocks it is handed.
#include "processing/ConfigBlocks.h"

class SensorData;

class SensorProcessing {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Init() { return true; }
    void SetTempCompAllowed(bool allowed) { tempCompAllowed_ = allowed; }
    bool IsTempCompAllowed() const { return tempCompAllowed_; }

    void SetCFG(const DigitizerCFG& dig, const ProcessingCFG& proc, const CalibrationCFG& cal)
    {
        dig_ = dig;
        proc_ = proc;
        cal_ = cal;
    }
    void SetDigitizerCFG(const DigitizerCFG& dig) { dig_ = dig; }
    double GetRefractiveIndex() const { return proc_.RefractiveIndex; }
    CalibrationCFG GetCalibration() const { return cal_; }

private:
    SensorData* data_ = nullptr;
    bool tempCompAllowed_ = true;
    DigitizerCFG dig_{};
    ProcessingCFG proc_{};
    CalibrationCFG cal_{};
};
