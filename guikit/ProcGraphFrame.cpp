/*
 * Builds the window of the graph dialogs from a form: the controls are created first, then placed
 * in three columns. Derived classes supply ShowReport, which receives whatever is posted to
 * Sink(), with the level dropped. The processing window outlives a closing in savedStart_ and
 * savedEnd_: done() stores the two fields there, and the next showEvent puts them back.
 */
#include "guikit/ProcGraphFrame.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <functional>
#include <string>

#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/ScreenFit.h"
#include "guikit/SlideControl.h"
#include "utils/MessageSink.h"

namespace guikit {

namespace {

// Every message of the reader and the processor, whatever its level, as the dialog's own.
class FrameSink final : public MessageSink {
public:
    explicit FrameSink(std::function<void(std::string_view)> show) : show_(std::move(show)) {}

protected:
    // The call is direct, with no queue, so ShowReport runs on the posting thread, before the post
    // returns.
    void PostText(std::string_view text) override { show_(text); }
    void PostTextLevel(uint8_t, std::string_view text) override { show_(text); }

private:
    std::function<void(std::string_view)> show_;
};

}  // namespace

QString ProcGraphFrame::PlotName(uint32_t i)
{
    return QStringLiteral("Plot-%1").arg(i);
}

QColor ProcGraphFrame::LineColor(uint32_t i)
{
    static const std::array<QColor, kMaxGroup> colors = {
        QColor(255, 255, 0), QColor(0, 255, 255), QColor(255, 0, 255), QColor(0, 255, 0), QColor(255, 128, 0),
        QColor(128, 128, 255), QColor(255, 255, 255), QColor(255, 0, 0), QColor(0, 160, 255), QColor(160, 255, 160),
        QColor(255, 160, 160), QColor(200, 200, 0), QColor(160, 0, 255)};
    // Plot numbers start at 1: plot 1 takes the first colour, plot 13 the last, and plot 14 starts
    // again at the first.
    return colors[(i - 1) % colors.size()];
}

// The sink's lambda calls ShowReport, which is pure virtual here, so nothing may be posted to the
// sink until the derived class is constructed.
ProcGraphFrame::ProcGraphFrame(const ProcGraphForm& form, QWidget* parent)
    : QDialog(parent),
      sink_(std::make_unique<FrameSink>([this](std::string_view text) { ShowReport(text); })),
      readoutIds_(form.readouts),
      savedStart_(form.defaultStart),
      savedEnd_(form.defaultEnd)
{
    setWindowTitle("Processing Graphs Dialog");
    auto makeGraph = [this](const char* id, const ProcGraphForm::Graph& spec) {
        auto* graph = new GraphWidget(this);
        graph->setObjectName(id);
        graph->SetCaption(spec.caption);
        for (uint32_t i = 1; i <= spec.plots; ++i)
            graph->AddPlot(PlotName(i), LineColor(i));
        return graph;
    };
    loadButton_ = new QPushButton("Load File", this);
    loadButton_->setObjectName("1019");
    if (form.secondButton) {
        secondButton_ = new QPushButton(form.secondButton, this);
        secondButton_->setObjectName(form.secondButtonId);
    }
    // Enter in a window field applies that field; it must not press a button of the dialog
    // (which would close the recording and open the chooser).
    for (QPushButton* b : {loadButton_, secondButton_})
        if (b)
            b->setAutoDefault(false);
    rawGraph_ = makeGraph("1029", {"Raw Data", 1});
    correlationGraph_ = makeGraph("1024", form.correlation);
    correlationGraph_->AddCursor("Cursor-1", Qt::green);
    positionGraph_ = makeGraph("1020", form.linePosition);
    amplitudeGraph_ = makeGraph("1032", form.lineAmplitude);
    rangeGraph_ = makeGraph("1021", form.lineRange);
    // Added after the numbered plots, so it comes behind them: with three line plots in the form,
    // "Ave" is the fourth.
    rangeGraph_->AddPlot("Ave", Qt::white);
    rangeGraph_->AddCursor("Cursor-1", Qt::red);
    waveformSlide_ = new SlideControl(this);
    waveformSlide_->setObjectName("1025");
    lineSlide_ = new SlideControl(this);
    lineSlide_->setObjectName("1026");
    startEdit_ = new NumericEdit(this);
    startEdit_->setObjectName("1023");
    endEdit_ = new NumericEdit(this);
    endEdit_->setObjectName("1033");
    for (NumericEdit* edit : {startEdit_, endEdit_}) {
        // The fields still hold 0 here, which lies within the new limits, so narrowing them
        // changes no value. The saved window is filled in when the dialog is shown.
        edit->SetRange(0.0, 1000.0);
        edit->SetDecimals(3);
    }
    for (const int id : readoutIds_) {
        auto* readout = new QLabel(this);
        readout->setObjectName(QString::number(id));
        readout->setFont(QFont("Monospace"));
        // The labels are stored in the order of readoutIds_; SetReadoutText and ReadoutText rely
        // on both vectors sharing an index.
        readouts_.push_back(readout);
    }

    auto* left = new QVBoxLayout;
    left->addWidget(rawGraph_, 1);
    left->addWidget(correlationGraph_, 1);
    left->addWidget(waveformSlide_);
    auto* right = new QVBoxLayout;
    right->addWidget(positionGraph_, 1);
    right->addWidget(amplitudeGraph_, 1);
    right->addWidget(rangeGraph_, 1);
    right->addWidget(lineSlide_);
    auto* side = new QGridLayout;
    int row = 0;
    // row moves on only with the last widget of a line, so a label and its field share one. "Proc
    // Start (m)" lands in row 1, or in row 2 when there is a second button.
    side->addWidget(loadButton_, row++, 0, 1, 2);
    if (secondButton_)
        side->addWidget(secondButton_, row++, 0, 1, 2);
    side->addWidget(new QLabel("Proc Start (m)", this), row, 0);
    side->addWidget(startEdit_, row++, 1);
    side->addWidget(new QLabel("End", this), row, 0);
    side->addWidget(endEdit_, row++, 1);
    for (QLabel* readout : readouts_)
        side->addWidget(readout, row++, 0, 1, 2);
    // row is now the first empty line; giving it the stretch keeps the controls together at the
    // top.
    side->setRowStretch(row, 1);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 5);
    layout->addLayout(right, 4);
    layout->addLayout(side, 2);
    // Comes after the layouts are filled, because FitToScreen takes its lower bound from the
    // widget's minimum size hint. An available area of 1024 x 768 allows at most 1008 x 728,
    // unless that hint is larger.
    resize(FitToScreen(*this, form.size));  // whole, with its frame, on the screen
}

// Defined here because the header only forward-declares MessageSink, and the unique_ptr needs the
// complete type to delete it.
ProcGraphFrame::~ProcGraphFrame() = default;

void ProcGraphFrame::SetReadoutText(int id, const QString& text)
{
    // Every read-out with this identifier gets the text, and an unknown one changes nothing;
    // ReadoutText returns the first match.
    for (std::size_t i = 0; i < readoutIds_.size(); ++i)
        if (readoutIds_[i] == id)
            readouts_[i]->setText(text);
}

QString ProcGraphFrame::ReadoutText(int id) const
{
    for (std::size_t i = 0; i < readoutIds_.size(); ++i)
        if (readoutIds_[i] == id)
            return readouts_[i]->text();
    return {};
}

void ProcGraphFrame::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Each opening shows the processing window the previous one ended with.
    if (firstPaint_) {
        firstPaint_ = false;
        startEdit_->SetValue(savedStart_);
        endEdit_->SetValue(savedEnd_);
    }
}

void ProcGraphFrame::done(int result)
{
    // Kept as the processing block holds it, in single precision.
    savedStart_ = static_cast<float>(startEdit_->Value());
    // Up to 1000, neighbouring floats lie less than 0.0001 apart, so the three decimals shown
    // survive the round trip.
    savedEnd_ = static_cast<float>(endEdit_->Value());
    // Makes the next showEvent load the saved values again.
    firstPaint_ = true;
    QDialog::done(result);
}

}  // namespace guikit
