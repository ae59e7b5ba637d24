// The main window's controls, its menu bar and their layout, and what each control's events call.
#include "sensor_gui/window/TarnwickDlg.h"

#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <utility>

#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/CXGroupBox.h"
#include "guikit/NumericEdit.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/window/LimitedEdit.h"
#include "sensor_gui/window/StopKey.h"
#include "sensor_gui/window/TarnwickWidgets.h"

namespace {

// The parent owns the label, as with the other controls made here, so nothing in the window
// deletes them by hand.
CLabel* Caption(QWidget* parent, const QString& text)
{
    auto* label = new CLabel(parent);
    label->SetText(text);
    return label;
}

// Makes a LimitedEdit but hands it out as a NumericEdit, the type the window works with. The
// caption goes to the edit alone; the label seen beside the field is added by the caller's layout.
NumericEdit* Numeric(QWidget* parent, const char* name, double min, double max, int decimals, const char* caption)
{
    auto* edit = new LimitedEdit(caption, parent);
    edit->setObjectName(name);
    edit->SetRange(min, max);
    edit->SetDecimals(decimals);
    edit->setMinimumWidth(90);
    return edit;
}

// The box comes back without a layout. Each builder passes it as the parent of a new layout, which
// installs that layout in the box.
CXGroupBox* Group(QWidget* parent, const char* title)
{
    auto* box = new CXGroupBox(title, parent);
    box->ApplyDialogStyle();
    return box;
}

// The scan button's and the emergency stop's text: large and bold, to be found at a glance.
void MakeBig(QWidget* button)
{
    // Works on a copy of the button's own font, so the family stays and size and weight alone
    // change.
    QFont big = button->font();
    big.setPointSize(14);
    big.setBold(true);
    button->setFont(big);
}

}  // namespace

// Works in three steps: the builders fill the member pointers, the layouts then place what they
// point to, and the signals are connected last. A control added to a builder must be set before
// the later steps use its pointer.
void CTarnwick_TestDlg::BuildControls()
{
    // Made in the order they stand, which is the order the focus takes.
    BuildMenu();
    QGroupBox* scanControl = BuildScanControl();
    QGroupBox* job = BuildJobGroup();
    QGroupBox* ctd = BuildCtdGroup();
    QGroupBox* params = BuildScanParameters();
    QGroupBox* pattern = BuildScanPattern();
    QGroupBox* gain = BuildGainGroup();
    QGroupBox* panTilt = BuildPanTiltGroup();
    QGroupBox* instrument = BuildInstrumentStatus();
    // Returns nothing: its controls have no box of their own and are placed one by one in the
    // right column below.
    BuildLaserAndStop();
    QGridLayout* statusLine = BuildMessages();

    // Layout: form on the left and in the middle, the instrument on the right.
    auto* left = new QVBoxLayout;
    left->addWidget(scanControl);
    left->addWidget(job);
    left->addWidget(ctd);
    // The stretch at the end takes the spare height, so the boxes stay together at the top of the
    // column.
    left->addStretch(1);
    auto* middle = new QVBoxLayout;
    middle->addWidget(params);
    auto* patternRow = new QHBoxLayout;
    patternRow->addWidget(pattern, 1);
    patternRow->addWidget(gain, 1);
    middle->addLayout(patternRow);
    middle->addWidget(panTilt);
    middle->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(instrument);
    right->addWidget(laserCaption_);
    right->addWidget(laser_);
    right->addWidget(interlockCaption_);
    right->addWidget(stopKeyCaption_);
    right->addWidget(eStopButton_);
    right->addStretch(1);
    // The form scrolls where the screen is too small for it; the instrument column with the
    // laser indicator and the emergency stop stays in view beside it.
    auto* form = new QWidget;
    form->setObjectName("form");
    auto* formColumns = new QHBoxLayout(form);
    // The outer layout already has margins; a second set would indent the form against the rows
    // below it.
    formColumns->setContentsMargins(0, 0, 0, 0);
    // The boxes were made as children of the window; taking their columns into the form's layout
    // makes them children of the form, so they scroll with it. The factors share the width 3 to 5:
    // of 800 px, leaving spacing aside, the left column gets about 300 and the middle about 500.
    formColumns->addLayout(left, 3);
    formColumns->addLayout(middle, 5);
    auto* formArea = new WholeScrollArea(this);
    formArea->setObjectName("formArea");
    formArea->setWidget(form);
    auto* columns = new QHBoxLayout;
    // The form area has the only stretch in this row, so it takes the extra width while the
    // instrument column keeps the width it needs.
    columns->addWidget(formArea, 1);
    columns->addLayout(right, 0);
    auto* layout = new QVBoxLayout(this);
    // Set as the layout's menu bar, not added as a row, so it sits along the top edge outside the
    // margins.
    layout->setMenuBar(menu_);
    layout->addLayout(columns);
    // The message list takes the extra height when the window grows; the rows above and below it
    // have no stretch.
    layout->addWidget(messages_, 1);
    layout->addLayout(statusLine);

    // Connected after all the controls are made, so the ranges and values set in the builders
    // cannot set off the handlers connected here.
    ConnectControls();

    messages_->setToolTip("All status and error messages are provided here for both the GUI and Sensor");
    scanButton_->setToolTip("Start / Stop button for sensor control");
    scansComplete_->setToolTip("This status bar depicts current progress of the scan in progress.");
    xferComplete_->setToolTip("This status bar depicts current progress of the scan transfer in progress.");
    // Both captions start greyed; SetPanTiltEntries later switches each one together with its
    // entry field.
    panCaption_->setEnabled(false);
    tiltCaption_->setEnabled(false);
}

void CTarnwick_TestDlg::BuildMenu()
{
    menu_ = new QMenuBar(this);
    QMenu* cfg = menu_->addMenu("CFG");
    connect(cfg->addAction("Load Scan CFG"), &QAction::triggered, this, &CTarnwick_TestDlg::OnLoadScanCfg);
    connect(cfg->addAction("Save Scan CFG"), &QAction::triggered, this, &CTarnwick_TestDlg::OnSaveScanCfg);
    // Shown greyed and connected to nothing, so it cannot be chosen.
    cfg->addAction("Change Sensor CFG")->setEnabled(false);
    QMenu* exitMenu = menu_->addMenu("Exit");
    exitAction_ = exitMenu->addAction("Exit GUI");
    // Leaves through close(), as a confirmed emergency stop does, so both pass through the
    // window's close handling.
    connect(exitAction_, &QAction::triggered, this, [this] { close(); });
}

QGroupBox* CTarnwick_TestDlg::BuildScanControl()
{
    auto* scanControl = Group(this, "Scan Control");
    scanButton_ = new TwoStateButton("Scan", "Running", this);
    scanButton_->setObjectName("scan");
    scanButton_->SetColors(QColor(0, 160, 0), Qt::white, QColor(200, 0, 0), Qt::white);
    scanButton_->setMinimumSize(140, 44);
    MakeBig(scanButton_);
    clickToStop_ = Caption(this, "(click to STOP)");
    clickToStop_->setAlignment(Qt::AlignHCenter);
    // sizePolicy() returns a copy, so the changed policy has to be set back on the label to take
    // effect.
    QSizePolicy keepSpace = clickToStop_->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);  // the controls below do not jump when it shows
    clickToStop_->setSizePolicy(keepSpace);
    scriptButton_ = new TwoStateButton("Script", "Script Running", this);
    scriptButton_->setObjectName("script");
    scansComplete_ = new QProgressBar(this);
    xferComplete_ = new QProgressBar(this);
    // Both bars count in percent, the same 0 to 100 that the link listener clamps the transfer
    // progress to. The value is set as well because a new progress bar starts without one.
    for (QProgressBar* bar : {scansComplete_, xferComplete_})
        bar->setRange(0, 100), bar->setValue(0);
    auto* scanLayout = new QGridLayout(scanControl);
    // The last four numbers are row, column, rows spanned and columns spanned: the button covers
    // both columns, while each bar further down shares its row with a label.
    scanLayout->addWidget(scanButton_, 0, 0, 1, 2);
    scanLayout->addWidget(clickToStop_, 1, 0, 1, 2);
    scanLayout->addWidget(scriptButton_, 2, 0, 1, 2);
    scanLayout->addWidget(new QLabel("Scans Complete", this), 3, 0);
    scanLayout->addWidget(scansComplete_, 3, 1);
    scanLayout->addWidget(new QLabel("Xfer Complete", this), 4, 0);
    scanLayout->addWidget(xferComplete_, 4, 1);
    scanResult_ = new QLabel(this);
    scanResult_->setObjectName("scanResult");
    // A long result wraps onto more lines instead of widening the whole left column.
    scanResult_->setWordWrap(true);
    scanLayout->addWidget(scanResult_, 5, 0, 1, 2);
    return scanControl;
}

QGroupBox* CTarnwick_TestDlg::BuildJobGroup()
{
    auto* job = Group(this, "Job Information");
    jobName_ = new QLineEdit(this);
    subFolder_ = new QLineEdit(this);
    fileTag_ = new QLineEdit(this);
    scanNote_ = new QLineEdit(this);
    jobName_->setObjectName("jobName");
    subFolder_->setObjectName("subFolder");
    fileTag_->setObjectName("fileTag");
    scanNote_->setObjectName("scanNote");
    auto* jobLayout = new QFormLayout(job);
    jobLayout->addRow("Job Name", jobName_);
    jobLayout->addRow("Sub Folder", subFolder_);
    jobLayout->addRow("File Tag", fileTag_);
    jobLayout->addRow("Note", scanNote_);
    // textEdited comes from the operator's typing and not from setText, so filling these fields
    // from the program does not run the handler. The lambda keeps its own copy of the pointer,
    // which tells the shared handler which field was edited.
    for (QLineEdit* edit : {jobName_, subFolder_, fileTag_})
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { OnJobTextEdited(edit); });
    // The note has its own handler and is therefore left out of the loop above.
    connect(scanNote_, &QLineEdit::textEdited, this, &CTarnwick_TestDlg::OnScanNoteEdited);
    return job;
}

QGroupBox* CTarnwick_TestDlg::BuildCtdGroup()
{
    auto* ctd = Group(this, "CTD");
    // The limits come from ScanFormLimits, so the fields and other code that uses those constants
    // agree on the range.
    temperature_ = Numeric(this, "temperature", ScanFormLimits::kTemperatureMin, ScanFormLimits::kTemperatureMax, 2,
                           "Temperature (C)");
    salinity_ =
        Numeric(this, "salinity", ScanFormLimits::kSalinityMin, ScanFormLimits::kSalinityMax, 2, "Salinity (psu)");
    pressure_ =
        Numeric(this, "pressure", ScanFormLimits::kPressureMin, ScanFormLimits::kPressureMax, 1, "Pressure (dbar)");
    auto* ctdLayout = new QFormLayout(ctd);
    ctdLayout->addRow("Temperature (C)", temperature_);
    ctdLayout->addRow("Salinity (psu)", salinity_);
    ctdLayout->addRow("Pressure (dbar)", pressure_);
    return ctd;
}

QGroupBox* CTarnwick_TestDlg::BuildScanParameters()
{
    auto* params = Group(this, "Scan Parameters");
    maxRange_ = Numeric(this, "maxRange", ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax, 3, "Max Range (m)");
    targetRange_ =
        Numeric(this, "targetRange", ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax, 3, "Target Range (m)");
    // Start and stop each accept -21.5 to 21.5 on their own. A commit in any of the four angle
    // fields runs the same rule, OnSwathAngleChanged.
    widthStart_ = Numeric(this, "widthStart", -21.5, 21.5, 2, "Swath Width Start (deg optical)");
    widthStop_ = Numeric(this, "widthStop", -21.5, 21.5, 2, "Swath Width Stop (deg optical)");
    // Point counts are whole numbers, hence no decimals.
    widthPoints_ =
        Numeric(this, "widthPoints", ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax, 0, "Swath Width Num Pts");
    heightStart_ = Numeric(this, "heightStart", -21.5, 21.5, 2, "Swath Height Start (deg optical)");
    heightStop_ = Numeric(this, "heightStop", -21.5, 21.5, 2, "Swath Height Stop (deg optical)");
    heightPoints_ = Numeric(this, "heightPoints", ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax, 0,
                            "Swath Height Num Pts");
    // The resolutions are captions, not entry fields: the operator reads them but cannot type
    // them. They stay blank until text is set.
    widthResolution_ = Caption(this, "");
    heightResolution_ = Caption(this, "");
    auto* paramLayout = new QGridLayout(params);
    paramLayout->addWidget(new QLabel("Max Range (m)", this), 0, 0);
    paramLayout->addWidget(maxRange_, 0, 1);
    paramLayout->addWidget(new QLabel("Target Range (m)", this), 0, 2);
    paramLayout->addWidget(targetRange_, 0, 3);
    paramLayout->addWidget(new QLabel("<b>Swath Width</b>", this), 1, 0, 1, 2);
    paramLayout->addWidget(new QLabel("<b>Swath Height</b>", this), 1, 2, 1, 2);
    // The three arrays run in step with each other and with the loop's bound of 4, so a new row
    // needs an entry in each and a higher bound.
    const char* rows[] = {"Start (deg optical)", "Stop (deg optical)", "Num Pts", "Resolution"};
    QWidget* widthCol[] = {widthStart_, widthStop_, widthPoints_, widthResolution_};
    QWidget* heightCol[] = {heightStart_, heightStop_, heightPoints_, heightResolution_};
    // Rows 0 and 1 are taken by the ranges and the headings, hence 2 + r. For r = 2, grid row 4
    // gets "Num Pts" twice, with widthPoints_ in column 1 and heightPoints_ in column 3. Each side
    // needs its own label, since a widget can stand in one place only.
    for (int r = 0; r < 4; ++r) {
        paramLayout->addWidget(new QLabel(rows[r], this), 2 + r, 0);
        paramLayout->addWidget(widthCol[r], 2 + r, 1);
        paramLayout->addWidget(new QLabel(rows[r], this), 2 + r, 2);
        paramLayout->addWidget(heightCol[r], 2 + r, 3);
    }
    return params;
}

QGroupBox* CTarnwick_TestDlg::BuildScanPattern()
{
    auto* pattern = Group(this, "Scan Pattern");
    raster_ = new QRadioButton("Raster", this);
    lineScanButton_ = new QRadioButton("Line Scan", this);
    fastScan_ = new QRadioButton("Fast Scan", this);
    // Radio buttons under one parent exclude each other by default. The two groups keep the
    // pattern and the save target apart; without them, choosing "Laptop" would clear the chosen
    // pattern.
    auto* patternGroup = new QButtonGroup(this);
    for (QRadioButton* b : {raster_, lineScanButton_, fastScan_})
        patternGroup->addButton(b);
    saveSensor_ = new QRadioButton("Sensor", this);
    saveLaptop_ = new QRadioButton("Laptop", this);
    auto* saveGroup = new QButtonGroup(this);
    saveGroup->addButton(saveSensor_);
    saveGroup->addButton(saveLaptop_);
    auto* patternLayout = new QGridLayout(pattern);
    patternLayout->addWidget(raster_, 0, 0);
    patternLayout->addWidget(lineScanButton_, 1, 0);
    patternLayout->addWidget(fastScan_, 2, 0);
    patternLayout->addWidget(new QLabel("Save Scan to:", this), 0, 1);
    patternLayout->addWidget(saveSensor_, 1, 1);
    patternLayout->addWidget(saveLaptop_, 2, 1);
    return pattern;
}

QGroupBox* CTarnwick_TestDlg::BuildGainGroup()
{
    auto* gain = Group(this, "Gain");
    laserPower_ = new QComboBox(this);
    laserPower_->setObjectName("laserPower");
    // The list gets no entries here; the minimum width keeps the box from being laid out as narrow
    // as an empty list.
    laserPower_->setMinimumWidth(130);
    auto* gainLayout = new QFormLayout(gain);
    gainLayout->addRow("Laser Power", laserPower_);
    return gain;
}

QGroupBox* CTarnwick_TestDlg::BuildPanTiltGroup()
{
    auto* panTilt = Group(this, "Pan Tilt");
    panTiltControlButton_ = new QPushButton("Pan Tilt Control", this);
    // Pan takes -175 to 175 and tilt -31 to 31 degrees, both to two decimals.
    pan_ = Numeric(this, "pan", -175.0, 175.0, 2, "Pan (deg)");
    tilt_ = Numeric(this, "tilt", -31.0, 31.0, 2, "Tilt (deg)");
    // These captions are kept as members, unlike the plain labels of other fields, because they
    // are greyed and enabled together with the entries.
    panCaption_ = Caption(this, "Pan (deg)");
    tiltCaption_ = Caption(this, "Tilt (deg)");
    panReadout_ = Caption(this, "");
    tiltReadout_ = Caption(this, "");
    // The readout starts empty; the reserved width keeps the column from shifting when a value
    // appears.
    panReadout_->setMinimumWidth(70);
    panTiltState_ = Caption(this, "");
    panTiltState_->setMinimumWidth(120);
    // The button offers the next action: "MOVE" while it is off, and "STOP" once a move has been
    // sent and the handler has switched it on.
    moveButton_ = new TwoStateButton("MOVE", "STOP", this);
    moveButton_->setObjectName("move");
    auto* panTiltLayout = new QGridLayout(panTilt);
    panTiltLayout->addWidget(panTiltControlButton_, 0, 0, 1, 3);
    panTiltLayout->addWidget(panCaption_, 1, 0);
    panTiltLayout->addWidget(pan_, 1, 1);
    panTiltLayout->addWidget(panReadout_, 1, 2);
    panTiltLayout->addWidget(tiltCaption_, 2, 0);
    panTiltLayout->addWidget(tilt_, 2, 1);
    panTiltLayout->addWidget(tiltReadout_, 2, 2);
    panTiltLayout->addWidget(moveButton_, 3, 0, 1, 2);
    panTiltLayout->addWidget(panTiltState_, 3, 2);
    return panTilt;
}

QGroupBox* CTarnwick_TestDlg::BuildInstrumentStatus()
{
    auto* instrument = Group(this, "Instrument Status");
    panTiltLed_ = new StatusLed(this);
    qxCommLed_ = new StatusLed(this);
    pitchRollLed_ = new StatusLed(this);
    factoryButton_ = new QPushButton("Factory", this);
    auto* instrumentLayout = new QGridLayout(instrument);
    const char* ledNames[] = {"Pan Tilt", "QX Comm", "Pitch Roll"};
    // Same order as the names above: index i is the grid column, with the light in row 0 and its
    // name below it in row 1.
    StatusLed* leds[] = {panTiltLed_, qxCommLed_, pitchRollLed_};
    for (int i = 0; i < 3; ++i) {
        instrumentLayout->addWidget(leds[i], 0, i, Qt::AlignHCenter);
        instrumentLayout->addWidget(new QLabel(ledNames[i], this), 1, i, Qt::AlignHCenter);
    }
    instrumentLayout->addWidget(factoryButton_, 2, 0, 1, 3);
    return instrument;
}

void CTarnwick_TestDlg::BuildLaserAndStop()
{
    laserCaption_ = Caption(this, "Laser Emmision Indicator");
    laser_ = new LaserIndicator(this);
    interlockCaption_ = Caption(this, "Remote Interlock Connector");
    // The press itself switches the text to "STOPPED"; RunEmergencyStop switches it back when
    // there was nothing to stop, so the button is ready again.
    eStopButton_ = new TwoStateButton("EMERGENCY STOP", "STOPPED", this);
    eStopButton_->setObjectName("emergencyStop");
    eStopButton_->SetColors(QColor(200, 0, 0), Qt::white, QColor(90, 0, 0), Qt::white);
    eStopButton_->setMinimumHeight(40);
    MakeBig(eStopButton_);
    // The stop's key, written where the operator looks for the stop: directly above it, inside
    // the place no popup covers, and in its tool tip.
    stopKeyCaption_ = Caption(this, StopKey::Caption());
    stopKeyCaption_->setObjectName("stopKey");
    stopKeyCaption_->setAlignment(Qt::AlignHCenter);
    eStopButton_->setToolTip(StopKey::ToolTip());
}

// Returns the status grid alone. The message list stays in its member, because BuildControls adds
// it as a separate row with the stretch.
QGridLayout* CTarnwick_TestDlg::BuildMessages()
{
    messages_ = new CColorListBox(this);
    // Room for about eight messages, however small the window is made.
    messages_->setMinimumHeight(8 * CColorListBox::kItemHeight);
    // Nothing is known of the sensor yet: the status view's blank readouts.
    const StatusView blank;
    // This order fixes the index of each readout in statusLabels_, from 0 for the laser
    // temperature to 7 for roll, and labelWidths follows it. Code that sets a label by index has
    // to keep to the same order.
    const LabelView* blankLabels[] = {&blank.laserTemp, &blank.procTemp, &blank.powerBoard, &blank.optics,
                                      &blank.voltage,   &blank.faults,   &blank.pitch,      &blank.roll};
    // Widths for the longest texts: "PB: 56 C,   56 C,   55 %", "FAULTS: Laser Temp Elec Temp PB OCB Voltage".
    const int labelWidths[] = {80, 90, 190, 150, 120, 300, 100, 100};
    // Two rows of four: in one row the eight need more than a 1,024 px screen is wide.
    auto* statusLine = new QGridLayout;
    for (int i = 0; i < 8; ++i) {
        statusLabels_[i] = Caption(this, blankLabels[i]->text.c_str());
        statusLabels_[i]->setMinimumWidth(labelWidths[i]);
        // Index 5, the faults, lands in row 5 / 4 = 1 and column 5 % 4 = 1, with a minimum width
        // of 300.
        statusLine->addWidget(statusLabels_[i], i / 4, i % 4);
    }
    // Equal factors share any width beyond the minimums evenly among the four columns.
    for (int column = 0; column < 4; ++column)
        statusLine->setColumnStretch(column, 1);
    return statusLine;
}

void CTarnwick_TestDlg::ConnectControls()
{
    // The lambda drops the new value the signal carries: the handler reads the button itself and
    // first puts back what the click flipped. The script and move buttons work the same way.
    connect(scanButton_, &TwoStateButton::valueChanged, this, [this] { OnScanClicked(); });
    connect(scriptButton_, &TwoStateButton::valueChanged, this, [this] { OnScript(); });
    connect(moveButton_, &TwoStateButton::valueChanged, this, [this] { OnMoveClicked(); });
    // Connected without a lambda because this handler needs the new state: it acts when the button
    // goes on and returns at once when it goes off.
    connect(eStopButton_, &TwoStateButton::valueChanged, this, &CTarnwick_TestDlg::OnEmergencyStop);
    connect(panTiltControlButton_, &QPushButton::clicked, this, &CTarnwick_TestDlg::OnPanTiltControl);
    connect(factoryButton_, &QPushButton::clicked, this, &CTarnwick_TestDlg::OnFactory);
    connect(pan_, &NumericEdit::valueCommitted, this, [this] { commands_.OnPanEntryChanged(); });
    // Wraps a form rule into a handler for a committed entry. The controls are read first, so the
    // rule sees all current entries and not just the changed one; the form is written back
    // afterwards, so whatever the rule adjusted shows. The rule is captured by copy, because this
    // function has returned by the time the signal comes.
    auto formRule = [this](auto rule) {
        return [this, rule](double value, double previous) {
            (void)value;
            ReadControls();
            rule(previous);
            WriteControls();
        };
    };
    // These rules work from the form alone and ignore the previous value they are handed.
    connect(maxRange_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnMaxRangeChanged(); }));
    connect(targetRange_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnTargetRangeChanged(); }));
    for (NumericEdit* angle : {widthStart_, widthStop_, heightStart_, heightStop_})
        connect(angle, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnSwathAngleChanged(); }));
    connect(widthPoints_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnWidthPointsChanged(); }));
    // The one rule that uses the previous value: after a change from 200 to 500 it is called with
    // 200, while the form already holds what ReadControls took from the fields.
    connect(heightPoints_, &NumericEdit::valueCommitted, this,
            formRule([this](double previous) { form_.OnHeightPointsChanged(previous); }));
    // The number beside each button is what SetScanPattern receives. It stands here explicitly
    // because the values are not consecutive, so a button's position could not serve as its mode.
    const std::pair<QRadioButton*, uint8_t> patterns[] = {{raster_, 0}, {lineScanButton_, 2}, {fastScan_, 3}};
    // mode = mode makes a real copy for the lambda, since a name from a structured binding cannot
    // be captured directly before C++20.
    for (auto [button, mode] : patterns)
        connect(button, &QRadioButton::clicked, this, [this, mode = mode] {
            // Same order as in formRule: read, apply, write back. The clicked signal comes from
            // the operator and not from setChecked, so a pattern set by the program does not start
            // this again.
            ReadControls();
            form_.SetScanPattern(mode);
            WriteControls();
        });
}
