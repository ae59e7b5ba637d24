#pragma once
// The parameter files of the simulated sensor (params_ec.cfg, factory_ec.cfg, faults_ec.cfg in
// $KVD_ROOT/D/KVD/CFG): the one place their text is made, for the tests, the scripted topside
// client and scripts/sim-sensor (through `kvd_scan_client --write-default-config`).
#include <filesystem>
#include <string>
#include <vector>

struct SimSensorConfig {
    std::string serialNumber = "QX1-001";
    // Range calibration of every receiver gain. The simulated digitizer's window pulse comes
    // 3 ns after the trigger; with the 2 ns trigger delay the scripted client configures, the
    // zero-range time is 1 ns and the time scale is exact.
    double t1WaterNs = 1.0;
    double ffWater = 1.0;
    double t1AirNs = 1.0;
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
