#pragma once
// What the link server's commands and configuration packets act on, in one place: automatic and
// manual mode, the laser and its board, the digitizer and scanner settings, the auxiliary
// sensor. `ComponentTargets` forwards each operation to the component the data object holds (a
// component not created is skipped); tests put a recording stand-in in its place and see the
// arguments each component would have received. The pan-tilt unit is reached through its own
// interface (PanTilt), not through here.
#include "processing/ConfigBlocks.h"

#include <cstdint>

class SensorData;

class CommandTargets {
public:
    virtual ~CommandTargets() = default;

    // AutoMode
    virtual void SetScanning(uint8_t on) = 0;
    // ManualModeControl
    virtual void SetManualMode(uint8_t on) = 0;
    virtual void SetContinuous(uint8_t on) = 0;
    virtual void SetAveraging(uint8_t on) = 0;
    virtual void QueueAzimuth(float degrees) = 0;
    virtual void QueueElevation(float degrees) = 0;
    virtual void QueueNothing() = 0;
    virtual void QueueVibration() = 0;
    virtual void QueueTriggerTest(uint8_t on) = 0;
    virtual void QueueStabilityTest(uint8_t on) = 0;
    // MicroP
    virtual void RequestGain(uint8_t gain) = 0;
    virtual void RequestLaserState(uint8_t on) = 0;
    virtual void RequestSolenoids(uint8_t first, uint8_t second) = 0;
    virtual void LaserLogTimeStamp() = 0;
    // Electronics: the receiver gain code of the digitizer block in force (0 without one).
    virtual uint8_t DigitizerGainCode() = 0;
    // Electronics and SensorProcessing both take a new digitizer block.
    virtual void SetDigitizerCFG(const DigitizerCFG& cfg) = 0;
    // Scanner
    virtual void SetScannerCFG(const ScannerCFG& cfg) = 0;
    // AuxSensor
    virtual void RequestAuxPower(bool on) = 0;
    // True while something a lost topside must not leave running runs: the laser is on, an
    // automatic scan runs, or the pan-tilt unit moves or homes.
    virtual bool OutputsActive() = 0;
};

class ComponentTargets final : public CommandTargets {
public:
    explicit ComponentTargets(SensorData*& data) : data_(data) {}

    void SetScanning(uint8_t on) override;
    void SetManualMode(uint8_t on) override;
    void SetContinuous(uint8_t on) override;
    void SetAveraging(uint8_t on) override;
    void QueueAzimuth(float degrees) override;
    void QueueElevation(float degrees) override;
    void QueueNothing() override;
    void QueueVibration() override;
    void QueueTriggerTest(uint8_t on) override;
    void QueueStabilityTest(uint8_t on) override;
    void RequestGain(uint8_t gain) override;
    void RequestLaserState(uint8_t on) override;
    void RequestSolenoids(uint8_t first, uint8_t second) override;
    void LaserLogTimeStamp() override;
    uint8_t DigitizerGainCode() override;
    void SetDigitizerCFG(const DigitizerCFG& cfg) override;
    void SetScannerCFG(const ScannerCFG& cfg) override;
    void RequestAuxPower(bool on) override;
    bool OutputsActive() override;

private:
    // The owner's data-object pointer, which it may set after this is made.
    SensorData*& data_;
};
