#pragma once
// The window of the viewers' "Processing Graphs Dialog": the raw waveform (graph 1029) over its
// matched-filter correlation (1024, cursor "Cursor-1") and the waveform slide (1025); a line's
// position, amplitude and range (1020, 1032, 1021 with the plot "Ave" and "Cursor-1") over the
// line slide (1026); at the side "Load File" (1019), the processing window's ends (1023, 1033,
// metres, 0 to 1000 in steps of 0.001) and the read-outs. Plots are named "Plot-1", "Plot-2", ...
// in thirteen colours that stay apart on the dark plot area.
//
// Each opening shows the processing window the previous one ended with (the defaults at the
// first). What the graphs show, and how the controls are answered, is the program's own.
#include <QDialog>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class GraphWidget;
class MessageSink;
class NumericEdit;
class QLabel;
class QPushButton;
class SlideControl;

namespace guikit {

struct ProcGraphForm {
    struct Graph {
        const char* caption;
        uint32_t plots;  // "Plot-1" to "Plot-<plots>"
    };
    Graph correlation;    // 1024
    Graph linePosition;   // 1020
    Graph lineAmplitude;  // 1032
    Graph lineRange;      // 1021
    // A second button under "Load File", none when null.
    const char* secondButton = nullptr;
    const char* secondButtonId = nullptr;
    std::vector<int> readouts;  // the read-outs' static-text identifiers, top to bottom
    QSize size;                 // wished for; the screen may make it smaller
    double defaultStart = 0.0;  // metres
    double defaultEnd = 0.0;
};

class ProcGraphFrame : public QDialog {
    Q_OBJECT

public:
    static constexpr uint32_t kMaxGroup = 13;

    static QString PlotName(uint32_t i);
    static QColor LineColor(uint32_t i);

    // The read-out with that identifier; empty for none.
    QString ReadoutText(int id) const;

    GraphWidget* RawGraph() const { return rawGraph_; }
    GraphWidget* CorrelationGraph() const { return correlationGraph_; }
    GraphWidget* AmplitudeGraph() const { return amplitudeGraph_; }
    GraphWidget* RangeGraph() const { return rangeGraph_; }
    SlideControl* WaveformSlide() const { return waveformSlide_; }
    SlideControl* LineSlide() const { return lineSlide_; }
    NumericEdit* StartEdit() const { return startEdit_; }
    NumericEdit* EndEdit() const { return endEdit_; }
    QPushButton* LoadButton() const { return loadButton_; }

protected:
    explicit ProcGraphFrame(const ProcGraphForm& form, QWidget* parent = nullptr);
    ~ProcGraphFrame() override;

    void SetReadoutText(int id, const QString& text);
    // Where the reader's and the processor's messages go (to ShowReport, as the dialog's own).
    MessageSink* Sink() const { return sink_.get(); }
    virtual void ShowReport(std::string_view text) = 0;

    void showEvent(QShowEvent* event) override;
    // Keeps the processing window for the next opening.
    void done(int result) override;

    QPushButton* loadButton_ = nullptr;    // 1019
    QPushButton* secondButton_ = nullptr;
    GraphWidget* rawGraph_ = nullptr;          // 1029
    GraphWidget* correlationGraph_ = nullptr;  // 1024
    GraphWidget* positionGraph_ = nullptr;     // 1020
    GraphWidget* amplitudeGraph_ = nullptr;    // 1032
    GraphWidget* rangeGraph_ = nullptr;        // 1021
    SlideControl* waveformSlide_ = nullptr;    // 1025
    SlideControl* lineSlide_ = nullptr;        // 1026
    NumericEdit* startEdit_ = nullptr;         // 1023
    NumericEdit* endEdit_ = nullptr;           // 1033

private:
    std::unique_ptr<MessageSink> sink_;
    std::vector<int> readoutIds_;
    std::vector<QLabel*> readouts_;
    double savedStart_;
    double savedEnd_;
    bool firstPaint_ = true;
};

}  // namespace guikit
