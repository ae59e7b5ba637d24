#pragma once
// What the data object and the devices below the scan call on the scan's hardware parts. The
// scanner, the digitizer (Electronics) and the processor implement these; the data object is
// handed them at start-up together with the parts themselves (see SensorData::SetComponents),
// so the lower layers switch a power-board line or push a configuration without knowing the
// scan that sits above them.
#include "processing/ConfigBlocks.h"

#include <cstdint>

// The scanner and power I/O board: its enable lines, its slow readings, the mirrors' settings.
class ScannerControl {
public:
    virtual ~ScannerControl() = default;
    virtual void SetConfig(const ScannerCFG& cfg) = 0;
    virtual void SetRefractiveIndex(double n) = 0;
    virtual void EnableRotator(uint8_t on) = 0;
    virtual void EnableSensor1(uint8_t on) = 0;
    virtual void EnableSensor2(bool on) = 0;
    virtual void EmergencyShutdown() = 0;
    virtual bool ReadPowerBoardTemp(float& celsius) = 0;
    virtual bool ReadPowerBoardTemp2Humidity(float& celsius, float& percent) = 0;
    virtual bool ReadSupplyVoltages(float& volts5, float& volts3) = 0;
    virtual bool UpdateAngles() = 0;
};

// The digitizer card: its configuration and its temperature.
class DigitizerControl {
public:
    virtual ~DigitizerControl() = default;
    virtual void SetCFG(const DigitizerCFG& cfg) = 0;
    virtual double ReadTemperature() = 0;
};

// The waveform processor: its configuration and the refractive index in force.
class ProcessingControl {
public:
    virtual ~ProcessingControl() = default;
    virtual void SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                        const CalibrationCFG& calibration) = 0;
    virtual double GetRefractiveIndex() = 0;
};
