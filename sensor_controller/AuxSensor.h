#pragma once
// The auxiliary serial water-property sensor. Stand-in until the component is built.
class SensorData;

class AuxSensor {
public:
    void SetHub(SensorData* data) { data_ = data; }
    void RequestPowerUp() {}
    void RequestPowerDown() {}

private:
    SensorData* data_ = nullptr;
};
