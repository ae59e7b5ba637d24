#pragma once
// The parameter files of the simulated sensor (params_ec.cfg, factory_ec.cfg, faults_ec.cfg in
// $KVD_ROOT/D/KVD/CFG): the one place their text is made, for the tests, the scripted topside
// client and scripts/sim-sensor (through `kvd_scan_client --write-default-config`).
#include "devices/SimDigitizer.h"

#include <filesystem>
#include <string>
#include <vector>

// The trigger delay of every scan configuration the operator program sends: its scan form and
// its scan files carry none. The scripted client's scans use it too.
inline constexpr double kTopsideTriggerDelayNs = 0.0;

struct SimSensorConfig {
    std::string serialNumber = "QX1-001";
    // Range calibration of every receiver gain. The simulated digitizer's window pulse comes
    // kSimLaserFireNs after the trigger and the samples start at the trigger delay, so with the
    // topside's delay the zero-range time is the difference and the time scale is exact.
    double t1WaterNs = devices::kSimLaserFireNs - kTopsideTriggerDelayNs;
    double ffWater = 1.0;
    double t1AirNs = devices::kSimLaserFireNs - kTopsideTriggerDelayNs;
    double ffAir = 1.0;
    int motionScansPerFile = 500;
    std::string ctd = "OPERATOR";
    std::string inu = "NONE";
    bool emergencyShutdown = true;
};

// The folder the three files go in: root/D/KVD/CFG.
std::filesystem::path SimSensorConfigFolder(const std::filesystem::path& kvdRoot);

// Writes the three files. A file that exists is kept unless `overwrite`; `written` receives the
// files written. False (with the reason in *error) when a file cannot be written.
bool WriteSimSensorConfig(const std::filesystem::path& kvdRoot, const SimSensorConfig& config, bool overwrite,
                          std::vector<std::filesystem::path>* written = nullptr, std::string* error = nullptr);
