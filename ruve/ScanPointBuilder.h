#pragma once
// The builder's waveform-to-point engine: turns a recording into the points of one layer.
// A raw recording is read one scan line at a time; its waveforms are processed four at a time
// by the four single-scan workers; returns that pass the range window and the SNR minimum are
// traced through the scanner (ScannerRay) into points. .KLR point files take the same ray from
// their stored angles; LAS files give their points as they are. The clutter filter runs over a
// finished layer (LayerClutterFilter).
//
// Runs on the builder's "Processing Thread". The layer is shared with the window thread: every
// line's points are appended, and the layer's flags changed, under the store's lock, so the
// view (which reads under the same lock) sees whole lines. The view hears of changes through
// BuilderReports, never directly.
//
// Capacities: a line holds at most 2048 waveforms and 3,072,000 samples; a recording beyond
// them is refused when it is opened. A layer holds at most 2,249,999 points: a build that
// reaches that stops and says "layer full" instead of overwriting its last point.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "processing/ConfigBlocks.h"
#include "processing/RawFormat.h"
#include "ruve/BuilderReports.h"
#include "ruve/DisplayPoint.h"
#include "ruve/LayerClutterFilter.h"
#include "ruve/LayerColouring.h"
#include "ruve/LaserScanCfg.h"
#include "ruve/LayerStore.h"
#include "ruve/PlaybackFile.h"
#include "ruve/ProcessScanThread.h"
#include "ruve/ScanProcessor.h"
#include "ruve/ScannerRay.h"
#include "utils/HiResTimer.h"
#include "utils/MessageSink.h"

namespace ruve {

class KlrFile;
class LasFile;

// A reader's or processor's messages as the builder's message boxes.
class ReportsSink final : public MessageSink {
public:
    explicit ReportsSink(BuilderReports* reports = nullptr) : reports_(reports) {}
    void SetReports(BuilderReports* reports) { reports_ = reports; }
    // While `into` is set, texts are kept there (the last one) instead of reported: the caller
    // tells of the failure itself, once.
    void Hold(std::string* into) { held_ = into; }

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    BuilderReports* reports_;
    std::string* held_ = nullptr;
};

// The results of one line's waveforms, index = waveform.
struct LineResults {
    static constexpr uint32_t kMaxWaveforms = 2048;
    std::array<float, kMaxWaveforms> range{};          // metres
    std::array<float, kMaxWaveforms> peakPosition{};   // samples
    std::array<double, kMaxWaveforms> timeOffset{};    // seconds, from the line record
    std::array<uint8_t, kMaxWaveforms> valid{};
    std::array<double, kMaxWaveforms> amplitude{};
    std::array<double, kMaxWaveforms> snr{};
    std::array<uint8_t, kMaxWaveforms> saturated{};
    std::array<float, kMaxWaveforms> scannerAngle{};   // raw as recorded

    void Clear(uint32_t waveforms);
};

// What the build keeps of the settings record for the returns: the range window and the SNR
// minimum.
struct ReturnWindow {
    bool rangeExclusion = true;  // false: every return is kept
    float start = 0.0f;          // metres, both ends included
    float end = 0.0f;
    float snrMinimum = 0.0f;     // a ratio equal to it passes
};

// Where one file's waveforms went on their way to points: each stage takes what the one before
// it left, so an empty layer can be blamed on the stage that took everything.
struct BuildTally {
    uint64_t lines = 0;                // line records read
    uint64_t waveforms = 0;            // waveforms processed
    uint64_t returns = 0;              // returns found with a finite range
    uint64_t nanTimeOffset = 0;        // returns whose waveform's time offset is not a number
    uint64_t nanRange = 0;             // other returns whose range is not a number
    uint64_t outsideWindow = 0;        // finite returns outside the range window
    uint64_t belowSnr = 0;             // in the window, below the SNR minimum
    uint64_t unplaced = 0;             // kept returns without a scanner angle to trace them
    uint64_t nonFinitePosition = 0;    // traced or read to a position that is not a number
    uint64_t points = 0;               // points added to the layer

    uint64_t NonFinite() const { return nanTimeOffset + nanRange + nonFinitePosition; }
};

class ScanPointBuilder {
public:
    static constexpr uint32_t kMaxWaveforms = LineResults::kMaxWaveforms;
    static constexpr uint32_t kMaxLineSamples = 3'072'000;

    static constexpr uint32_t kWorkers = 4;
    static constexpr uint32_t kMaxBowtiePoints = kMaxWaveforms / 4;

    // The four workers start here; their processors and the builder's take the pulse template
    // from `pulseFile`.
    ScanPointBuilder(LayerStore& store, BuilderReports* reports,
                     const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile());
    ~ScanPointBuilder();
    ScanPointBuilder(const ScanPointBuilder&) = delete;
    ScanPointBuilder& operator=(const ScanPointBuilder&) = delete;

    void SetReports(BuilderReports* reports);

    // The target layer, reset (the selected layer's points emptied, the layer's bounds cleared).
    void SetLayer(unsigned layer);
    unsigned Layer() const { return layer_; }

    // The settings record: W = its waveform count, N = its line count, the processing range and
    // the returns' window from its bytes 16 to 26.
    void SetSettings(const LaserScanCfg& settings);
    const LaserScanCfg& Settings() const { return settings_; }
    // W waveforms per line and N lines.
    void SetLineCounts(uint32_t waveforms, uint32_t lines);
    uint32_t Waveforms() const { return waveforms_; }
    uint32_t Lines() const { return lines_; }
    void SetReturnWindow(const ReturnWindow& window) { window_ = window; }
    const ReturnWindow& Window() const { return window_; }

    // The header blocks of the recording the next points come from.
    void SetHeader(const RawFileHeader& header);
    const RawFileHeader& Header() const { return header_; }

    // Opens the recording with the builder's own reader (refused, with a message, when a line
    // does not fit the builder's arrays) and prepares the processing: the target layer's range
    // window and SNR limit into the processing block, the settings record and every worker;
    // the trailer's temperatures. False when the reader refused (it has said why). The bytes are
    // read from `path`; `name`, when given, names the recording in messages (a file held open
    // since its load is read through another name).
    bool OpenRaw(const std::filesystem::path& path, const std::filesystem::path& name = {});
    void CloseRaw() { reader_.Close(); }
    // Every processor (the builder's and the four workers') holds the whole pulse template;
    // without it no waveform can give a return.
    bool TemplateLoaded() const;
    const std::filesystem::path& PulseFile() const { return processor_.PulseFile(); }
    PlaybackFile& Reader() { return reader_; }
    // Line i of a raster recording: its waveforms four at a time on the workers, the SNR
    // filter, the points. False when the line cannot be read or the layer is full (the builder
    // has said so): the build must stop. A line that cannot be read is not reported here
    // (ReadFailure): the build tells once what the recording lost.
    bool ProcessLine(uint32_t line);
    // Why the last line of this file could not be read; empty when every line was read.
    const std::string& ReadFailure() const { return readFailure_; }
    // The digest (RecordingDigest) of the bytes the build read from the recording opened last,
    // the lines as they were read and the rest read now from `path` (the file read); empty when
    // it is no longer the length it was opened with. To tell whether it changed while it was
    // built by its bytes.
    std::string FinishDigest(const std::filesystem::path& path) { return digest_.Finish(path); }
    // Whole line records the open recording holds (at most the header's count is built).
    uint64_t LinesInFile() const { return reader_.LinesInFile(); }
    // Line i of a moving-bowtie recording: its 4P waveforms processed and filtered. Such a
    // line gives no points. False when the line cannot be read (the reader has said why).
    bool ProcessBowtieLine(uint32_t line);
    float StartTemperature() const { return temperatureA_; }
    float EndTemperature() const { return temperatureB_; }

    // One waveform's return into the line's results: kept when found with a finite range and,
    // with range exclusion on, start <= range <= end. An amplitude below 0 keeps the range but
    // not the return. A range that is not a number is counted (by its time offset's fault when
    // the offset is not a number either) and never kept.
    void StoreReturn(uint32_t k, bool found, float range, float peak, double snr, uint8_t saturated, double amplitude);
    // Clears the valid flag of the waveforms whose ratio is below the SNR minimum.
    void ApplySnrFilter(uint32_t waveforms);
    LineResults& Results() { return results_; }

    // The line's valid returns as points of the target layer, traced from the line angle and
    // each waveform's scanner angle; then the view's look-at point and the layer's range window
    // follow the layer. False when the layer is full (the build must stop).
    bool ComputeLinePoints(uint16_t line, float lineAngle, std::span<const float> scannerAngles);

    // Every record of an open .KLR file into the target layer. False when the layer filled up.
    bool LoadKlrPoints(KlrFile& klr);
    // Every point of an open LAS file into the target layer, its range the distance from the
    // origin. False when the layer filled up.
    bool LoadLasPoints(LasFile& las);

    // IndexLineStarts, pass A twice and pass B on `layer`, under the store's lock.
    bool FilterLayer(unsigned layer, double distance);
    LayerClutterFilter& Clutter() { return clutter_; }

    // Colours the layer by its settings (under the store's lock) and tells the view.
    void BuildColorTables(unsigned layer);
    void UpdateLayerVisibility(unsigned layer);

    // The builder's run flag: the loaders stop between blocks when it is 0.
    void SetRunFlag(const std::atomic<uint8_t>* run) { run_ = run; }
    bool LayerFull() const { return full_; }
    uint32_t RunningIndex() const { return runningIndex_; }
    // Returns with a finite range the waveforms of this file gave, before the range window and
    // the SNR minimum.
    uint64_t ReturnsFound() const { return tally_.returns; }
    const BuildTally& Tally() const { return tally_; }
    // Restarts the running point index and the redraw timer: a new file.
    void BeginFile();

private:
    bool ProcessLineWaveforms(uint32_t line, float& lineAngle);
    // Under the store's lock: the points into the layer, statistics with their own ranges. A
    // point whose position or range is not a number is counted and left out: it could be neither
    // drawn nor averaged. Stops at the layer's capacity and reports "layer full" once.
    bool Append(std::span<const DisplayPoint> points, std::span<const float> statisticsRanges);
    // After a line or a file: the centroid to the view, the layer's window to its measured ranges.
    void FollowLayer();
    void Report(const std::string& text);

    LayerStore& store_;
    BuilderReports* reports_;
    ReportsSink sink_;
    PlaybackFile reader_;
    ScanProcessor processor_;
    std::array<std::unique_ptr<ProcessScanThread>, kWorkers> workers_;
    std::vector<int16_t> samples_;
    std::array<float, kMaxWaveforms> values_{};
    LaserScanCfg settings_{};
    float temperatureA_ = 0.0f, temperatureB_ = 0.0f;
    unsigned layer_ = 0;
    uint32_t waveforms_ = 1000;
    uint32_t lines_ = 1000;
    ReturnWindow window_;
    RawFileHeader header_{};
    ScannerRayInput ray_;
    LineResults results_;
    std::vector<DisplayPoint> linePoints_;
    std::vector<float> lineRanges_;
    LayerClutterFilter clutter_;
    LayerColouring colouring_;
    uint32_t runningIndex_ = 0;
    BuildTally tally_;
    std::string readFailure_;
    RecordingDigest digest_;  // of the lines read since OpenRaw, as they were read
    bool full_ = false;
    const std::atomic<uint8_t>* run_ = nullptr;
    HiResTimer timer_;
};

}  // namespace ruve
