#include "ruve/window/ProcGraphDlg.h"

#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "processing/SignalOps.h"
#include "ruve/window/MFPulseDlg.h"
#include "ruve/window/MessageText.h"
#include "utils/MathConstants.h"
#include "utils/MessageSink.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ruve {

namespace {

// Marks a position without a value, such as a waveform with no return or with a range outside the
// window.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::array<ProcGraphDlg::Readout, 11> kReadoutIds = {
    ProcGraphDlg::kRange,   ProcGraphDlg::kPeakRaw, ProcGraphDlg::kPeakXc, ProcGraphDlg::kPeakBeforeQuad,
    ProcGraphDlg::kPeakQuad, ProcGraphDlg::kHorPos, ProcGraphDlg::kElVolt, ProcGraphDlg::kElDeg,
    ProcGraphDlg::kSnr,     ProcGraphDlg::kIntensity, ProcGraphDlg::kStdDev};

// Colours of the correlation cursor: green for a return inside the processing window, red for one
// outside it.
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);

}  // namespace

// Refracts a scanner angle at the window: volts times scale gives degrees, and the sine is divided
// by the refractive index. With 30 degrees and an index of 1.5, 0.5 / 1.5 = 0.333, which gives
// about 19.47 degrees.
double ProcGraphDlg::OpticalElevation(double volts, double scale, double refractiveIndex)
{
    // An index of zero, below zero or NaN counts as 1, which leaves the angle unbent and avoids a
    // division by zero.
    const double n = refractiveIndex > 0.0 ? refractiveIndex : 1.0;
    return RAD2DEG * std::asin(std::sin(volts * scale * DEG2RAD) / n);
}

// The sample, offset and result buffers get their full size here once. The views only take spans
// of the length they need, so a slide movement does not allocate them again.
ProcGraphDlg::ProcGraphDlg(const std::filesystem::path& pulseFile, QWidget* parent)
    : guikit::ProcGraphFrame({.correlation = {"Cross Correlation", 1},
                              .linePosition = {"Optical Elevation", 1},
                              .lineAmplitude = {"Amplitude", 2},
                              .lineRange = {"Range", 1},
                              .secondButton = "MF Pulse Dlg",
                              .secondButtonId = "1022",
                              .readouts = {kReadoutIds.begin(), kReadoutIds.end()},
                              .size = QSize(1200, 760),
                              .defaultStart = kDefaultStart,
                              .defaultEnd = kDefaultEnd},
                             parent),
      pulseFile_(pulseFile),
      reader_(Sink()),
      processor_(Sink(), pulseFile),
      lineSamples_(kMaxSamples),
      firstAngles_(kMaxWaveforms),
      secondAngles_(kMaxWaveforms),
      timeOffsets_(kMaxWaveforms),
      values_(kMaxWaveforms),
      sums_(kMaxWaveforms),
      found_(kMaxWaveforms)
{
    // Clearing keeps this capacity, and every push is checked against the same limit, so the
    // vector does not grow past it.
    stdDevRanges_.reserve(kMaxStdDevRanges);
    for (std::vector<float>* v : {&elevation_, &range_, &amplitude_, &minAmplitude_, &maxAmplitude_})
        v->reserve(kMaxWaveforms);
    connect(loadButton_, &QPushButton::clicked, this, &ProcGraphDlg::OnLoadFile);
    connect(secondButton_, &QPushButton::clicked, this, &ProcGraphDlg::OnMFPulseDlg);
    connect(waveformSlide_, &SlideControl::pointerValueChanged, this, &ProcGraphDlg::OnWaveformSlide);
    connect(lineSlide_, &SlideControl::pointerValueChanged, this, &ProcGraphDlg::OnLineSlide);
    // The committed values are ignored because Preamble reads both edits itself before each view.
    connect(startEdit_, &NumericEdit::valueCommitted, this, [this](double, double) { OnStartChanged(); });
    connect(endEdit_, &NumericEdit::valueCommitted, this, [this](double, double) { OnEndChanged(); });
    chooseFile = [this]() -> std::optional<std::string> {
        const QString path =
            QFileDialog::getOpenFileName(this, "Open", QString(), "KVD Files (*.pek;*.raw);;All Files (*)");
        // A cancelled dialog gives an empty path, which becomes "no choice" here so that
        // OnLoadFile stops before LoadRecording.
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };
    showMessage = [this](const QString& text) { QMessageBox::information(this, windowTitle(), WrappableText(text)); };
    runPulseDialog = [](MFPulseDlg& dialog) { return dialog.exec(); };
}

ProcGraphDlg::~ProcGraphDlg() = default;

void ProcGraphDlg::ShowReport(std::string_view text)
{
    // The view need not end in a zero byte, so its length is passed along. With no showMessage
    // set, the text is dropped.
    if (showMessage)
        showMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void ProcGraphDlg::done(int result)
{
    updating_ = true;  // nothing reacts at the next opening until a recording is loaded
    // fileName_ keeps its value, which is why Preamble and OnMFPulseDlg also ask whether the
    // reader is open.
    reader_.Close();
    guikit::ProcGraphFrame::done(result);
}

void ProcGraphDlg::Report(const std::string& text)
{
    if (showMessage)
        showMessage(QString::fromStdString(text));
}

void ProcGraphDlg::OnLoadFile()
{
    // The old recording is closed before the choice is made. After a cancel its graphs stay on
    // screen, but Preamble refuses to draw until another file is loaded.
    reader_.Close();
    const std::optional<std::string> path = chooseFile ? chooseFile() : std::nullopt;
    if (!path)
        return;
    LoadRecording(*path);
}

bool ProcGraphDlg::LoadRecording(const std::string& path)
{
    reader_.Close();
    updating_ = true;  // no control reacts to a recording that is not shown
    fileName_.clear();
    // The limit counts characters, not bytes, so a path in Cyrillic is allowed as many as one in
    // ASCII.
    if (Utf8Characters(path) > kMaxPathLength) {
        Report("The path of " + path + " is longer than " + std::to_string(kMaxPathLength) + " characters");
        return false;
    }
    setWindowTitle(QString::asprintf("Processing File: %s", path.c_str()));
    if (!reader_.Open(path))
        return false;  // the reader has said why
    const PlaybackHeader& h = reader_.Header();
    scanner_ = h.Scanner;
    digitizer_ = h.Digitizer;
    processing_ = h.Processing;
    env_ = h.Env;
    panTilt_ = h.PanTilt;
    calibration_ = h.Calibration;
    pitchRoll_ = h.PitchRoll;
    const uint8_t mode = scanner_.ScanMode;
    // A multiplier of 0 in the header counts as 1, since g is used as a divisor below.
    const uint32_t g = std::max<uint32_t>(1u, scanner_.RecordMultiplier);
    // Only the grouped scan modes overlay g lines with a plot for each, so the limit does not
    // apply to stop-and-stare or bowtie recordings.
    if (mode != SCAN_MODE_SINGLE_LINE && mode != SCAN_MODE_BOW_TIE && g > kMaxGroup) {
        Report("Unable to show " + path + ": a group of " + std::to_string(g) + " lines (1 to " +
               std::to_string(kMaxGroup) + " can be shown)");
        reader_.Close();
        return false;
    }
    // Set only after the checks above: Preamble takes an empty name as "nothing to show".
    fileName_ = path;
    // The range in the edits replaces the one from the file's header, and must do so before the
    // processor is configured.
    processing_.ProcessingStart = startEdit_->Value();
    processing_.ProcessingEnd = endEdit_->Value();
    processor_.SetCFG(digitizer_, processing_, calibration_);

    // Every slide runs from 0 to its count minus 1, one count for the view and the handler.
    const uint64_t p = scanner_.PointsPerLine;
    // Counts are held in 64 bits so that the products below cannot wrap as 32-bit ones could.
    const uint64_t w = digitizer_.NumWaveforms;
    const uint64_t lines = scanner_.Lines;
    uint64_t waveforms = 0;
    uint64_t lineMax = 0;
    switch (mode) {
        case SCAN_MODE_SINGLE_LINE:
            waveforms = w * p;
            lineMax = lines > 0 ? lines - 1 : 0;
            break;
        case SCAN_MODE_BOW_TIE:
            waveforms = 4 * p;
            lineMax = kBowtieLineSlideMax;
            break;
        default: {
            waveforms = uint64_t{reader_.RecordWaveforms()} * g;
            // Rounds up so that a last, incomplete group can still be reached. With 10 lines in
            // groups of 4, (10 + 3) / 4 = 3 groups, and the slide runs from 0 to 2.
            const uint64_t groups = (lines + g - 1) / g;
            lineMax = groups > 0 ? groups - 1 : 0;
            break;
        }
    }
    waveformSlide_->SetAxis(0, waveforms > 0 ? static_cast<double>(waveforms - 1) : 0.0);
    // Waveform 1 is also the one the line views open with when the line has more than one.
    waveformSlide_->SetPointerValue(1);
    lineSlide_->SetAxis(0, static_cast<double>(lineMax));
    lineSlide_->SetPointerValue(0);
    // Released only after both slides have their axis and value, so that setting them cannot start
    // a view of a half-prepared recording.
    updating_ = false;

    if (mode == SCAN_MODE_SINGLE_LINE)
        ShowStareLine(0);
    else if (mode == SCAN_MODE_BOW_TIE)
        ShowBowtieLine(0);
    else
        ProcessScanLine(0);
    return true;
}

// Must come first in every view. It takes the current range from the edits, hands it to the
// processor and reads the trailer values ta_ and tb_ that each ProcessPulseRange call needs. On
// false the view has to return without touching the graphs.
bool ProcGraphDlg::Preamble()
{
    if (fileName_.empty() || !reader_.IsOpen())
        return false;
    processing_.ProcessingStart = startEdit_->Value();
    processing_.ProcessingEnd = endEdit_->Value();
    processor_.SetProcessingRange(processing_.ProcessingStart, processing_.ProcessingEnd);
    reader_.ReadTrailer(ta_, tb_);
    return true;
}

// Empties the three line graphs together with the vectors behind them, so that a line that cannot
// be read does not leave the previous line's curves standing.
void ProcGraphDlg::ClearLineGraphs()
{
    for (GraphWidget* g : {rangeGraph_, amplitudeGraph_, positionGraph_})
        g->ClearAllData();
    for (std::vector<float>* v : {&elevation_, &range_, &amplitude_, &minAmplitude_, &maxAmplitude_})
        v->clear();
}

// Used when the requested waveform cannot be shown. The found flag and range are reset with the
// graphs, so they do not go on describing an earlier waveform.
void ProcGraphDlg::ClearWaveformGraphs()
{
    rawGraph_->ClearAllData();
    correlationGraph_->ClearAllData();
    correlation_.clear();
    raw_.clear();
    waveformFound_ = false;
    waveformRange_ = 0.0f;
}

void ProcGraphDlg::SetReadout(Readout id, const QString& text)
{
    SetReadoutText(id, text);
}

// Each point of a stop-and-stare line is one record of w waveforms. The range graph gets their
// mean, the amplitude graph their smallest and largest value, and the position graph the point's
// optical angle. The standard deviation covers the in-window ranges of the whole line.
void ProcGraphDlg::ShowStareLine(uint32_t line)
{
    if (!Preamble())
        return;
    ++lineViews_;
    const uint32_t p = scanner_.PointsPerLine;
    const uint32_t w = reader_.RecordWaveforms();
    const uint32_t s = reader_.SamplesPerWaveform();
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    ClearLineGraphs();
    firstLine_ = line;  // the waveform slide reads this line, or says it is not there
    if (line >= reader_.StareLinesInFile()) {
        ClearWaveformGraphs();
        Report("Line " + std::to_string(line) + " is not in " + fileName_ + ": it holds " +
               std::to_string(reader_.StareLinesInFile()) + " stop-and-stare lines");
        return;
    }
    // The vectors hold one value per point, not per waveform, so the graphs' x axis is the point
    // number.
    elevation_.assign(p, kNaN);
    range_.assign(p, kNaN);
    minAmplitude_.assign(p, kNaN);
    maxAmplitude_.assign(p, kNaN);
    stdDevRanges_.clear();
    const double n = processing_.RefractiveIndex;
    for (uint32_t j = 0; j < p; ++j) {
        float a = 0.0f, v = 0.0f;
        // The record lands at the start of the buffers each time, so a point must be processed
        // fully before the next one is read.
        if (!reader_.ReadStareRecord(line, j, a, v, std::span<double>(timeOffsets_).first(w),
                                     std::span<float>(values_).first(w),
                                     std::span<int16_t>(lineSamples_).first(std::size_t{w} * s)))
            return;  // the reader has said why; what was drawn stays empty
        elevation_[j] = static_cast<float>(OpticalElevation(a, calibration_.AZ_AI_POS_V_TO_DEG, n));
        // Written again for each point, so the last point's elevation is what remains on show.
        SetReadout(kElVolt, QString::asprintf("El Scanner volt  : %.3f", static_cast<double>(v)));
        SetReadout(kElDeg, QString::asprintf("El Opt deg       : %.3f",
                                             OpticalElevation(v, calibration_.EL_AI_POS_V_TO_DEG, n)));
        double sum = 0.0;
        float smallest = 9999.0f, largest = -9999.0f;
        for (uint32_t k = 0; k < w; ++k) {
            float r = 0.0f;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            processor_.ProcessPulseRange(std::span<const int16_t>(lineSamples_).subspan(std::size_t{k} * s, s),
                                         timeOffsets_[k], ta_, tb_, r, amplitude, saturated, found);
            // A waveform without a return adds 0: the point's mean drops, as the operator
            // expects of a point that returned less often.
            sum += found ? r : 0.0f;
            if (found && InWindow(r, start, end) && stdDevRanges_.size() < kMaxStdDevRanges)
                stdDevRanges_.push_back(r);
            if (k == 0)
                continue;  // the first shot of a point fires before the mirror settles
            smallest = std::min(smallest, static_cast<float>(amplitude));
            largest = std::max(largest, static_cast<float>(amplitude));
        }
        // For four waveforms with ranges 10, 10, 10 and no return, the sum is 30 and the point
        // shows 7.5. The mean takes every found range, inside the window or not.
        range_[j] = w > 0 ? static_cast<float>(sum / w) : kNaN;
        // With a single waveform the loop has skipped the only shot, so the starting values must
        // not be plotted and the amplitudes stay NaN.
        if (w > 1) {
            minAmplitude_[j] = smallest;
            maxAmplitude_[j] = largest;
        }
    }
    // Point 0 is drawn with the values of point 1. The standard deviation below still contains
    // point 0's own ranges, which were collected earlier.
    if (p > 1) {
        range_[0] = range_[1];
        minAmplitude_[0] = minAmplitude_[1];
        maxAmplitude_[0] = maxAmplitude_[1];
    }
    rangeGraph_->PlotY(PlotName(1), std::span<const float>(range_));
    amplitudeGraph_->PlotY(PlotName(1), std::span<const float>(minAmplitude_));
    amplitudeGraph_->PlotY(PlotName(2), std::span<const float>(maxAmplitude_));
    positionGraph_->PlotY(PlotName(1), std::span<const float>(elevation_));
    SetReadout(kStdDev, QString::asprintf("Std Dev Rng: %.4f", static_cast<double>(dsp::StdDev(stdDevRanges_))));
    // Opens waveform 1, or 0 if there is no second; testing for a zero count keeps the subtraction
    // from wrapping. This comes last because the waveform view overwrites lineSamples_ and
    // timeOffsets_.
    ShowWaveform(line, std::min<uint32_t>(1, w * p > 0 ? w * p - 1 : 0));
}

// Draws a bowtie line with one value per waveform, so a graph position is the waveform index
// itself. One read brings in the samples of the whole line, and the loop then processes them
// waveform by waveform.
void ProcGraphDlg::ShowBowtieLine(uint32_t line)
{
    if (!Preamble())
        return;
    ++lineViews_;
    const uint32_t m = reader_.RecordWaveforms();  // 4P
    const uint32_t s = reader_.SamplesPerWaveform();
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    ClearLineGraphs();
    firstLine_ = line;  // the waveform slide reads this line, or says it is not there
    if (line >= reader_.LinesInFile()) {
        // The line slide runs to 50 whatever the line count: past the last line nothing is drawn.
        ClearWaveformGraphs();
        Report("Line " + std::to_string(line) + " is not in " + fileName_ + ": it holds " +
               std::to_string(reader_.LinesInFile()) + " bowtie lines");
        return;
    }
    TimeTag time;
    if (!reader_.ReadBowtieLine(line, std::span<int16_t>(lineSamples_).first(std::size_t{m} * s),
                                std::span<double>(timeOffsets_).first(m), std::span<float>(values_).first(m), time))
        return;
    const std::span<const float> first = reader_.FirstAngles();
    range_.assign(m, kNaN);
    amplitude_.assign(m, kNaN);
    elevation_.assign(m, kNaN);
    std::fill_n(sums_.begin(), m, 0.0f);
    stdDevRanges_.clear();
    const double n = processing_.RefractiveIndex;
    for (uint32_t k = 0; k < m; ++k) {
        elevation_[k] = static_cast<float>(OpticalElevation(first[k], calibration_.AZ_AI_POS_V_TO_DEG, n));
        float r = 0.0f;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, found = 0;
        processor_.ProcessPulseRange(std::span<const int16_t>(lineSamples_).subspan(std::size_t{k} * s, s),
                                     timeOffsets_[k], ta_, tb_, r, amplitude, saturated, found);
        found_[k] = found;
        // Range and amplitude stay NaN for this waveform, while its angle, set above, is still
        // plotted.
        if (!found)
            continue;
        sums_[k] += r;
        // A return outside the window is left out of the range and amplitude curves and of the
        // standard deviation.
        if (InWindow(r, start, end)) {
            range_[k] = r;
            amplitude_[k] = amplitude;
            if (stdDevRanges_.size() < kMaxStdDevRanges)
                stdDevRanges_.push_back(r);
        }
    }
    // The first two waveforms are drawn at the range of the third. Their amplitudes stay as
    // measured, and the standard deviation has already taken in their own ranges.
    if (m > 2) {
        range_[1] = range_[2];
        range_[0] = range_[2];
    }
    rangeGraph_->PlotY(PlotName(1), std::span<const float>(range_));
    amplitudeGraph_->PlotY(PlotName(1), std::span<const float>(amplitude_));
    positionGraph_->PlotY(PlotName(1), std::span<const float>(elevation_));
    SetReadout(kStdDev, QString::asprintf("Std Dev Rng: %.4f", static_cast<double>(dsp::StdDev(stdDevRanges_))));
    ShowBowtieWaveform(line, std::min<uint32_t>(1, m > 0 ? m - 1 : 0));
}

void ProcGraphDlg::ProcessScanLine(uint32_t group)
{
    if (!Preamble())
        return;
    ++lineViews_;
    const uint32_t g = std::max<uint32_t>(1u, scanner_.RecordMultiplier);
    const uint32_t w = reader_.RecordWaveforms();
    const uint32_t p = reader_.Layout().Points;
    const uint32_t s = reader_.SamplesPerWaveform();
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    const double n = processing_.RefractiveIndex;
    ClearLineGraphs();
    // Multiplied in 64 bits so that a large group number is caught by the check against the file's
    // line count instead of wrapping to a valid line.
    const uint64_t firstLine = uint64_t{group} * g;
    firstLine_ = static_cast<uint32_t>(std::min<uint64_t>(firstLine, UINT32_MAX));
    if (firstLine >= reader_.LinesInFile()) {
        ClearWaveformGraphs();
        Report("Line " + std::to_string(firstLine) + " is not in " + fileName_ + ": it holds " +
               std::to_string(reader_.LinesInFile()) + " lines");
        return;
    }
    // Plots beyond the first are added here because their number depends on the recording's group
    // size.
    for (uint32_t i = 2; i <= g; ++i) {
        rangeGraph_->AddPlot(PlotName(i), LineColor(i));
        positionGraph_->AddPlot(PlotName(i), LineColor(i));
    }
    // The sums run across all lines of the group, so they are cleared once here, while the range,
    // amplitude and elevation vectors are refilled for each line.
    std::fill_n(sums_.begin(), w, 0.0f);
    std::fill_n(found_.begin(), w, uint8_t{0});
    stdDevRanges_.clear();
    uint32_t shown = 0;
    for (uint32_t i = 0; i < g; ++i) {
        const uint64_t line = firstLine + i;
        // The last group of a recording may be short. The lines already drawn stay, and the report
        // names how many there are.
        if (line >= reader_.LinesInFile()) {
            Report("Line " + std::to_string(line) + " is not in " + fileName_ + ": the group shows the " +
                   std::to_string(shown) + " lines before it");
            break;
        }
        float v = 0.0f;
        if (!reader_.ReadLine(static_cast<uint32_t>(line), std::span<int16_t>(lineSamples_).first(std::size_t{w} * s),
                              std::span<double>(timeOffsets_).first(w), std::span<float>(values_).first(w), v))
            break;
        const std::span<const float> angles = reader_.ScannerAngles();
        SetReadout(kElVolt, QString::asprintf("El Scanner volt  : %.3f", static_cast<double>(v)));
        SetReadout(kElDeg, QString::asprintf("El Opt deg       : %.3f",
                                             OpticalElevation(v, calibration_.EL_AI_POS_V_TO_DEG, n)));
        range_.assign(w, kNaN);
        amplitude_.assign(w, kNaN);
        elevation_.assign(w, kNaN);
        for (uint32_t k = 0; k < w; ++k) {
            // Only the first p waveforms are given an angle; positions from p up to w keep NaN.
            if (k < p)
                elevation_[k] = static_cast<float>(OpticalElevation(angles[k], calibration_.AZ_AI_POS_V_TO_DEG, n));
            float r = 0.0f;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            processor_.ProcessPulseRange(std::span<const int16_t>(lineSamples_).subspan(std::size_t{k} * s, s),
                                         timeOffsets_[k], ta_, tb_, r, amplitude, saturated, found);
            found_[k] = found;
            if (!found)
                continue;
            sums_[k] += r;
            if (InWindow(r, start, end)) {
                range_[k] = r;
                amplitude_[k] = amplitude;
                if (stdDevRanges_.size() < kMaxStdDevRanges)
                    stdDevRanges_.push_back(r);
            }
        }
        // As in the bowtie view, the first two positions take the third one's range, for drawing
        // only: sums_ already holds the measured values.
        if (w > 2) {
            range_[1] = range_[2];
            range_[0] = range_[2];
        }
        rangeGraph_->PlotY(PlotName(i + 1), std::span<const float>(range_));
        amplitudeGraph_->PlotY(PlotName(1), std::span<const float>(amplitude_));
        positionGraph_->PlotY(PlotName(i + 1), std::span<const float>(elevation_));
        // Counts the lines drawn completely. It stays below g when the file ends or a read fails,
        // which rules out the average further down.
        shown = i + 1;
    }
    SetReadout(kStdDev, QString::asprintf("Std Dev Rng: %.4f", static_cast<double>(dsp::StdDev(stdDevRanges_))));
    // With no line read there is no waveform to open either.
    if (shown == 0)
        return;
    // Only a whole group gives an average.
    if (g > 1 && shown == g) {
        std::vector<float> average(w, kNaN);
        for (uint32_t k = 0; k < w; ++k)
            if (found_[k] && InWindow(range_[k], start, end))
                average[k] = sums_[k] / static_cast<float>(g);
        rangeGraph_->PlotY("Ave", std::span<const float>(average));
    }
    ShowWaveform(firstLine_, std::min<uint32_t>(1, w > 0 ? w - 1 : 0));
}

// Shows one waveform of a line. In stop-and-stare mode the index counts through all points of the
// line: with 4 waveforms a point, index 10 is point 2, waveform 2. In the grouped modes it is the
// waveform's place in the line.
void ProcGraphDlg::ShowWaveform(uint32_t line, uint32_t index)
{
    if (scanner_.ScanMode == SCAN_MODE_BOW_TIE) {
        ShowBowtieWaveform(line, index);
        return;
    }
    if (!Preamble())
        return;
    const uint32_t w = reader_.RecordWaveforms();
    const uint32_t s = reader_.SamplesPerWaveform();
    if (scanner_.ScanMode == SCAN_MODE_SINGLE_LINE) {
        const uint32_t p = scanner_.PointsPerLine;
        const uint32_t q = w > 0 ? index / w : 0;
        const uint32_t r = w > 0 ? index % w : 0;
        // Also catches w = 0, for which the divisions above were skipped, before a record is read.
        if (w == 0 || q >= p) {
            ClearWaveformGraphs();
            Report("Waveform " + std::to_string(index) + " is not in a stop-and-stare line of " + std::to_string(p) +
                   " points of " + std::to_string(w) + " waveforms");
            return;
        }
        float a = 0.0f, v = 0.0f;
        // A stop-and-stare record is read whole, and the wanted waveform is then cut out of it at
        // r * s samples.
        if (!reader_.ReadStareRecord(line, q, a, v, std::span<double>(timeOffsets_).first(w),
                                     std::span<float>(values_).first(w),
                                     std::span<int16_t>(lineSamples_).first(std::size_t{w} * s))) {
            ClearWaveformGraphs();
            return;
        }
        // The range graph holds one value a stare point: its cursor marks the point.
        ShowProcessed(q, std::span<const int16_t>(lineSamples_).subspan(std::size_t{r} * s, s), timeOffsets_[r]);
        return;
    }
    double t = 0.0;
    float value = 0.0f, angle = 0.0f;
    if (!reader_.ReadWaveform(index, line, std::span<int16_t>(lineSamples_).first(s), t, value, angle)) {
        ClearWaveformGraphs();
        return;
    }
    ShowProcessed(index, std::span<const int16_t>(lineSamples_).first(s), t);
}

// Reads a single bowtie waveform into the start of lineSamples_, so the samples of the line drawn
// before are no longer complete there.
void ProcGraphDlg::ShowBowtieWaveform(uint32_t line, uint32_t waveform)
{
    if (!Preamble())
        return;
    const uint32_t s = reader_.SamplesPerWaveform();
    double t = 0.0;
    float value = 0.0f;
    if (!reader_.ReadBowtieWaveform(waveform, line, std::span<int16_t>(lineSamples_).first(s), t, value)) {
        ClearWaveformGraphs();
        return;
    }
    ShowProcessed(waveform, std::span<const int16_t>(lineSamples_).first(s), t);
}

// Common end of the waveform views: processes one waveform again and shows its samples,
// correlation, cursors and readouts. The caller must have run Preamble, as the range, ta_ and tb_
// are taken as they stand. cursorIndex is a position on the range graph, which is a point in
// stop-and-stare mode and a waveform otherwise.
void ProcGraphDlg::ShowProcessed(uint32_t cursorIndex, std::span<const int16_t> samples, double timeOffset)
{
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    float r = 0.0f;
    uint16_t amplitude = 0;
    uint8_t saturated = 0, found = 0;
    // Must precede the getters below, which give the processor's results for the waveform it
    // handled last.
    processor_.ProcessPulseRange(samples, timeOffset, ta_, tb_, r, amplitude, saturated, found);
    const int32_t peak = processor_.GetPeakIndex();
    const float* correlation = processor_.GetCorrelationBuffer();
    // Copied so that the dialog keeps the curve on show when the processor moves on to other
    // waveforms.
    correlation_.assign(correlation, correlation + processor_.Length());
    correlationGraph_->PlotY(PlotName(1), std::span<const float>(correlation_));
    // Without a return the correlation cursor goes back to 0, and the range cursor stays where the
    // last found waveform put it.
    if (found) {
        correlationGraph_->SetCursorColor("Cursor-1", InWindow(r, start, end) ? kGreen : kRed);
        correlationGraph_->SetCursorX("Cursor-1", peak);
        rangeGraph_->SetCursorX("Cursor-1", cursorIndex);
    } else {
        correlationGraph_->SetCursorX("Cursor-1", 0);
    }
    // The graph takes floats, so the 16-bit samples are converted into a vector of their own.
    raw_.assign(samples.begin(), samples.end());
    rawGraph_->PlotY(PlotName(1), std::span<const float>(raw_));
    waveformFound_ = found != 0;
    waveformRange_ = r;

    // Raw-sample peak; the correlation's peak where the pulse centre lies (template offset
    // added); the peak before and after the parabolic refinement (interpolated samples).
    SetReadout(kPeakRaw, QString::asprintf("peak raw         : %d", static_cast<int>(processor_.RawIndex())));
    SetReadout(kPeakXc, QString::asprintf("peak XC          : %d",
                                          peak + static_cast<int>(WaveformProcessor::kTemplateOffset)));
    SetReadout(kPeakBeforeQuad, QString::asprintf("peak before quad : %d", peak));
    SetReadout(kPeakQuad, QString::asprintf("peak using quad  : %.2lf", processor_.RefinedPeak()));
    SetReadout(kHorPos, QString::asprintf("dig horpos mm    : %.4lf", processor_.TimeOffsetMillimetres()));
    SetReadout(kRange, QString::asprintf("Range    : %.3f", static_cast<double>(r)));
    // SNR and intensity are written as 0 without a return, so that no figure is shown for a peak
    // that was not accepted.
    SetReadout(kSnr, QString::asprintf("SNR      : %.0lf", found ? processor_.ComputeSNR() : 0.0));
    SetReadout(kIntensity, QString::asprintf("Intensity: %.0lf", found ? processor_.PeakAboveNoise() : 0.0));
}

void ProcGraphDlg::OnWaveformSlide(double value)
{
    if (updating_)
        return;
    // Converting a negative double to an unsigned integer is undefined, so the value is held at 0
    // or above first.
    const auto u = static_cast<uint32_t>(std::max(value, 0.0));
    switch (scanner_.ScanMode) {
        case SCAN_MODE_SINGLE_LINE:
            ShowWaveform(firstLine_, u);
            break;
        case SCAN_MODE_BOW_TIE: {
            // Splits the slide value into a line and a waveform by the same 4 * P that set the
            // slide's axis; the test for 0 guards the division.
            const uint32_t m = 4u * scanner_.PointsPerLine;  // the slide's own count
            if (m > 0)
                ShowBowtieWaveform(firstLine_ + u / m, u % m);
            break;
        }
        default: {
            // The slide runs through all lines of the group. With 200 waveforms a line, value 450
            // is the third line (firstLine_ + 2), waveform 50.
            const uint32_t w = reader_.RecordWaveforms();
            if (w > 0)
                ShowWaveform(firstLine_ + u / w, u % w);
            break;
        }
    }
}

// The slide value is a line number in the stop-and-stare and bowtie modes, but a group number in
// the others, matching the axis set in LoadRecording.
void ProcGraphDlg::OnLineSlide(double value)
{
    if (updating_)
        return;
    const auto u = static_cast<uint32_t>(std::max(value, 0.0));
    switch (scanner_.ScanMode) {
        case SCAN_MODE_SINGLE_LINE:
            ShowStareLine(u);
            break;
        case SCAN_MODE_BOW_TIE:
            ShowBowtieLine(u);
            break;
        default:
            ProcessScanLine(u);
            break;
    }
}

// Redraws the line on show with the new range. The view's Preamble picks up the edit's value, so
// nothing is passed on here.
void ProcGraphDlg::OnStartChanged()
{
    if (updating_)
        return;
    switch (scanner_.ScanMode) {
        case SCAN_MODE_SINGLE_LINE:
            ShowStareLine(firstLine_);
            break;
        case SCAN_MODE_BOW_TIE:
            ShowBowtieLine(firstLine_);
            break;
        default:
            ProcessScanLine(firstLine_ / std::max<uint32_t>(1u, scanner_.RecordMultiplier));
            break;
    }
}

void ProcGraphDlg::OnEndChanged()
{
    // One redraw serves both edits, because Preamble reads start and end together.
    OnStartChanged();
}

void ProcGraphDlg::OnMFPulseDlg()
{
    if (fileName_.empty() || !reader_.IsOpen()) {
        Report("No file opened!");
        return;
    }
    // The dialog gets the path, the current range and the same pulse file, not this dialog's
    // reader, so the recording on show is not disturbed. It lives on the stack, so runPulseDialog
    // must not keep a reference to it after returning.
    MFPulseDlg dialog(fileName_, static_cast<float>(startEdit_->Value()), static_cast<float>(endEdit_->Value()),
                      pulseFile_);
    if (runPulseDialog)
        runPulseDialog(dialog);
}

}  // namespace ruve
