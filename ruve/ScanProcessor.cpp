#include "ruve/ScanProcessor.h"

#include "platform/PathMap.h"
#include "processing/LidarPhysics.h"
#include "processing/WaveformVariant.h"

#include <algorithm>
#include <cmath>

namespace ruve {

std::filesystem::path ScanProcessor::DefaultPulseFile()
{
    return platform::MapPath("C:\\KVD\\CAL") / "mf_pulse.bin";
}

ScanProcessor::ScanProcessor(MessageSink* hook, const std::filesystem::path& pulseFile)
    : WaveformProcessor(WaveformProcessorVariant::Older()), pulseFile_(pulseFile)
{
    SetMessageHook(hook, kMessageLevel);
    // The reader takes what a short file holds and says nothing of the rest; only a whole
    // template of 100 values counts as loaded.
    std::error_code error;
    const auto size = std::filesystem::file_size(pulseFile, error);
    templateLoaded_ = LoadMFPulse(pulseFile.string()) && !error &&
                      size >= sizeof(double) * static_cast<std::uintmax_t>(kTemplateLength);
    // A file of the right size may still hold no pulse: values that are not numbers, or none
    // above zero, leave the matched filter without a peak to find.
    const auto& pulse = MFPulse();
    templateLoaded_ = templateLoaded_ && std::all_of(pulse.begin(), pulse.end(), [](double v) { return std::isfinite(v); }) &&
                      *std::max_element(pulse.begin(), pulse.end()) > 0.0;
    SetDefaults();  // 600 samples, factor 4; copies the template into the matched filter
    processing_.InterpolationFactor = 4.0;
}

void ScanProcessor::SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                           const CalibrationCFG& calibration)
{
    processing_ = processing;
    WaveformProcessor::SetCFG(digitizer, processing, calibration);
}

void ScanProcessor::SetProcessingRange(double start, double end)
{
    processing_.ProcessingStart = start;
    processing_.ProcessingEnd = end;
    SetProcessingCFG(&processing_);
    AllocateBuffers();
}

PulseResult ScanProcessor::ProcessPulseRangeAndPosition(std::span<const int16_t> samples, double timeOffset,
                                                        double temperatureA, double temperatureB)
{
    PulseResult out;
    const double n = processing_.RefractiveIndex > 0.0 ? processing_.RefractiveIndex : 1.0;
    timeOffsetMm_ = timeOffset * physics::kSpeedOfLight / (2.0 * n) * 1000.0;
    double position = 0.0;
    if (!ProcessPulse(samples, position, out.amplitude, out.saturated, out.found) || !out.found) {
        out = PulseResult{};
        return out;
    }
    AddTimeOffset(position, timeOffset);
    ApplyTempComp(position, temperatureA, temperatureB);
    PeakToRange(position, out.range);
    out.position = static_cast<float>(position);
    return out;
}

bool ScanProcessor::ProcessPulseRange(std::span<const int16_t> samples, double timeOffset, double temperatureA,
                                      double temperatureB, float& range, uint16_t& amplitude, uint8_t& saturated,
                                      uint8_t& found)
{
    const PulseResult r = ProcessPulseRangeAndPosition(samples, timeOffset, temperatureA, temperatureB);
    range = r.range;
    amplitude = r.amplitude;
    saturated = r.saturated;
    found = r.found;
    return found != 0;
}

}  // namespace ruve
