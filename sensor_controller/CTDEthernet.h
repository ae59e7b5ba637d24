#pragma once
// The CTD receiver. Stand-in until the receiver is built: it opens no port, so its
// initialisation fails (which the start-up logs and tolerates).
class SensorData;

class CTDEthernet {
public:
    void SetHub(SensorData* data) { data_ = data; }
    bool Initialize() { return false; }

private:
    SensorData* data_ = nullptr;
};
