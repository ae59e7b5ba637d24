#include "processing/WaveformProcessor.h"

#include "processing/LidarPhysics.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace {

// The f32 value the best-candidate search starts from (-9.0e12 rounds to -9000000159744.0).
constexpr float kNoCandidate = -9.0e12f;
// ComputeSNR's answer for a saturated return: the f32 value of 9.0e9.
constexpr float kSaturatedSnr = 9.0e9f;
// Interpolation factors above this would overflow the 32-bit buffer length with any S.
constexpr double kMaxFactor = 65535.0;
// Where a return's rise begins, as a share of its rise above the start valley (the width test's
// second look at a return whose valley lies far before its rise).
constexpr float kRiseFoot = 0.1f;

// How often a waveform of nothing but noise may yield a point: one in a million, below one a
// scan of the biggest rasters.
constexpr double kFalseReturnOdds = 1.0e-6;

// z with P(Z > z) = p for a standard normal Z (0 < p < 0.5), by bisection on the tail.
double NormalUpperQuantile(double p) {
    double low = 0.0, high = 40.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (low + high);
        if (0.5 * std::erfc(mid / std::sqrt(2.0)) > p) low = mid;
        else high = mid;
    }
    return 0.5 * (low + high);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

WaveformProcessor::WaveformProcessor(const WaveformProcessorVariant& variant) { SetVariant(variant); }

void WaveformProcessor::SetVariant(const WaveformProcessorVariant& variant) {
    variant_ = variant;
    if (!variant_.messages) variant_.messages = WaveformProcessorVariant::Current().messages;
}

WaveformProcessor::~WaveformProcessor() = default;

void WaveformProcessor::Message(const char* text) const {
    Log(sink_, messageLevel_, "%s", text);
}

void WaveformProcessor::SetMessageHook(MessageSink* sink, uint8_t level) {
    sink_ = sink;
    messageLevel_ = level;
}

bool WaveformProcessor::LoadMFPulse(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    // Little-endian f64 on disk and in memory (the build asserts a little-endian target).
    double values[kTemplateLength];
    const std::size_t read = std::fread(values, sizeof(double), kTemplateLength, file.get());
    std::copy(values, values + read, mfPulse_.begin());
    if (read < static_cast<std::size_t>(kTemplateLength) && sink_) {
        // Only the opening decides success (callers rely on that), but a truncated pulse file
        // leaves an old or zero tail in the matched filter: say so.
        sink_->LogMessageLevel(messageLevel_, "WARNING, Processing, %s holds only %zu of %d pulse values",
                               path.c_str(), read, kTemplateLength);
    }
    return true;
}

bool WaveformProcessor::SetDefaults() {
    digitizer_.NumSamples = variant_.defaultSamples;
    processing_.InterpolationFactor = 4.0;
    return AllocateBuffers();
}

void WaveformProcessor::SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                               const CalibrationCFG& calibration) {
    std::memcpy(&processing_, &processing, sizeof processing_);
    std::memcpy(&digitizer_, &digitizer, sizeof digitizer_);
    std::memcpy(&calibration_, &calibration, sizeof calibration_);
    tempCompEnabled_ = processing_.RefractiveIndex > 1.1 ? 1 : 0;
    AllocateBuffers();
}

bool WaveformProcessor::SetDigitizerCFG(const DigitizerCFG* digitizer) {
    if (!digitizer) {
        Message(variant_.messages->invalidDigitizerCfg);
        return false;
    }
    std::memcpy(&digitizer_, digitizer, sizeof digitizer_);
    return true;
}

bool WaveformProcessor::SetProcessingCFG(const ProcessingCFG* processing) {
    if (!processing) {
        Message(variant_.messages->invalidProcessingCfg);
        return false;
    }
    std::memcpy(&processing_, processing, sizeof processing_);
    return true;
}

int WaveformProcessor::Factor() const {
    const double k = processing_.InterpolationFactor;
    if (!(k >= 1.0 && k <= kMaxFactor)) return 0;
    return static_cast<int>(k);
}

bool WaveformProcessor::AllocateBuffers() {
    length_ = 0;
    inputErrorReported_ = false;
    pendingSamples_ = 0;
    const double k = processing_.InterpolationFactor;
    const uint16_t samples = digitizer_.NumSamples;
    // Interpolation writes ceil(k) values per sample pair while every length uses trunc(k), so a
    // fractional factor would run past the buffers: only whole factors are processed.
    if (!(k >= 1.0 && k <= kMaxFactor) || k != std::trunc(k)) {
        Log(sink_, messageLevel_, "ERROR, Processing, invalid interpolation factor %g (a whole number from 1 expected)",
            k);
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(samples) * static_cast<uint64_t>(k);
    if (n < static_cast<uint64_t>(kTemplateLength)) {
        // The template fills the first 100 values of a buffer of N.
        Log(sink_, messageLevel_,
            "ERROR, Processing, %u samples x %d interpolation is below the %d-value pulse template",
            static_cast<unsigned>(samples), static_cast<int>(k), kTemplateLength);
        return false;
    }

    if (capacity_ < n) {
        capacity_ = 0;  // stays below N until every allocation succeeded
        if (!interpolated_.Allocate(n)) return Message(variant_.messages->allocInterpolation), false;
        if (!correlation_.Allocate(n)) return Message(variant_.messages->allocCorrelation), false;
        if (!template_.Allocate(n)) return Message(variant_.messages->allocTemplate), false;
        if (!rawData_.Allocate(n)) return Message(variant_.messages->allocRawData), false;
        try {
            validMask_.assign(n, 1);
            riseBits_.assign(dsp::StepWords(n), 0);
            fallBits_.assign(dsp::StepWords(n), 0);
            noiseWork_.assign(static_cast<std::size_t>(n / 4 + 2), 0.0f);  // one per 4 raw samples at any k
        } catch (const std::bad_alloc&) {
            validMask_.clear();
            riseBits_.clear();
            fallBits_.clear();
            noiseWork_.clear();
            return Message(variant_.messages->allocValidMask), false;
        }
        capacity_ = static_cast<uint32_t>(n);
    }

    std::fill(template_.data(), template_.data() + capacity_, 0.0f);
    for (int i = 0; i < kTemplateLength; ++i) template_[i] = static_cast<float>(mfPulse_[i]);
    if (!correlator_.Prepare({template_.data(), static_cast<std::size_t>(kTemplateLength)}, n, requestedKernel_)) {
        Log(sink_, messageLevel_, "ERROR, Processing, preparing the %s matched filter",
            dsp::KernelName(requestedKernel_));
        return false;
    }
    length_ = static_cast<uint32_t>(n);
    ComputeGate(samples);
    return true;
}

void WaveformProcessor::ComputeGate(uint16_t samples) {
    const double n = processing_.RefractiveIndex;
    const int factor = Factor();
    // Round trip to the given distance in raw sample periods (0.0749481145 m of light in vacuum
    // per period), doubled after truncation. Limited in a wide type: held as i16 first, a far end
    // in water (> ~916 m) would wrap negative and hide every return.
    auto rawGate = [&](double metres) -> int16_t {
        double periods = metres * n / physics::kMetresPerSample;
        if (std::isnan(periods)) periods = 0.0;
        periods = std::clamp(periods, -1.0e9, 1.0e9);
        int64_t gate = 2 * static_cast<int64_t>(std::trunc(periods));
        gate = std::min<int64_t>(gate, samples);
        gate = std::max<int64_t>(gate, std::numeric_limits<int16_t>::min());
        return static_cast<int16_t>(gate);
    };
    rawGateStart_ = rawGate(processing_.ProcessingStart);
    rawGateEnd_ = rawGate(processing_.ProcessingEnd);
    const int64_t limit = static_cast<int64_t>(samples) * factor;
    int64_t start = static_cast<int64_t>(rawGateStart_) * factor - 100;
    if (start <= 48) start = 20;
    int64_t end = static_cast<int64_t>(rawGateEnd_) * factor + 100;
    gateStart_ = static_cast<int32_t>(std::min(start, limit));
    gateEnd_ = static_cast<int32_t>(std::min(end, limit));
}

bool WaveformProcessor::Ready() const {
    const int factor = Factor();
    return length_ != 0 && factor != 0 && length_ <= capacity_ &&
           static_cast<uint64_t>(digitizer_.NumSamples) * static_cast<uint64_t>(factor) == length_;
}

bool WaveformProcessor::CheckInput(std::span<const int16_t> samples) {
    if (!Ready()) {
        if (!inputErrorReported_ && sink_)
            sink_->LogMessageLevel(messageLevel_,
                                   "ERROR, Processing, waveform not processed: buffers not allocated for %u samples",
                                   static_cast<unsigned>(digitizer_.NumSamples));
        inputErrorReported_ = true;
        return false;
    }
    if (samples.size() < digitizer_.NumSamples) {
        if (!inputErrorReported_ && sink_)
            sink_->LogMessageLevel(messageLevel_, "ERROR, Processing, waveform of %zu samples, %u expected",
                                   samples.size(), static_cast<unsigned>(digitizer_.NumSamples));
        inputErrorReported_ = true;
        return false;
    }
    return true;
}

void WaveformProcessor::ConvertSamples(const int16_t* samples) {
    dsp::WidenSamples(samples, digitizer_.NumSamples, rawData_.data(), vectorUnit_);
}

namespace {

// x[i] + j*d with the step d rounded to f32, for j < K; then the last sample K times. K is a
// power of two here, so multiplying by 1/K gives the quotient (x[i+1] - x[i]) / k exactly and
// keeps the divider out of the loop.
template <int K>
void InterpolateFixed(const float* x, uint32_t count, float* out) {
    constexpr float inverse = 1.0f / static_cast<float>(K);
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const float xi = x[i];
        const float d = (x[i + 1] - xi) * inverse;
        for (int j = 0; j < K; ++j) out[i * K + j] = xi + static_cast<float>(j) * d;
    }
    for (int j = 0; j < K; ++j) out[(count - 1) * K + j] = x[count - 1];
}

void InterpolateAny(const float* x, uint32_t count, int k, float kf, float* out) {
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const float xi = x[i];
        const float d = (x[i + 1] - xi) / kf;
        for (int j = 0; j < k; ++j) out[static_cast<std::size_t>(i) * k + j] = xi + static_cast<float>(j) * d;
    }
    for (int j = 0; j < k; ++j) out[static_cast<std::size_t>(count - 1) * k + j] = x[count - 1];
}

}  // namespace

void WaveformProcessor::Interpolate() {
    const float* x = rawData_.data();
    float* out = interpolated_.data();
    const uint32_t count = digitizer_.NumSamples;
    const int k = Factor();
    const float kf = static_cast<float>(processing_.InterpolationFactor);
    switch (k) {
        case 1: std::memcpy(out, x, count * sizeof(float)); break;
        case 2: InterpolateFixed<2>(x, count, out); break;
        case 4: InterpolateFixed<4>(x, count, out); break;
        case 8: InterpolateFixed<8>(x, count, out); break;
        default: InterpolateAny(x, count, k, kf, out); break;
    }
}

bool WaveformProcessor::Correlate(std::span<const int16_t> samples) {
    if (!CheckInput(samples)) return false;
    // Yields the reversed full-lag cross-correlation directly: c[m] = sum t[j] x[m + j].
    if (Factor() == 4) {
        // The usual factor: conversion, interpolation and correlation in one pass over the
        // samples where the kernel can (Ready() holds N = 4 S).
        correlator_.RunInterpolatedBy4(samples.data(), digitizer_.NumSamples, rawData_.data(), interpolated_.data(),
                                       correlation_.data(), vectorUnit_);
        pendingSamples_ = correlator_.InterpolatesInRows() ? digitizer_.NumSamples : 0;
        return true;
    }
    ConvertSamples(samples.data());
    Interpolate();
    pendingSamples_ = 0;
    correlator_.Run(interpolated_.data(), correlation_.data());
    return true;
}

const float* WaveformProcessor::InterpolatedData() const {
    if (pendingSamples_ != 0) {
        // The same operations as the fused path (and as WidenAndInterpolateBy4), from the
        // widened samples of that waveform, whatever the configuration says since: the same
        // values, inside the buffers (only AllocateBuffers resizes them, and it clears this).
        InterpolateFixed<4>(rawData_.data(), pendingSamples_, interpolated_.data());
        pendingSamples_ = 0;
    }
    return interpolated_.data();
}

bool WaveformProcessor::LoadCorrelation(std::span<const float> correlation) {
    if (!Ready() || correlation.size() != length_) return false;
    std::copy(correlation.begin(), correlation.end(), correlation_.data());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Single return

bool WaveformProcessor::ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude,
                                     uint8_t& saturated, uint8_t& found) {
    if (!Correlate(samples)) {
        position = 0.0;
        found = 0;
        return false;
    }
    int32_t peak = 0;
    if (!FindPeak(peak)) {
        position = 0.0;
        rawIndex_ = 0;
        peakIndex_ = 0;
        found = 0;
        return false;
    }
    found = 1;
    peakIndex_ = peak;
    refinedPeak_ = RefinePeak(peak);
    rawIndex_ = RawIndexFor(static_cast<uint32_t>(peak + static_cast<int32_t>(kTemplateOffset)) /
                            static_cast<uint32_t>(Factor()));
    const float value = rawData_[rawIndex_];
    saturated_ = value >= kSaturationLevel ? 1 : 0;
    saturated = saturated_;
    amplitude = static_cast<uint16_t>(static_cast<int32_t>(value));
    position = refinedPeak_ + kTemplateOffset;
    return true;
}

uint32_t WaveformProcessor::RawIndexFor(uint32_t index) const {
    // A peak near the end would point at raw samples past the waveform: keep to the last one.
    const uint32_t last = digitizer_.NumSamples - 1u;
    if (index > last) index = last;
    if (index < last && rawData_[index] < rawData_[index + 1]) ++index;
    return index;
}

void WaveformProcessor::InitPeakSearch() {
    // The search only reads the correlation (it blanks the mask, never the values), so it reads
    // it in place instead of from a copy; the mask is filled on first use (ClearMask).
    maskInUse_ = false;
}

bool WaveformProcessor::FindPeak(int32_t& peakIndex) {
    InitPeakSearch();
    float best = kNoCandidate;
    int32_t bestIndex = -1;
    float limit = -1.0f;  // the noise limit, measured when a candidate first needs it
    for (int pass = 0; pass < kMaxCandidates; ++pass) {
        int32_t candidate = 0;
        float value = 0.0f;
        if (!FindPeakCandidate(candidate, value)) break;
        int width = 0;
        int32_t left = 0, right = 0;
        // A failed measurement changes nothing, so every further pass would meet the same
        // candidate and fail again: stopping gives the same result.
        if (!MeasurePeakWidth(candidate, width, left, right)) break;
        if (variant_.singleReturnWidths.Accepts(width) && value > best && StandsOutOfNoise(candidate, left, right, limit)) {
            best = value;
            bestIndex = candidate;
            // Candidates come in falling order of value: none after this one can beat it, and
            // the blanking below would only matter to a further pass.
            break;
        }
        ClearMask(left, right);
        ClearMask(std::max(candidate - kCandidateSpacing, gateStart_),
                  std::min(candidate + kCandidateSpacing, gateEnd_));
    }
    if (bestIndex < 0) return false;
    peakIndex = bestIndex;
    return true;
}

bool WaveformProcessor::StandsOutOfNoise(int32_t peak, int32_t left, int32_t right, float& limit) {
    if (limit < 0.0f) limit = NoiseStrengthLimit();
    // The candidate's strength as the five-return walk measures a return's: the smaller drop
    // from its top to its feet.
    const float* c = correlation_.data();
    const float drop = std::min(c[peak] - c[left], c[peak] - c[right]);
    return drop > limit;
}

bool WaveformProcessor::FindPeakCandidate(int32_t& index, float& value) const {
    constexpr int32_t sp = kCandidateSpacing;
    const int32_t from = std::max(gateStart_, 0) + sp;
    const int32_t to = std::min(gateEnd_, static_cast<int32_t>(length_)) - sp;
    if (to <= from) return false;
    return dsp::FindGreatestSeparatedPeak(correlation_.data(), maskInUse_ ? validMask_.data() : nullptr, from, to,
                                          sp, index, value, vectorUnit_);
}

bool WaveformProcessor::MeasurePeakWidth(int32_t peak, int& width, int32_t& left, int32_t& right) const {
    const float* w = correlation_.data();
    const int32_t n = static_cast<int32_t>(length_);
    left = -1;
    for (int32_t i = peak; i >= 2; --i) {
        if (w[i - 1] >= w[i] || w[i - 2] >= w[i - 1]) {
            left = i;
            break;
        }
    }
    if (left < 0) return false;
    right = -1;
    for (int32_t j = peak; j <= gateEnd_ - 2; ++j) {
        // Values past the correlation end the walk (the gate end may equal N).
        if (j + 2 >= n || w[j + 1] >= w[j] || w[j + 2] >= w[j + 1]) {
            right = j;
            break;
        }
    }
    if (right < 0) return false;

    const float top = w[peak];
    float drop = (top - w[left]) + (top - w[right]);
    drop = drop / 2.0f;
    drop = drop / 2.0f;
    const float level = top - drop;
    int32_t a = peak;
    while (a >= 2 && w[a] >= level) --a;
    int32_t b = peak;
    while (b <= gateEnd_ - 2 && b < n - 1 && w[b] >= level) ++b;
    width = b - a;
    return true;
}

void WaveformProcessor::ClearMask(int32_t from, int32_t to) {
    if (!maskInUse_) {
        // Only the gate is ever read: [gate start, gate end).
        const int32_t begin = std::max(gateStart_, 0);
        const int32_t end = std::min(gateEnd_, static_cast<int32_t>(length_));
        if (end > begin) std::memset(validMask_.data() + begin, 1, static_cast<std::size_t>(end - begin));
        maskInUse_ = true;
    }
    from = std::max(from, 0);
    to = std::min(to, static_cast<int32_t>(length_));
    if (to > from) std::memset(validMask_.data() + from, 0, static_cast<std::size_t>(to - from));
}

double WaveformProcessor::RefinePeak(int32_t index) const {
    if (index < 1 || index + 1 >= static_cast<int32_t>(length_)) return index;
    const float* c = correlation_.data();
    const double x0 = index - 1, x1 = index, x2 = index + 1;
    const double y0 = c[index - 1], y1 = c[index], y2 = c[index + 1];
    const double denominator = 2.0 * (x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
    // Three equal values (a flat top) have no vertex: the peak index itself is the answer.
    if (denominator == 0.0) return x1;
    return (x0 * x0 * (y1 - y2) + x1 * x1 * (y2 - y0) + x2 * x2 * (y0 - y1)) / denominator;
}

void WaveformProcessor::RefineRawPeak(std::span<const int16_t> samples, int32_t index, double& vertex) {
    if (index < 1 || static_cast<std::size_t>(index) + 1 >= samples.size()) {
        vertex = index;
        return;
    }
    const double x0 = index - 1, x1 = index, x2 = index + 1;
    const int y0 = samples[index - 1], y1 = samples[index], y2 = samples[index + 1];
    const double denominator = 2.0 * (x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
    if (denominator == 0.0) {
        vertex = x1;
        return;
    }
    vertex = (x0 * x0 * (y1 - y2) + x1 * x1 * (y2 - y0) + x2 * x2 * (y0 - y1)) / denominator;
}

void WaveformProcessor::AddTimeOffset(double& position, double timeOffset) const {
    position += timeOffset * processing_.InterpolationFactor / physics::kSamplePeriod;
}

void WaveformProcessor::PeakToRange(double position, float& range) const {
    const double time = static_cast<double>(calibration_.FF) * position / processing_.InterpolationFactor * physics::kSamplePeriod;
    const double metres =
        (physics::kSpeedOfLight / (2.0 * processing_.RefractiveIndex)) * (time - static_cast<double>(calibration_.T1) * 1e-9);
    range = static_cast<float>(metres);
}

double WaveformProcessor::ComputeSNR() {
    if (!Ready()) return 0.0;
    if (saturated_) return static_cast<double>(kSaturatedSnr);
    const int64_t q = rawIndex_;
    const int64_t samples = digitizer_.NumSamples;
    const int64_t a = std::max<int64_t>(std::min(q - 20, samples - 10), 0);
    const int64_t b = std::max<int64_t>(std::min(q + 10, samples - 10), 0);
    // Both windows lie inside the buffer: a, b <= max(S - 10, 0) and N >= 100.
    std::memcpy(work_.data(), rawData_.data() + a, 10 * sizeof(float));
    std::memcpy(work_.data() + 10, rawData_.data() + b, 10 * sizeof(float));
    const std::span<const float> noise(work_.data(), 20);
    const double mean = dsp::Mean(noise);
    const double deviation = dsp::StdDev(noise);
    const double signal = static_cast<double>(rawData_[static_cast<std::size_t>(q)]) - mean;
    return signal * signal / (deviation * deviation);
}

double WaveformProcessor::PeakAboveNoise() const {
    if (!Ready()) return 0.0;
    const int32_t p = std::clamp(peakIndex_, 0, static_cast<int32_t>(length_) - 1);
    int32_t start = p - 125;
    if (start <= 0) start = 0;
    start = std::min(start, static_cast<int32_t>(length_) - 25);
    const double mean = dsp::Mean({correlation_.data() + start, 25});
    return static_cast<double>(correlation_[static_cast<std::size_t>(p)]) - mean;
}

// ---------------------------------------------------------------------------------------------
// Five returns

bool WaveformProcessor::ProcessPulseMulti(std::span<const int16_t> samples,
                                          std::array<PeakRecord, kMaxReturns>& records, uint8_t& found) {
    found = 0;
    records.fill(PeakRecord{});
    if (!Correlate(samples)) return false;
    if (!FindReturns(kMaxReturns)) return false;
    DropNoiseReturns(returns_, kMaxReturns);
    FinalizeReturns(kMaxReturns);
    records = returns_;
    found = 1;
    return true;
}

bool WaveformProcessor::FindReturns(int returns) {
    returns_.fill(PeakRecord{});
    returns = std::clamp(returns, 1, kMaxReturns);
    const float* c = correlation_.data();
    const uint32_t n = length_;
    if (n < 2) return false;
    const uint32_t last = n - 2;  // the last j with a c[j + 1]
    // Every rise and fall of the correlation at once, one bit each: the walk below then jumps
    // from step to step instead of comparing its way along the samples.
    uint64_t* rise = riseBits_.data();
    uint64_t* fall = fallBits_.data();
    dsp::StepBits(c, n, rise, fall, vectorUnit_);
    bool any = false;
    Ranking ranking{};
    uint32_t i = static_cast<uint32_t>(std::max(gateStart_, 0));
    // A rise start is the first j >= i with c[j + 1] > c[j] (the two-sample test at i itself picks
    // the same j, so c[i + 2] is never needed). When a search finds nothing, nothing later can
    // be found either: the walk ends there instead of retrying one index further each time.
    while (i < n) {
        const uint32_t start = dsp::NextSetBit(rise, i, last);
        // The top searched from i at the same time: with no fall between i and the start (the
        // usual case, the slope going on up from the valley just left) it is the first fall from
        // the start too, and the walk waits on two searches per return instead of three.
        const uint32_t fallFromI = dsp::NextSetBit(fall, i, last);
        if (start > last) break;
        const uint32_t top = fallFromI >= start ? fallFromI : dsp::NextSetBit(fall, start, last);
        if (top > last) break;
        const uint32_t end = dsp::NextSetBit(rise, top, last);
        if (end > last) break;
        any = true;
        i = end + 1;
        // The cheap test here, the rest out of line: most bumps of the noise are lower than the
        // weakest return kept so far.
        const float leftDrop = c[top] - c[start];
        const float rightDrop = c[top] - c[end];
        const float height = leftDrop < rightDrop ? leftDrop : rightDrop;
        if (height > ranking[0].strength) RecordReturn(start, top, end, returns, ranking);
    }
    for (int s = 0; s < returns; ++s) {
        const RankedReturn& r = ranking[s];
        if (!r.valid) continue;
        PeakRecord& slot = returns_[s];
        slot.strength = r.strength;
        slot.leftDrop = r.leftDrop;
        slot.rightDrop = r.rightDrop;
        slot.peakIndex = r.top;
        slot.startValley = r.start;
        slot.endValley = r.end;
        slot.valid = 1;
    }
    return any;
}

float WaveformProcessor::NoiseStrengthLimit() {
    const int k = Factor();
    if (!Ready() || k < 1) return 0.0f;
    const float* c = correlation_.data();
    // Two correlation values this far apart are sums over raw samples none of which they share
    // (the template's span plus the interpolation's reach either side), so their difference
    // is a drop that the noise alone can give, as large as any bump's.
    const int64_t lag = kTemplateLength + 2 * static_cast<int64_t>(k);
    const int64_t begin = std::max<int64_t>(gateStart_, 0);
    // The last template length of values runs off the waveform's end: no noise statistic there.
    const int64_t end = static_cast<int64_t>(length_) - kTemplateLength - lag;
    if (end - begin < 2 * lag) return 0.0f;
    // Neighbouring differences share nearly all their raw samples: one every four raw samples
    // measures the noise as well as every one does, at a quarter of the cost.
    const int64_t step = 4 * static_cast<int64_t>(k);
    std::size_t count = 0;
    for (int64_t m = begin; m < end && count < noiseWork_.size(); m += step) {
        const float d = std::fabs(c[m + lag] - c[m]);
        if (std::isfinite(d)) noiseWork_[count++] = d;
    }
    if (count == 0) return 0.0f;
    // The median absolute drop: returns touch few of the differences, so it measures the noise;
    // for normally distributed noise it is 0.6745 times the drops' standard deviation.
    const auto middle = noiseWork_.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(noiseWork_.begin(), middle, noiseWork_.begin() + static_cast<std::ptrdiff_t>(count));
    constexpr double kMadPerSigma = 0.6744897501960817;
    const double sigma = static_cast<double>(*middle) / kMadPerSigma;
    if (!(sigma > 0.0)) return 0.0f;
    // Every value the walk passes could be the top of a bump: a bump of the noise is let through
    // with odds of at most kFalseReturnOdds a waveform when each is held to that share of them.
    const int64_t tops = static_cast<int64_t>(length_) - begin;
    if (tops != noiseTops_) {
        noiseTops_ = tops;
        noiseSigmas_ = NormalUpperQuantile(kFalseReturnOdds / static_cast<double>(tops));
    }
    // Sums so large that the limit overflows measure nothing: every bump then stands out.
    const float limit = static_cast<float>(sigma * noiseSigmas_);
    return std::isfinite(limit) ? limit : 0.0f;
}

int WaveformProcessor::DropNoiseReturns(std::array<PeakRecord, kMaxReturns>& records, int returns) {
    returns = std::clamp(returns, 1, kMaxReturns);
    bool any = false;
    for (int s = 0; s < returns; ++s) any = any || records[s].valid == 1;
    if (!any) return 0;
    const float limit = NoiseStrengthLimit();
    int dropped = 0;
    for (int s = 0; s < returns; ++s) {
        if (records[s].valid == 1 && !(records[s].strength > limit)) {
            records[s] = PeakRecord{};
            ++dropped;
        }
    }
    return dropped;
}

void WaveformProcessor::RecordReturn(uint32_t start, uint32_t top, uint32_t end, int returns, Ranking& ranking) const {
    const float* c = correlation_.data();
    const uint32_t n = length_;
    const float leftDrop = c[top] - c[start];
    const float rightDrop = c[top] - c[end];
    const float height = leftDrop < rightDrop ? leftDrop : rightDrop;
    const float level = c[top] - height / 2.0f;
    // Both tests only reject; the cheap one first spares most noise bumps the width count.
    if (!(height > ranking[0].strength)) return;
    // Counting stops once the width is past any window's upper bound: the answer is "too wide"
    // either way, and a long slope costs no more than a short one.
    const int widest = std::clamp(variant_.multiReturnWidths.maxWidth, 0, std::numeric_limits<int>::max() - 1) + 1;
    const uint32_t leftSpan = std::min(top, n) > start ? std::min(top, n) - start : 0;
    const uint32_t rightSpan = std::min(end, n) > top ? std::min(end, n) - top : 0;
    int width = static_cast<int>(
        dsp::WidthAtLevel(c + start, leftSpan, c + top, rightSpan, static_cast<std::size_t>(widest), level, vectorUnit_));
    if (width > variant_.multiReturnWidths.maxWidth && leftSpan > 0) {
        // The left part of the width counts from the start valley. When that valley is a dip of
        // the noise far before the rise, with the noise level (flat, or creeping up) in between,
        // the count takes in that stretch too, and a return of a plausible width would be
        // rejected as too wide; the walk would then keep a weaker bump of the noise in its
        // place. The return's own foot is where its rise leaves that level: where the steady
        // rise to the top begins, and no lower than kRiseFoot of the height above the valley.
        const float foot = c[start] + leftDrop * kRiseFoot;
        uint32_t from = top;
        while (from > start && c[from - 1] < c[from] && c[from - 1] > foot) --from;
        if (from > start) {
            const uint32_t footStart = from - 1;
            width = static_cast<int>(dsp::WidthAtLevel(c + footStart, top - footStart, c + top, rightSpan,
                                                       static_cast<std::size_t>(widest), level, vectorUnit_));
        }
    }
    if (!variant_.multiReturnWidths.Accepts(width)) return;
    // The weakest kept return gives way, and the new one goes up past every weaker one (an equal
    // one stays above it): the weaker ones move down one place each, and the new one is written
    // once, in its place.
    int s = 0;
    for (; s + 1 < returns && ranking[s + 1].strength < height; ++s) ranking[s] = ranking[s + 1];
    ranking[s] = RankedReturn{height, leftDrop, rightDrop, top, start, end, 1, 0};
}

void WaveformProcessor::FinalizeReturns(int returns) {
    returns = std::clamp(returns, 1, kMaxReturns);
    const float kf = static_cast<float>(processing_.InterpolationFactor);
    for (int s = 0; s < returns; ++s) {
        PeakRecord& record = returns_[s];
        if (record.valid != 1) continue;
        const double scaled = (static_cast<double>(record.peakIndex) + kTemplateOffset) / kf;
        const uint32_t raw = RawIndexFor(static_cast<uint32_t>(std::min(scaled, 4.0e9)));
        const float value = rawData_[raw];
        record.rawIndex = raw;
        record.saturated = value >= kSaturationLevel ? 1 : 0;
        record.amplitude = static_cast<int32_t>(static_cast<int16_t>(static_cast<int32_t>(value)));
        record.position = RefinePeak(static_cast<int32_t>(record.peakIndex)) + kTemplateOffset;
    }
}

void WaveformProcessor::SuppressAfterPulse(std::array<PeakRecord, kMaxReturns>& records, int returns) {
    returns = std::clamp(returns, 1, kMaxReturns);
    const PeakRecord& strongest = records[returns - 1];
    if (!(strongest.amplitude > 380)) return;
    const float strongestRange = strongest.range;
    for (int s = 0; s + 1 < returns; ++s) {
        const float behind = records[s].range - strongestRange;
        if (behind > 0.0f && behind < 1.5f) {
            records[s].valid = 0;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Temperature compensation and seawater index

double WaveformProcessor::TempCompOffset(double temperatureA, double temperatureB) const {
    if (tempCompAllowed_ == 0 || tempCompEnabled_ == 0) return 0.0;
    const double x = (temperatureA + temperatureB) / 2.0;
    return calibration_.TEMP_COMP_POLY2 * x * x + calibration_.TEMP_COMP_POLY1 * x + calibration_.TEMP_COMP_POLY;
}

void WaveformProcessor::ApplyTempComp(double& position, double temperatureA, double temperatureB) const {
    position -= TempCompOffset(temperatureA, temperatureB);
}

double WaveformProcessor::ComputeSeawaterIndex(double wavelength, double temperature, double salinity,
                                               double pressure) {
    const double l = wavelength, l2 = l * l, l4 = l2 * l2, l6 = l4 * l2;
    const double t = temperature, t2 = t * t, t3 = t2 * t, t4 = t3 * t;
    const double s = salinity, p = pressure, p2 = p * p;
    const double part1 = 1.3280657 - 0.0045536802 * l2 + 0.0025471707 / l2 + 7.501966e-06 / l4 +
                         2.802632e-06 / l6 - 5.2883907e-06 * t - 3.0738272e-06 * t2 + 3.0124687e-08 * t3 -
                         2.0883178e-10 * t4 + 1.0508621e-05 * t * l + 2.1282248e-07 * t2 * l -
                         1.705881e-09 * t3 * l;
    const double part2 = 0.00019029121 * s + 2.4239607e-06 * s / l2 - 7.3960297e-07 * s * t +
                         8.9818478e-09 * s * t2 + 1.2078804e-10 * s * t3 - 3.589495e-07 * s * t * l;
    const double part3 = 1.5868383e-06 * p - 1.574074e-11 * p2 + 1.0712063e-08 * p / l2 -
                         9.4834486e-09 * p * t + 1.0100326e-10 * p * t2 + 5.8085198e-15 * p2 * t2;
    const double part4 = -1.1177517e-09 * p * s + 5.7311268e-11 * p * t * s - 1.5460458e-12 * p * t2 * s;
    return part1 + part2 + part3 + part4;
}
