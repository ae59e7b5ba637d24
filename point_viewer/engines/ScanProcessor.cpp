#include "point_viewer/engines/ScanProcessor.h"

#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace pollenar {

ScanProcessor::ScanProcessor(MessageSink* messages, const std::filesystem::path& pulseFile)
    : ::ScanProcessor(messages, pulseFile), messages_(messages)
{
}

void ScanProcessor::SetT1FFTable(const T1FF& water, const T1FF& air)
{
    water_ = water;
    air_ = air;
}

bool ScanProcessor::SetCFGForMedium(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                                    const CalibrationCFG& calibration)
{
    CalibrationCFG medium = calibration;
    const bool water = processing.RefractiveIndex > kWaterIndex;
    if (const std::optional<T1FF>& pair = water ? water_ : air_) {
        medium.T1 = pair->t1;
        medium.FF = pair->ff;
    }
    // The shared processor switches temperature compensation on above the same index.
    SetCFG(digitizer, processing, medium);
    if (!water && messages_) {
        messages_->LogMessage("Warning: Temp Comp Disabled!");
        // Locale-free numbers, six decimals as the message always had them.
        const std::string text = "WARNING, CFG parameters set for AIR MEASUREMENTS! " +
                                 numtext::Fixed(processing.RefractiveIndex, 6) + " " + numtext::Fixed(medium.T1, 6) +
                                 " " + numtext::Fixed(medium.FF, 6);
        messages_->LogMessage("%s", text.c_str());
    }
    return AllocateBuffers();
}

void ScanProcessor::ApplyTimeAndRange(double& position, float& range, double timeOffset, double ta, double tb) const
{
    AddTimeOffset(position, timeOffset);
    ApplyTempComp(position, ta, tb);
    PeakToRange(position, range);
}

bool ScanProcessor::NormalizeMFPulse(double peak)
{
    const auto& pulse = MFPulse();
    double largest = -1e9;
    for (const double v : pulse)
        largest = std::max(largest, v);
    if (!(largest > 0.0) || !std::isfinite(peak))
        return false;
    std::array<double, kTemplateLength> scaled{};
    for (std::size_t i = 0; i < scaled.size(); ++i)
        scaled[i] = pulse[i] * (peak / largest);
    // The shared processor takes its template from a pulse file only: the scaled one is handed
    // over as one, in memory, in the file's own layout (100 little-endian float64).
    const int fd = memfd_create("mf_pulse", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    const auto bytes = static_cast<ssize_t>(sizeof scaled);
    const bool written = write(fd, scaled.data(), sizeof scaled) == bytes;
    const bool loaded = written && LoadMFPulse("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    // The template buffer takes the new values with the next allocation.
    return loaded && AllocateBuffers();
}

}  // namespace pollenar
