#pragma once
// Tarnwick's processing object. The GUI does not turn recordings into points (Quillomat does);
// it keeps a waveform processor loaded with the matched-filter pulse for the scan form's
// seawater refractive index, and the raw header reader the scan log uses. The worker thread
// object ("Processing Thread") is made and never started: nothing in the GUI processes
// recordings.
#include "processing/WaveformProcessor.h"
#include "sensor_gui/RawScanFile.h"
#include "utils/Semaphore.h"
#include "utils/Thread.h"

#include <filesystem>

class GuiProcessing {
public:
    static constexpr uint32_t kThreadStackSize = 65536;
    static constexpr const char* kPulseFile = "mf_pulse.bin";

    // Reads CFG_PATH from the GUI parameter file (the program's own, or `parameterFile` when
    // given) without logging, and loads "<CFG_PATH>/mf_pulse.bin"; a missing pulse file is no
    // failure here (PulseLoaded tells).
    explicit GuiProcessing(const std::filesystem::path& parameterFile = {});
    GuiProcessing(const GuiProcessing&) = delete;
    GuiProcessing& operator=(const GuiProcessing&) = delete;

    WaveformProcessor& Processor() { return processor_; }
    RawScanFile& ScanFile() { return scanFile_; }
    bool PulseLoaded() const { return pulseLoaded_; }
    const std::filesystem::path& PulsePath() const { return pulsePath_; }

    // The refractive index of sea water at the laser's wavelength (0.532 um).
    static double ComputeSeawaterIndex(double temperature, double salinity, double pressure)
    {
        return WaveformProcessor::ComputeSeawaterIndex(WaveformProcessor::kLaserWavelength, temperature, salinity,
                                                       pressure);
    }

private:
    WaveformProcessor processor_;
    Thread thread_{"Processing Thread", 0, kThreadStackSize};
    Semaphore semaphore_;
    RawScanFile scanFile_;
    std::filesystem::path pulsePath_;
    bool pulseLoaded_ = false;
};
