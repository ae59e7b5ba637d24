#pragma once
// The viewer's single-scan processor: the processing pipeline's ScanProcessor (template, matched
// filter, older peak search) with the viewer's own set-up for the medium a recording was made
// in, its template scaling, and the step from a peak position found elsewhere to a range.
//
// The medium: a refractive index above 1.1 is water, which takes the water pair of the
// processor's T1/FF table and keeps temperature compensation on; anything else is air, which
// takes the air pair, switches temperature compensation off and says both. A processor whose
// table was never set keeps the calibration block's own T1 and FF for either medium.
#include <filesystem>
#include <optional>

#include "processing/ConfigBlocks.h"
#include "processing/ScanProcessor.h"

class MessageSink;

namespace pollenar {

struct T1FF {
    float t1 = 0.0f;  // nanoseconds
    float ff = 0.0f;  // time scale factor
};

class ScanProcessor : public ::ScanProcessor {
public:
    static constexpr double kWaterIndex = 1.1;  // above: the recording was made in water

    ScanProcessor(MessageSink* messages, const std::filesystem::path& pulseFile);

    void SetT1FFTable(const T1FF& water, const T1FF& air);

    // The three blocks, with the medium's T1 and FF in the calibration block and temperature
    // compensation on in water only (air: the two warnings); then the buffers for the
    // digitizer block's samples. False when they cannot be had.
    bool SetCFGForMedium(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                         const CalibrationCFG& calibration);

    // A peak position found elsewhere (interpolated samples) to a range in metres: the time
    // offset added, the temperature compensation of the recording's start and end
    // temperatures taken off, then the range formula.
    void ApplyTimeAndRange(double& position, float& range, double timeOffset, double ta, double tb) const;

    // The 100 template values scaled so that the largest is `peak`. False (template unchanged)
    // when the template has no positive value to scale by or the scaled one cannot be taken.
    bool NormalizeMFPulse(double peak);

private:
    MessageSink* messages_;
    std::optional<T1FF> water_, air_;
};

}  // namespace pollenar
