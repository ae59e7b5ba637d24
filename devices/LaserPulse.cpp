#include "devices/LaserPulse.h"

#include "platform/PathMap.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>

namespace devices {

double PulseShape(double timeNs) {
    if (std::fabs(timeNs) > kPulseSupportNs) {
        return 0.0;
    }
    const double sigma = timeNs < 0.0 ? kPulseRiseSigmaNs : kPulseFallSigmaNs;
    const double u = timeNs / sigma;
    return std::exp(-0.5 * u * u);
}

std::array<double, kPulseTemplateLength> MatchedFilterPulse(double rawSamplePeriodNs) {
    const double step = rawSamplePeriodNs / kTemplateInterpolation;
    std::array<double, kPulseTemplateLength> values{};
    for (int i = 0; i < kPulseTemplateLength; ++i) {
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
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            if (error) *error = "cannot open " + temporary.string() + " for writing";
            return false;
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            if (error) *error = "cannot write " + temporary.string();
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        if (error) *error = "cannot rename to " + file.string() + ": " + ec.message();
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

bool EnsureMatchedFilterPulse(const std::filesystem::path& file, std::string* error, double rawSamplePeriodNs) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        return true;
    }
    return WriteMatchedFilterPulse(file, error, rawSamplePeriodNs);
}

std::filesystem::path DefaultMatchedFilterPulsePath() {
    return platform::MapPath("D:\\KVD\\CFG") / "mf_pulse.bin";
}

}  // namespace devices
