#pragma once
// The waveform processor of a processing engine: the shared WaveformProcessor core in the
// processing program's variant (single-return peak widths 19 to 99 interpolated samples), plus
// what the program adds:
// - the multi-return path for a chosen number N (1..5) of returns: the valley-peak-valley walk
//   of the core keeps the N strongest, whose height in the raw samples is then measured (a
//   return whose raw top cannot be found is dropped), with raw index, amplitude (780 for a
//   saturated return) and refined position;
// - ProcessPulseReturns: ranges of the kept returns and the after-pulse rule;
// - the matched-filter template from "C:\KVD\CAL\mf_pulse.bin". Without a usable template every
//   waveform would correlate to nothing and a whole recording would yield no point without a
//   word: the processor then refuses to process (TemplateLoaded() is false, CheckTemplate()
//   logs why, and every waveform call returns false).
//
// One processor per engine thread, never shared; it allocates nothing per waveform. Every index
// into the waveform (S raw samples) and the correlation (M = trunc(k) x S values) is bounded to
// them, whatever the peak positions.
#include "processing/PeakRecord.h"
#include "processing/WaveformProcessor.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

class MessageSink;

class ScanProcessor : public WaveformProcessor {
public:
    using Returns = std::array<PeakRecord, kMaxReturns>;

    // Strongest-return amplitude above which a weaker return just behind it is an after-pulse.
    static constexpr int32_t kAfterPulseAmplitude = 380;

    // "C:\KVD\CAL\mf_pulse.bin" under the KVD root.
    static std::filesystem::path DefaultPulseFile();

    // Hooks the status logger (level 0), reads the template from the default place and sizes
    // the buffers for 1,900 samples and factor 4.0.
    explicit ScanProcessor(MessageSink* logger);
    ScanProcessor(MessageSink* logger, const std::filesystem::path& pulseFile);

    // Reads the template; false (and processing refused) when the file is missing, shorter
    // than the 100 values, or holds a non-finite or all-zero pulse.
    bool LoadTemplate(const std::filesystem::path& pulseFile);
    bool TemplateLoaded() const { return templateLoaded_; }
    // What an engine asks before it starts: false, with a message, without a usable template.
    bool CheckTemplate();

    // Single return with the program's older peak search; refused without a template.
    bool ProcessPulse(std::span<const int16_t> samples, double& position, uint16_t& amplitude, uint8_t& saturated,
                      uint8_t& found);

    // Up to N returns of one waveform: true when at least one was kept; the first N records of
    // `out` then hold them, weakest first (the strongest in record N - 1), and found is 1.
    // False: found 0 and `out` all zero. N outside 1..5 keeps nothing (0) or is taken as 5.
    bool ProcessPulseMulti(std::span<const int16_t> samples, Returns& out, uint8_t& found, int N);
    // ProcessPulseMulti, then for every record with a strength: the time offset t (seconds),
    // the temperature compensation from the trailer temperatures Ta and Tb (degrees C) and the
    // range (metres); then the after-pulse rule. The caller looks at found and each `valid`.
    void ProcessPulseReturns(std::span<const int16_t> samples, Returns& out, double t, double Ta, double Tb,
                             uint8_t& found, int N);

    // The steps after the correlation, on the correlation and raw samples in place (the
    // waveform's, or ones loaded by a test): the walk, return heights, finalisation.
    bool CollectReturns(Returns& out, uint8_t& found, int N);
    void ComputeReturnHeight(int N);
    // Hides the core's finalisation: this program reports a saturated return as 780 counts.
    void FinalizeReturns(int N);

    const Returns& WorkingReturns() const { return working_; }
    // Position (interpolated samples, time offset and compensation applied) and range of the
    // last return converted.
    double LastPosition() const { return lastPosition_; }
    float LastRange() const { return lastRange_; }

private:
    uint32_t RawIndexAt(uint32_t peakIndex) const;

    MessageSink* logger_ = nullptr;
    Returns working_{};
    bool templateLoaded_ = false;
    bool refusalReported_ = false;
    std::filesystem::path pulseFile_;
    double lastPosition_ = 0.0;
    float lastRange_ = 0.0f;
};
