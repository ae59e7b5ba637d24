#include "sensor_gui/window/TarnwickDlg.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <utility>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "guikit/AppMessage.h"
#include "protocol/CommandIds.h"
#include "guikit/CColorListBox.h"
#include "guikit/CLabel.h"
#include "guikit/CXGroupBox.h"
#include "guikit/ColorRef.h"
#include "guikit/NumericEdit.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "guikit/TwoStateButton.h"
#include "platform/Clock.h"
#include "sensor_gui/GuiProcessing.h"
#include "sensor_gui/ScanLog.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/TopsideParams.h"
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "sensor_gui/window/PasswordDlg.h"
#include "sensor_gui/window/PopupClearance.h"
#include "sensor_gui/window/StopClickGuard.h"
#include "sensor_gui/window/StopKey.h"
#include "sensor_gui/window/StopKeeper.h"
#include "sensor_gui/window/TarnwickWidgets.h"

using guikit::kWmApp;
using namespace pantiltbits;

namespace {

QColor Ref(uint32_t colorRef) { return guikit::ColorFromRef(colorRef); }

// A program path ("C:\KVD\CFG") takes a backslash; a host folder a slash.
std::filesystem::path InFolder(const std::string& folder, const char* name)
{
    if (folder.find('\\') != std::string::npos || (folder.size() > 1 && folder[1] == ':'))
        return std::filesystem::path(folder + "\\" + name);
    return std::filesystem::path(folder) / name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Adapters of the plain logic to the window and the link.

class CTarnwick_TestDlg::Dialogs final : public FormDialogs {
public:
    explicit Dialogs(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    void Warn(const std::string& text) override { dlg_.Box(QString::fromStdString(text), LogMessageBox::Type::Warning); }
    bool Ask(const std::string& question) override { return dlg_.Ask(QString::fromStdString(question)); }

private:
    CTarnwick_TestDlg& dlg_;
};

class CTarnwick_TestDlg::Requests final : public ScanRequests {
public:
    explicit Requests(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    bool WriteDefaultCfg(const FullCFG& record) override
    {
        if (!dlg_.scanParams_)
            return false;
        FullCFG copy = record;
        // A first run on a fresh machine has no configuration folder yet.
        std::error_code ec;
        std::filesystem::create_directories(dlg_.DefaultCfgPath().parent_path(), ec);
        return dlg_.scanParams_->WriteFile(InFolder(dlg_.cfgPath_, "default.cfg"), copy);
    }
    void RequestFullCFG(const FullCFG& record) override
    {
        if (dlg_.comm_)
            dlg_.comm_->RequestFullCFG(record);
    }
    void RequestAutoScan(bool start) override
    {
        if (dlg_.comm_)
            dlg_.comm_->RequestAutoScan(start ? 1 : 0);
    }
    void SetTransferCancel(bool cancel) override
    {
        if (!dlg_.comm_)
            return;
        if (cancel)
            dlg_.comm_->SetTransferCancel();
        else
            dlg_.comm_->ClearTransferCancel();
    }
    void AlarmBeep() override { dlg_.beeper_->RequestAlarm(); }
    void BeginAction() override { SensorComm::BeginAction(); }
    void EndAction() override { SensorComm::EndAction(); }

private:
    CTarnwick_TestDlg& dlg_;
};

class CTarnwick_TestDlg::Link final : public CommandLink {
public:
    explicit Link(CTarnwick_TestDlg& dlg) : dlg_(dlg) {}
    bool Available() override { return dlg_.comm_ != nullptr; }
    void SetTransferCancel() override { dlg_.comm_->SetTransferCancel(); }
    void LatchEmergencyStop() override { dlg_.comm_->LatchEmergencyStop(); }
    uint64_t RequestsPut() override { return dlg_.comm_->RequestsPut(); }
    bool RequestLaserOff() override { return dlg_.comm_->RequestLaser(0); }
    bool RequestPanTiltEStop() override { return dlg_.comm_->RequestPanTiltEStop(); }
    bool RequestScanStop() override { return dlg_.comm_->RequestAutoScan(0); }
    bool RequestPanTiltMove(float pan, float tilt, uint8_t moveFlag) override
    {
        return dlg_.comm_ && dlg_.comm_->RequestPanTiltMove(0, pan, tilt, moveFlag);
    }
    bool RequestPanTiltStop() override { return dlg_.comm_ && dlg_.comm_->RequestPanTiltStop(); }
    Confirm WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs) override
    {
        switch (dlg_.comm_->WaitSentThrough(first, last, timeoutMs)) {
        case SensorComm::SendConfirm::Sent: return Confirm::Sent;
        case SensorComm::SendConfirm::NotSent: return Confirm::NotSent;
        case SensorComm::SendConfirm::TimedOut: break;
        }
        return Confirm::TimedOut;
    }
    void LogWarning(const std::string& text) override
    {
        if (dlg_.log_)
            dlg_.log_->LogKind(StatusLog::kKindWarning, "%s", text.c_str());
        else  // the certification: kept for the day's log
            dlg_.beforeLog_.LogMessageLevel(kLevelWarning, "%s", text.c_str());
    }

private:
    CTarnwick_TestDlg& dlg_;
};

// Runs on the link threads: only posts. A status that arrives while the last one still waits
// to be shown is not posted again (the handler reads the newest block anyway), so a busy GUI
// thread never collects a backlog of status messages.
class CTarnwick_TestDlg::Listener final : public SensorCommListener {
public:
    explicit Listener(QObject* target) : target_(target) {}
    void OnLinkState(bool up) override { guikit::PostAppMessage(target_, kWmApp + kLinkState, 0, up ? 1 : 0); }
    void OnStatus() override
    {
        if (!statusPending_.exchange(true))
            guikit::PostAppMessage(target_, kWmApp + kStatus);
    }
    void OnStatusCleared() override { guikit::PostAppMessage(target_, kWmApp + kLinkRestarted); }
    void OnTransferProgress(int percent) override
    {
        guikit::PostAppMessage(target_, kWmApp + kXferProgress, static_cast<uintptr_t>(std::clamp(percent, 0, 100)), 1);
    }
    void OnEmergency() override { guikit::PostAppMessage(target_, kWmApp + kEmergency); }
    void OnAlert(const std::string& text) override
    {
        {
            std::lock_guard<std::mutex> hold(alertsLock_);
            alerts_.push_back(text);
        }
        guikit::PostAppMessage(target_, kWmApp + kAlert);
    }

    void OnTransferResult(bool archived, const std::string& text) override
    {
        {
            std::lock_guard hold(resultLock_);
            result_ = {archived, text};
        }
        guikit::PostAppMessage(target_, kWmApp + kTransferResult);
    }

    void OnRequestsDropped(const std::vector<CmdRequest>& dropped) override
    {
        {
            std::lock_guard hold(droppedLock_);
            dropped_.insert(dropped_.end(), dropped.begin(), dropped.end());
        }
        guikit::PostAppMessage(target_, kWmApp + kRequestsDropped);
    }
    std::vector<CmdRequest> TakeDropped()
    {
        std::lock_guard hold(droppedLock_);
        return std::exchange(dropped_, {});
    }

    void StatusTaken() { statusPending_ = false; }
    std::vector<std::string> TakeAlerts()
    {
        std::lock_guard<std::mutex> hold(alertsLock_);
        return std::exchange(alerts_, {});
    }
    std::pair<bool, std::string> LastResult()
    {
        std::lock_guard hold(resultLock_);
        return result_;
    }

private:
    QObject* target_;
    std::mutex resultLock_;
    std::pair<bool, std::string> result_;
    std::atomic<bool> statusPending_{false};
    std::mutex alertsLock_;
    std::vector<std::string> alerts_;
    std::mutex droppedLock_;
    std::vector<CmdRequest> dropped_;
};

struct CTarnwick_TestDlg::GuiCallGate {
    std::mutex mutex;
    std::condition_variable done;
    bool closed = false;
    int waiting = 0;  // calls whose thread waits for the GUI thread
};

int CTarnwick_TestDlg::WaitingGuiCalls() const
{
    std::lock_guard<std::mutex> hold(gate_->mutex);
    return gate_->waiting;
}

// ---------------------------------------------------------------------------------------------
// Construction and opening

CTarnwick_TestDlg::CTarnwick_TestDlg(Options options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      tones_(options_.tones ? options_.tones : std::make_shared<guikit::SilentToneSink>()),
      beeper_(std::make_unique<Beeper>(*tones_)),
      gate_(std::make_shared<GuiCallGate>()),
      dialogs_(std::make_unique<Dialogs>(*this)),
      requests_(std::make_unique<Requests>(*this)),
      link_(std::make_unique<Link>(*this)),
      form_(*dialogs_, *requests_),
      commands_(form_, *dialogs_, *link_)
{
    setObjectName("TarnwickMainDialog");
    setWindowTitle(Title(false));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    BuildControls();
    // As large as the form wants, as far as the screen has room for it with a frame around;
    // the form's area grows the window later when its content wants more.
    ensurePolished();
    resize(sizeHint().boundedTo(WholeScrollArea::ScreenRoom(*this)).expandedTo(minimumSizeHint()));
    // Whatever other window of the program is open, the emergency stop is in sight and takes a
    // click.
    keeper_ = new StopKeeper(*this, *eStopButton_);
    // An open menu, drop-down list or tool tip does not take the first click off the stop.
    clickGuard_ = new StopClickGuard(*eStopButton_);
    // No popup opens over the stop or the laser indicator, and F12 presses the stop from
    // anywhere, an open menu included (both are the stop's children).
    new PopupClearance(*eStopButton_, *laser_);
    new StopKey(*eStopButton_);
    timer1_.setInterval(kTimer1Ms);
    connect(&timer1_, &QTimer::timeout, this, [this] { Timer1(); });
    linkTimer_.setInterval(kLinkCheckMs);
    connect(&linkTimer_, &QTimer::timeout, this, [this] { LinkCheck(); });
    // Enter and Escape move the focus on like Tab: neither ever closes the window.
    qApp->installEventFilter(this);
}

CTarnwick_TestDlg::~CTarnwick_TestDlg()
{
    qApp->removeEventFilter(this);
    {
        // The script thread's pending calls give up before its thread is stopped.
        std::lock_guard<std::mutex> hold(gate_->mutex);
        gate_->closed = true;
    }
    gate_->done.notify_all();
    timer1_.stop();
    linkTimer_.stop();
    if (drain_)
        drain_->Stop();
    secondary_.reset();
    if (comm_)
        comm_->Stop();  // no link thread posts to the window any more
}

QString CTarnwick_TestDlg::Title(bool factoryMode)
{
    QString title = "Korvalunith" + QString(54, ' ') + "Brennic GUI" + QString(39, ' ') +
                    QString::asprintf("version %d.%02d", kVersionMajor, kVersionMinor);
    if (factoryMode)
        title += "   [FACTORY MODE]";
    return title;
}

void CTarnwick_TestDlg::BuildControls()
{
    auto caption = [this](const QString& text) {
        auto* label = new CLabel(this);
        label->SetText(text);
        return label;
    };
    auto numeric = [this](const char* name, double min, double max, int decimals) {
        auto* edit = new NumericEdit(this);
        edit->setObjectName(name);
        edit->SetRange(min, max);
        edit->SetDecimals(decimals);
        edit->setMinimumWidth(90);
        return edit;
    };
    auto group = [this](const char* title) {
        auto* box = new CXGroupBox(title, this);
        box->ApplyDialogStyle();
        return box;
    };

    menu_ = new QMenuBar(this);
    QMenu* cfg = menu_->addMenu("CFG");
    connect(cfg->addAction("Load Scan CFG"), &QAction::triggered, this, &CTarnwick_TestDlg::OnLoadScanCfg);
    connect(cfg->addAction("Save Scan CFG"), &QAction::triggered, this, &CTarnwick_TestDlg::OnSaveScanCfg);
    cfg->addAction("Change Sensor CFG")->setEnabled(false);
    QMenu* exitMenu = menu_->addMenu("Exit");
    exitAction_ = exitMenu->addAction("Exit GUI");
    connect(exitAction_, &QAction::triggered, this, [this] { close(); });

    // Scan Control
    auto* scanControl = group("Scan Control");
    scanButton_ = new TwoStateButton("Scan", "Running", this);
    scanButton_->setObjectName("scan");
    scanButton_->SetColors(QColor(0, 160, 0), Qt::white, QColor(200, 0, 0), Qt::white);
    scanButton_->setMinimumSize(140, 44);
    QFont big = scanButton_->font();
    big.setPointSize(14);
    big.setBold(true);
    scanButton_->setFont(big);
    clickToStop_ = caption("(click to STOP)");
    clickToStop_->setAlignment(Qt::AlignHCenter);
    QSizePolicy keepSpace = clickToStop_->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);  // the controls below do not jump when it shows
    clickToStop_->setSizePolicy(keepSpace);
    scriptButton_ = new TwoStateButton("Script", "Script Running", this);
    scriptButton_->setObjectName("script");
    scansComplete_ = new QProgressBar(this);
    xferComplete_ = new QProgressBar(this);
    for (QProgressBar* bar : {scansComplete_, xferComplete_})
        bar->setRange(0, 100), bar->setValue(0);
    auto* scanLayout = new QGridLayout(scanControl);
    scanLayout->addWidget(scanButton_, 0, 0, 1, 2);
    scanLayout->addWidget(clickToStop_, 1, 0, 1, 2);
    scanLayout->addWidget(scriptButton_, 2, 0, 1, 2);
    scanLayout->addWidget(new QLabel("Scans Complete", this), 3, 0);
    scanLayout->addWidget(scansComplete_, 3, 1);
    scanLayout->addWidget(new QLabel("Xfer Complete", this), 4, 0);
    scanLayout->addWidget(xferComplete_, 4, 1);
    scanResult_ = new QLabel(this);
    scanResult_->setObjectName("scanResult");
    scanResult_->setWordWrap(true);
    scanLayout->addWidget(scanResult_, 5, 0, 1, 2);

    // Job Information
    auto* job = group("Job Information");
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
    for (QLineEdit* edit : {jobName_, subFolder_, fileTag_})
        connect(edit, &QLineEdit::textEdited, this, [this, edit] { OnJobTextEdited(edit); });
    connect(scanNote_, &QLineEdit::textEdited, this, &CTarnwick_TestDlg::OnScanNoteEdited);

    // CTD
    auto* ctd = group("CTD");
    temperature_ = numeric("temperature", ScanFormLimits::kTemperatureMin, ScanFormLimits::kTemperatureMax, 2);
    salinity_ = numeric("salinity", ScanFormLimits::kSalinityMin, ScanFormLimits::kSalinityMax, 2);
    pressure_ = numeric("pressure", ScanFormLimits::kPressureMin, ScanFormLimits::kPressureMax, 1);
    auto* ctdLayout = new QFormLayout(ctd);
    ctdLayout->addRow("Temperature (C)", temperature_);
    ctdLayout->addRow("Salinity (psu)", salinity_);
    ctdLayout->addRow("Pressure (dbar)", pressure_);

    // Scan Parameters
    auto* params = group("Scan Parameters");
    maxRange_ = numeric("maxRange", ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax, 3);
    targetRange_ = numeric("targetRange", ScanFormLimits::kRangeMin, ScanFormLimits::kRangeMax, 3);
    widthStart_ = numeric("widthStart", -21.5, 21.5, 2);
    widthStop_ = numeric("widthStop", -21.5, 21.5, 2);
    widthPoints_ = numeric("widthPoints", ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax, 0);
    heightStart_ = numeric("heightStart", -21.5, 21.5, 2);
    heightStop_ = numeric("heightStop", -21.5, 21.5, 2);
    heightPoints_ = numeric("heightPoints", ScanFormLimits::kPointsMin, ScanFormLimits::kPointsMax, 0);
    widthResolution_ = caption("");
    heightResolution_ = caption("");
    auto* paramLayout = new QGridLayout(params);
    paramLayout->addWidget(new QLabel("Max Range (m)", this), 0, 0);
    paramLayout->addWidget(maxRange_, 0, 1);
    paramLayout->addWidget(new QLabel("Target Range (m)", this), 0, 2);
    paramLayout->addWidget(targetRange_, 0, 3);
    paramLayout->addWidget(new QLabel("<b>Swath Width</b>", this), 1, 0, 1, 2);
    paramLayout->addWidget(new QLabel("<b>Swath Height</b>", this), 1, 2, 1, 2);
    const char* rows[] = {"Start (deg optical)", "Stop (deg optical)", "Num Pts", "Resolution"};
    QWidget* widthCol[] = {widthStart_, widthStop_, widthPoints_, widthResolution_};
    QWidget* heightCol[] = {heightStart_, heightStop_, heightPoints_, heightResolution_};
    for (int r = 0; r < 4; ++r) {
        paramLayout->addWidget(new QLabel(rows[r], this), 2 + r, 0);
        paramLayout->addWidget(widthCol[r], 2 + r, 1);
        paramLayout->addWidget(new QLabel(rows[r], this), 2 + r, 2);
        paramLayout->addWidget(heightCol[r], 2 + r, 3);
    }

    // Scan Pattern
    auto* pattern = group("Scan Pattern");
    raster_ = new QRadioButton("Raster", this);
    lineScanButton_ = new QRadioButton("Line Scan", this);
    fastScan_ = new QRadioButton("Fast Scan", this);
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

    // Gain
    auto* gain = group("Gain");
    laserPower_ = new QComboBox(this);
    laserPower_->setObjectName("laserPower");
    laserPower_->setMinimumWidth(130);
    auto* gainLayout = new QFormLayout(gain);
    gainLayout->addRow("Laser Power", laserPower_);

    // Pan Tilt
    auto* panTilt = group("Pan Tilt");
    panTiltControlButton_ = new QPushButton("Pan Tilt Control", this);
    pan_ = numeric("pan", -175.0, 175.0, 2);
    tilt_ = numeric("tilt", -31.0, 31.0, 2);
    panCaption_ = caption("Pan (deg)");
    tiltCaption_ = caption("Tilt (deg)");
    panReadout_ = caption("");
    tiltReadout_ = caption("");
    panReadout_->setMinimumWidth(70);
    panTiltState_ = caption("");
    panTiltState_->setMinimumWidth(120);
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

    // Instrument Status
    auto* instrument = group("Instrument Status");
    panTiltLed_ = new StatusLed(this);
    qxCommLed_ = new StatusLed(this);
    pitchRollLed_ = new StatusLed(this);
    factoryButton_ = new QPushButton("Factory", this);
    auto* instrumentLayout = new QGridLayout(instrument);
    const char* ledNames[] = {"Pan Tilt", "QX Comm", "Pitch Roll"};
    StatusLed* leds[] = {panTiltLed_, qxCommLed_, pitchRollLed_};
    for (int i = 0; i < 3; ++i) {
        instrumentLayout->addWidget(leds[i], 0, i, Qt::AlignHCenter);
        instrumentLayout->addWidget(new QLabel(ledNames[i], this), 1, i, Qt::AlignHCenter);
    }
    instrumentLayout->addWidget(factoryButton_, 2, 0, 1, 3);

    // Laser emission and the emergency stop.
    laserCaption_ = caption("Laser Emmision Indicator");
    laser_ = new LaserIndicator(this);
    interlockCaption_ = caption("Remote Interlock Connector");
    eStopButton_ = new TwoStateButton("EMERGENCY STOP", "STOPPED", this);
    eStopButton_->setObjectName("emergencyStop");
    eStopButton_->SetColors(QColor(200, 0, 0), Qt::white, QColor(90, 0, 0), Qt::white);
    eStopButton_->setMinimumHeight(40);
    eStopButton_->setFont(big);

    // Message window and status line.
    messages_ = new CColorListBox(this);
    messages_->setMinimumHeight(8 * CColorListBox::kItemHeight);
    // Nothing is known of the sensor yet: the status view's blank readouts.
    const StatusView blank;
    const LabelView* blankLabels[] = {&blank.laserTemp, &blank.procTemp, &blank.powerBoard, &blank.optics,
                                      &blank.voltage,   &blank.faults,   &blank.pitch,      &blank.roll};
    // Widths for the longest texts: "PB: 56 C,   56 C,   55 %", "FAULTS: Laser Temp Elec Temp PB OCB Voltage".
    const int labelWidths[] = {80, 90, 190, 150, 120, 300, 100, 100};
    // Two rows of four: in one row the eight need more than a 1,024 px screen is wide.
    auto* statusLine = new QGridLayout;
    for (int i = 0; i < 8; ++i) {
        statusLabels_[i] = caption(blankLabels[i]->text.c_str());
        statusLabels_[i]->setMinimumWidth(labelWidths[i]);
        statusLine->addWidget(statusLabels_[i], i / 4, i % 4);
    }
    for (int column = 0; column < 4; ++column)
        statusLine->setColumnStretch(column, 1);

    // Layout: form on the left and in the middle, the instrument on the right.
    auto* left = new QVBoxLayout;
    left->addWidget(scanControl);
    left->addWidget(job);
    left->addWidget(ctd);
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
    right->addWidget(eStopButton_);
    right->addStretch(1);
    // The form scrolls where the screen is too small for it; the instrument column with the
    // laser indicator and the emergency stop stays in view beside it.
    auto* form = new QWidget;
    form->setObjectName("form");
    auto* formColumns = new QHBoxLayout(form);
    formColumns->setContentsMargins(0, 0, 0, 0);
    formColumns->addLayout(left, 3);
    formColumns->addLayout(middle, 5);
    auto* formArea = new WholeScrollArea(this);
    formArea->setObjectName("formArea");
    formArea->setWidget(form);
    auto* columns = new QHBoxLayout;
    columns->addWidget(formArea, 1);
    columns->addLayout(right, 0);
    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(menu_);
    layout->addLayout(columns);
    layout->addWidget(messages_, 1);
    layout->addLayout(statusLine);

    // Events.
    connect(scanButton_, &TwoStateButton::valueChanged, this, [this] { OnScanClicked(); });
    connect(scriptButton_, &TwoStateButton::valueChanged, this, [this] { OnScript(); });
    connect(moveButton_, &TwoStateButton::valueChanged, this, [this] { OnMoveClicked(); });
    connect(eStopButton_, &TwoStateButton::valueChanged, this, &CTarnwick_TestDlg::OnEmergencyStop);
    connect(panTiltControlButton_, &QPushButton::clicked, this, &CTarnwick_TestDlg::OnPanTiltControl);
    connect(factoryButton_, &QPushButton::clicked, this, &CTarnwick_TestDlg::OnFactory);
    connect(pan_, &NumericEdit::valueCommitted, this, [this] { commands_.OnPanEntryChanged(); });
    auto formRule = [this](auto rule) {
        return [this, rule](double value, double previous) {
            (void)value;
            ReadControls();
            rule(previous);
            WriteControls();
        };
    };
    connect(maxRange_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnMaxRangeChanged(); }));
    connect(targetRange_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnTargetRangeChanged(); }));
    for (NumericEdit* angle : {widthStart_, widthStop_, heightStart_, heightStop_})
        connect(angle, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnSwathAngleChanged(); }));
    connect(widthPoints_, &NumericEdit::valueCommitted, this, formRule([this](double) { form_.OnWidthPointsChanged(); }));
    connect(heightPoints_, &NumericEdit::valueCommitted, this,
            formRule([this](double previous) { form_.OnHeightPointsChanged(previous); }));
    const std::pair<QRadioButton*, uint8_t> patterns[] = {{raster_, 0}, {lineScanButton_, 2}, {fastScan_, 3}};
    for (auto [button, mode] : patterns)
        connect(button, &QRadioButton::clicked, this, [this, mode = mode] {
            ReadControls();
            form_.SetScanPattern(mode);
            WriteControls();
        });

    messages_->setToolTip("All status and error messages are provided here for both the GUI and Sensor");
    scanButton_->setToolTip("Start / Stop button for sensor control");
    scansComplete_->setToolTip("This status bar depicts current progress of the scan in progress.");
    xferComplete_->setToolTip("This status bar depicts current progress of the scan transfer in progress.");
    panCaption_->setEnabled(false);
    tiltCaption_->setEnabled(false);
}

void CTarnwick_TestDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The laser safety gate runs once, after the window is on screen, outside the paint.
    if (firstPaint_) {
        firstPaint_ = false;
        QMetaObject::invokeMethod(this, [this] { FirstPaint(); }, Qt::QueuedConnection);
    }
}

void CTarnwick_TestDlg::FirstPaint()
{
    // No logger yet: the certification's messages are held until there is one.
    box_ = std::make_unique<LogMessageBox>(this);
    if (options_.messageBoxes)
        box_->SetPresenter(options_.messageBoxes);
    // Nothing has come from the sensor yet: whether it emits is not known.
    ShowLaserIndicator(LaserIndicator::kUnknown);

    // The key control password is a setting of the GUI parameter file (its default when absent).
    std::string password;
    {
        CFGParams_GUI pre(nullptr);
        if (!options_.guiParamFile.empty())
            pre.SetFilePath(options_.guiParamFile);
        pre.SetDefaults();
        pre.Read(false);
        pre.GetString("TARNWICK_PASSWORD", password);
    }
    int certified = 0;
    {
        LaserSafetyCertDlg cert(QString::fromStdString(password), &beforeLog_, this);
        if (options_.messageBoxes)
            cert.SetMessageBox([this](QWidget* owner, const QString&, const QString& text) {
                options_.messageBoxes(owner, text, LogMessageBox::Type::Warning);
            });
        certified = options_.certify ? options_.certify(cert) : cert.DoModal();
    }
    if (certified == 1) {
        exiting_ = false;
        guikit::SendAppMessage(this, kWmApp + kStartup);
        timer1_.start();
        linkTimer_.start();
        if (drain_)
            drain_->Start();
        startupDone_ = true;
        form_.SetStartupDone(true);
        return;
    }
    exiting_ = true;
    // The refused attempts belong in the day's log although the program goes no further.
    log_ = std::make_unique<StatusLog>();
    beforeLog_.HandOn(*log_);
    box_->SetLogger(log_.get());
    Box("Unable to start Brennic GUI, exiting ... ");
    close();
}

// ---------------------------------------------------------------------------------------------
// Start-up

int CTarnwick_TestDlg::Startup()
{
    // 1. The logger.
    log_ = std::make_unique<StatusLog>();
    drain_ = std::make_unique<StatusLogDrain>(*log_, *messages_);
    log_->LogKind(StatusLog::kKindWarning, "Korvalunith, Brennic GUI, version %d.%02d", kVersionMajor, kVersionMinor);
    log_->Log("Initializing System...");
    tones_->ReportTo(log_.get());  // the beeper's output was made before there was a log
    beforeLog_.HandOn(*log_);       // so was the certification
    // 2. Message boxes are logged from here on.
    if (!box_)
        box_ = std::make_unique<LogMessageBox>(this);
    box_->SetLogger(log_.get());

    // 3. GUI parameter set.
    guiParams_ = std::make_unique<CFGParams_GUI>(log_.get());
    if (!options_.guiParamFile.empty())
        guiParams_->SetFilePath(options_.guiParamFile);
    guiParams_->SetDefaults();
    guiParams_->Read(true);
    const int32_t ctdSource = guiParams_->GetCTDSource();
    display_ = std::make_unique<StatusDisplay>(ctdSource == CTD_SOURCE_TARVO_TCP);
    int32_t factory = 0;
    guiParams_->GetInt("FACTORY_MODE", factory);
    factoryMode_ = factory == 1 ? 1 : 0;
    if (factory != 0 && factory != 1)
        log_->LogKind(StatusLog::kKindWarning, "FACTORY_MODE = %d is not 0 or 1: factory mode stays off", factory);
    commands_.SetFactoryMode(factoryMode_ == 1);
    if (factoryMode_) {
        // Factory mode widens the swath and switches the water corrections off: say so where
        // the operator and the log see it.
        log_->LogKind(StatusLog::kKindWarning, "FACTORY MODE ON (FACTORY_MODE = 1 in %s)",
                      guiParams_->FilePath().string().c_str());
        setWindowTitle(Title(true));
    }

    // 4. Scan parameter set and default.cfg.
    scanParams_ = std::make_unique<CFGParams_Scan>(log_.get());
    scanParams_->SetDefaults();
    scanParams_->GetString("CFG_PATH", cfgPath_);
    if (!scanParams_->ReadIntoFullCFG(InFolder(cfgPath_, "default.cfg"), form_.Record())) {
        // The form starts from its defaults and the exit writes them to default.cfg: what the
        // operator had is kept, and they are told.
        const std::filesystem::path kept = scanParams_->KeepRejected();
        if (!kept.empty())
            Box(QString::fromStdString("Invalid Scan CFG file: " + DefaultCfgPath().string() +
                                       "\nThe form starts from its defaults; the refused file is kept as " +
                                       kept.string()),
                LogMessageBox::Type::Warning);
    }

    // 5. Line scan.
    guiParams_->GetInt("LINE_SCAN", lineScan_);
    lineScanButton_->setEnabled(lineScan_ > 0);

    // 6. Status store.
    store_ = std::make_unique<StatusStore>();

    // 7. The sensor link and the dialogs that use it.
    listener_ = std::make_unique<Listener>(this);
    comm_ = std::make_unique<SensorComm>(log_.get(), *store_, *guiParams_, listener_.get(), options_.comm);
    if (options_.startLink && !comm_->Start())
        Box("ERROR: Initializing Comm Object");
    SecondaryDialogs::Context context{
        *comm_, *store_, log_.get(), *guiParams_, factoryMode_, *this, this, DefaultCfgPath().parent_path(), *tones_};
    secondary_ = options_.secondaryDialogs ? options_.secondaryDialogs(context)
                                           : NullSecondaryDialogs::Factory()(context);
    std::string factoryPassword;
    guiParams_->GetString("TARNWICK_FACTORY_PASSWORD", factoryPassword);
    password_ = std::make_unique<PasswordDlg>(QString::fromStdString(factoryPassword), log_.get(), this);
    if (options_.messageBoxes)
        password_->SetMessageBox([this](QWidget* owner, const QString&, const QString& text) {
            options_.messageBoxes(owner, text, LogMessageBox::Type::Warning);
        });
    scanLog_ = std::make_unique<ScanLog>(log_.get());
    comm_->SetScanLog(scanLog_.get());

    // 8. Processing object: made, with its template, as the start-up order has it; the form's
    // refractive index comes from the processor's static rule, so nothing here reads it yet.
    processing_ = std::make_unique<GuiProcessing>(guiParams_->FilePath());

    // 9. Status line.
    clickToStop_->SetFontSize(14);
    clickToStop_->hide();
    // Nothing is known of the sensor yet: the readouts in the stale colour.
    for (CLabel* label : statusLabels_)
        label->SetFontSize(12).SetTextColor(statuscolor::kStale).show();
    widthResolution_->SetText("");
    heightResolution_->SetText("");
    laserCaption_->SetFontSize(12).SetTextColor(laserCaption_->normalColor);
    interlockCaption_->SetFontSize(12).SetTextColor(interlockCaption_->normalColor);

    // 10. The optics electronics board's start-up bytes.
    comm_->RequestMicroPBytes({1, 0, 0, 0, 0, 0, 0, 0});

    // 11, 12. Nothing known yet.
    for (StatusLed* led : {panTiltLed_, pitchRollLed_, qxCommLed_})
        led->SetOn(true), led->SetColor(statuscolor::kGrey);
    ShowLaserIndicator(LaserIndicator::kUnknown);

    // 13. Pan and tilt limits: the soft stops, within the unit's mechanical range.
    ScanFormLimits& limits = form_.Limits();
    float value = 0.0f;
    if (guiParams_->GetFloat("PAN_POS_SOFT_STOP_DEG", value))
        limits.panMax = std::min(value, 160.0f);
    if (guiParams_->GetFloat("PAN_NEG_SOFT_STOP_DEG", value))
        limits.panMin = std::max(value, -160.0f);
    if (guiParams_->GetFloat("TILT_POS_SOFT_STOP_DEG", value))
        limits.tiltMax = std::min(value, 29.0f);
    if (guiParams_->GetFloat("TILT_NEG_SOFT_STOP_DEG", value))
        limits.tiltMin = std::max(value, -29.0f);

    // 14. Swath limits and the CTD entries.
    form_.SetFactoryMode(factoryMode_ == 1);
    for (NumericEdit* edit : {temperature_, salinity_, pressure_})
        edit->setEnabled(!factoryMode_);
    ApplyLimits();
    if (factoryMode_) {
        ScanFormValues& values = form_.Form();
        values.temperature = values.salinity = values.pressure = 0.0;
        Box("WARNING: Operating in Factory Mode. Water operations are disabled", LogMessageBox::Type::Warning);
    }

    // 15. Pan-tilt controls until it reports power.
    SetPanTiltEntries(PanTiltEntryState{});

    // 16. Laser power list (position + 1 is the gain code).
    laserPower_->clear();
    for (const char* entry : {"1 (eye safe)", "2 (eye safe)", "3 (eye safe)", "4 (eye safe)", "100", "200", "300", "400",
                              "1000", "2000", "3000", "4000"})
        laserPower_->addItem(entry);

    // 17. The scan record in the form.
    form_.FullCFGToForm();
    form_.CTDToForm();
    form_.UpdateResolution();

    // 18. Scan log.
    int32_t rate = 60;
    if (!guiParams_->GetInt("PITCH_ROLL_LOG_RATE_SEC", rate))
        rate = 60;
    scanLog_->SetPitchRollRate(rate);
    scanLog_->CreateLogFolders();

    // 20.
    WriteControls();
    return 1;
}

void CTarnwick_TestDlg::ApplyLimits()
{
    const ScanFormLimits& limits = form_.Limits();
    for (NumericEdit* angle : {widthStart_, widthStop_, heightStart_, heightStop_})
        angle->SetRange(-limits.swath, limits.swath);
    pan_->SetRange(limits.panMin, limits.panMax);
    tilt_->SetRange(limits.tiltMin, limits.tiltMax);
}

// ---------------------------------------------------------------------------------------------
// Form binding

void CTarnwick_TestDlg::ReadControls()
{
    ScanFormValues& v = form_.Form();
    v.maxRange = maxRange_->Value();
    v.targetRange = targetRange_->Value();
    v.widthStart = widthStart_->Value();
    v.widthStop = widthStop_->Value();
    v.widthPoints = widthPoints_->Value();
    v.heightStart = heightStart_->Value();
    v.heightStop = heightStop_->Value();
    v.heightPoints = heightPoints_->Value();
    v.pan = pan_->Value();
    v.tilt = tilt_->Value();
    v.temperature = temperature_->Value();
    v.salinity = salinity_->Value();
    v.pressure = pressure_->Value();
    v.laserPower = std::max(0, laserPower_->currentIndex());
    v.saveToLaptop = saveLaptop_->isChecked();
    v.raster = raster_->isChecked();
    v.lineScan = lineScanButton_->isChecked();
    v.fastScan = fastScan_->isChecked();
    v.jobName = jobName_->text().toStdString();
    v.subFolder = subFolder_->text().toStdString();
    v.fileTag = fileTag_->text().toStdString();
    v.scanNote = scanNote_->text().toStdString();
}

void CTarnwick_TestDlg::WriteControls()
{
    const ScanFormValues& v = form_.Form();
    maxRange_->SetValue(v.maxRange);
    targetRange_->SetValue(v.targetRange);
    widthStart_->SetValue(v.widthStart);
    widthStop_->SetValue(v.widthStop);
    widthPoints_->SetValue(v.widthPoints);
    heightStart_->SetValue(v.heightStart);
    heightStop_->SetValue(v.heightStop);
    heightPoints_->SetValue(v.heightPoints);
    pan_->SetValue(v.pan);
    tilt_->SetValue(v.tilt);
    temperature_->SetValue(v.temperature);
    salinity_->SetValue(v.salinity);
    pressure_->SetValue(v.pressure);
    if (v.laserPower < laserPower_->count())
        laserPower_->setCurrentIndex(v.laserPower);
    saveLaptop_->setChecked(v.saveToLaptop);
    saveSensor_->setChecked(!v.saveToLaptop);
    raster_->setChecked(v.raster);
    lineScanButton_->setChecked(v.lineScan);
    fastScan_->setChecked(v.fastScan);
    auto setText = [](QLineEdit* edit, const std::string& text) {
        if (edit->text().toStdString() != text)
            edit->setText(QString::fromStdString(text));
    };
    setText(jobName_, v.jobName);
    setText(subFolder_, v.subFolder);
    setText(fileTag_, v.fileTag);
    setText(scanNote_, v.scanNote);
    widthResolution_->SetText(QString::fromStdString(v.widthResolution));
    heightResolution_->SetText(QString::fromStdString(v.heightResolution));
}

void CTarnwick_TestDlg::FullCFGToForm()
{
    form_.FullCFGToForm();
    WriteControls();
}

void CTarnwick_TestDlg::CTDToForm()
{
    form_.CTDToForm();
    WriteControls();
}

void CTarnwick_TestDlg::FormToFullCFG()
{
    if (!startupDone_)
        return;
    ReadControls();
    form_.FormToFullCFG();
    WriteControls();
}

void CTarnwick_TestDlg::UpdateResolution()
{
    ReadControls();
    form_.UpdateResolution();
    WriteControls();
}

void CTarnwick_TestDlg::OnJobTextEdited(QLineEdit* edit)
{
    const std::string text = edit->text().toStdString();
    size_t caret = 0;
    const std::string filtered = ScanForm::FilterNameText(text, caret);
    if (filtered == text)
        return;
    edit->setText(QString::fromStdString(filtered));
    edit->setCursorPosition(static_cast<int>(caret));
    edit->setFocus();
    OnJobTextEdited(edit);  // the rest of the text
}

void CTarnwick_TestDlg::OnScanNoteEdited()
{
    const std::string text = scanNote_->text().toStdString();
    const std::string filtered = ScanForm::FilterNoteText(text);
    if (filtered != text) {
        scanNote_->setText(QString::fromStdString(filtered));
        scanNote_->setCursorPosition(static_cast<int>(filtered.size()));
    }
}

QString CTarnwick_TestDlg::ChooseScanCfg(bool save)
{
    const QString folder = QString::fromStdString(TopsidePath(InFolder(cfgPath_, "")).string());
    if (options_.chooseScanCfg)
        return options_.chooseScanCfg(this, save, folder);
    // Run as the program's other dialogs are: the emergency stop still takes clicks.
    KeptFileDialog chooser(this, save ? "Save Scan CFG" : "Load Scan CFG", folder, "KVD CFG Files (*.cfg)");
    chooser.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    chooser.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // The name the file is written under is the one asked about when it exists.
    if (save)
        chooser.setDefaultSuffix("cfg");
    if (RunModal(chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return {};
    return chooser.selectedFiles().first();
}

void CTarnwick_TestDlg::OnLoadScanCfg()
{
    if (!scanParams_)
        return;
    const QString path = ChooseScanCfg(false);
    if (path.isEmpty())
        return;
    if (scanParams_->ReadIntoFullCFG(path.toStdString(), form_.Record())) {
        form_.FullCFGToForm();
        form_.CTDToForm();
        // A file can carry any name; what the job fields would not take typed is not taken
        // loaded either, and the operator sees what changed.
        const std::string changed = form_.FilterLoadedNames();
        WriteControls();
        if (!changed.empty())
            Box("Scan CFG " + path + ": names hold only letters, digits, '_' and '-': " +
                    QString::fromStdString(changed),
                LogMessageBox::Type::Warning);
    } else {
        Box("Invalid Scan CFG file: " + path + "\nThe form is unchanged.", LogMessageBox::Type::Warning);
    }
}

void CTarnwick_TestDlg::OnSaveScanCfg()
{
    if (!scanParams_)
        return;
    QString path = ChooseScanCfg(true);
    if (path.isEmpty())
        return;
    if (!path.endsWith(".cfg", Qt::CaseInsensitive))
        path += ".cfg";
    FormToFullCFG();
    scanParams_->WriteFile(path.toStdString(), form_.Record());
}

std::filesystem::path CTarnwick_TestDlg::DefaultCfgPath() const { return TopsidePath(InFolder(cfgPath_, "default.cfg")); }

// ---------------------------------------------------------------------------------------------
// Scan start and stop

StatusBlock CTarnwick_TestDlg::StartStatus() const
{
    // Scan state and initialised from the store; the pan-tilt bits from the status shown.
    StatusBlock status = store_ ? store_->GetStatus() : StatusBlock{};
    status.PanTiltStatus = statusCopy_.PanTiltStatus;
    return status;
}

bool CTarnwick_TestDlg::Initialised() const { return store_ && store_->GetStatus().Initialised != 0; }

// A scan start was sent: the laser warning shows at once (and is held while the sensor's status
// catches up) and the "(click to STOP)" label appears.
void CTarnwick_TestDlg::ShowScanStarted()
{
    const uint8_t state = form_.LaserIndicatorState();
    if (display_)
        display_->HoldLaserPicture(state);
    ShowLaserIndicator(state);
    clickToStop_->show();
    // The last scan's result stays until this one starts.
    scanResultShown_ = false;
    scansComplete_->setValue(0);
    xferComplete_->setValue(0);
    scanResult_->clear();
}

ScanForm::StartResult CTarnwick_TestDlg::StartScan(bool askAboutHoming)
{
    ReadControls();
    const ScanForm::StartResult result = form_.StartScan(StartStatus(), askAboutHoming);
    WriteControls();
    if (result == ScanForm::StartResult::Started) {
        ShowScanStarted();
    } else if (!form_.ScanStarted()) {
        clickToStop_->setVisible(statusCopy_.ScanState != 0);
    }
    return result;
}

void CTarnwick_TestDlg::StopScan()
{
    if (!store_)
        return;
    const StatusBlock status = store_->GetStatus();
    form_.StopScan(status);
    if (status.ScanState == 1) {
        clickToStop_->hide();
        if (display_)
            display_->HoldLaserPicture(0);
    }
}

void CTarnwick_TestDlg::OnScanClicked()
{
    // The click flipped the button; until the start is decided (a refusal's box may be up) it
    // shows what it showed before.
    scanButton_->SetValue(!scanButton_->Value());
    if (shuttingDown_)
        return;  // the program is ending (an emergency stop, the exit): nothing starts any more
    if (commands_.ScriptRunning()) {
        // While a script runs the scans are its own: the button only brings its window back.
        if (secondary_)
            secondary_->ScriptShowWindow();
    } else {
        const ScanForm::StartResult result = StartScan(true);
        if (result == ScanForm::StartResult::Started) {
            scanButton_->SetValue(true);
            return;
        }
    }
    scanButton_->SetValue(statusCopy_.ScanState != 0);
}

// ---------------------------------------------------------------------------------------------
// Commands

void CTarnwick_TestDlg::OnEmergencyStop(bool on)
{
    if (!on)
        return;
    RunEmergencyStop();
}

void CTarnwick_TestDlg::RunEmergencyStop()
{
    // The latch is set before anything else; then every other window, the script and the
    // temperature test end, so that none of them is left working under the stop's message.
    const MainCommands::StopOutcome outcome = commands_.EmergencyStop([this] {
        if (secondary_)
            secondary_->EndForEmergencyStop();
        keeper_->RejectAll();
    });
    scanButton_->SetValue(false);
    if (outcome == MainCommands::StopOutcome::NothingToStop) {
        // Said so; the certification stays open for the operator's answer, and the stop is
        // ready for the next press.
        eStopButton_->SetValue(false);
        return;
    }
    if (outcome == MainCommands::StopOutcome::NotConfirmed) {
        // The sensor's state is unknown: ending the program now would leave the operator with
        // no window, no status and no second try. The box already told them to switch the
        // sensor off; the window says it too and sends the stop again once the link is back.
        emergencyPending_ = true;
        setWindowTitle(Title(factoryMode_ != 0) + "   [EMERGENCY STOP NOT CONFIRMED - SWITCH THE SENSOR OFF]");
        if (log_)
            log_->LogKind(StatusLog::kKindError,
                          "EMERGENCY STOP NOT CONFIRMED: switch the sensor off; the stop is sent again when the link is back");
        return;
    }
    emergencyPending_ = false;
    // The program ends without the exit question and without writing default.cfg; a dialog
    // that was open when the stop was pressed ends with it.
    exiting_ = true;
    // Refused while a close is under way (the exit question is open): that close ends the
    // program once its question is rejected below.
    close();
    keeper_->RejectAll();
}

void CTarnwick_TestDlg::OnMoveClicked()
{
    // The click flipped the button; what it shows is decided here.
    const bool wasOn = !moveButton_->Value();
    moveButton_->SetValue(wasOn);
    if (shuttingDown_)
        return;
    ReadControls();
    const MainCommands::MoveResult result =
        commands_.OnMoveClick(scanButton_->Value(), wasOn, static_cast<float>(form_.Form().pan),
                              static_cast<float>(form_.Form().tilt), statusCopy_.PanTiltStatus);
    if (result == MainCommands::MoveResult::Moved) {
        moveButton_->SetValue(true);
        if (display_)
            display_->StartMoveCounter();
    }
}

bool CTarnwick_TestDlg::MovePanTilt(float pan, float tilt)
{
    ReadControls();
    const bool moved = commands_.MovePanTilt(pan, tilt, statusCopy_.PanTiltStatus);
    if (moved) {
        moveButton_->SetValue(true);
        if (display_)
            display_->StartMoveCounter();
    }
    return moved;
}

void CTarnwick_TestDlg::SetPanTiltEntries(const PanTiltEntryState& state)
{
    pan_->setEnabled(state.panEnabled);
    panCaption_->setEnabled(state.panEnabled);
    tilt_->setEnabled(state.tiltEnabled);
    tiltCaption_->setEnabled(state.tiltEnabled);
    moveButton_->setEnabled(state.moveEnabled);
    if (state.moveEnabled)
        moveButton_->SetColors(Ref(statuscolor::kGreen), Ref(statuscolor::kBlack), Ref(statuscolor::kRed), Qt::white);
    else
        moveButton_->SetColors(Ref(statuscolor::kGrey), Ref(statuscolor::kWhite), Ref(statuscolor::kGrey),
                               Ref(statuscolor::kWhite));
}

void CTarnwick_TestDlg::OnPanTiltControl()
{
    if (shuttingDown_ || !commands_.PanTiltControlAllowed(Initialised()) || !secondary_)
        return;
    secondary_->PanTiltTakeFlags(statusCopy_);
    secondary_->PanTiltSetStowed(commands_.Stowed());
    secondary_->PanTiltShowModal();
    SetPanTiltEntries(MainCommands::EntriesAfterPanTiltControl(secondary_->PanTiltPowered(), statusCopy_.PanTiltModel));
}

void CTarnwick_TestDlg::OnFactory()
{
    if (shuttingDown_ || !commands_.FactoryAllowed(Initialised()) || !password_)
        return;
    const int ok = options_.factoryPassword ? options_.factoryPassword(*password_) : password_->DoModal();
    if (ok != 1)
        return;
    FormToFullCFG();
    requests_->WriteDefaultCfg(form_.Record());
    if (comm_)
        comm_->RequestFullCFG(form_.Record());
    if (secondary_)
        secondary_->ManualModeShowModal();
}

void CTarnwick_TestDlg::OnScript()
{
    if (!secondary_ || shuttingDown_) {
        scriptButton_->SetValue(false);
        return;
    }
    // The click flipped the button; while a question is up it keeps showing what is so, and it
    // reads "Script Running" only once the engine says the script runs.
    scriptButton_->SetValue(commands_.ScriptRunning());
    switch (commands_.OnScriptClick(Initialised(), secondary_->ScriptWindowVisible(), statusCopy_.PanTiltStatus)) {
    case MainCommands::ScriptAction::NotInitialised:
    case MainCommands::ScriptAction::Declined: break;
    case MainCommands::ScriptAction::Restore:
        secondary_->ScriptShowWindow();
        if (secondary_->ScriptIsRunning())
            secondary_->ScriptRequestRun(false);
        break;
    case MainCommands::ScriptAction::ShowWithoutPanTilt:
        secondary_->ScriptSetPanTiltEnabled(false);
        secondary_->ScriptShowWindow();
        break;
    case MainCommands::ScriptAction::Show: secondary_->ScriptShowWindow(); break;
    }
    // The button shows whether a script runs (the engine reports it).
    scriptButton_->SetValue(commands_.ScriptRunning());
}

void CTarnwick_TestDlg::ResetPanTiltEntries()
{
    form_.Form().pan = 0.0;
    form_.Form().tilt = 0.0;
    pan_->SetValue(0.0);
    tilt_->SetValue(0.0);
}

// ---------------------------------------------------------------------------------------------
// The script thread's requests: queued calls it waits for, given up once the window closes.

bool CTarnwick_TestDlg::CallOnGui(const std::function<void()>& fn)
{
    if (QThread::currentThread() == thread()) {
        fn();
        return true;
    }
    std::shared_ptr<GuiCallGate> gate = gate_;
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> hold(gate->mutex);
        if (gate->closed)
            return false;
    }
    // Runs on the GUI thread, as does the window's destructor that closes the gate: a call
    // that started always finishes before the gate closes.
    QMetaObject::invokeMethod(
        this,
        [gate, done, fn] {
            {
                std::lock_guard<std::mutex> hold(gate->mutex);
                if (gate->closed)
                    return;
            }
            fn();
            {
                std::lock_guard<std::mutex> hold(gate->mutex);
                *done = true;
            }
            gate->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> hold(gate->mutex);
    ++gate->waiting;
    gate->done.wait(hold, [&] { return *done || gate->closed; });
    --gate->waiting;
    return *done;
}

void CTarnwick_TestDlg::ShowScriptRunning(bool running)
{
    CallOnGui([this, running] {
        commands_.OnScriptRunning(running);
        scriptButton_->SetValue(running);
    });
}

void CTarnwick_TestDlg::StartPanTiltMove()
{
    CallOnGui([this] {
        if (!secondary_ || shuttingDown_)
            return;
        float pan = 0.0f, tilt = 0.0f;
        secondary_->ScriptGetRequestedPanTilt(pan, tilt);
        pan_->SetValue(pan);
        tilt_->SetValue(tilt);
        // As the operator's click: the bypass, scan and motion checks apply.
        moveButton_->SetValue(!moveButton_->Value());
        OnMoveClicked();
    });
}

void CTarnwick_TestDlg::StartScriptedScan()
{
    CallOnGui([this] {
        if (!secondary_ || shuttingDown_)
            return;
        ReadControls();
        const ScanForm::StartResult result =
            commands_.ScriptedScan([this](FullCFG& record) { secondary_->ScriptFillFullCFG(record); }, StartStatus());
        WriteControls();
        if (result == ScanForm::StartResult::Started) {
            ShowScanStarted();
            scanButton_->SetValue(true);
        }
    });
}

void CTarnwick_TestDlg::StopScanIfRunning()
{
    CallOnGui([this] { StopScan(); });
}

bool CTarnwick_TestDlg::AskYesNo(const std::string& question)
{
    bool yes = false;
    CallOnGui([&] { yes = Ask(QString::fromStdString(question)); });
    return yes;
}

void CTarnwick_TestDlg::Warn(const std::string& text)
{
    CallOnGui([this, text] { Box(QString::fromStdString(text), LogMessageBox::Type::Warning); });
}

StatusBlock CTarnwick_TestDlg::LatestStatus() { return store_ ? store_->GetStatus() : StatusBlock{}; }

std::string CTarnwick_TestDlg::LastArchivedName() { return store_ ? store_->GetText() : std::string(); }

bool CTarnwick_TestDlg::RecordingInTransfer() { return comm_ && comm_->RecordingInTransfer(); }

std::string CTarnwick_TestDlg::StepOutsideLimits(const ScriptStep& step)
{
    std::string why;
    CallOnGui([&] { why = commands_.ScriptStepOutsideLimits(step); });
    return why;
}

// ---------------------------------------------------------------------------------------------
// Messages, timers and the status display

void CTarnwick_TestDlg::customEvent(QEvent* event)
{
    if (event->type() != guikit::AppMessageEvent::EventType()) {
        QDialog::customEvent(event);
        return;
    }
    auto* message = static_cast<guikit::AppMessageEvent*>(event);
    switch (message->Message() - kWmApp) {
    case kStartup: message->SetResult(Startup()); return;
    case kLinkState: OnLinkState(message->LParam() > 0); break;
    case kXferProgress: OnTransferProgress(static_cast<int>(message->WParam())); break;
    case kLinkRestarted: OnLinkRestarted(); break;
    case kStatus:
        if (listener_)
            listener_->StatusTaken();
        ShowStatus();
        break;
    case kEmergency: OnEmergencyShutdown(); break;
    case kAlert: ShowAlerts(); break;
    case kTransferResult: OnTransferResult(); break;
    case kRequestsDropped: OnRequestsDropped(); break;
    default: break;
    }
    message->SetResult(1);
}

const StatusView* CTarnwick_TestDlg::View() const { return display_ ? &display_->View() : nullptr; }

void CTarnwick_TestDlg::ShowStatus()
{
    if (shuttingDown_ || !startupDone_ || !store_ || !display_)
        return;
    statusCopy_ = store_->GetStatus();
    if (!store_->StatusKnown()) {
        // The cleared block of a lost link came from no sensor: nothing in it is shown as known.
        display_->LinkDown();
        ShowView(display_->View());
        return;
    }
    if (secondary_)
        secondary_->PanTiltSetStatus(statusCopy_);
    commands_.OnStatusBits(statusCopy_.PanTiltStatus);
    const StatusActions actions = display_->Show(statusCopy_);
    const StatusView& v = display_->View();
    ShowView(v);
    if (actions.warningBeep || !(statusCopy_.PanTiltStatus & kPowered))
        moveButton_->SetValue(false);
    if (actions.requestTimeSync && comm_)
        comm_->RequestTimeSync();
    if (actions.warningBeep)
        beeper_->RequestWarning();
    if (actions.logLine && log_)
        log_->LogKind(StatusLog::kKindMessageBox, "%s", actions.logLine->c_str());
}

void CTarnwick_TestDlg::ShowView(const StatusView& v)
{
    switch (v.laser) {
    case LaserPicture::Off: ShowLaserIndicator(0); break;
    case LaserPicture::Warning: ShowLaserIndicator(1); break;
    case LaserPicture::Danger: ShowLaserIndicator(2); break;
    case LaserPicture::ScanStart: ShowLaserIndicator(v.laserHoldState); break;
    case LaserPicture::Unknown: ShowLaserIndicator(LaserIndicator::kUnknown); break;
    }
    scanButton_->SetValue(v.scanRunning);
    clickToStop_->setVisible(v.showClickToStop);
    // Between scans (progress back at 0) the bar keeps the last scan's; the next start clears it.
    // The controller sends its recording while its status may still tell the scan running, so
    // a status taken after the recording's result never takes the bar back from it.
    if (!scanResultShown_ && (v.scanRunning || v.scanProgress > 0))
        scansComplete_->setValue(std::min<int>(v.scanProgress, 100));

    pan_->setEnabled(v.panEntryEnabled);
    panCaption_->setEnabled(v.panEntryEnabled);
    tilt_->setEnabled(v.tiltEntryEnabled);
    tiltCaption_->setEnabled(v.tiltEntryEnabled);
    tiltReadout_->setVisible(v.tiltReadoutVisible);
    moveButton_->setEnabled(v.moveEnabled);
    if (v.moveEnabled)
        moveButton_->SetColors(Ref(v.moveColor), Ref(v.moveTextColor), Ref(statuscolor::kRed), Qt::white);
    else
        moveButton_->SetColors(Ref(v.moveColor), Ref(v.moveTextColor), Ref(v.moveColor), Ref(v.moveTextColor));
    panReadout_->SetText(QString::fromStdString(v.panReadout));
    tiltReadout_->SetText(QString::fromStdString(v.tiltReadout));
    panTiltState_->SetText(QString::fromStdString(v.panTiltStateText));

    panTiltLed_->SetOn(v.panTiltLed.on);
    panTiltLed_->SetColor(v.panTiltLed.color);
    pitchRollLed_->SetOn(v.pitchRollLed.on);
    pitchRollLed_->SetColor(v.pitchRollLed.color);
    qxCommLed_->SetOn(v.commLed.on);
    qxCommLed_->SetColor(v.commLed.color);

    const LabelView* labels[] = {&v.laserTemp, &v.procTemp, &v.powerBoard, &v.optics,
                                 &v.voltage,   &v.faults,   &v.pitch,      &v.roll};
    for (int i = 0; i < 8; ++i) {
        CLabel* label = statusLabels_[i];
        const QString text = QString::fromStdString(labels[i]->text);
        if (label->StoredText() != text)
            label->SetText(text);
        if (label->TextColor() != labels[i]->color)
            label->SetTextColor(labels[i]->color);
        if (label->Blinking() != labels[i]->blink)
            label->SetBlink(labels[i]->blink);
    }
    if (v.ctd) {
        temperature_->SetValue((*v.ctd)[0]);
        salinity_->SetValue((*v.ctd)[1]);
        pressure_->SetValue((*v.ctd)[2]);
    }
}

void CTarnwick_TestDlg::LinkCheck()
{
    if (shuttingDown_ || !startupDone_ || !display_)
        return;
    if (display_->Tick())
        ShowView(display_->View());
}

void CTarnwick_TestDlg::OnLinkState(bool up)
{
    if (shuttingDown_ || !startupDone_ || !display_)
        return;
    // Up turns the light green with the first status; down blanks what the sensor told at once.
    if (!up) {
        display_->LinkDown();
        ShowView(display_->View());
    }
    if (up && emergencyPending_)
        RunEmergencyStop();
}

void CTarnwick_TestDlg::OnTransferProgress(int percent)
{
    // The end of a transfer resets the link's progress to 0; the bar keeps what the transfer
    // reached until its result (or the next scan) comes.
    if (percent > 0)
        xferComplete_->setValue(std::clamp(percent, 0, 100));
}

void CTarnwick_TestDlg::OnTransferResult()
{
    if (shuttingDown_ || !startupDone_ || !listener_)
        return;
    const auto [archived, text] = listener_->LastResult();
    scanResultShown_ = true;
    if (archived) {
        scansComplete_->setValue(100);
        xferComplete_->setValue(100);
    }
    scanResult_->setText(QString::fromStdString(text));
    scanResult_->setStyleSheet(archived ? "color: rgb(0, 110, 0);" : "color: rgb(200, 0, 0);");
}

void CTarnwick_TestDlg::OnRequestsDropped()
{
    if (shuttingDown_ || !startupDone_ || !listener_)
        return;
    const std::vector<CmdRequest> dropped = listener_->TakeDropped();
    // The link named them in the message window; the controls show what the sensor really got.
    for (const CmdRequest& r : dropped) {
        if (r.kind == CmdKind::AutoScan && r.on) {
            form_.ClearScanStarted();
            if (display_) {
                display_->HoldLaserPicture(0);
                ShowView(display_->View());
            }
            clickToStop_->hide();
            scanResult_->setText("Scan start not sent: the link to the sensor was lost; start the scan again");
            scanResult_->setStyleSheet("color: rgb(200, 0, 0);");
        } else if (r.kind == CmdKind::PanTilt && r.panTiltCommand == ToByte(EcCommand::PanTiltMove)) {
            moveButton_->SetValue(false);
        }
    }
    if (secondary_)
        secondary_->RequestsDropped(dropped);
}

void CTarnwick_TestDlg::OnLinkRestarted()
{
    if (shuttingDown_ || !startupDone_)
        return;
    // The cleared status shown just before came from no sensor: its readouts and the laser
    // stay unknown.
    if (display_) {
        display_->LinkDown();
        ShowView(display_->View());
    }
}

void CTarnwick_TestDlg::OnEmergencyShutdown()
{
    if (!comm_)
        return;
    const EmergencyShutdownPacket packet = comm_->GetEmergencyPacket();
    std::array<uint8_t, 9> faults{};
    for (size_t i = 0; i < faults.size(); ++i)
        faults[i] = packet.GetFlag(static_cast<EmergencyFault>(i));
    // A line per fault: all nine names would not fit one logged message.
    if (log_) {
        log_->LogKind(StatusLog::kKindError, "SENSOR EMERGENCY SHUT DOWN");
        for (const std::string& name : StatusDisplay::FaultNames(faults))
            log_->LogKind(StatusLog::kKindError, "FAULT: %s", name.c_str());
    }
    // Shown without blocking the window: the links and the display go on while it is open.
    auto* box = new QMessageBox(QMessageBox::Critical, "Brennic GUI", QString::fromStdString(StatusDisplay::EmergencyMessage(faults)),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->setObjectName("emergencyShutdownBox");
    keeper_->Keep(*box);
    box->show();
}

void CTarnwick_TestDlg::ShowAlerts()
{
    if (!listener_)
        return;
    for (const std::string& text : listener_->TakeAlerts()) {
        if (log_)
            log_->LogKind(StatusLog::kKindError, "%s", text.c_str());
        if (options_.messageBoxes) {
            options_.messageBoxes(this, QString::fromStdString(text), LogMessageBox::Type::Warning);
            continue;
        }
        // Without blocking the window: the links, the display and the next scan go on.
        auto* box = new QMessageBox(QMessageBox::Warning, "Brennic GUI", QString::fromStdString(text), QMessageBox::Ok,
                                    this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->setObjectName("alertBox");
        keeper_->Keep(*box);
        box->show();
    }
}

void CTarnwick_TestDlg::Timer1()
{
    // Sent from this window's own timer: a window that hangs stops the keep-alive, and the
    // controller then turns the laser off.
    if (comm_)
        comm_->RequestKeepAlive();
    if (!store_)
        return;
    const StatusBlock status = store_->GetStatus();
    const uint8_t bits = status.PanTiltStatus;
    const bool still = !((bits & kPowered) && (bits & (kMoving | kHoming)));
    if (scanLog_)
        scanLog_->LogPitchRoll(status, still);
    if (statusCopy_.ScanState != 0) {
        scanSeenRunning_ = true;
    } else if (scanSeenRunning_) {
        scanSeenRunning_ = false;
        form_.ClearScanStarted();
    }
}

int CTarnwick_TestDlg::Timer2() { return drain_ ? drain_->DrainNow() : 0; }

void CTarnwick_TestDlg::ShowLaserIndicator(int state)
{
    laser_->SetState(state == LaserIndicator::kUnknown ? state : std::clamp(state, 0, 2));
}

int CTarnwick_TestDlg::Box(const QString& text, LogMessageBox::Type type)
{
    if (!box_)
        box_ = std::make_unique<LogMessageBox>(this, log_.get());
    if (options_.messageBoxes)
        box_->SetPresenter(options_.messageBoxes);
    return box_->Show(text, type);
}

// ---------------------------------------------------------------------------------------------
// Keyboard and exit

bool CTarnwick_TestDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (widget && widget->window() == this &&
            (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
            // As Tab: an entry commits its value when it loses the focus.
            focusNextChild();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CTarnwick_TestDlg::reject() { close(); }

void CTarnwick_TestDlg::closeEvent(QCloseEvent* event)
{
    if (shuttingDown_) {
        event->accept();
        return;
    }
    if (!exiting_) {
        const bool yes = Ask("Are you sure you want to exit the Brennic GUI?");
        // An emergency stop pressed while the question was open could not close the window
        // itself (this close was under way): it ends the program here, as it would have,
        // whatever the question's answer, and writes no default.cfg.
        if (!yes && !exiting_) {
            event->ignore();
            return;
        }
    }
    if (!exiting_) {
        if (scanParams_) {
            FormToFullCFG();
            requests_->WriteDefaultCfg(form_.Record());
        }
        // A scan in progress is stopped on purpose and its stop has gone out before the links
        // close: the controller sees the operator's stop, not a lost link.
        if (comm_ && startupDone_)
            StopScanAtExit();
    }
    shuttingDown_ = true;
    ExitGUI();
    event->accept();
    keeper_->RejectAll();  // a dialog still open ends with the program
    done(exiting_ ? QDialog::Rejected : QDialog::Accepted);
}

void CTarnwick_TestDlg::StopScanAtExit()
{
    switch (comm_->StopScanBeforeClosing(form_.ScanStarted())) {
    case SensorComm::ScanStopAtEnd::NoScan: return;
    case SensorComm::ScanStopAtEnd::Stopped:
        if (log_)
            log_->Log("Scan stopped before exit");
        break;
    case SensorComm::ScanStopAtEnd::SentNotEnded:
        if (log_)
            log_->LogKind(StatusLog::kKindError, "Scan stop sent before exit; the sensor had not yet shown the scan ended");
        break;
    case SensorComm::ScanStopAtEnd::NotSent:
        if (log_)
            log_->LogKind(StatusLog::kKindError, "WARNING: the scan stop could not be sent before exit");
        break;
    }
    form_.ClearScanStarted();
}

void CTarnwick_TestDlg::ExitGUI()
{
    if (log_)
        log_->Log("EXITING GUI...");
    platform::Sleep(options_.exitPauseMs);
}
