#pragma once
// The optics electronics board and the laser behind it. Stand-in until the optics link is built:
// it keeps the last requested gain and laser state.
#include <atomic>
#include <cstdint>

class SensorData;

class MicroP {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Initialize() { return true; }
    // Receiver gain 1..12.
    void RequestGain(uint8_t gain) { gain_ = gain; }
    // 1 on, 0 off.
    void RequestLaserState(uint8_t on) { laser_ = on; }
    uint8_t RequestedGain() const { return gain_; }
    uint8_t RequestedLaserState() const { return laser_; }

private:
    SensorData* data_ = nullptr;
    std::atomic<uint8_t> gain_{0};
    std::atomic<uint8_t> laser_{0};
};
