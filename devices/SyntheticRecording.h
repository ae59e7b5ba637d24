#pragma once
// Raw recordings of any size made from the simulated world, for the processing tests and
// benchmarks: the simulated digitizer (same world, same transmit pulse, same noise and timing
// as the simulated sensor) fires one shot per waveform along a raster of mirror angles, and
// processing/RawFileWriter writes header, line records and trailer exactly as the controller's
// archive does.
//
// What the recording holds:
// - header: version 3.0; scanner block with n points per line, L lines, the angle span and the
//   scan mode; digitizer block with S samples and W = n waveforms per line; processing block
//   with the water's refractive index, factor 4 and the processing gate; calibration with the
//   read-back scales and T1 = ZeroRangeTimeNs(), FF = 1, so the processor's ranges are the
//   scene's ranges;
// - line l: line angle = elevation read-back (volts = degrees / scale), per-point values =
//   azimuth read-backs, time offsets = the digitizer's sub-sample trigger positions (seconds),
//   per-waveform values = trigger time stamps (microseconds), samples = converter values;
// - stop and stare (mode 1): each line is n records, one a stare point, of W = stareWaveforms
//   shots at the point's angles (line angle = elevation, the one per-point value = azimuth);
// - moving bowtie (mode 4): each line is one record of 4n shots along a figure of eight about
//   the line's elevation, first read-back array = elevation, second = azimuth, no line angle;
// - trailer with the two temperatures of the options.
// Deterministic for a given seed.
#include "devices/BeamSteering.h"
#include "devices/SimDigitizer.h"
#include "processing/RawFormat.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace devices {

class SimWorld;

struct SyntheticRecordingOptions {
    uint16_t samples = 600;          // S: 150 ns, ranges to about 16 m in water
    uint16_t points = 100;           // n per line, one waveform each
    uint16_t lines = 20;             // L
    uint8_t scanMode = 0;            // stable-platform raster; 1 stop and stare; 4 moving bowtie
    uint16_t stareWaveforms = 8;     // W of each stop-and-stare point (mode 1 only)
    // Mirror angles (degrees, the scanner's signs): azimuth along a line, elevation line by line.
    double azStartDeg = -14.0;
    double azStopDeg = 14.0;
    double elStartDeg = -14.0;
    double elStopDeg = 5.0;
    double triggerDelayNs = 2.0;     // digitizer trigger delay D
    double fullScaleVolts = 1.0;     // channel 1 full scale
    double receiverGain = 1.0;       // scales the scene's returns (the optics' gain)
    float voltsToDegrees = 4.0f;     // read-back scales of both mirrors (negative and positive)
    double processingStart = 0.5;    // processing gate, metres
    double processingEnd = 15.0;
    float startTemperature = 30.0f;  // trailer, degrees C
    float endTemperature = 31.0f;
    uint64_t seed = 1;
};

// One shot as the scene saw it, for tests that compare processed ranges with the truth.
struct SyntheticShot {
    uint32_t line = 0;
    uint32_t waveform = 0;
    MirrorAngles angles;
    bool hit = false;
    double range = 0.0;        // metres, as the processor computes it
    double returnVolts = 0.0;  // peak of the scene's return at the receiver
};

class SyntheticRecording {
public:
    SyntheticRecording(const SimWorld& world, SyntheticRecordingOptions options = {});

    // The header Write puts at the head of the file (start time: the moment of the call).
    RawFileHeader Header() const;
    // The header the last Write wrote.
    const RawFileHeader& WrittenHeader() const { return written_; }
    // T1 in nanoseconds that makes the processor's range the scene's range (FF = 1).
    double ZeroRangeTimeNs() const;
    const SyntheticRecordingOptions& Options() const { return options_; }

    // Writes the whole recording. onLine (optional) sees each line's shots (the P x W of a stare
    // line in point order, the 4n of a bowtie line) after the line was
    // written; false from it stops the recording (no trailer is written then). False, with the
    // reason in *error, when the digitizer or the file refuses.
    using LineObserver = std::function<bool(uint32_t line, std::span<const SyntheticShot> shots)>;
    bool Write(const std::filesystem::path& file, std::string* error = nullptr, const LineObserver& onLine = {});

private:
    const SimWorld& world_;
    SyntheticRecordingOptions options_;
    RawFileHeader written_{};
};

}  // namespace devices
