#pragma once
// The inertial unit receiver. Stand-in until the receiver is built: it has no port to open, so
// its initialisation fails (which the start-up logs and tolerates).
class SensorData;

class INUSerial {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Initialize() { return false; }

private:
    SensorData* data_ = nullptr;
};
