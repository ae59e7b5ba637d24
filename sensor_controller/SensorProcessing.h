#pragma once
// The controller's one waveform processor ("Processing Object"): a WaveformProcessor that also
// knows where its pulse file lies (mf_pulse.bin in the CFG_PATH folder), which receiver optics
// the sensor has (L_D_CABLE_SET), and how to pick the calibration constants for the receiver
// gain in force.
//
// Two threads use it: the command thread applies every full configuration (SetCFG, under the
// data lock) and the Manual Mode Thread processes shots and reselects the calibration. A
// configuration may reallocate the buffers a shot is being processed in, so every operation
// that configures or processes takes the processor lock, and a caller that uses the results a
// waveform left behind (correlation buffer, SNR, peak index) holds Lock() across the whole shot.
// Lock order: the processor lock is taken inside the data lock, never the other way round; a
// holder of Lock() does not call the data object's locked operations.
//
// The WaveformProcessor has no virtual operations and keeps its blocks to itself; the
// operations below that share a name with the base hide it, so that the copies kept here always
// match the blocks in force.
#include "processing/ConfigBlocks.h"
#include "processing/WaveformProcessor.h"
#include "sensor_controller/ControllerParams.h"
#include "sensor_controller/FactoryParams.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

class SensorData;
class StatusReporter;

class SensorProcessing : public WaveformProcessor {
public:
    // The processor's messages go to the status reporter at this level.
    static constexpr uint8_t kMessageLevel = 2;
    // Refractive index at or below which the medium is taken as air.
    static constexpr double kAirIndexLimit = 1.1;

    SensorProcessing();
    SensorProcessing(const SensorProcessing&) = delete;
    SensorProcessing& operator=(const SensorProcessing&) = delete;

    // Keeps the data object and takes its status reporter as the logger of the processor and of
    // both parameter sets.
    void SetDataObject(SensorData* data);
    // The start-up wires every component through SetHub.
    void SetHub(SensorData* data) { SetDataObject(data); }

    // Reads params_ec.cfg and factory_ec.cfg, the optics choice and the pulse file, then sets
    // the defaults (S = 1900, k = 4). False when any step fails.
    bool Init();

    // Calibration block, T1 and FF for a receiver gain code, and the air rule.
    void SelectManualModeCalibration(uint8_t gainCode);

    // Held by a caller across one shot (ProcessPulse and the reads of what it left).
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(lock_); }

    // Configuration, as in the base, under the processor lock.
    bool SetDefaults();
    void SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                const CalibrationCFG& calibration);
    bool SetDigitizerCFG(const DigitizerCFG* digitizer);
    bool SetProcessingCFG(const ProcessingCFG* processing);
    bool AllocateBuffers();

    // Processing, as in the base, under the processor lock.
    bool ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude,
                      uint8_t& saturated, uint8_t& found);
    bool ProcessPulseMulti(std::span<const int16_t> samples,
                           std::array<PeakRecord, kMaxReturns>& records, uint8_t& found);
    double GetRefractiveIndex();

    // Copies of the blocks in force.
    DigitizerCFG GetDigitizerCFG();
    ProcessingCFG GetProcessingCFG();
    CalibrationCFG GetCalibration();

    bool IsSecondaryOptics() const { return secondary_ != 0; }
    // The pulse file Init read (a mapped path), empty before Init.
    const std::string& PulseFilePath() const { return pulsePath_; }

private:
    // Hands the kept blocks to the base (which recomputes the gate for the index in force)
    // without touching the temperature-compensation flag.
    void ApplyKeptBlocks();

    SensorData* data_ = nullptr;
    StatusReporter* status_ = nullptr;
    ControllerParams params_;
    FactoryParams factory_;
    uint8_t secondary_ = 0;
    std::string pulsePath_;

    std::recursive_mutex lock_;
    // What the base holds; zero-filled until the first configuration, as in the base.
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    CalibrationCFG calibration_{};
};
