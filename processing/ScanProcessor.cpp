/*
 * Turns one raw waveform into up to N measured returns. ProcessPulseReturns calls
 * ProcessPulseMulti, which checks the template, correlates and hands over to CollectReturns; that
 * takes the core's candidates into working_, drops noise, measures the rest on the raw samples and
 * copies them to the caller. Only then are positions corrected and turned into ranges. working_
 * and the core's buffers are overwritten by each waveform, so results must be taken from `out`
 * before the next call.
 */
#include "processing/ScanProcessor.h"

#include "platform/PathMap.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace {

constexpr uint8_t kMessageLevel = 0;
constexpr const char* kCalibrationFolder = "C:\\KVD\\CAL";

}  // namespace

std::filesystem::path ScanProcessor::DefaultPulseFile() {
    return platform::MapPath(kCalibrationFolder) / "mf_pulse.bin";
}

ScanProcessor::ScanProcessor(MessageSink* logger) : ScanProcessor(logger, DefaultPulseFile()) {}

ScanProcessor::ScanProcessor(MessageSink* logger, const std::filesystem::path& pulseFile)
    : WaveformProcessor(WaveformProcessorVariant::ProcessingProgram()), logger_(logger) {
    SetMessageHook(logger, kMessageLevel);
    LoadTemplate(pulseFile);
    SetDefaults();  // 1,900 samples, factor 4.0; copies the template into the matched filter
}

bool ScanProcessor::LoadTemplate(const std::filesystem::path& pulseFile) {
    pulseFile_ = pulseFile;
    // The flags are cleared before the file is looked at, so a failed reload leaves processing
    // refused, even after a good template, and the new failure is logged again.
    refusalReported_ = false;
    templateLoaded_ = false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(pulseFile, ec);
    // The file needs at least 100 doubles, 800 bytes; a longer one passes this test.
    if (ec || size < kTemplateLength * sizeof(double) || !LoadMFPulse(pulseFile.string())) return false;
    const auto& pulse = MFPulse();
    // Both tests are needed: a NaN compares unequal to zero and would pass the second one alone.
    const bool finite = std::all_of(pulse.begin(), pulse.end(), [](double v) { return std::isfinite(v); });
    const bool nonZero = std::any_of(pulse.begin(), pulse.end(), [](double v) { return v != 0.0; });
    templateLoaded_ = finite && nonZero;
    // The matched filter takes the new template with the next buffer set-up.
    if (Length() != 0) AllocateBuffers();
    return templateLoaded_;
}

bool ScanProcessor::CheckTemplate() {
    if (templateLoaded_) return true;
    if (!refusalReported_ && logger_) {
        logger_->LogMessageLevel(kMessageLevel,
                                 "ERROR, Processing, no usable matched-filter pulse in %s: waveforms are not processed",
                                 pulseFile_.string().c_str());
    }
    // One message per LoadTemplate is enough; otherwise each waveform of a recording would log the
    // same line.
    refusalReported_ = true;
    return false;
}

bool ScanProcessor::ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude,
                                 uint8_t& saturated, uint8_t& found) {
    if (!CheckTemplate()) {
        // On refusal only position and found are set; amplitude and saturated keep the caller's
        // values, so the return value must be checked first.
        position = 0.0;
        found = 0;
        return false;
    }
    return WaveformProcessor::ProcessPulse(samples, position, amplitude, saturated, found);
}

bool ScanProcessor::ProcessPulseMulti(std::span<const int16_t> samples, Returns& out, uint8_t& found, int N) {
    // The order counts: Correlate runs only once N and the template have passed.
    if (N < 1 || !CheckTemplate() || !Correlate(samples)) {
        found = 0;
        out.fill(PeakRecord{});
        working_.fill(PeakRecord{});
        return false;
    }
    return CollectReturns(out, found, N);
}

bool ScanProcessor::CollectReturns(Returns& out, uint8_t& found, int N) {
    found = 0;
    out.fill(PeakRecord{});
    working_.fill(PeakRecord{});
    if (N < 1) return false;
    N = std::min(N, kMaxReturns);
    FindReturns(N);
    // The core's accessor is named in full because Returns alone means the array type in this
    // class.
    working_ = WaveformProcessor::Returns();
    // A bump that does not stand out of the waveform's own noise is no return: without this the
    // strongest bump of the noise would become a point wherever no real return passes.
    DropNoiseReturns(working_, N);
    // Only a kept return counts: valley-peak-valley triples that all failed the width test
    // leave nothing to report.
    const bool kept = std::any_of(working_.begin(), working_.begin() + N, [](const PeakRecord& r) { return r.valid == 1; });
    if (!kept) {
        working_.fill(PeakRecord{});
        return false;
    }
    // Measuring can still clear `valid` on a return while found becomes 1, so each record's
    // `valid` has to be looked at.
    FinalizeReturns(N);
    std::copy(working_.begin(), working_.begin() + N, out.begin());
    found = 1;
    return true;
}

// Measures how far each return stands out of the raw samples: from the mapped peak it climbs to
// the top, walks down to the valley on either side and takes the smaller drop. A walk that reaches
// an end of the waveform has no proven valley, and the return is dropped. For raw samples 5, 3,
// 10, 20, 12, 4, 6 started at index 2, the top is 20, the valleys are 3 and 4, and the height is
// min(17, 16) = 16.
void ScanProcessor::ComputeReturnHeight(int N) {
    N = std::clamp(N, 0, kMaxReturns);
    const float* raw = RawData();
    const int64_t last = static_cast<int64_t>(Samples()) - 1;  // the last raw index
    const float k = static_cast<float>(Factor());
    for (int s = 0; s < N; ++s) {
        PeakRecord& r = working_[s];
        auto drop = [&r] {
            r.rawHeight = 0;
            r.valid = 0;
        };
        if (k <= 0.0f || last < 1) {
            drop();
            continue;
        }
        // One raw sample before the one the correlation peak points at.
        int64_t j = static_cast<int64_t>(std::trunc((static_cast<float>(r.peakIndex) + 48.0f) / k)) - 1;
        // With factor 4, peakIndex 352 gives (352 + 48) / 4 = 100 and a start at 99. The result is
        // negative only when the quotient is below 1.
        j = std::max<int64_t>(j, 0);
        if (j >= last) {
            drop();
            continue;
        }
        // Equal neighbours are walked over, so on a flat, clipped top this stops at the last
        // sample of the plateau.
        int64_t top = j;
        while (top < last && !(raw[top] > raw[top + 1])) ++top;
        if (top >= last) {
            drop();
            continue;
        }
        int64_t right = top;
        while (right < last && !(raw[right + 1] > raw[right])) ++right;
        if (right >= last) {
            drop();
            continue;
        }
        // The slope test below reads two samples before the top.
        if (top < 2) {
            drop();
            continue;
        }
        if (raw[top - 1] > raw[top] && raw[top - 2] > raw[top]) {
            // On a falling slope: no top of its own; the return stays as the walk kept it.
            r.rawHeight = 0;
            continue;
        }
        int64_t left = top;
        while (left > 0 && raw[left - 1] <= raw[left]) --left;
        if (left == 0) {
            drop();
            continue;
        }
        // Both values lose their fraction before the subtraction, so the height is a difference of
        // whole counts.
        const int topValue = static_cast<int>(raw[top]);
        const int height = std::min(topValue - static_cast<int>(raw[left]), topValue - static_cast<int>(raw[right]));
        r.rawHeight = static_cast<uint32_t>(std::max(0, height));
    }
}

// Maps a correlation peak to its raw sample as ComputeReturnHeight does, but without stepping one
// back, then moves one to the right if that sample is higher.
uint32_t ScanProcessor::RawIndexAt(uint32_t peakIndex) const {
    const float* raw = RawData();
    const uint32_t last = Samples() > 0 ? Samples() - 1u : 0u;
    const float k = static_cast<float>(Factor());
    const float scaled = (static_cast<float>(peakIndex) + 48.0f) / k;
    // The comparison is made in float before the conversion, so a quotient too large for the index
    // type ends at the last sample instead of being converted.
    uint32_t r = scaled >= static_cast<float>(last) ? last : static_cast<uint32_t>(scaled);
    if (r < last && raw[r + 1] > raw[r]) ++r;
    return r;
}

void ScanProcessor::FinalizeReturns(int N) {
    N = std::clamp(N, 0, kMaxReturns);
    // Heights come first because they may clear `valid`, and the loop below skips such returns.
    ComputeReturnHeight(N);
    const float* raw = RawData();
    for (int s = 0; s < N; ++s) {
        PeakRecord& r = working_[s];
        if (r.valid != 1) continue;
        const uint32_t index = RawIndexAt(r.peakIndex);
        const float value = raw[index];
        r.rawIndex = index;
        // A raw value of 800 is reported as 780 with saturated set; 779.6 is reported as 779
        // without it.
        if (value >= kSaturationLevel) {
            r.saturated = 1;
            r.amplitude = static_cast<int32_t>(kSaturationLevel);
        } else {
            r.saturated = 0;
            r.amplitude = static_cast<int32_t>(value);
        }
        r.position = RefinePeak(static_cast<int32_t>(r.peakIndex)) + kTemplateOffset;
    }
}

void ScanProcessor::ProcessPulseReturns(std::span<const int16_t> samples, Returns& out, double t, double Ta,
                                        double Tb, uint8_t& found, int N) {
    if (!ProcessPulseMulti(samples, out, found, N) || !found) return;
    N = std::min(N, kMaxReturns);
    const double offset = TempCompOffset(Ta, Tb);
    for (int s = 0; s < N; ++s) {
        PeakRecord& r = out[s];
        // The test is on strength, not `valid`, and its negated form also skips a NaN.
        if (!(r.strength > 0.0f)) continue;
        double position = r.position;
        AddTimeOffset(position, t);
        position -= offset;
        r.position = position;
        float range = 0.0f;
        PeakToRange(position, range);
        r.range = range;
        // Overwritten by each converted record; as the strongest comes last, its values normally
        // remain.
        lastPosition_ = position;
        lastRange_ = range;
    }
    // Runs after the loop, when the records' positions and ranges are final.
    SuppressAfterPulse(out, N);
}
