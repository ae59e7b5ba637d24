#pragma once
// The builder's "Build Point Cloud Dialog": the settings a build takes (range exclusion, the
// range window, the SNR minimum, the sliding-average count), the open file's header values, and
// two graphs of the per-waveform ranges of the scan line chosen with the slide (all ranges, and
// those inside the range window). "Process Pt Cloud" keeps the values in the builder and closes
// the dialog; no menu command opens it. Window thread only; it reads the recording with a
// reader and a processor of its own, never the builder's.
#include <QDialog>

#include <filesystem>

#include "ruve/ScanProcessor.h"

class GraphWidget;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class SlideControl;

namespace ruve {

class RangerRuve;

class RangerRuveDlg : public QDialog {
    Q_OBJECT

public:
    explicit RangerRuveDlg(RangerRuve& builder, QWidget* parent = nullptr,
                           const std::filesystem::path& pulseFile = ScanProcessor::DefaultPulseFile());

    // The builder's values and file into the controls; the graphs show line `line`.
    void Reload();
    void ShowLine(unsigned line);
    // "Process Pt Cloud": the controls' values into the builder, then OK.
    void OnProcess();

    QCheckBox* RangeExclusion() const { return exclusion_; }
    QLineEdit* StartEdit() const { return start_; }
    QLineEdit* EndEdit() const { return end_; }
    QLineEdit* SnrEdit() const { return snr_; }
    QLineEdit* AverageEdit() const { return average_; }
    QListWidget* HeaderList() const { return list_; }
    GraphWidget* RangeGraph() const { return graphs_[0]; }
    GraphWidget* WindowGraph() const { return graphs_[1]; }
    SlideControl* LineSlide() const { return slide_; }

private:
    RangerRuve& builder_;
    std::filesystem::path pulseFile_;
    QCheckBox* exclusion_ = nullptr;
    QLineEdit* start_ = nullptr;
    QLineEdit* end_ = nullptr;
    QLineEdit* snr_ = nullptr;
    QLineEdit* average_ = nullptr;
    QListWidget* list_ = nullptr;
    QProgressBar* progress_[2] = {};
    QLabel* statis_ = nullptr;
    GraphWidget* graphs_[2] = {};
    SlideControl* slide_ = nullptr;
};

}  // namespace ruve
