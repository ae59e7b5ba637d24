#pragma once
// Turns one digitised laser return (signed 16-bit samples, 4 GS/s) into a surface return:
// conversion to float, linear interpolation by a whole factor k, matched filter against the
// 100-value transmit-pulse template, peak search with a plausible width, sub-sample refinement,
// raw index/amplitude/saturation, and the conversion of the peak position into metres. Also the
// five-return path, the after-pulse rule, the temperature compensation and the seawater index.
//
// One instance serves one caller at a time (no locks inside). Buffers are sized by
// AllocateBuffers and reused: processing a waveform allocates nothing.
#include "processing/ConfigBlocks.h"
#include "processing/PeakRecord.h"
#include "processing/SignalOps.h"
#include "processing/WaveformVariant.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class MessageSink;

class WaveformProcessor {
public:
    static constexpr int kTemplateLength = 100;
    static constexpr double kTemplateOffset = 48.0;   // peak of the template, interpolated samples
    static constexpr float kSaturationLevel = 780.0f;  // counts
    static constexpr double kLaserWavelength = 0.532;  // micrometres
    static constexpr int kCandidateSpacing = 27;       // interpolated samples either side
    static constexpr int kMaxCandidates = 25;
    static constexpr int kWorkBufferLength = 100;

    explicit WaveformProcessor(const WaveformProcessorVariant& variant = WaveformProcessorVariant::Current());
    ~WaveformProcessor();
    WaveformProcessor(const WaveformProcessor&) = delete;
    WaveformProcessor& operator=(const WaveformProcessor&) = delete;

    // Another program's peak search and texts for the waveforms that follow; the buffers stay
    // (the variant's default sample count only matters to SetDefaults).
    void SetVariant(const WaveformProcessorVariant& variant);
    const WaveformProcessorVariant& Variant() const { return variant_; }
    void SetMessageHook(MessageSink* sink, uint8_t level);
    bool LoadMFPulse(const std::string& path);
    bool SetDefaults();
    void SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                const CalibrationCFG& calibration);
    bool SetDigitizerCFG(const DigitizerCFG* digitizer);
    bool SetProcessingCFG(const ProcessingCFG* processing);
    bool AllocateBuffers();

    // samples must hold at least S values.
    bool ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude,
                      uint8_t& saturated, uint8_t& found);
    void AddTimeOffset(double& position, double timeOffset) const;
    void PeakToRange(double position, float& range) const;
    double ComputeSNR();
    double PeakAboveNoise() const;
    static void RefineRawPeak(std::span<const int16_t> samples, int32_t index, double& vertex);

    // Five-return path.
    bool ProcessPulseMulti(std::span<const int16_t> samples, std::array<PeakRecord, kMaxReturns>& records,
                           uint8_t& found);
    // returns: how many slots the path filled (the strongest is slot returns - 1).
    static void SuppressAfterPulse(std::array<PeakRecord, kMaxReturns>& records, int returns = kMaxReturns);

    // Temperature compensation (temperatures in degrees Celsius, offset in interpolated samples).
    void SetTempCompEnabled(uint8_t flag) { tempCompEnabled_ = flag; }
    void SetTempCompAllowed(uint8_t flag) { tempCompAllowed_ = flag; }
    uint8_t TempCompEnabled() const { return tempCompEnabled_; }
    uint8_t TempCompAllowed() const { return tempCompAllowed_; }
    double TempCompOffset(double temperatureA, double temperatureB) const;
    void ApplyTempComp(double& position, double temperatureA, double temperatureB) const;

    // Millard and Seaver (1990); wavelength in micrometres, T in degrees C, S in PSU, P in dbar.
    static double ComputeSeawaterIndex(double wavelength, double temperature, double salinity,
                                       double pressure);

    const float* GetCorrelationBuffer() const { return correlation_.data(); }
    int32_t GetPeakIndex() const { return peakIndex_; }
    double GetRefractiveIndex() const { return processing_.RefractiveIndex; }

    // Read-outs of the configuration and of the last single return.
    uint16_t Samples() const { return digitizer_.NumSamples; }
    int Factor() const;                       // trunc(k)
    uint32_t Capacity() const { return capacity_; }
    uint32_t Length() const { return length_; }  // N = S x trunc(k) of the last AllocateBuffers
    int16_t RawGateStart() const { return rawGateStart_; }
    int16_t RawGateEnd() const { return rawGateEnd_; }
    int32_t GateStart() const { return gateStart_; }
    int32_t GateEnd() const { return gateEnd_; }
    uint32_t RawIndex() const { return rawIndex_; }
    double RefinedPeak() const { return refinedPeak_; }
    uint8_t Saturated() const { return saturated_; }
    const std::array<double, kTemplateLength>& MFPulse() const { return mfPulse_; }
    const float* RawData() const { return rawData_.data(); }
    const float* InterpolatedData() const;
    const std::array<PeakRecord, kMaxReturns>& Returns() const { return returns_; }
    dsp::CorrelationKernel CorrelationKernelInUse() const { return correlator_.Kernel(); }

    // The steps of the paths, for the programs' variants built on this core.
    void SetSingleReturnWidths(PeakWidthWindow window) { variant_.singleReturnWidths = window; }
    void SetMultiReturnWidths(PeakWidthWindow window) { variant_.multiReturnWidths = window; }
    // Forces a correlation kernel (tests, benchmarks); applied by the next AllocateBuffers.
    void SetCorrelationKernel(dsp::CorrelationKernel kernel) { requestedKernel_ = kernel; }
    // Forces the vector width of the scans around the correlation (tests, benchmarks); an
    // unavailable unit falls back to the best one.
    void SetVectorUnit(dsp::VectorUnit unit) { vectorUnit_ = unit; }
    void ComputeGate(uint16_t samples);
    // Conversion, interpolation and correlation of one waveform; false when the processor is
    // not configured or the waveform is short.
    bool Correlate(std::span<const int16_t> samples);
    // Puts a correlation computed elsewhere in place of the matched filter's (variants that
    // correlate differently, and tests); false when it does not hold N values.
    bool LoadCorrelation(std::span<const float> correlation);
    bool FindPeak(int32_t& peakIndex);
    double RefinePeak(int32_t index) const;
    // Valley-peak-valley walk keeping the `returns` strongest returns (1..5) in the record array.
    bool FindReturns(int returns = kMaxReturns);
    void FinalizeReturns(int returns = kMaxReturns);
    // The strength a return of the current correlation must exceed to be told from its noise:
    // the largest drop the waveform's own noise gives, with the spread of that noise measured
    // on the correlation itself (0 when the correlation is too short to measure it, or holds
    // no noise: every bump then stands out).
    float NoiseStrengthLimit();
    // Clears the records (of the first `returns`) whose strength does not exceed that limit;
    // returns how many were cleared. The records stay weakest first, empty ones at the low end.
    int DropNoiseReturns(std::array<PeakRecord, kMaxReturns>& records, int returns = kMaxReturns);

private:
    void Message(const char* text) const;
    void ConvertSamples(const int16_t* samples);
    void Interpolate();
    void InitPeakSearch();
    bool FindPeakCandidate(int32_t& index, float& value) const;
    // Width of the candidate; left and right receive its feet, the span the search blanks.
    bool MeasurePeakWidth(int32_t peak, int& width, int32_t& left, int32_t& right) const;
    // Whether the candidate with these feet stands out of the waveform's noise; `limit` below 0
    // is measured (NoiseStrengthLimit) and kept for the next candidate.
    bool StandsOutOfNoise(int32_t peak, int32_t left, int32_t right, float& limit);
    void ClearMask(int32_t from, int32_t to);
    // A return of the walk while it ranks them: plain aligned fields, so the ranking moves them
    // at full speed (the packed records are written once, at the end).
    struct alignas(32) RankedReturn {
        float strength = 0.0f;
        float leftDrop = 0.0f;
        float rightDrop = 0.0f;
        uint32_t top = 0;
        uint32_t start = 0;
        uint32_t end = 0;
        uint32_t valid = 0;
        uint32_t spare = 0;  // a whole 32 bytes: each record moves as two aligned halves
    };
    using Ranking = std::array<RankedReturn, kMaxReturns>;
    void RecordReturn(uint32_t start, uint32_t top, uint32_t end, int returns, Ranking& ranking) const;
    uint32_t RawIndexFor(uint32_t rawIndex) const;
    bool Ready() const;
    bool CheckInput(std::span<const int16_t> samples);

    WaveformProcessorVariant variant_;
    MessageSink* sink_ = nullptr;
    uint8_t messageLevel_ = 0;

    // Zero-filled until the first SetCFG / SetDefaults.
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    CalibrationCFG calibration_{};

    std::array<double, kTemplateLength> mfPulse_{};  // zeros until "mf_pulse.bin" is read

    int16_t rawGateStart_ = 0;
    int16_t rawGateEnd_ = 1500;
    int32_t gateStart_ = 0;
    int32_t gateEnd_ = 0;

    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    // Interpolated waveform. The 512-bit correlation interpolates by 4 inside its own layout, so
    // this copy is then made only when someone reads it: pendingSamples_ is the sample count of
    // that waveform until then (0: the copy is up to date).
    mutable dsp::AlignedFloats interpolated_;
    mutable uint32_t pendingSamples_ = 0;
    dsp::AlignedFloats correlation_;
    dsp::AlignedFloats template_;
    dsp::AlignedFloats rawData_;
    std::vector<uint8_t> validMask_;
    // The mask is all ones until a candidate is rejected: the first pass reads none, and the
    // mask is filled only when a second pass needs it (most waveforms take the first candidate).
    bool maskInUse_ = false;
    // Rising and falling steps of the correlation, one bit per sample (the five-return walk).
    std::vector<uint64_t> riseBits_;
    std::vector<uint64_t> fallBits_;
    // Differences of the correlation for the noise measurement (one every four raw samples).
    std::vector<float> noiseWork_;
    // The noise limit in standard deviations for the last count of values walked.
    int64_t noiseTops_ = -1;
    double noiseSigmas_ = 0.0;
    dsp::VectorUnit vectorUnit_ = dsp::VectorUnit::Auto;
    std::array<float, kWorkBufferLength> work_{};
    dsp::Correlator correlator_;
    dsp::CorrelationKernel requestedKernel_ = dsp::CorrelationKernel::Auto;

    uint32_t rawIndex_ = 0;
    int32_t peakIndex_ = 0;
    double refinedPeak_ = 0.0;
    uint8_t saturated_ = 0;
    bool inputErrorReported_ = false;  // one message per configuration, not one per waveform

    uint8_t tempCompEnabled_ = 1;
    uint8_t tempCompAllowed_ = 1;
    std::array<PeakRecord, kMaxReturns> returns_{};
};
