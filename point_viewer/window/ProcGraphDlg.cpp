#include "point_viewer/window/ProcGraphDlg.h"

#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "point_viewer/window/ViewerDialogs.h"
#include "processing/LidarPhysics.h"
#include "processing/SignalOps.h"
#include "processing/WaveformVariant.h"
#include "utils/MathConstants.h"
#include "utils/MessageSink.h"

#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pollenar {

namespace {

constexpr int kIdOk = 1;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::array<ProcGraphDlg::Readout, 10> kReadoutIds = {
    ProcGraphDlg::kRange,   ProcGraphDlg::kPeakRaw, ProcGraphDlg::kPeakBeforeQuad, ProcGraphDlg::kPeakQuad,
    ProcGraphDlg::kHorPos,  ProcGraphDlg::kElVolt,  ProcGraphDlg::kElDeg,          ProcGraphDlg::kSnr,
    ProcGraphDlg::kIntensity, ProcGraphDlg::kStdDev};

}  // namespace

ProcGraphDlg::ProcGraphDlg(ViewerDialogs& dialogs, std::function<void(const std::string&)> report,
                           const std::filesystem::path& pulseFile, QWidget* parent)
    : guikit::ProcGraphFrame({.correlation = {"Matched Filter", 1},
                              .linePosition = {"Scanner AZ Position", kMaxGroup},
                              .lineAmplitude = {"Raw Max Min", kMaxGroup},
                              .lineRange = {"Range per Scan", kMaxGroup},
                              .readouts = {kReadoutIds.begin(), kReadoutIds.end()},
                              .size = QSize(1400, 760),
                              .defaultStart = kDefaultStart,
                              .defaultEnd = kDefaultEnd},
                             parent),
      dialogs_(dialogs),
      report_(std::move(report)),
      pulseFile_(pulseFile),
      reader_(Sink()),
      processor_(Sink(), pulseFile),
      sampleBuffer_(kMaxSamples),
      lineSamples_(PlaybackFile::kMaxSamplesPerLine),
      timeOffsets_(kMaxPulses),
      pulseValues_(kMaxPulses),
      lineFloats_(kMaxLineFloats),
      sums_(kMaxPulses),
      found_(kMaxPulses)
{
    processor_.SetVariant(WaveformProcessorVariant::Older());
    validRanges_.reserve(static_cast<size_t>(kMaxGroup) * kMaxPulses);
    for (std::vector<float>* v : {&azimuth_, &range_, &amplitude_})
        v->reserve(kMaxPulses);
    for (uint32_t i = 0; i < kMaxGroup; ++i) {
        lineRanges_[i].reserve(kMaxPulses);
        lineAzimuths_[i].reserve(kMaxPulses);
    }
    waveform_.reserve(kMaxSamples);
    connect(loadButton_, &QPushButton::clicked, this, &ProcGraphDlg::OnLoadFile);
    connect(waveformSlide_, &SlideControl::pointerValueChanged, this, &ProcGraphDlg::OnPulseSlider);
    connect(lineSlide_, &SlideControl::pointerValueChanged, this, &ProcGraphDlg::OnLineSlider);
    connect(startEdit_, &NumericEdit::valueCommitted, this, [this](double, double) { OnProcStartChanged(); });
    connect(endEdit_, &NumericEdit::valueCommitted, this, [this](double, double) { OnProcEndChanged(); });
}

ProcGraphDlg::~ProcGraphDlg() = default;

int ProcGraphDlg::DoModal()
{
    return exec() == QDialog::Accepted ? kIdOk : 2;
}

void ProcGraphDlg::ShowReport(std::string_view text)
{
    if (report_)
        report_(std::string(text));
}

void ProcGraphDlg::done(int result)
{
    busy_ = true;  // nothing reacts at the next opening until a recording is loaded
    reader_.Close();
    guikit::ProcGraphFrame::done(result);
}

void ProcGraphDlg::OnLoadFile()
{
    reader_.Close();
    const std::string path = dialogs_.OpenFileName(this, QStringLiteral("KVD Files (*.raw)"));
    if (path.empty())
        return;
    LoadRecording(path);
}

bool ProcGraphDlg::CheckLimits(const std::string& path)
{
    const RawLineLayout& layout = reader_.Layout();
    char why[200] = {};
    if (group_ == 0 || group_ > kMaxGroup)
        std::snprintf(why, sizeof why, "a group of %u lines (1 to %u can be shown)", group_, kMaxGroup);
    else if (layout.Waveforms > kMaxPulses)
        std::snprintf(why, sizeof why, "%u pulses a line (at most %u can be shown)", layout.Waveforms, kMaxPulses);
    else if (layout.Points > kMaxLineFloats)
        std::snprintf(why, sizeof why, "%u per-line values (at most %u can be shown)", layout.Points, kMaxLineFloats);
    else if (layout.Samples > kMaxSamples)
        std::snprintf(why, sizeof why, "%u samples a pulse (at most %u can be shown)", layout.Samples, kMaxSamples);
    else if (reader_.LinesInFile() == 0 || scanner_.Lines == 0)
        std::snprintf(why, sizeof why, "it holds no scan line");
    else
        return true;
    report_("Unable to show " + path + ": " + why);
    return false;
}

bool ProcGraphDlg::LoadRecording(const std::string& path)
{
    reader_.Close();
    busy_ = true;  // no control reacts to a recording that is not shown
    setWindowTitle(QString::asprintf("Processing File: %s", path.c_str()));
    path_ = path.substr(0, 127);
    if (!reader_.Open(path))
        return false;
    const PlaybackHeader& header = reader_.Header();
    std::memcpy(&scanner_, &header.Scanner, sizeof scanner_);
    std::memcpy(&digitizer_, &header.Digitizer, sizeof digitizer_);
    std::memcpy(&processing_, &header.Processing, sizeof processing_);
    std::memcpy(&calibration_, &header.Calibration, sizeof calibration_);
    processing_.ProcessingStart = static_cast<float>(startEdit_->Value());
    processing_.ProcessingEnd = static_cast<float>(endEdit_->Value());
    group_ = scanner_.RecordMultiplier;
    pulses_ = reader_.Layout().Waveforms;
    samples_ = reader_.Layout().Samples;
    points_ = reader_.Layout().Points;
    if (!CheckLimits(path)) {
        reader_.Close();
        return false;
    }
    if (!processor_.TemplateLoaded())
        processor_.LoadTemplate(pulseFile_);  // it may have been written since the viewer started
    processor_.SetCFG(digitizer_, processing_, calibration_);
    waveformSlide_->SetAxis(0, waveformSlide_->AxisMax());
    if (scanner_.ScanMode == SCAN_MODE_SINGLE_LINE || scanner_.ScanMode == SCAN_MODE_BOW_TIE) {
        report_("Unsupported File Type!");
        return false;
    }
    // The last group position needs G x (position + 1) line records; a position the file ends
    // inside still shows the lines it holds.
    const uint64_t records = reader_.LinesInFile();
    groups_ = static_cast<uint32_t>(std::min<uint64_t>(scanner_.Lines, (records + group_ - 1) / group_));
    waveformSlide_->SetAxis(0, static_cast<double>(pulses_) * group_ - 1);
    waveformSlide_->SetPointerValue(1);
    lineSlide_->SetAxis(0, groups_ - 1.0);
    lineSlide_->SetPointerValue(0);
    busy_ = false;
    ProcessScanLine(0);
    return true;
}

void ProcGraphDlg::TakeWindow()
{
    processing_.ProcessingStart = startEdit_->Value();
    processing_.ProcessingEnd = endEdit_->Value();
    processor_.SetProcessingCFG(&processing_);
    processor_.AllocateBuffers();
}

double ProcGraphDlg::RefractedDeg(double mirrorDeg) const
{
    const double n = processing_.RefractiveIndex > 1.1 ? processing_.RefractiveIndex : 1.0;
    return std::asin(std::sin(mirrorDeg * DEG2RAD) / n) * RAD2DEG;
}

ProcGraphDlg::PulseResult ProcGraphDlg::ProcessPulseRange(std::span<const int16_t> samples, double timeOffset)
{
    PulseResult out;
    double position = 0.0;
    uint8_t found = 0;
    if (!processor_.ProcessPulse(samples, position, out.amplitude, out.saturated, found) || !found)
        return out;
    processor_.ApplyTimeAndRange(position, out.range, timeOffset, ta_, tb_);
    out.valid = std::isfinite(out.range);
    return out;
}

bool ProcGraphDlg::ReadPulse(uint32_t pulse, uint32_t line, double& timeOffset)
{
    float value = 0.0f;
    float lineAngle = 0.0f;
    return line < reader_.LinesInFile() &&
           reader_.ReadWaveform(pulse, line, std::span<int16_t>(sampleBuffer_.data(), samples_), timeOffset, value,
                                lineAngle);
}

void ProcGraphDlg::ReportShortRead(uint32_t line)
{
    report_("Short read: line " + std::to_string(line) + " is not in " + path_ + " (it holds " +
            std::to_string(reader_.LinesInFile()) + " line records); the group shows the lines before it");
}

void ProcGraphDlg::SetReadout(Readout id, const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    SetReadoutText(id, QString::fromLatin1(text));
}

void ProcGraphDlg::ProcessScanLine(uint32_t position)
{
    if (path_.empty() || !reader_.IsOpen())
        return;
    TakeWindow();
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    firstLine_ = group_ * position;
    const uint32_t w = pulses_;
    RawTrailer trailer;
    reader_.ReadTrailer(trailer);
    ta_ = trailer.StartTemperature;
    tb_ = trailer.EndTemperature;
    for (uint32_t i = 1; i <= group_; ++i)
        rangeGraph_->ClearData(PlotName(i));
    rangeGraph_->ClearData("Ave");
    for (uint32_t i = 1; i <= kMaxGroup; ++i) {
        positionGraph_->ClearData(PlotName(i));
        lineRanges_[i - 1].clear();
        lineAzimuths_[i - 1].clear();
    }
    amplitudeGraph_->ClearData(PlotName(1));
    range_.assign(w, kNaN);
    azimuth_.assign(w, kNaN);
    amplitude_.assign(w, kNaN);
    std::fill_n(sums_.begin(), w, 0.0f);
    std::fill_n(found_.begin(), w, uint8_t{0});
    validRanges_.clear();
    linesShown_ = 0;

    for (uint32_t i = 0; i < group_; ++i) {
        const uint32_t line = firstLine_ + i;
        float v = 0.0f;
        TimeTag time{};
        if (line >= reader_.LinesInFile() ||
            !reader_.ReadLineRecord(line, std::span<int16_t>(lineSamples_.data(), size_t{samples_} * w),
                                    std::span<double>(timeOffsets_.data(), w), std::span<float>(pulseValues_.data(), w),
                                    std::span<float>(lineFloats_.data(), points_), v, time)) {
            ReportShortRead(line);
            break;
        }
        const float kel = v < 0.0f ? calibration_.EL_AI_NEG_V_TO_DEG : calibration_.EL_AI_POS_V_TO_DEG;
        SetReadout(kElVolt, "El Scanner volt  : %.3f", v);
        SetReadout(kElDeg, "El Opt deg       : %.3f", RefractedDeg(static_cast<double>(v) * kel));
        for (uint32_t j = 0; j < w; ++j) {
            range_[j] = kNaN;
            amplitude_[j] = kNaN;
            azimuth_[j] = kNaN;
            if (j < points_) {
                const float f = lineFloats_[j];
                const float kaz = f < 0.0f ? calibration_.AZ_AI_NEG_V_TO_DEG : calibration_.AZ_AI_POS_V_TO_DEG;
                azimuth_[j] = static_cast<float>(RefractedDeg(-static_cast<double>(f) * kaz));
            }
            const PulseResult r = ProcessPulseRange(
                std::span<const int16_t>(lineSamples_.data() + size_t{j} * samples_, samples_), timeOffsets_[j]);
            if (r.valid) {
                sums_[j] += r.range;
                if (PassesWindow(r.range, start, end)) {
                    range_[j] = r.range;
                    amplitude_[j] = static_cast<int16_t>(r.amplitude);
                    validRanges_.push_back(r.range);
                }
            }
            found_[j] = r.valid ? 1 : 0;
        }
        // The first two pulses of a line fire before the mirror settles: they show the third's.
        if (w > 2) {
            range_[1] = range_[2];
            range_[0] = range_[1];
        }
        lineRanges_[i] = range_;
        lineAzimuths_[i] = azimuth_;
        rangeGraph_->PlotY(PlotName(i + 1), std::span<const float>(range_));
        amplitudeGraph_->PlotY(PlotName(1), std::span<const float>(amplitude_));
        positionGraph_->PlotY(PlotName(i + 1), std::span<const float>(azimuth_));
        linesShown_ = i + 1;
    }
    SetReadout(kStdDev, "Std Dev Rng: %.4f", dsp::StdDev(validRanges_));
    if (w > 2) {
        sums_[1] = sums_[2];
        sums_[0] = sums_[1];
    }
    // Only a whole group gives an average; range_ holds the last line's window test.
    const bool whole = linesShown_ == group_;
    for (uint32_t j = 0; j < w; ++j)
        range_[j] = whole && found_[j] && PassesWindow(range_[j], start, end) ? sums_[j] / static_cast<float>(group_) : kNaN;
    if (group_ > 1 && whole)
        rangeGraph_->PlotY("Ave", std::span<const float>(range_));
    if (linesShown_ > 0)
        ShowPulse(firstLine_, 1);
}

void ProcGraphDlg::ShowPulse(uint32_t line, uint32_t pulse)
{
    if (path_.empty() || !reader_.IsOpen())
        return;
    TakeWindow();
    const double start = processing_.ProcessingStart;
    const double end = processing_.ProcessingEnd;
    RawTrailer trailer;
    reader_.ReadTrailer(trailer);
    ta_ = trailer.StartTemperature;
    tb_ = trailer.EndTemperature;
    double t = 0.0;
    pulseValid_ = false;
    pulseRange_ = kNaN;
    if (pulse >= pulses_ || !ReadPulse(pulse, line, t)) {
        ReportShortRead(line);
        rawGraph_->ClearData(PlotName(1));
        correlationGraph_->ClearData(PlotName(1));
        correlation_.clear();
        waveform_.clear();
        return;
    }
    const PulseResult r = ProcessPulseRange(std::span<const int16_t>(sampleBuffer_.data(), samples_), t);
    const int32_t peak = processor_.GetPeakIndex();
    const float* correlation = processor_.GetCorrelationBuffer();
    correlation_.assign(correlation, correlation + processor_.Length());
    correlationGraph_->PlotY(PlotName(1), std::span<const float>(correlation_));
    if (r.valid) {
        correlationGraph_->SetCursorColor("Cursor-1", PassesWindow(r.range, start, end) ? Qt::green : Qt::red);
        correlationGraph_->SetCursorX("Cursor-1", peak);
        rangeGraph_->SetCursorX("Cursor-1", pulse);
    } else {
        correlationGraph_->SetCursorX("Cursor-1", 0);
    }
    waveform_.assign(sampleBuffer_.begin(), sampleBuffer_.begin() + samples_);
    rawGraph_->PlotY(PlotName(1), std::span<const float>(waveform_));
    pulseValid_ = r.valid;
    pulseRange_ = r.range;

    const double n = processing_.RefractiveIndex > 1.1 ? processing_.RefractiveIndex : 1.0;
    SetReadout(kPeakRaw, "peak raw         : %.0f", static_cast<double>(processor_.RawIndex()));
    SetReadout(kPeakBeforeQuad, "peak before quad : %.0f", static_cast<double>(peak));
    SetReadout(kPeakQuad, "peak using quad  : %.2lf", processor_.RefinedPeak());
    SetReadout(kHorPos, "dig horpos mm    : %.4lf", physics::kSpeedOfLight / (2.0 * n) * t);
    SetReadout(kRange, "Range    : %.3f", r.range);
    SetReadout(kSnr, "SNR      : %.0lf", processor_.ComputeSNR());
    SetReadout(kIntensity, "Intensity: %.0lf", processor_.PeakAboveNoise());
}

void ProcGraphDlg::OnPulseSlider(double value)
{
    if (busy_ || pulses_ == 0)
        return;
    const auto u = static_cast<uint32_t>(std::max(value, 0.0));
    ShowPulse(firstLine_ + u / pulses_, u % pulses_);
}

void ProcGraphDlg::OnLineSlider(double value)
{
    if (busy_)
        return;
    ProcessScanLine(static_cast<uint32_t>(std::max(value, 0.0)));
}

void ProcGraphDlg::OnProcStartChanged()
{
    if (!busy_ && group_ > 0)
        ProcessScanLine(firstLine_ / group_);
}

void ProcGraphDlg::OnProcEndChanged()
{
    OnProcStartChanged();
}

}  // namespace pollenar
