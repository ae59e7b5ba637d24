#pragma once
// A scan configuration for the simulated sensor as the topside GUI would send it: the full
// configuration block with digitizer, processing, scanner and job settings that suit the
// simulated tank (water index 1.34, the four survey targets 5-7 m down the tank, the floor
// 1.5 m below the sensor).
#include "processing/ConfigBlocks.h"

#include <string>

struct SimScanSettings {
    uint8_t mode = SCAN_MODE_STABLE_RASTER;
    uint16_t points = 200;       // per line; also the waveforms per line
    uint16_t lines = 60;
    uint16_t samples = 600;      // 150 ns: ranges to 16 m in water
    float azStart = -14.0f;      // degrees in the water; the simulated mirrors reach about 16
    float azStop = 14.0f;
    float elStart = -14.0f;
    float elStop = 5.0f;
    bool stream = true;          // the recording goes to the GUI (else onto the sensor disk)
    std::string job = "SIMTANK";
    std::string subFolder = "RUN1";
    std::string fileTag = "tank";
    std::string note = "simulated tank";
};

// The water's refractive index of the simulated tank.
inline constexpr double kSimTankWaterIndex = 1.34;

FullCFG MakeSimScanConfig(const SimScanSettings& settings);
