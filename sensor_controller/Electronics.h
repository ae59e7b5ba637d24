#pragma once
// The digitizer. Stand-in until the digitizer driver is built: it owns no card and accepts its
// configuration, so the start-up and the data object can already be wired to it.
#include "processing/ConfigBlocks.h"

class SensorData;

class Electronics {
public:
    void SetHub(SensorData* data) { data_ = data; }
    // selfCalibrate: run the card's self-calibration (the NODIGCAL start-up switch clears it).
    bool Init(bool selfCalibrate);
    void SetCFG(const DigitizerCFG& cfg) { cfg_ = cfg; }
    DigitizerCFG GetCFG() const { return cfg_; }
    // Reads the card temperatures into the data object's status block.
    void ReadTemperature() {}

private:
    SensorData* data_ = nullptr;
    DigitizerCFG cfg_{};
};
