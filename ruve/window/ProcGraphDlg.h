#pragma once
// "Processing Graphs Dialog": the operator opens one raw recording and sees how the
// single-return processing treats it: a line view (range, amplitude and optical elevation of
// every waveform: graphs 1021, 1032, 1020) and one waveform (raw samples 1029, matched-filter
// correlation 1024 with its peak cursor, read-outs). The line views follow the scan mode:
// stop and stare (each line P stare points of W waveforms: mean range, smallest and largest
// amplitude per point), moving bowtie (4P waveforms a line) and the raster group of G lines
// (ProcessScanLine) for the other modes. Slide 1026 picks the line (group), slide 1025 the
// waveform; the edits 1023 and 1033 set the processing window (metres, both ends inclusive),
// and a change re-processes the view on show. "MF Pulse Dlg" opens the matched-filter pulse
// dialog for the recording.
//
// Slides run from 0 to their count minus 1: W x P - 1 waveforms and L - 1 lines for stop and
// stare; 4P - 1 waveforms and 0 to 50 lines for the bowtie, whatever its line count; W x G - 1
// waveforms and one position a group otherwise. A line, point or waveform outside the
// recording draws nothing and says why. The tables are fixed (3000 waveforms and 300,000
// samples a line, 2048 ranges for the standard deviation); the reader refuses recordings that
// do not fit them. The dialog lives as long as the application; closing it keeps the
// processing window for the next opening and leaves the controls inert until a recording is
// loaded again.
#include "guikit/ProcGraphFrame.h"
#include "ruve/PlaybackFile.h"
#include "ruve/ScanProcessor.h"

#include <QString>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruve {

class MFPulseDlg;

class ProcGraphDlg : public guikit::ProcGraphFrame {
    Q_OBJECT

public:
    static constexpr uint32_t kMaxWaveforms = ReadCapacity::kMaxLineWaveforms;
    static constexpr uint64_t kMaxSamples = ReadCapacity::kMaxLineSamples;
    static constexpr uint32_t kMaxStdDevRanges = 2048;
    static constexpr uint32_t kBowtieLineSlideMax = 50;
    static constexpr std::size_t kMaxPathLength = 127;
    static constexpr float kDefaultStart = 4.0f;  // metres
    static constexpr float kDefaultEnd = 10.0f;

    enum Readout {
        kRange = 1030, kPeakRaw = 1036, kPeakXc = 1035, kPeakBeforeQuad = 1037, kPeakQuad = 1038, kHorPos = 1039,
        kElVolt = 1040, kElDeg = 1041, kSnr = 1042, kIntensity = 1043, kStdDev = 1044
    };

    explicit ProcGraphDlg(const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile(),
                          QWidget* parent = nullptr);
    ~ProcGraphDlg() override;

    // The one elevation rule of every view: degrees of the optical elevation in water of index
    // n for scanner voltage v and scale k.
    static double OpticalElevation(double volts, double scale, double refractiveIndex);
    // The window test: both ends belong to it; NaN never passes.
    static bool InWindow(float range, double start, double end) { return range >= start && range <= end; }

    // "Load File": the chooser, then LoadRecording.
    void OnLoadFile();
    // Opens the recording and shows its line 0 (group 0); false when it cannot be shown.
    bool LoadRecording(const std::string& path);
    void OnMFPulseDlg();

    void ShowStareLine(uint32_t line);
    void ShowBowtieLine(uint32_t line);
    void ProcessScanLine(uint32_t group);
    void ShowWaveform(uint32_t line, uint32_t index);
    void ShowBowtieWaveform(uint32_t line, uint32_t waveform);

    void OnWaveformSlide(double value);
    void OnLineSlide(double value);
    void OnStartChanged();
    void OnEndChanged();

    // Replaceable for tests: the file chooser, the operator's messages, and how the pulse
    // dialog is run (modally unless replaced).
    std::function<std::optional<std::string>()> chooseFile;
    std::function<void(const QString&)> showMessage;
    std::function<int(MFPulseDlg&)> runPulseDialog;

    // Read-outs (ReadoutText) and what the view was given last.
    bool Updating() const { return updating_; }
    uint8_t ScanMode() const { return scanner_.ScanMode; }
    uint32_t FirstLine() const { return firstLine_; }
    const std::string& FileName() const { return fileName_; }
    const std::vector<float>& Ranges() const { return range_; }
    const std::vector<float>& Amplitudes() const { return amplitude_; }
    const std::vector<float>& MinAmplitudes() const { return minAmplitude_; }
    const std::vector<float>& MaxAmplitudes() const { return maxAmplitude_; }
    const std::vector<float>& Elevations() const { return elevation_; }
    const std::vector<float>& Correlation() const { return correlation_; }
    const std::vector<float>& Raw() const { return raw_; }
    // The waveform shown last: its range and whether a return was found.
    float WaveformRange() const { return waveformRange_; }
    bool WaveformFound() const { return waveformFound_; }
    // How often a line view was processed (tests see a re-processing).
    uint64_t LineViews() const { return lineViews_; }

    GraphWidget* ElevationGraph() const { return positionGraph_; }
    QPushButton* PulseButton() const { return secondButton_; }

public slots:
    // Every way out (close box, Esc) keeps the window for the next opening.
    void done(int result) override;

private:
    void ShowReport(std::string_view text) override;
    bool Preamble();
    void Report(const std::string& text);
    void ClearLineGraphs();
    void ClearWaveformGraphs();
    void SetReadout(Readout id, const QString& text);
    void ShowProcessed(uint32_t cursorIndex, std::span<const int16_t> samples, double timeOffset);

    std::filesystem::path pulseFile_;
    // Header blocks of the recording; the processing block's start and end are the edits'.
    ScannerCFG scanner_{};
    DigitizerCFG digitizer_{};
    ProcessingCFG processing_{};
    EnvCFG env_{};
    PanTiltCFG panTilt_{};
    CalibrationCFG calibration_{};
    PitchRollBlock pitchRoll_{};
    PlaybackFile reader_;
    ScanProcessor processor_;
    // Fixed line buffers.
    std::vector<int16_t> lineSamples_;
    std::vector<float> firstAngles_, secondAngles_;
    std::vector<double> timeOffsets_;
    std::vector<float> values_;
    std::vector<float> sums_;
    std::vector<uint8_t> found_;
    std::vector<float> stdDevRanges_;
    // Plot data.
    std::vector<float> elevation_, range_, correlation_, raw_, amplitude_, minAmplitude_, maxAmplitude_;
    uint32_t firstLine_ = 0;
    float ta_ = 0.0f, tb_ = 0.0f;
    std::string fileName_;
    bool updating_ = false;
    float waveformRange_ = 0.0f;
    bool waveformFound_ = false;
    uint64_t lineViews_ = 0;
};

}  // namespace ruve
