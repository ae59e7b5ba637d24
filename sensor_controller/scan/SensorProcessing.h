#pragma once
// The controller's one waveform processor ("Processing Object"): it owns a WaveformProcessor and
// also knows where its pulse file lies (mf_pulse.bin in the CFG_PATH folder), which receiver optics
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
// The processor is held, not inherited: every way to it goes through an operation here that
// takes the processor lock, so no caller can reach it unlocked, and the copies of the blocks
// kept here always match the ones in force.
#include "processing/ConfigBlocks.h"
#include "processing/WaveformProcessor.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/FactoryParams.h"
#include "sensor_controller/core/ScanControls.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

class SensorData;
class StatusReporter;

class SensorProcessing final : public ProcessingControl {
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

    // Configuration, as in WaveformProcessor, under the processor lock.
    bool SetDefaults();
    void SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                const CalibrationCFG& calibration) override;
    bool SetDigitizerCFG(const DigitizerCFG* digitizer);
    bool SetProcessingCFG(const ProcessingCFG* processing);
    bool AllocateBuffers();

    // Processing, as in WaveformProcessor, under the processor lock.
    bool ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude,
                      uint8_t& saturated, uint8_t& found);
    bool ProcessPulseMulti(std::span<const int16_t> samples,
                           std::array<PeakRecord, kMaxReturns>& records, uint8_t& found);
    void AddTimeOffset(double& position, double timeOffset) const;
    void PeakToRange(double position, float& range) const;
    void ApplyTempComp(double& position, double temperatureA, double temperatureB) const;
    void SetTempCompEnabled(uint8_t flag);
    void SetTempCompAllowed(uint8_t flag);
    uint8_t TempCompEnabled() const;
    double GetRefractiveIndex() override;

    // What the last shot left and the sizes in force. The correlation buffer is valid only while
    // the caller holds Lock().
    double ComputeSNR();
    const float* GetCorrelationBuffer() const;
    int32_t GetPeakIndex() const;
    uint16_t Samples() const;
    int Factor() const;
    uint32_t Length() const;
    std::array<double, WaveformProcessor::kTemplateLength> MFPulse() const;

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

    mutable std::recursive_mutex lock_;
    WaveformProcessor processor_;
    // What the base holds; zero-filled until the first configuration, as in the base.
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    CalibrationCFG calibration_{};
};
