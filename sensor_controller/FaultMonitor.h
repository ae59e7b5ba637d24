#pragma once
// Limit checks on the sensor's temperatures and humidities. The checks are filled in by the
// fault-monitor work; for now the data object calls these hooks at the points where the
// readings arrive, so wiring the real monitor in changes nothing else.
class SensorData;

class FaultMonitor {
public:
    void Init(SensorData* data) { data_ = data; }

    // Optics electronics temperature (°C) and humidity (%), from the optics status record.
    void CheckMicroP(float temperature, float humidity) {}
    // Digitizer temperature, °C.
    void CheckDigitizer(float temperature) {}
    // Power-board temperatures (°C) and humidity (%).
    void CheckPowerBoard(float temperature1, float temperature2, float humidity) {}

private:
    SensorData* data_ = nullptr;
};
