/*
 * Lets the operator set the range window, SNR limit and averaging count for a point cloud build,
 * with a preview of single lines from the builder's open recording. Reload copies the builder's
 * settings and header into the widgets, and the constructor ends with it, once every widget
 * exists. ShowLine processes one line with the window as typed, without storing it. Only OnProcess
 * writes edits back to the builder, so leaving through Cancel keeps its values as they were.
 */
#include "ruve/window/RangerRuveDlg.h"

#include "guikit/GraphWidget.h"
#include "guikit/SlideControl.h"
#include "ruve/PlaybackFile.h"
#include "ruve/RangerRuve.h"
#include "utils/NumberText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace ruve {

namespace {

QString Number(double v, int decimals) { return QString::fromStdString(numtext::Fixed(v, decimals)); }

// Locale-free: the edits hold numbers as the files do.
bool ParseNumber(const QLineEdit* edit, double& out)
{
    const std::string text = edit->text().trimmed().toStdString();
    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be one number: "4.5" passes, while "4.5m" stops at the m and fails, as
    // does an empty edit. On failure out keeps its old value, which the callers rely on.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    out = v;
    return true;
}

}  // namespace

RangerRuveDlg::RangerRuveDlg(RangerRuve& builder, QWidget* parent, const std::filesystem::path& pulseFile)
    : QDialog(parent), builder_(builder), pulseFile_(pulseFile)
{
    setWindowTitle("Build Point Cloud Dialog");
    auto* grid = new QGridLayout(this);
    auto* group = new QGroupBox("Range Exclusion");
    auto* groupGrid = new QGridLayout(group);
    exclusion_ = new QCheckBox("Perform Range Exclusion");
    start_ = new QLineEdit;
    end_ = new QLineEdit;
    groupGrid->addWidget(exclusion_, 0, 0, 1, 2);
    groupGrid->addWidget(new QLabel("Start Processing (meter)"), 1, 0);
    groupGrid->addWidget(start_, 1, 1);
    groupGrid->addWidget(new QLabel("End Processing (meter)"), 2, 0);
    groupGrid->addWidget(end_, 2, 1);
    connect(exclusion_, &QCheckBox::toggled, this, [this](bool on) {
        start_->setEnabled(on);
        end_->setEnabled(on);
    });
    snr_ = new QLineEdit;
    average_ = new QLineEdit;
    list_ = new QListWidget;
    // The reference to the pointer is needed so that the new bar lands in the member array and not
    // in a loop copy.
    for (auto*& bar : progress_) {
        bar = new QProgressBar;
        bar->setRange(0, 100);
    }
    statis_ = new QLabel("Statis");
    for (auto*& graph : graphs_) {
        graph = new GraphWidget;
        graph->SetAxisCaptions("Waveform", "Range (m)");
        graph->AddPlot("ranges", Qt::yellow);
        graph->setMinimumSize(360, 160);
    }
    graphs_[0]->SetCaption("All returns");
    graphs_[1]->SetCaption("Inside the range window");
    slide_ = new SlideControl;
    connect(slide_, &SlideControl::pointerValueChanged, this, [this](double v) { ShowLine(static_cast<unsigned>(v)); });
    auto* process = new QPushButton("Process Pt Cloud");
    auto* cancel = new QPushButton("Cancel");
    connect(process, &QPushButton::clicked, this, &RangerRuveDlg::OnProcess);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    grid->addWidget(group, 0, 0, 3, 2);
    grid->addWidget(new QLabel("SNR Min Limit"), 3, 0);
    grid->addWidget(snr_, 3, 1);
    grid->addWidget(new QLabel("Sliding Average per Scan"), 4, 0);
    grid->addWidget(average_, 4, 1);
    grid->addWidget(list_, 5, 0, 3, 2);
    grid->addWidget(progress_[0], 8, 0, 1, 2);
    grid->addWidget(progress_[1], 9, 0, 1, 2);
    grid->addWidget(statis_, 10, 0, 1, 2);
    grid->addWidget(graphs_[0], 0, 2, 4, 1);
    grid->addWidget(graphs_[1], 4, 2, 4, 1);
    grid->addWidget(slide_, 8, 2, 1, 1);
    grid->addWidget(process, 11, 0);
    grid->addWidget(cancel, 11, 1);
    Reload();
}

void RangerRuveDlg::Reload()
{
    const LaserScanCfg& cfg = builder_.Settings();
    const BuilderSettings& v = builder_.Values();
    exclusion_->setChecked(cfg.RangeExclusion != 0);
    // Set here as well as in the toggled handler, because setChecked emits nothing when the box
    // already has that state, as on the first load with exclusion off.
    start_->setEnabled(cfg.RangeExclusion != 0);
    end_->setEnabled(cfg.RangeExclusion != 0);
    start_->setText(Number(v.rangeStart, 3));
    end_->setText(Number(v.rangeEnd, 3));
    snr_->setText(Number(v.snrMinimum, 3));
    average_->setText(QString::number(v.averageCount));
    list_->clear();
    // Without an open recording the list stays empty, while the edits above already show the
    // builder's values.
    if (!builder_.FileOpen())
        return;
    const std::string path = builder_.GetFilePath().string();
    setWindowTitle(QString("KVD View Dialog: Processing File: %1").arg(QString::fromStdString(path)));
    const RawFileHeader& h = builder_.Header();
    const struct {
        const char* name;
        QString value;
    } rows[] = {
        {"Points per Line", QString::number(h.Scanner.PointsPerLine)},
        {"Number of Lines", QString::number(h.Scanner.Lines)},
        {"Scan Mode", QString::number(h.Scanner.ScanMode)},
        {"Samples per Waveform", QString::number(h.Digitizer.NumSamples)},
        {"Waveforms per Line", QString::number(h.Digitizer.NumWaveforms)},
        {"Digitizer Temperature", Number(h.Digitizer.Temperature, 2)},
        {"Refractive Index", Number(h.Processing.RefractiveIndex, 4)},
        {"Processing Start (m)", Number(h.Processing.ProcessingStart, 3)},
        {"Processing End (m)", Number(h.Processing.ProcessingEnd, 3)},
        {"Pan (deg)", Number(h.PanTiltPosition.Pan, 3)},
        {"Tilt (deg)", Number(h.PanTiltPosition.Tilt, 3)},
    };
    for (const auto& row : rows)
        list_->addItem(QString("%1\t%2").arg(row.name, row.value));
    // Lines count from 0, so 50 lines give a slide from 0 to 49; a recording with no lines gets 0
    // to 0 instead of an end below the start.
    slide_->SetAxis(0, h.Scanner.Lines > 0 ? h.Scanner.Lines - 1 : 0);
}

void RangerRuveDlg::ShowLine(unsigned line)
{
    {
        // Moving the slide here must not come back through pointerValueChanged and start ShowLine
        // again.
        const QSignalBlocker quiet(slide_);
        slide_->SetPointerValue(line);
    }
    // Cleared before any check, so a line that cannot be shown leaves empty graphs and not the
    // curves of the previous line.
    for (GraphWidget* g : graphs_)
        g->ClearAllData();
    if (!builder_.FileOpen())
        return;
    // A reader local to this call, opened on the builder's path; bowtie recordings get no preview.
    PlaybackFile file;
    if (!file.Open(builder_.GetFilePath()) || file.ScanMode() == SCAN_MODE_BOW_TIE)
        return;
    const uint32_t w = file.RecordWaveforms();
    const std::size_t s = file.SamplesPerWaveform();
    // One block for the line, with waveform k starting at sample k * s; offsets and values hold
    // one entry per waveform.
    std::vector<int16_t> samples(w * s);
    std::vector<double> offsets(w);
    std::vector<float> values(w);
    float lineAngle = 0.0f, ta = 0.0f, tb = 0.0f;
    if (!file.ReadLine(line, samples, offsets, values, lineAngle))
        return;
    file.ReadTrailer(ta, tb);
    double start = 0.0, end = 0.0;
    // If either edit is unreadable, both ends are replaced, giving 0 to 100 m, so a typed end is
    // never paired with a default one.
    if (!ParseNumber(start_, start) || !ParseNumber(end_, end))
        start = 0.0, end = 100.0;
    ScanProcessor processor(nullptr, pulseFile_);
    processor.SetCFG(file.Digitizer(), file.Processing(), file.Calibration());
    // The window from the edits is set after the header's processing block has been handed over.
    processor.SetProcessingRange(start, end);
    std::vector<float> all(w), inside(w);
    // NaN marks a waveform without a range to draw; it keeps its slot, so the position in the plot
    // remains the waveform index.
    const float gap = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t k = 0; k < w; ++k) {
        const PulseResult r = processor.ProcessPulseRangeAndPosition(std::span(samples).subspan(k * s, s), offsets[k], ta, tb);
        all[k] = r.found ? r.range : gap;
        // Both ends belong to the window: with 4 to 10, a range of 10.0 is kept and 10.5 becomes a
        // gap.
        inside[k] = r.found && start <= r.range && r.range <= end ? r.range : gap;
    }
    graphs_[0]->PlotY("ranges", all);
    graphs_[1]->PlotY("ranges", inside);
    for (GraphWidget* g : graphs_)
        g->AutoScaleNow();
}

void RangerRuveDlg::OnProcess()
{
    // A reference, so the assignments below change the builder's own settings. Each edit is taken
    // separately: one that does not parse leaves its stored value, and the dialog still closes as
    // accepted.
    BuilderSettings& v = builder_.Values();
    double start = 0.0, end = 0.0, snr = 0.0, average = 0.0;
    if (ParseNumber(start_, start))
        v.rangeStart = static_cast<float>(start);
    if (ParseNumber(end_, end))
        v.rangeEnd = static_cast<float>(end);
    if (ParseNumber(snr_, snr))
        v.snrMinimum = static_cast<float>(snr);
    // A negative count is refused because it has no unsigned equivalent; a fraction is cut off, so
    // 2.7 becomes 2.
    if (ParseNumber(average_, average) && average >= 0.0)
        v.averageCount = static_cast<uint32_t>(average);
    accept();
}

}  // namespace ruve
