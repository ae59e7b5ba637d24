#pragma once
// "Processing Graphs Dialog", the viewer's scan diagnostics: the operator loads one raw
// recording, picks a group of G consecutive scan lines (slide 1026) and one pulse of the group
// (slide 1025); the dialog re-processes them with a processor of its own and shows the raw
// waveform (graph 1029), the matched-filter correlation with its peak cursor (1024), azimuth,
// amplitude and range of every pulse along the lines (1020, 1032, 1021, one plot per line and
// the group's average "Ave"), and ten read-outs. Every change of a slide or of the processing
// window (fields 1023, 1033, metres, both ends inclusive) re-processes at once, on the GUI
// thread; while the busy flag is set (during a load, after a refused recording, after closing)
// no control reacts.
//
// The tables are fixed: at most 3,000 pulses a line, 6,000 per-line floats, 300,000 samples a
// pulse and 13 lines a group; a recording beyond them is refused with a message naming the
// limit. The group slide stops at the line records the file holds; a group the file ends inside
// reports the short read and shows no stale data for the missing lines. Angles follow the
// engines' rule (read-back scale by the sign of the voltage, azimuth negated), refracted into
// the water.
#include <QString>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "guikit/ProcGraphFrame.h"
#include "point_viewer/engines/ScanProcessor.h"
#include "point_viewer/files/PlaybackFile.h"

namespace pollenar {

class ViewerDialogs;

class ProcGraphDlg : public guikit::ProcGraphFrame {
    Q_OBJECT

public:
    static constexpr uint32_t kMaxPulses = 3000;
    static constexpr uint32_t kMaxLineFloats = 6000;
    static constexpr uint32_t kMaxSamples = 300'000;
    static constexpr double kDefaultStart = 2.0;   // metres
    static constexpr double kDefaultEnd = 20.0;

    // The read-outs by their static-text identifiers.
    enum Readout { kRange = 1030, kPeakRaw = 1036, kPeakBeforeQuad = 1037, kPeakQuad = 1038, kHorPos = 1039,
                   kElVolt = 1040, kElDeg = 1041, kSnr = 1042, kIntensity = 1043, kStdDev = 1044 };

    ProcGraphDlg(ViewerDialogs& dialogs, std::function<void(const std::string&)> report,
                 const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile(), QWidget* parent = nullptr);
    ~ProcGraphDlg() override;

    // The processing window's test: both ends belong to it; NaN never passes.
    static bool PassesWindow(float range, double start, double end) { return range >= start && range <= end; }

    int DoModal();
    // "Load File": the chooser, then LoadRecording.
    void OnLoadFile();
    // Opens the recording and shows group 0, pulse 1; false when it cannot be shown (said why).
    bool LoadRecording(const std::string& path);
    void ProcessScanLine(uint32_t position);
    void ShowPulse(uint32_t line, uint32_t pulse);

    void OnPulseSlider(double value);
    void OnLineSlider(double value);
    void OnProcStartChanged();
    void OnProcEndChanged();

    bool Busy() const { return busy_; }
    uint32_t FirstLine() const { return firstLine_; }
    GraphWidget* FilterGraph() const { return correlationGraph_; }
    GraphWidget* AzimuthGraph() const { return positionGraph_; }
    SlideControl* PulseSlide() const { return waveformSlide_; }
    NumericEdit* StartField() const { return startEdit_; }
    NumericEdit* EndField() const { return endEdit_; }
    // What the graphs were given last: line i's ranges and azimuths, the group average, the
    // correlation and samples of the pulse shown.
    const std::vector<float>& LineRanges(uint32_t i) const { return lineRanges_.at(i); }
    const std::vector<float>& LineAzimuths(uint32_t i) const { return lineAzimuths_.at(i); }
    const std::vector<float>& AverageRanges() const { return range_; }
    const std::vector<float>& Correlation() const { return correlation_; }
    const std::vector<float>& Waveform() const { return waveform_; }
    uint32_t LinesShown() const { return linesShown_; }
    // The processing of the pulse shown last.
    float PulseRange() const { return pulseRange_; }
    bool PulseValid() const { return pulseValid_; }

public slots:
    // Every way out (close box, Esc) keeps the window for the next opening and leaves the
    // dialog inert until a recording is loaded again.
    void done(int result) override;

private:
    struct PulseResult {
        bool valid = false;
        float range = 0.0f;
        uint16_t amplitude = 0;
        uint8_t saturated = 0;
    };

    void ShowReport(std::string_view text) override;
    bool CheckLimits(const std::string& path);
    void TakeWindow();
    PulseResult ProcessPulseRange(std::span<const int16_t> samples, double timeOffset);
    bool ReadPulse(uint32_t pulse, uint32_t line, double& timeOffset);
    double RefractedDeg(double mirrorDeg) const;
    void SetReadout(Readout id, const char* format, double value);
    void ReportShortRead(uint32_t line);

    ViewerDialogs& dialogs_;
    std::function<void(const std::string&)> report_;

    // Header blocks of the loaded recording.
    ScannerCFG scanner_{};
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    CalibrationCFG calibration_{};
    uint32_t group_ = 0;      // G
    uint32_t pulses_ = 0;     // W
    uint32_t samples_ = 0;    // S
    uint32_t points_ = 0;     // per-line floats n
    uint32_t groups_ = 0;     // positions of the group slide

    std::filesystem::path pulseFile_;
    PlaybackFile reader_;
    ScanProcessor processor_;
    std::vector<int16_t> sampleBuffer_;   // one pulse
    // A group is read line by line, each line record in one read, into buffers sized once for
    // the largest line the reader takes: one read per line instead of one per pulse keeps the
    // dialog as fast as the processor.
    std::vector<int16_t> lineSamples_;
    std::vector<double> timeOffsets_;
    std::vector<float> pulseValues_;
    std::vector<float> lineFloats_;       // one line
    std::vector<float> sums_;             // per pulse, over the group
    std::vector<uint8_t> found_;          // per pulse, of the last line
    std::vector<float> validRanges_;      // every in-window range of the group (G x W at most)
    uint32_t firstLine_ = 0;
    std::vector<float> azimuth_, range_, amplitude_, correlation_, waveform_;
    std::array<std::vector<float>, kMaxGroup> lineRanges_, lineAzimuths_;
    uint32_t linesShown_ = 0;
    float ta_ = 0.0f, tb_ = 0.0f;
    float pulseRange_ = 0.0f;
    bool pulseValid_ = false;
    std::string path_;
    bool busy_ = false;
};

}  // namespace pollenar
