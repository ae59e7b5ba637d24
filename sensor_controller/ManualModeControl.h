#pragma once
// Manual acquisitions and the factory tests. Stand-in until the component is built: it takes the data object
// and initialises without starting anything.
#include <cstdint>

class SensorData;

class ManualModeControl {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Init() { return true; }
    // Requests of the link server's command dispatch; the stand-in ignores them.
    void SetManualMode(uint8_t on) {}
    void SetContinuous(uint8_t on) {}
    void QueueAzimuth(float degrees) {}
    void QueueElevation(float degrees) {}
    void QueueNothing() {}
    void SetAveraging(uint8_t on) {}
    void QueueVibration() {}
    void QueueTriggerTest(uint8_t on) {}
    void QueueStabilityTest(uint8_t on) {}

private:
    SensorData* data_ = nullptr;
};
