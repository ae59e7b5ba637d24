#pragma once
// The scanner drive and the power I/O board. Stand-in until the board driver is built: it keeps
// the state of the four power lines so the start-up and teardown order can be followed.
#include "processing/ConfigBlocks.h"

#include <atomic>
#include <cstdint>

class SensorData;

class Scanner {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Initialize() { return true; }

    // Power lines of the I/O board.
    void EnableScanner(bool on) { scannerLine_ = on; }
    void EnableOCB(bool on) { ocbLine_ = on; }
    void EnableLaser(bool on) { laserLine_ = on; }
    void EnableRotator(bool on) { rotatorLine_ = on; }
    bool IsRotatorEnabled() const { return rotatorLine_; }

    // 4 is board revision D; every other value is reported as C.
    uint8_t GetPowerBoardVersion() const { return 0; }

    // Readings of the power board; false while no board answers.
    bool ReadPowerBoardTemp(float& temperature) { return false; }
    bool ReadPowerBoardTemp2Humidity(float& temperature2, float& humidity) { return false; }
    bool ReadSupplyVoltages(float& v5, float& v3p3) { return false; }
    // Reads the mirror angles back into the data object's status block.
    void UpdateAngles() {}

    void SetConfig(const ScannerCFG& cfg) { cfg_ = cfg; }
    // The refraction of the window bends the drive angles; the index is never below 1e-9 so the
    // conversion never divides by zero.
    void SetRefractiveIndex(double index) { refractiveIndex_ = index > 1e-9 ? index : 1e-9; }
    double GetRefractiveIndex() const { return refractiveIndex_; }

private:
    SensorData* data_ = nullptr;
    std::atomic<bool> scannerLine_{false};
    std::atomic<bool> ocbLine_{false};
    std::atomic<bool> laserLine_{false};
    std::atomic<bool> rotatorLine_{false};
    ScannerCFG cfg_{};
    double refractiveIndex_ = 1.0;
};
