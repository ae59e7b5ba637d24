#pragma once
// ruve's single-return processor: the shared waveform processor in the viewers' older variant
// (single-return widths 19 to 99 interpolated samples, 600 default samples, factor 4), its
// messages to the hook the owner passes (level 0), the pulse template "mf_pulse.bin" from
// "C:\KVD\CAL", and the whole single-return path the builder, its workers and the graphs dialog
// call: matched filter, peak, time offset, temperature compensation, range.
//
// A pulse file that is missing or short is not an error of construction: the missing values
// stay 0, so the matched filter then answers with nothing or with a cut pulse.
// TemplateLoaded() tells the owner, who must say so before it processes anything. One processor
// per thread; it allocates nothing per waveform.
#include "processing/ConfigBlocks.h"
#include "processing/WaveformProcessor.h"

#include <cstdint>
#include <filesystem>
#include <span>

class MessageSink;

namespace ruve {

// One waveform's single return.
struct PulseResult {
    float range = 0.0f;       // metres; 0 without a return
    float position = 0.0f;   // interpolated samples after time offset and compensation
    uint16_t amplitude = 0;
    uint8_t saturated = 0;
    uint8_t found = 0;        // 1: a return was found
};

class ScanProcessor : public WaveformProcessor {
public:
    static constexpr uint8_t kMessageLevel = 0;

    // "C:\KVD\CAL\mf_pulse.bin" under the KVD root.
    static std::filesystem::path DefaultPulseFile();

    explicit ScanProcessor(MessageSink* hook = nullptr, const std::filesystem::path& pulseFile = DefaultPulseFile());

    // The pulse file opened and held all 100 values, every one a number and some above zero.
    bool TemplateLoaded() const { return templateLoaded_; }
    const std::filesystem::path& PulseFile() const { return pulseFile_; }

    // The three blocks of a recording (temperature compensation on above refractive index
    // 1.1); the processing range is the processing block's until SetProcessingRange.
    void SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing, const CalibrationCFG& calibration);
    // Start and end of the processing range in metres, with the buffers and gate recomputed.
    void SetProcessingRange(double start, double end);
    double ProcessingStart() const { return processing_.ProcessingStart; }
    double ProcessingEnd() const { return processing_.ProcessingEnd; }

    // The single return of one waveform (S samples) with its time offset (seconds) and the
    // trailer's two temperatures (degrees C): found 0, range and position 0 without one.
    PulseResult ProcessPulseRangeAndPosition(std::span<const int16_t> samples, double timeOffset, double temperatureA,
                                             double temperatureB);
    // The same, in the out-parameters the graphs dialog and the workers hand over; true when a
    // return was found.
    bool ProcessPulseRange(std::span<const int16_t> samples, double timeOffset, double temperatureA,
                           double temperatureB, float& range, uint16_t& amplitude, uint8_t& saturated, uint8_t& found);

    // The range equivalent (millimetres) of the time offset the last waveform was given.
    double TimeOffsetMillimetres() const { return timeOffsetMm_; }

private:
    std::filesystem::path pulseFile_;
    ProcessingCFG processing_{};
    bool templateLoaded_ = false;
    double timeOffsetMm_ = 0.0;
};

}  // namespace ruve
