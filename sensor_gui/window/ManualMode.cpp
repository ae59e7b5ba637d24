/*
 * Lets an operator drive the scanner, laser and digitizer by hand and watch the waveforms and
 * status that come back. A click or entry copies the widgets into the logic's Controls, runs one
 * logic action, whose requests leave through Requests to SensorComm, and copies the result back
 * into the widgets. Two timers run while the dialog is open: one steps the temperature test, the
 * other refreshes read-backs, status and graphs without touching the entries. showEvent() opens
 * the logic and starts the timers; reject() stops them and closes the logic.
 */
#include "sensor_gui/window/ManualMode.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

#include "guikit/Beeper.h"
#include "guikit/CLabel.h"
#include "guikit/CXGroupBox.h"
#include "guikit/GraphWidget.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/ToneSink.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/window/LimitedEdit.h"
#include "sensor_gui/window/TarnwickWidgets.h"

// The logic's only way out to the sensor and the beeper: it knows the ManualModeRequests
// interface, and this adapter turns each call into the matching SensorComm request, with switches
// sent as 1 or 0. It keeps plain references, so both the SensorComm and the Beeper must outlive
// it.
class ManualMode::Requests final : public ManualModeRequests {
public:
    Requests(SensorComm& comm, Beeper& beeper) : comm_(comm), beeper_(beeper) {}
    void RequestFullCFG(const FullCFG& record) override { comm_.RequestFullCFG(record); }
    void RequestManualMode(bool on) override { comm_.RequestManualMode(on ? 1 : 0); }
    void RequestContinuousAcq(bool on) override { comm_.RequestContinuousAcq(on ? 1 : 0); }
    void RequestLaser(bool on) override { comm_.RequestLaser(on ? 1 : 0); }
    void RequestSensorFlag(bool stdDev100) override { comm_.RequestSensorFlag(stdDev100 ? 1 : 0); }
    void RequestManualAzimuth(float degrees) override { comm_.RequestManualAzimuth(degrees); }
    void RequestManualElevation(float degrees) override { comm_.RequestManualElevation(degrees); }
    void RequestTriggerTest() override { comm_.RequestCommand22(1); }
    void RequestAzElTest() override { comm_.RequestCommand23(1); }
    void AlarmBeep() override { beeper_.RequestAlarm(); }
    // Called on the class, not on comm_: the bracket around an action is static in SensorComm and
    // so is not tied to the one object held here.
    void BeginAction() override { SensorComm::BeginAction(); }
    void EndAction() override { SensorComm::EndAction(); }
    void SaveFailed(const std::string& text) override
    {
        // The dialog sets the handler only after the logic has been constructed. Until then it is
        // empty, and calling an empty std::function would throw, so a failure reported that early
        // is passed over.
        if (onSaveFailed)
            onSaveFailed(text);
    }

    std::function<void(const std::string&)> onSaveFailed;

private:
    SensorComm& comm_;
    Beeper& beeper_;
};

namespace {

// Make the number fields of this dialog here. LimitedEdit declares no Q_OBJECT of its own, so the
// constructor's findChildren<LimitedEdit*> matches by the meta-object it inherits from
// NumericEdit; a plain NumericEdit among the children would be found too and treated as a
// LimitedEdit. The caption is what a refusal message calls the field, so it should read like the
// label beside it.
NumericEdit* Numeric(QWidget* parent, double min, double max, const char* name, const char* caption)
{
    auto* edit = new LimitedEdit(caption, parent);
    edit->SetRange(min, max);
    edit->SetDecimals(3);
    edit->setObjectName(name);
    edit->setMinimumWidth(72);  // "-22.500" whole, the dialog still narrow enough to fit beside the stop
    return edit;
}

CXGroupBox* Group(const char* caption, QWidget* parent)
{
    return new CXGroupBox(caption, parent);
}

// Tight margins and spacing inside a group: with them the dialog fits whole beside the main
// window's emergency stop on a 1,024 x 768 screen.
template <class Layout>
Layout* Compact(Layout* layout)
{
    // The concrete layout type is kept and returned, so a new layout can be wrapped in this call
    // and still be used as a grid or a box.
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(3);
    return layout;
}

QToolButton* Arrow(Qt::ArrowType type, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setArrowType(type);
    b->setFixedSize(30, 26);
    return b;
}

}  // namespace

// The logic holds the requests, and the requests hold the beeper, so they have to be built in that
// order. C++ follows the order in which the class declares its members, not the order of this
// list: keep beeper_, requests_ and logic_ declared in this sequence. Destruction then runs the
// other way round, and nothing is left pointing at an object already gone.
ManualMode::ManualMode(StatusStore& store, StatusLog* log, SensorComm& comm, uint8_t factoryMode,
                       guikit::ToneSink& tones, QWidget* parent)
    : QDialog(parent),
      beeper_(std::make_unique<Beeper>(tones)),
      requests_(std::make_unique<Requests>(comm, *beeper_)),
      logic_(std::make_unique<ManualModeLogic>(store, *requests_, log, factoryMode != 0)),
      boxes_(this, log)
{
    setWindowTitle("Factory Manual Mode");
    setModal(true);
    // Shown once the click that saved has sent what it sends: a box opened in its middle would
    // hold back the rest (the laser off of the dialog's close among it) until it is answered.
    requests_->onSaveFailed = [this](const std::string& text) {
        // The dialog is the timer's context, so the box is dropped if the dialog is destroyed
        // first. The text is copied into the lambda because the reference passed in may not last
        // until the event loop runs it.
        QTimer::singleShot(0, this, [this, text] { boxes_.Show(QString::fromStdString(text), LogMessageBox::Type::Warning); });
    };
    BuildControls();
    // Only the intervals and connections are set here; neither timer runs until showEvent() starts
    // it.
    testTimer_.setInterval(kTestTimerMs);
    connect(&testTimer_, &QTimer::timeout, this, &ManualMode::OnTestTimer);
    refreshTimer_.setInterval(kRefreshMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &ManualMode::RefreshFromStatus);
    // Enter and Escape move the focus on; neither closes the dialog.
    installEventFilter(this);
    // findChildren() goes down through all levels, so this has to follow BuildControls(). A widget
    // added later gets no filter, and Enter or Escape pressed in it could reach the dialog's own
    // handling.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
    // A value typed past a field's limit is refused and said in the program's messages too.
    for (LimitedEdit* edit : findChildren<LimitedEdit*>())
        edit->SetReporter([log](const QString& text) {
            if (log)
                log->LogKind(StatusLog::kKindWarning, "%s", text.toStdString().c_str());
        });
}

// Defined here and not in the class because the unique_ptr to Requests needs the complete type to
// delete it, and Requests is complete only in this source.
ManualMode::~ManualMode() = default;

QString ManualMode::StatusLine(int i) const
{
    const size_t k = static_cast<size_t>(i);
    // Puts back together the "caption, tab, value" form that ShowView() splits. The index is not
    // checked: it must be from 0 to one less than the size of statusLines_.
    return statusCaptions_[k]->text() + '\t' + statusLines_[k]->text();
}

void ManualMode::SetScanFolder(const std::filesystem::path& folder)
{
    logic_->SetScanFolder(folder);
}

void ManualMode::BuildControls()
{
    // All groups and graphs must exist before LayOut() places them, and all controls before
    // ConnectControls() takes their addresses for the signals.
    CXGroupBox* position = BuildPositionGroup();
    CXGroupBox* processing = BuildProcessingGroup();
    CXGroupBox* digitizer = BuildDigitizerGroup();
    CXGroupBox* operation = BuildOperationGroup();
    QGroupBox* calibration = BuildCalibrationGroup();
    QGroupBox* status = BuildStatusGroup();
    CXGroupBox* stats = BuildStatsGroup();
    // Just the CXGroupBox frames: showEvent() applies the dialog style to these at the first
    // opening. The calibration and status frames are plain QGroupBoxes and stay out.
    groups_ = {position, processing, digitizer, operation, stats};
    BuildGraphs();
    LayOut({position, digitizer, calibration}, {processing, operation, stats}, status);
    ConnectControls();
}

CXGroupBox* ManualMode::BuildPositionGroup()
{
    auto* position = Group("Scanner Position", this);
    azPos_ = Numeric(position, -22.5, 22.5, "azPosition", "Azimuth Position (optical deg)");
    azInc_ = Numeric(position, -15, 15, "azIncrement", "Azimuth Increment (optical deg)");
    azRead_ = Numeric(position, -15, 15, "azReadback", "Azimuth read-back");
    elPos_ = Numeric(position, -22.5, 22.5, "elPosition", "Elevation Position (optical deg)");
    elInc_ = Numeric(position, -15, 15, "elIncrement", "Elevation Increment (optical deg)");
    elRead_ = Numeric(position, -15, 15, "elReadback", "Elevation read-back");
    // Read-backs: no arrows, as nothing steps them; narrower, so the group fits its column.
    for (NumericEdit* readback : {azRead_, elRead_}) {
        readback->setReadOnly(true);
        readback->setButtonSymbols(QAbstractSpinBox::NoButtons);
        // Replaces the minimum width of 72 that Numeric() gave. The width comes from the font,
        // with 16 pixels added to the widest text, so a larger font does not cut the number.
        readback->setMinimumWidth(readback->fontMetrics().horizontalAdvance("-22.500") + 16);
    }
    left_ = Arrow(Qt::LeftArrow, position);
    right_ = Arrow(Qt::RightArrow, position);
    up_ = Arrow(Qt::UpArrow, position);
    down_ = Arrow(Qt::DownArrow, position);
    auto* pg = Compact(new QGridLayout(position));
    pg->addWidget(new QLabel("Azimuth", position), 0, 0);
    pg->addWidget(left_, 0, 1);
    pg->addWidget(right_, 0, 2);
    pg->addWidget(new QLabel("Position (optical deg)", position), 1, 0);
    // The field spans columns 1 and 2, under the pair of arrows, which leaves column 3 to the
    // read-back. The elevation rows below follow the same grid.
    pg->addWidget(azPos_, 1, 1, 1, 2);
    pg->addWidget(azRead_, 1, 3);
    pg->addWidget(new QLabel("Increment (optical deg)", position), 2, 0);
    pg->addWidget(azInc_, 2, 1, 1, 2);
    pg->addWidget(new QLabel("Elevation", position), 3, 0);
    pg->addWidget(up_, 3, 1);
    pg->addWidget(down_, 3, 2);
    pg->addWidget(new QLabel("Position (optical deg)", position), 4, 0);
    pg->addWidget(elPos_, 4, 1, 1, 2);
    pg->addWidget(elRead_, 4, 3);
    pg->addWidget(new QLabel("Increment (optical deg)", position), 5, 0);
    pg->addWidget(elInc_, 5, 1, 1, 2);
    pg->setRowStretch(6, 1);  // the rows at the top of a frame taller than they need
    return position;
}

CXGroupBox* ManualMode::BuildProcessingGroup()
{
    auto* processing = Group("Processing", this);
    snr_ = Numeric(processing, 0, 10000, "snrMinimum", "SNR Minumum Limit");
    procStart_ = Numeric(processing, 0, 50, "procStart", "Proc Start (m)");
    procStop_ = Numeric(processing, 0, 50, "procStop", "Proc Stop (m)");
    stdDev_ = new QCheckBox("100 Pt StdDev", processing);
    auto* prg = Compact(new QGridLayout(processing));
    prg->addWidget(new QLabel("SNR Minumum Limit", processing), 0, 0);
    prg->addWidget(snr_, 0, 1);
    prg->addWidget(new QLabel("Proc Start (m)", processing), 1, 0);
    prg->addWidget(procStart_, 1, 1);
    prg->addWidget(new QLabel("Proc Stop (m)", processing), 2, 0);
    prg->addWidget(procStop_, 2, 1);
    prg->addWidget(stdDev_, 3, 0, 1, 2);
    prg->setRowStretch(4, 1);
    return processing;
}

CXGroupBox* ManualMode::BuildDigitizerGroup()
{
    auto* digitizer = Group("Digitizer", this);
    // No count the sensor cannot acquire: the least samples follow the record's interpolation
    // factor once it is read (showEvent).
    samples_ = Numeric(digitizer, logic_->MinSamples(), ManualModeLogic::kMaxSamples, "samples", "Samples per Pulse");
    segments_ =
        Numeric(digitizer, ManualModeLogic::kMinSegments, ManualModeLogic::kMaxSegments, "segments", "Number Segments");
    chOffset_ = Numeric(digitizer, 0, 2000, "chOffset", "Ch Offset (V)");
    trLevel_ = Numeric(digitizer, 0, 2000, "trLevel", "Tr Level (mV)");
    chRange_ = new QComboBox(digitizer);
    trRange_ = new QComboBox(digitizer);
    gain_ = new QComboBox(digitizer);
    gain_->setObjectName("gain");
    gainNote_ = new QLabel(digitizer);
    gainNote_->setObjectName("gainNote");
    gainNote_->setStyleSheet("color: rgb(160, 90, 0);");
    // Both lists are filled from the same items in the same order, since the logic is given only
    // the index: chRange and trRange are positions in kRangeItems. Reordering the items changes
    // what an index means.
    for (const char* item : ManualModeLogic::kRangeItems) {
        chRange_->addItem(item);
        trRange_->addItem(item);
    }
    for (const char* item : ManualModeLogic::kGainItems)
        gain_->addItem(item);
    auto* dg = Compact(new QGridLayout(digitizer));
    const std::pair<const char*, QWidget*> rows[] = {
        {"Samples per Pulse", samples_}, {"Number Segments", segments_}, {"Ch Range (V)", chRange_},
        {"Ch Offset (V)", chOffset_},    {"Tr Level (mV)", trLevel_},    {"Tr Range (V)", trRange_},
        {"Gain", gain_}};
    int r = 0;
    // Label and field share row r, which moves on only with the field. After the seven rows r is
    // 7, so the gain note goes into row 7 and the stretch into row 8.
    for (const auto& [label, widget] : rows) {
        dg->addWidget(new QLabel(label, digitizer), r, 0);
        dg->addWidget(widget, r++, 1);
    }
    // Always there (empty when the pick is in force), so that the window keeps its size.
    dg->addWidget(gainNote_, r, 0, 1, 2);
    dg->setRowStretch(r + 1, 1);
    return digitizer;
}

CXGroupBox* ManualMode::BuildOperationGroup()
{
    auto* operation = Group("Operation", this);
    laser_ = new TwoStateButton("Laser", "Laser ON", operation);
    acquire_ = new TwoStateButton("Acquire", "Acquire ON", operation);
    // The order is back and text colour for off, then back and text colour for on. These are
    // starting values: ShowSwitch() sets both pairs again at each ShowView().
    laser_->SetColors(QColor(225, 225, 225), Qt::black, QColor(220, 40, 40), Qt::white);
    acquire_->SetColors(QColor(225, 225, 225), Qt::black, QColor(60, 150, 60), Qt::white);
    // Wide enough for the look of a request the sensor has not yet shown done.
    for (TwoStateButton* b : {laser_, acquire_})
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance("Acquire ON requested") + 24);
    auto* og = Compact(new QVBoxLayout(operation));
    og->addWidget(laser_);
    og->addWidget(acquire_);
    og->addStretch();
    return operation;
}

QGroupBox* ManualMode::BuildCalibrationGroup()
{
    auto* calibration = new QGroupBox("Calibration", this);
    testTrigger_ = new QPushButton("Test Trigger", calibration);
    testAzEl_ = new QPushButton("Test AZEL", calibration);
    vibration_ = new TwoStateButton("Do Vibration", "Do Vibration", calibration);
    tempTest_ = new QPushButton("Temperature Test", calibration);
    auto* cg = Compact(new QVBoxLayout(calibration));
    // The casts give the list a single element type; with a mix of button pointers the compiler
    // could not deduce one.
    for (QWidget* w : {static_cast<QWidget*>(testTrigger_), static_cast<QWidget*>(testAzEl_),
                       static_cast<QWidget*>(vibration_), static_cast<QWidget*>(tempTest_)})
        cg->addWidget(w);
    cg->addStretch();
    return calibration;
}

QGroupBox* ManualMode::BuildStatusGroup()
{
    auto* status = new QGroupBox("Status", this);
    // Each line "caption:\tvalue" in two columns, so the values stand one above the other.
    auto* sg = Compact(new QGridLayout(status));
    sg->setVerticalSpacing(1);
    // Captions to start with; ShowView() replaces caption and value together once the logic has a
    // line for that place. The loop runs over statusLines_, so this array must have at least as
    // many entries as statusLines_ has, and in the same order.
    static const char* const kCaptions[15] = {"Voltage 5V:",  "Voltage 3.3V:", "Dig Temp:",     "Dig COS Temp:",
                                              "PwrBrd Temp:", "OCB Temp:",     "Laser HS Temp:", "HS Temp:",
                                              "Diode Temp:",  "Cry Temp:",     "Humidity:",     "Pitch Deg:",
                                              "Roll Deg:",    "Pan Deg:",      "Tilt Deg:"};
    for (size_t i = 0; i < statusLines_.size(); ++i) {
        statusCaptions_[i] = new QLabel(kCaptions[i], status);
        statusLines_[i] = new QLabel(status);
        // Room for the widest value ("-180.000"), so a new value does not make the window jump.
        statusLines_[i]->setMinimumWidth(statusLines_[i]->fontMetrics().horizontalAdvance("-888.888") + 4);
        sg->addWidget(statusCaptions_[i], static_cast<int>(i), 0);
        sg->addWidget(statusLines_[i], static_cast<int>(i), 1);
    }
    sg->setRowStretch(static_cast<int>(statusLines_.size()), 1);
    return status;
}

CXGroupBox* ManualMode::BuildStatsGroup()
{
    auto* stats = Group("Range Statistics", this);
    rangeLabel_ = new CLabel(stats);
    peakLabel_ = new CLabel(stats);
    heightLabel_ = new CLabel(stats);
    stdDevLabel_ = new CLabel(stats);
    snrLabel_ = new CLabel(stats);
    // Texts that stand in until there is a measurement; ShowView() overwrites them with complete
    // lines.
    rangeLabel_->SetText("Range from Glass");
    peakLabel_->SetText("Peak Sample");
    heightLabel_->SetText("Ave Peak Height");
    stdDevLabel_->SetText("Std Dev");
    snrLabel_->SetText("SNR");
    auto* stg = Compact(new QVBoxLayout(stats));
    // This list sets the order on screen, which differs from the order of creation above. The
    // fixed minimum width keeps the column from moving as the texts change length.
    for (CLabel* l : {rangeLabel_, stdDevLabel_, snrLabel_, peakLabel_, heightLabel_}) {
        l->setMinimumWidth(230);
        stg->addWidget(l);
    }
    stg->addStretch();
    return stats;
}

// The two graphs one above the other below the groups.
void ManualMode::BuildGraphs()
{
    upper_ = new GraphWidget(this);
    lower_ = new GraphWidget(this);
    for (GraphWidget* g : {upper_, lower_}) {
        g->SetCaption("Raw Data - Laser Pulse Return.");
        // "Plot-1" is the name RefreshFromStatus() uses to address the curve in either graph, so
        // the two places must agree.
        g->AddPlot("Plot-1", QColor(255, 255, 0));
        // Low but wide: a waveform is read along its range, and the caption stays whole.
        g->setMinimumSize(360, 150);
    }
    upper_->SetAxisCaptions("Range (m)", "Counts");
    lower_->SetAxisCaptions("Sample", "Correlation");
}

// The groups in two rows, the refusal line below them, and the graphs one above the other with
// the Status frame beside them: so the dialog fits whole beside the main window's emergency stop
// on a 1,024 x 768 screen (about 724 x 728 there) with nothing scrolled, cut or covered. Each
// row's groups share its width and height, so the frames line up.
void ManualMode::LayOut(std::initializer_list<QWidget*> top, std::initializer_list<QWidget*> middle, QWidget* status)
{
    constexpr int kGap = 4;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kGap, kGap, kGap, kGap);
    layout->setSpacing(kGap);
    // The groups were made as children of the dialog. Adding their row to the content's layout
    // makes them children of the content, so they scroll with it.
    for (const std::initializer_list<QWidget*>& groups : {top, middle}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(kGap);
        for (QWidget* group : groups)
            row->addWidget(group);
        layout->addLayout(row);
    }
    // Where the operator looks after a click: the sensor's refusal of what the click sent.
    refusal_ = new QLabel(content);
    refusal_->setObjectName("refusal");
    refusal_->setWordWrap(true);
    refusal_->setStyleSheet("color: rgb(200, 0, 0); font-weight: bold;");
    layout->addWidget(refusal_);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(kGap);
    auto* graphs = new QVBoxLayout;
    graphs->setSpacing(kGap);
    // Equal stretch gives the two graphs the same height. Further down, the stretch of 1 on the
    // graphs and on the bottom row sends spare width and height to the graphs, while the Status
    // frame keeps the width it asks for.
    graphs->addWidget(upper_, 1);
    graphs->addWidget(lower_, 1);
    bottom->addLayout(graphs, 1);
    bottom->addWidget(status);
    layout->addLayout(bottom, 1);
    // In a scroll area: on a screen too small even for this it is made smaller and scrolls
    // instead of covering the stop.
    auto* scroll = new WholeScrollArea(this);
    scroll->setObjectName("manualModeArea");
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    // The style and its fonts must be applied before sizeHint() is asked, or the size would be
    // worked out from unfinished metrics. boundedTo() then takes the smaller of hint and screen
    // room for width and height separately: a hint of 724 x 728 with room for 800 x 600 gives 724
    // x 600, and the content scrolls.
    ensurePolished();
    resize(sizeHint().boundedTo(WholeScrollArea::ScreenRoom(*this)));
}

// Each click and entry: the controls into the logic, its action, and the logic back into them.
void ManualMode::ConnectControls()
{
    // Wraps an action in the full round trip. Without TakeControls() the logic would act on old
    // entries; without ShowControls() a value the logic changed would stay unseen and be
    // overwritten by the old widget value at the next action. fn is copied into the returned
    // lambda because the connections outlive this method.
    auto act = [this](auto fn) {
        return [this, fn] {
            TakeControls();
            fn();
            ShowControls();
        };
    };
    connect(left_, &QToolButton::clicked, this, act([this] { logic_->AzimuthLeft(); }));
    connect(right_, &QToolButton::clicked, this, act([this] { logic_->AzimuthRight(); }));
    connect(up_, &QToolButton::clicked, this, act([this] { logic_->ElevationUp(); }));
    connect(down_, &QToolButton::clicked, this, act([this] { logic_->ElevationDown(); }));
    // The position fields send on each commit, without comparing old and new value, so committing
    // the same angle again can repeat the move. The settings below do compare.
    connect(azPos_, &NumericEdit::valueCommitted, this, act([this] { logic_->SendAzimuth(); }));
    connect(elPos_, &NumericEdit::valueCommitted, this, act([this] { logic_->SendElevation(); }));
    connect(acquire_, &TwoStateButton::valueChanged, this, act([this] { logic_->AcquireClick(); }));
    connect(laser_, &TwoStateButton::valueChanged, this, act([this] { logic_->LaserClick(); }));
    connect(testTrigger_, &QPushButton::clicked, this, act([this] { logic_->TestTrigger(); }));
    connect(testAzEl_, &QPushButton::clicked, this, act([this] { logic_->TestAzEl(); }));
    connect(tempTest_, &QPushButton::clicked, this, act([this] { logic_->ToggleTemperatureTest(); }));
    // A setting changed while the laser or the acquisition is on goes to the sensor at once.
    auto setting = act([this] { logic_->SettingChanged(); });
    for (NumericEdit* e : {snr_, procStart_, procStop_, samples_, segments_, chOffset_, trLevel_})
        connect(e, &NumericEdit::valueCommitted, this, [setting](double value, double previous) {
            // Leaving a field can commit the value it already had; only a real change may go to
            // the logic, or tabbing through the fields would count as changing settings.
            if (value != previous)
                setting();
        });
    // activated comes from the operator only. ShowControls() also moves these lists through
    // setCurrentIndex(), and listening to currentIndexChanged would turn that into a new setting.
    for (QComboBox* list : {chRange_, trRange_})
        connect(list, &QComboBox::activated, this, setting);
    // clicked and not toggled, for the same reason: setChecked() in ShowControls() emits toggled
    // but not clicked.
    connect(stdDev_, &QCheckBox::clicked, this, setting);
    // The list shows the gain in force while the laser or acquisition is on: only the
    // operator's own pick (activated, never a change the window makes) is the pick.
    connect(gain_, &QComboBox::activated, this, [this](int item) {
        // The same round trip as act(), written out because the picked index has to reach the
        // logic. TakeControls() does not read the gain list, so this call is how a pick gets
        // there.
        TakeControls();
        logic_->GainPicked(item);
        ShowControls();
    });
    // A double click only leaves a request with the logic; the axes change in RefreshFromStatus(),
    // when a waveform is plotted and the result asks for the rescale.
    connect(upper_, &GraphWidget::doubleClicked, this, [this] { logic_->RequestRescale(true); });
    connect(lower_, &GraphWidget::doubleClicked, this, [this] { logic_->RequestRescale(false); });
}

void ManualMode::TakeControls()
{
    // A reference, so each assignment writes straight into the logic's state. A new control needs
    // a line here and one in ShowControls(), or the two sides drift apart.
    ManualModeControls& c = logic_->Controls();
    c.azPosition = azPos_->Value();
    c.azIncrement = azInc_->Value();
    c.elPosition = elPos_->Value();
    c.elIncrement = elInc_->Value();
    c.snrMinimum = snr_->Value();
    c.procStart = procStart_->Value();
    c.procStop = procStop_->Value();
    c.stdDev100 = stdDev_->isChecked();
    c.samples = samples_->Value();
    c.segments = segments_->Value();
    // An index of -1 means nothing is selected. The default item stands in for it, so the logic is
    // not handed a negative index from the list.
    c.chRange = chRange_->currentIndex() < 0 ? ManualModeLogic::kDefaultRangeItem : chRange_->currentIndex();
    c.chOffset = chOffset_->Value();
    c.trLevel = trLevel_->Value();
    c.trRange = trRange_->currentIndex() < 0 ? ManualModeLogic::kDefaultRangeItem : trRange_->currentIndex();
    c.laser = laser_->Value();
    c.acquire = acquire_->Value();
}

void ManualMode::RequestsDropped(const std::vector<CmdRequest>& dropped)
{
    // No TakeControls() first: the logic's answer must win here. Its switch states are then copied
    // into the two buttons, as the next TakeControls() would otherwise read the old button values
    // back into the logic. The other fields are left alone, so an entry in progress is not
    // overwritten.
    logic_->RequestsDropped(dropped);
    laser_->SetValue(logic_->Controls().laser);
    acquire_->SetValue(logic_->Controls().acquire);
    ShowView();
}

void ManualMode::SensorSaid(const std::string& text)
{
    // Only the view is redrawn, which includes the refusal line, so text the operator is typing
    // stays as it is.
    logic_->SensorSaid(text);
    ShowView();
}

void ManualMode::ShowControls()
{
    // The counterpart of TakeControls(), to be called after an action. It overwrites the entry
    // fields, which is why the periodic refresh calls only ShowView(). The gain list is set there
    // too, from the view and not from the controls.
    const ManualModeControls& c = logic_->Controls();
    azPos_->SetValue(c.azPosition);
    azInc_->SetValue(c.azIncrement);
    elPos_->SetValue(c.elPosition);
    elInc_->SetValue(c.elIncrement);
    snr_->SetValue(c.snrMinimum);
    procStart_->SetValue(c.procStart);
    procStop_->SetValue(c.procStop);
    stdDev_->setChecked(c.stdDev100);
    samples_->SetValue(c.samples);
    segments_->SetValue(c.segments);
    chRange_->setCurrentIndex(c.chRange);
    chOffset_->SetValue(c.chOffset);
    trLevel_->SetValue(c.trLevel);
    trRange_->setCurrentIndex(c.trRange);
    laser_->SetValue(c.laser);
    acquire_->SetValue(c.acquire);
    tempTest_->setText(logic_->TemperatureTestRun().IsOn() ? "Temperature Test (on)" : "Temperature Test");
    ShowView();
}

namespace {

// A switch shows "on" in its colour only as the sensor shows it; asked for, it says so in a
// neutral colour.
void ShowSwitch(TwoStateButton& button, SwitchLook look, const QString& off, const QString& on, const QColor& onColour)
{
    const QColor offBack(225, 225, 225), pendingBack(255, 255, 190);
    // The look only prepares how "on" will appear: a pending request gives "Laser ON requested" in
    // black on pale yellow, any other look the plain text in white on the given colour. Which of
    // the two texts is up depends on the button's own value, set through SetValue().
    const bool requested = look == SwitchLook::Requested;
    button.SetTexts(off, requested ? on + " requested" : on);
    button.SetColors(offBack, Qt::black, requested ? pendingBack : onColour, requested ? QColor(Qt::black) : Qt::white);
}

}  // namespace

void ManualMode::ShowView()
{
    const ManualModeView& v = logic_->View();
    ShowSwitch(*laser_, v.laser, "Laser", "Laser ON", QColor(220, 40, 40));
    ShowSwitch(*acquire_, v.acquire, "Acquire", "Acquire ON", QColor(60, 150, 60));
    if (gain_->currentIndex() != v.gain)
        gain_->setCurrentIndex(v.gain);
    if (const QString note = QString::fromStdString(v.gainNote); gainNote_->text() != note)
        gainNote_->setText(note);
    azRead_->SetValue(v.azReadback);
    elRead_->SetValue(v.elReadback);
    if (const QString refusal = QString::fromStdString(v.refusal); refusal_->text() != refusal)
        refusal_->setText(refusal);
    for (size_t i = 0; i < statusLines_.size(); ++i) {
        // An empty line means the logic has nothing for this place, so the caption and value
        // already shown stay.
        if (v.statusLines[i].empty())
            continue;
        const QString line = QString::fromStdString(v.statusLines[i]);
        // Split at the first tab: "Pan Deg:\t12.500" gives the caption "Pan Deg:" and the value
        // "12.500". A line without a tab would become all caption, with an empty value.
        statusCaptions_[i]->setText(line.section('\t', 0, 0));
        statusLines_[i]->setText(line.section('\t', 1));
    }
    // The range text stands for the whole set: while it is empty, none of the five statistics is
    // touched.
    if (!v.rangeFromGlass.empty()) {
        rangeLabel_->SetText(QString::fromStdString(v.rangeFromGlass));
        stdDevLabel_->SetText(QString::fromStdString(v.stdDev));
        snrLabel_->SetText(QString::fromStdString(v.snr));
        peakLabel_->SetText(QString::fromStdString(v.peakSample));
        heightLabel_->SetText(QString::fromStdString(v.aveHeight));
        // Saturation colours both the peak sample and the average height. Black is set explicitly
        // otherwise, so the alarm colour goes away with the first pulse that is not saturated.
        const uint32_t colour = v.saturated ? peakLabel_->alarmColor : peakLabel_->blackColor;
        peakLabel_->SetTextColor(colour);
        heightLabel_->SetTextColor(colour);
    }
}

void ManualMode::RefreshFromStatus()
{
    // There is no TakeControls() or ShowControls() on this path, as the timer may fire while the
    // operator is typing.
    const ManualModeLogic::RefreshResult r = logic_->RefreshFromStatus();
    if (r.plotted) {
        const ManualWaveforms& w = logic_->Waveforms();
        if (r.rescaleUpper) {
            // An axis needs a positive length. With equal ends, such as 0 and 0, the upper end
            // becomes the lower plus 1, giving 0 to 1; the counts get the same treatment.
            upper_->SetXRange(w.rangeMin, w.rangeMax > w.rangeMin ? w.rangeMax : w.rangeMin + 1.0f);
            upper_->SetYRange(w.rawMin, w.rawMax > w.rawMin ? w.rawMax : w.rawMin + 1.0f);
        } else if (r.rescaleLower) {
            // Leaves a fifth of headroom above the peak: a maximum of 50 puts the top at 60. If
            // that is not above the minimum, the top is the minimum plus 1. The sample axis
            // likewise runs to at least 1, even for an empty trace.
            const double top = 1.2 * w.processedMax;
            lower_->SetXRange(0.0, std::max<double>(1.0, double(w.processed.size())));
            lower_->SetYRange(w.processedMin, top > w.processedMin ? top : w.processedMin + 1.0);
        }
        upper_->PlotXY("Plot-1", std::span<const float>(w.range), std::span<const float>(w.raw));
        lower_->PlotY("Plot-1", std::span<const float>(w.processed));
    }
    ShowView();
}

void ManualMode::OnTestTimer()
{
    // The timer ticks for as long as the dialog is open, whether or not a test is on, so switching
    // the test on needs no timer handling. A tick without a test must leave the entries alone.
    if (!logic_->TemperatureTestRun().IsOn())
        return;
    TakeControls();
    logic_->StepTemperatureTest();
    ShowControls();
}

void ManualMode::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The window system sends show events too, for instance when a minimized window is restored.
    // Those must not open the logic a second time or repeat the questions.
    if (event->spontaneous())
        return;
    // Has to come first: the sample minimum, the file problem and the waiting test asked for below
    // are read from the logic once it is open.
    logic_->Open();
    samples_->SetRange(logic_->MinSamples(), ManualModeLogic::kMaxSamples);
    if (!logic_->FactoryFileProblem().empty())
        boxes_.Show(QString::fromStdString(logic_->FactoryFileProblem()), LogMessageBox::Type::Warning);
    // Opening the dialog never fires the laser by itself: a temperature test left on asks.
    if (logic_->TemperatureTestWaiting()) {
        // The box's default button is No, so a stray Enter does not resume the test. Both answers
        // go through the logic, and ShowControls() further down shows the outcome on the button.
        if (boxes_.AskYesNo(kResumeTemperatureTestText))
            logic_->ResumeTemperatureTest();
        else
            logic_->ToggleTemperatureTest();
    }
    if (logic_->FirstOpening()) {
        for (CXGroupBox* g : groups_)
            g->ApplyDialogStyle();
        logic_->ClearFirstOpening();
    }
    for (CLabel* l : {rangeLabel_, peakLabel_, heightLabel_, stdDevLabel_}) {
        l->SetFontSize(12);
        // Clears an alarm colour left from the last opening. ShowControls() below runs ShowView(),
        // which sets it again if the view still reports saturation.
        l->SetTextColor(l->blackColor);
        l->show();
    }
    ShowControls();
    // Started last: the boxes above run their own event loop, and a timer already going could step
    // the test or refresh the view while a question is still open.
    testTimer_.start();
    refreshTimer_.start();
}

void ManualMode::EndForEmergencyStop()
{
    // The timers stop and the test goes off before reject(), so no tick can step the test again
    // and the button text drawn there no longer says "(on)". When the dialog is not visible
    // reject() is skipped, and with it the logic's Close().
    testTimer_.stop();
    refreshTimer_.stop();
    logic_->TemperatureTestRun().SetOn(false);
    if (isVisible())
        reject();
}

void ManualMode::reject()
{
    // Only the window's close request gets here (Escape is turned into Tab).
    refreshTimer_.stop();
    // Close() works on the entries as they stand now, so they are taken first. Showing the
    // controls afterwards brings the buttons into line with what Close() left, so old switch
    // values are not carried into the next opening.
    TakeControls();
    logic_->Close();
    ShowControls();
    testTimer_.stop();
    QDialog::reject();
}

bool ManualMode::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The press is swallowed, so a number field never sees Enter here. Moving the focus does
        // the work instead: "30" typed into the azimuth position, which takes at most 22.5, is
        // refused by LimitedEdit::focusOutEvent() as the focus leaves.
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
            focusNextChild();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
