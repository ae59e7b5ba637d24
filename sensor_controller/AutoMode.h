#pragma once
// Automatic scans. Stand-in until the component is built: it takes the data object, initialises
// without starting anything and keeps the run request.
#include <atomic>
#include <cstdint>

class SensorData;

class AutoMode {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Init() { return true; }
    // 1 starts automatic scanning, 0 stops it.
    void SetScanning(uint8_t on) { scanning_ = on; }
    uint8_t IsScanRequested() const { return scanning_; }

private:
    SensorData* data_ = nullptr;
    std::atomic<uint8_t> scanning_{0};
};
