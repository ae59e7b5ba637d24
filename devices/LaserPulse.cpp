/*
 * Samples an asymmetric Gaussian pulse into a fixed-length array and stores the raw doubles on
 * disk. The Ensure function falls through to the Write function when no file is found, which
 * samples the pulse, creates the folder and hands the bytes to the file writer. No state is kept
 * between calls.
 */
#include "devices/LaserPulse.h"

#include "platform/PathMap.h"
#include "utils/AtomicFileWriter.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace devices {

double PulseShape(double timeNs) {
    if (std::fabs(timeNs) > kPulseSupportNs) {
        return 0.0;
    }
    // Both flanks give 1 at timeNs = 0, so changing sigma there leaves no jump.
    const double sigma = timeNs < 0.0 ? kPulseRiseSigmaNs : kPulseFallSigmaNs;
    const double u = timeNs / sigma;
    return std::exp(-0.5 * u * u);
}

std::array<double, kPulseTemplateLength> MatchedFilterPulse(double rawSamplePeriodNs) {
    const double step = rawSamplePeriodNs / kTemplateInterpolation;
    std::array<double, kPulseTemplateLength> values{};
    for (int i = 0; i < kPulseTemplateLength; ++i) {
        // With the default period the step is 0.0625 ns: i = 0 samples -3.0 ns and i = 99 samples
        // 3.1875 ns, both inside the support.
        values[static_cast<size_t>(i)] = PulseShape((i - kPulseTemplatePeakIndex) * step);
    }
    return values;
}

bool WriteMatchedFilterPulse(const std::filesystem::path& file, std::string* error, double rawSamplePeriodNs) {
    static_assert(std::endian::native == std::endian::little, "the template file is little-endian");
    const auto values = MatchedFilterPulse(rawSamplePeriodNs);
    std::array<char, kPulseTemplateLength * sizeof(double)> bytes{};
    std::memcpy(bytes.data(), values.data(), bytes.size());

    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            if (error) *error = "cannot create folder " + file.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    // Written beside the target and renamed, so a reader never sees half a template.
    const std::string unsaved = ReplaceFileWhole(file, std::string_view(bytes.data(), bytes.size()));
    if (!unsaved.empty() && error) *error = unsaved;
    return unsaved.empty();
}

bool EnsureMatchedFilterPulse(const std::filesystem::path& file, std::string* error, double rawSamplePeriodNs) {
    std::error_code ec;
    // An existing file is kept unread, whatever sample period it was made for. If the check itself
    // fails, the write is tried.
    if (std::filesystem::exists(file, ec)) {
        return true;
    }
    return WriteMatchedFilterPulse(file, error, rawSamplePeriodNs);
}

std::filesystem::path DefaultMatchedFilterPulsePath() {
    return platform::MapPath("D:\\KVD\\CFG") / "mf_pulse.bin";
}

}  // namespace devices
